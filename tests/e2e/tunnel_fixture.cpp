/*
 * Runs a server and a client qel process on loopback and measures the tunnel between them with an
 * echo. The constructor picks keys and ports and writes both YAML files; the start methods only
 * launch processes on those files. A test that changes options after construction must therefore
 * write the affected file again before starting. The server goes first so that the client finds it
 * listening.
 */
#include "tunnel_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace qel::e2e {

Tunnel::Tunnel(TunnelOptions opts) : options(std::move(opts)) {
    serverKeys = generateKeys();
    clientKeys = generateKeys();
    // The YAML builders read the ports and destinations, so these are settled before either file
    // is written; localAddress throws for a name without a port.
    for (int i = 0; i < options.udpPorts; ++i) udpPorts.push_back(freeUdpPort());
    if (options.serverDsts.empty()) options.serverDsts["echo"] = "127.0.0.1:" + std::to_string(echo.port());
    for (auto& name : options.clientNames) localPorts_[name] = freeTcpPort();
    serverConfigPath = dir.write("server.yaml", serverYaml());
    clientConfigPath = dir.write("client.yaml", clientYaml());
}

std::string Tunnel::localAddress(const std::string& name) const {
    return "127.0.0.1:" + std::to_string(localPorts_.at(name));
}

std::string Tunnel::portList() const {
    std::string ports;
    for (auto p : udpPorts) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    return ports;
}

std::string Tunnel::serverYaml() const {
    const std::string ports = portList();
    std::string y = "mode: server\n";
    y += "tKey: !!binary " + serverKeys.tKey + "\n";
    y += "publicKey: !!binary " + serverKeys.publicKey + "\n";
    y += "privateKey: !!binary " + serverKeys.privateKey + "\n";
    y += "laddr: \"127.0.0.1:" + ports + "\"\n";
    y += "clients:\n";
    // With clientTrusted off, the server's own key fills the entry: the list stays well formed but
    // leaves the client unknown.
    y += "  - !!binary " + (options.clientTrusted ? clientKeys.publicKey : serverKeys.publicKey) + "\n";
    for (auto& key : options.moreClients) y += "  - !!binary " + key + "\n";
    y += "dsts:\n";
    for (auto& [name, address] : options.serverDsts) y += "  \"" + name + "\": \"" + address + "\"\n";
    // Top-level lines must come before `options:`; serverOptions continues that map, hence its
    // two-space indent.
    y += options.serverExtra;
    y += "options:\n" + options.serverOptions;
    return y;
}

std::string Tunnel::clientYaml() const {
    const std::string ports = portList();
    std::string y = "mode: client\n";
    y += "tKey: !!binary " + serverKeys.tKey + "\n";
    y += "publicKey: !!binary " + clientKeys.publicKey + "\n";
    y += "privateKey: !!binary " + clientKeys.privateKey + "\n";
    y += "remotePublicKey: !!binary " + (options.serverKeyKnown ? serverKeys.publicKey : clientKeys.publicKey) + "\n";
    y += "raddr:\n  - \"" + (options.clientRaddr.empty() ? "127.0.0.1:" + ports : options.clientRaddr) + "\"\n";
    y += "dsts:\n";
    for (auto& name : options.clientNames) y += "  \"" + name + "\": \"" + localAddress(name) + "\"\n";
    y += options.clientExtra;
    y += "options:\n  dialersCount: " + std::to_string(options.dialers) + "\n" + options.clientOptions;
    return y;
}

void Tunnel::rewriteServerConfig(const std::string& yaml) {
    std::ofstream(serverConfigPath, std::ios::binary | std::ios::trunc) << yaml;
}

void Tunnel::startServer() {
    // The new process is launched before the assignment drops the old QelProcess, so a restart has
    // to kill the old one first to free its UDP ports.
    server = std::make_unique<QelProcess>(std::vector<std::string>{serverConfigPath}, options.withoutNetAdmin);
    ASSERT_TRUE(server->waitForLine("server will be listening on")) << "server did not start";
}

void Tunnel::startClient() {
    client = std::make_unique<QelProcess>(std::vector<std::string>{clientConfigPath}, options.withoutNetAdmin);
}

void Tunnel::start() {
    // A failed ASSERT returns only from startServer, so the client is launched even then.
    startServer();
    startClient();
    ASSERT_TRUE(client->waitForLine("connected remote", std::chrono::seconds(20))) << "client did not connect";
    // Every local listener is bound before the Dialers start.
}

::testing::AssertionResult echoRoundTrip(std::uint16_t port, std::size_t size, std::chrono::milliseconds limit) {
    int fd = connectTcp(port);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot connect to local port " << port;
    std::vector<std::uint8_t> sent(size), got(size);
    std::mt19937_64 rng(port ^ size);
    for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
    // Sending needs its own thread: at large sizes the returning echo fills the socket buffers,
    // and a single thread stuck in sending would never drain them.
    std::thread sender([&] { sendAll(fd, sent.data(), sent.size()); });
    std::size_t n = recvAll(fd, got.data(), got.size(), limit);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above wakes a sender still blocked after a timeout, so the join ends; closing
    // only afterwards keeps the descriptor from being reused under it.
    sender.join();
    ::close(fd);
    if (n != size) return ::testing::AssertionFailure() << "echoed " << n << " of " << size << " bytes";
    if (std::memcmp(sent.data(), got.data(), size) != 0) return ::testing::AssertionFailure() << "echo differs";
    return ::testing::AssertionSuccess();
}

}  // namespace qel::e2e
