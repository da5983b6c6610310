// A client and a server qel process on loopback, with generated keys and
// configurations, and a TCP echo service as the destination.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace qel::e2e {

struct TunnelOptions {
    std::string serverExtra;  // further YAML lines for the server file (top level)
    std::string clientExtra;  // further YAML lines for the client file
    std::string serverOptions = "  fecShards: 8\n";
    std::string clientOptions = "  fecShards: 8\n";
    std::map<std::string, std::string> serverDsts;  // name -> address; default: "echo" -> the echo service
    std::vector<std::string> clientNames{"echo"};   // local listeners, each on a free port
    bool clientTrusted = true;                      // the client's key is among the server's clients
    std::vector<std::string> moreClients;           // further client public keys (Base64) the server lists
    bool serverKeyKnown = true;                     // the client has the server's real key
    int udpPorts = 1;
    std::string clientRaddr;  // the client's raddr entry; default: the server's ports on 127.0.0.1
    int dialers = 1;
    bool withoutNetAdmin = false;  // both programs run without CAP_NET_ADMIN, as the packaged unit does
};

class Tunnel {
public:
    explicit Tunnel(TunnelOptions options = {});

    void startServer();
    void startClient();
    // Both, then waits until the client has connected.
    void start();

    std::string portList() const;  // the server's UDP ports, "p1,p2"
    std::string serverYaml() const;
    std::string clientYaml() const;
    void rewriteServerConfig(const std::string& yaml);  // replaces the file in place

    std::uint16_t localPort(const std::string& name) const { return localPorts_.at(name); }
    std::string localAddress(const std::string& name) const;

    TunnelOptions options;
    TempDir dir;
    KeySet serverKeys, clientKeys;
    EchoServer echo;
    std::vector<std::uint16_t> udpPorts;
    std::map<std::string, std::uint16_t> localPorts_;
    std::string serverConfigPath, clientConfigPath;
    std::unique_ptr<QelProcess> server, client;
};

// Sends `size` random bytes on a new connection to the local port and checks that
// the echo returns them unchanged (SHA-256 over both), with a bounded wait.
::testing::AssertionResult echoRoundTrip(std::uint16_t port, std::size_t size,
                                         std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace qel::e2e
