// The statistics endpoint of the real qel binary: scraped during traffic, its
// counts follow what happened, and promtool accepts the exposition.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tunnel_fixture.h"

namespace qel::e2e {
namespace {

// The body of GET /metrics, or "" when the endpoint does not answer.
std::string scrape(std::uint16_t port) {
    const int fd = connectTcp(port);
    if (fd < 0) return "";
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sendAll(fd, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    std::string response;
    std::uint8_t buffer[16384];
    for (;;) {
        const std::size_t n = recvAll(fd, buffer, sizeof buffer, std::chrono::seconds(10));
        response.append(reinterpret_cast<const char*>(buffer), n);
        if (n < sizeof buffer) break;
    }
    ::close(fd);
    if (response.rfind("HTTP/1.1 200", 0) != 0) return "";
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// Series (name with its labels, as written) to value.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// promtool's verdict on an exposition ("" when it accepts it).
std::string promtoolCheck(const TempDir& dir, const std::string& text) {
    const std::string input = dir.write("scrape.txt", text);
    const std::string output = dir.path() + "/promtool.txt";
    const std::string command = "promtool check metrics < " + input + " > " + output + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream said;
    said << in.rdbuf();
    if (status == -1 || !WIFEXITED(status)) return "promtool did not run";
    if (WEXITSTATUS(status) != 0) return "promtool exit " + std::to_string(WEXITSTATUS(status)) + ": " + said.str();
    return "";
}

// The build_info series that matches what `qel --version` prints.
std::string buildInfoSeries() {
    std::FILE* p = ::popen(QEL_BINARY " --version", "r");
    if (!p) return "";
    char buf[256] = {};
    std::string line = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(qel (\S+)(?: \(commit (\S+)\))?\n)"))) return "unexpected: " + line;
    return "qel_build_info{version=\"" + m[1].str() + "\",commit=\"" + m[2].str() + "\"}";
}

// Scrapes until `ready` holds for the samples (bounded), and returns the last scrape.
template <class Ready>
std::string scrapeUntil(std::uint16_t port, Ready ready) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = scrape(port);
        if (!text.empty() && ready(samples(text))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
}

// What every side shows with its one session up and no socket buffer asked for.
void expectSessionAndProcessSeries(const std::map<std::string, double>& s) {
    // The one open session, with the round-trip time it measured.
    EXPECT_EQ(s.at("qel_kcp_smoothed_rtt_seconds_count"), 1);
    EXPECT_EQ(s.at("qel_kcp_smoothed_rtt_seconds_bucket{le=\"+Inf\"}"), 1);
    EXPECT_GT(s.at("qel_kcp_smoothed_rtt_seconds_sum"), 0);
    EXPECT_EQ(s.at("qel_udp_buffer_capped_total{direction=\"receive\"}"), 0);
    EXPECT_EQ(s.at("qel_udp_buffer_capped_total{direction=\"send\"}"), 0);
    // The process: started within the test, busy for a while, a few sockets.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(s.at("process_start_time_seconds"), now + 1);
    EXPECT_GT(s.at("process_start_time_seconds"), now - 600);
    EXPECT_GT(s.at("process_cpu_seconds_total"), 0);
    EXPECT_GT(s.at("process_resident_memory_bytes"), 1 << 20);
    EXPECT_GE(s.at("process_open_fds"), 4);  // standard streams, sockets, the endpoint's
    EXPECT_GE(s.at("process_max_fds"), s.at("process_open_fds"));
}

TEST(Stats, CountsFollowTheTrafficRefusalsAndForgedDatagramsAndPromtoolAcceptsThem) {
    const std::uint16_t serverStats = freeTcpPort(), clientStats = freeTcpPort();
    TunnelOptions o;
    o.serverOptions += "  statsAddr: 127.0.0.1:" + std::to_string(serverStats) + "\n";
    o.clientOptions += "  statsAddr: 127.0.0.1:" + std::to_string(clientStats) + "\n";
    o.clientNames = {"echo", "nowhere"};
    Tunnel t(o);
    t.start();

    // Traffic: two connections of 300000 bytes each way.
    std::thread other([&] { EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 300000)); });
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 300000));
    other.join();
    // A destination the server does not have.
    const int fd = connectTcp(t.localPort("nowhere"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
    // A client of another tunnel (its own keys, so another tKey) dialing this
    // server: none of its datagrams opens there.
    TunnelOptions strangerOptions;
    strangerOptions.clientRaddr = "127.0.0.1:" + t.portList();
    Tunnel stranger(strangerOptions);
    stranger.startClient();
    ASSERT_TRUE(stranger.client->waitForLine("dial remote"));

    const std::string serverText = scrapeUntil(serverStats, [](const auto& s) {
        return s.count("qel_datagrams_dropped_total{reason=\"authentication\"}") &&
               s.at("qel_datagrams_dropped_total{reason=\"authentication\"}") > 0 &&
               s.at("qel_streams_refused_total{reason=\"destination\"}") >= 1 &&
               s.at("qel_streams_opened_total") >= 2;
    });
    const auto server = samples(serverText);
    ASSERT_FALSE(server.empty()) << "no scrape from the server's endpoint";
    EXPECT_EQ(server.at("qel_sessions"), 1);
    EXPECT_EQ(server.at("qel_sessions_opened_total"), 1);
    EXPECT_GE(server.at("qel_streams_opened_total"), 2);
    EXPECT_EQ(server.at("qel_streams_refused_total{reason=\"destination\"}"), 1);
    EXPECT_GE(server.at("qel_relayed_bytes_total{direction=\"to_tunnel\"}"), 600000);
    EXPECT_GE(server.at("qel_relayed_bytes_total{direction=\"from_tunnel\"}"), 600000);
    EXPECT_GE(server.at("qel_messages_sealed_total"), 400);  // 600000 bytes in 1500-byte messages
    EXPECT_GE(server.at("qel_messages_opened_total"), 400);
    EXPECT_GT(server.at("qel_datagrams_dropped_total{reason=\"authentication\"}"), 0);
    EXPECT_EQ(server.at("qel_dial_attempts_total"), 0);
    expectSessionAndProcessSeries(server);
    const std::string buildInfo = buildInfoSeries();
    ASSERT_EQ(server.count(buildInfo), 1u) << buildInfo << " not in " << serverText;
    EXPECT_EQ(server.at(buildInfo), 1);
    EXPECT_EQ(promtoolCheck(t.dir, serverText), "");

    const std::string clientText = scrapeUntil(clientStats, [](const auto& s) {
        return s.count("qel_relayed_bytes_total{direction=\"from_tunnel\"}") &&
               s.at("qel_relayed_bytes_total{direction=\"from_tunnel\"}") >= 600000;
    });
    const auto client = samples(clientText);
    ASSERT_FALSE(client.empty()) << "no scrape from the client's endpoint";
    EXPECT_EQ(client.at("qel_sessions"), 1);
    EXPECT_EQ(client.at("qel_dial_attempts_total"), 1);
    EXPECT_EQ(client.at("qel_dial_failures_total"), 0);
    EXPECT_EQ(client.at("qel_relayed_bytes_total{direction=\"to_tunnel\"}"), 600000);
    EXPECT_GE(client.at("qel_relayed_bytes_total{direction=\"from_tunnel\"}"), 600000);
    EXPECT_EQ(client.at("qel_datagrams_dropped_total{reason=\"authentication\"}"), 0);
    expectSessionAndProcessSeries(client);
    EXPECT_EQ(promtoolCheck(t.dir, clientText), "");

    // The stranger's handshake never completes; the server counts no session for it.
    EXPECT_EQ(samples(scrape(serverStats)).at("qel_sessions_opened_total"), 1);

    // Revoking the client's key: a reload, then its session closed as revoked.
    t.options.clientTrusted = false;
    t.rewriteServerConfig(t.serverYaml());
    const auto revoked = samples(scrapeUntil(serverStats, [](const auto& s) {
        return s.count("qel_sessions") && s.at("qel_sessions") == 0;
    }));
    ASSERT_FALSE(revoked.empty());
    EXPECT_EQ(revoked.at("qel_reloads_total{result=\"succeeded\"}"), 1);
    EXPECT_EQ(revoked.at("qel_sessions_closed_total{reason=\"revoked\"}"), 1);
    EXPECT_EQ(revoked.at("qel_sessions"), 0);
}

int sysctlValue(const char* name) {
    std::ifstream in(std::string("/proc/sys/net/core/") + name);
    int value = 0;
    in >> value;
    return value;
}

// Run as the packaged unit runs it (no CAP_NET_ADMIN), a side that asks for
// more than net.core.rmem_max / wmem_max says so once per direction and
// counts every socket, and the tunnel still works.
TEST(Stats, SocketBuffersTheSystemCapsAreLoggedOnceAndCountedPerSocket) {
    const int rmax = sysctlValue("rmem_max"), wmax = sysctlValue("wmem_max");
    ASSERT_GT(rmax, 0);
    ASSERT_GT(wmax, 0);
    const std::string asked = "  udpReceiveBuffer: " + std::to_string(2 * rmax) + "\n  udpSendBuffer: " +
                              std::to_string(2 * wmax) + "\n";
    const std::uint16_t serverStats = freeTcpPort(), clientStats = freeTcpPort();
    TunnelOptions o;
    o.withoutNetAdmin = true;
    o.udpPorts = 2;  // two listener sockets
    o.dialers = 2;   // two client session sockets
    o.serverOptions += asked + "  statsAddr: 127.0.0.1:" + std::to_string(serverStats) + "\n";
    o.clientOptions += asked + "  statsAddr: 127.0.0.1:" + std::to_string(clientStats) + "\n";
    Tunnel t(o);
    t.start();
    ASSERT_FALSE(hasNetAdmin(t.server->pid())) << "the server still has CAP_NET_ADMIN";
    ASSERT_FALSE(hasNetAdmin(t.client->pid())) << "the client still has CAP_NET_ADMIN";
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 100000));

    struct Side {
        QelProcess& process;
        std::uint16_t stats;
        const char* kind;
    };
    for (const Side& side : {Side{*t.server, serverStats, "server listener socket"},
                             Side{*t.client, clientStats, "client session socket"}}) {
        SCOPED_TRACE(side.kind);
        const auto s = samples(scrapeUntil(side.stats, [](const auto& s) {
            return s.count("qel_udp_buffer_capped_total{direction=\"send\"}") &&
                   s.at("qel_udp_buffer_capped_total{direction=\"send\"}") >= 2;
        }));
        ASSERT_FALSE(s.empty());
        // A socket per listener port, and one per attempt to open a session.
        const double sockets = side.process.pid() == t.server->pid() ? 2 : s.at("qel_dial_attempts_total");
        EXPECT_GE(sockets, 2);
        EXPECT_EQ(s.at("qel_udp_buffer_capped_total{direction=\"receive\"}"), sockets);
        EXPECT_EQ(s.at("qel_udp_buffer_capped_total{direction=\"send\"}"), sockets);
        const std::string receiveLine = "udp receive buffer (" + std::string(side.kind) + "): asked " +
                                        std::to_string(2 * rmax) + ", got " + std::to_string(rmax) +
                                        "; raise net.core.rmem_max";
        const std::string sendLine = "udp send buffer (" + std::string(side.kind) + "): asked " +
                                     std::to_string(2 * wmax) + ", got " + std::to_string(wmax) +
                                     "; raise net.core.wmem_max";
        EXPECT_EQ(side.process.countLines(receiveLine), 1u);
        EXPECT_EQ(side.process.countLines(sendLine), 1u);
        EXPECT_EQ(side.process.countLines(" buffer ("), 2u);
    }
}

TEST(Stats, AnEndpointThatCannotListenStopsTheStartWithAnErrorLine) {
    const std::uint16_t port = freeTcpPort();
    TunnelOptions o;
    o.serverOptions += "  statsAddr: 127.0.0.1:" + std::to_string(port) + "\n";
    Tunnel t(o);
    t.startServer();
    ASSERT_FALSE(scrape(port).empty());
    // A second server with the same endpoint address (its UDP port differs).
    std::string yaml = t.serverYaml();
    yaml = std::regex_replace(yaml, std::regex("laddr: [^\n]*"), "laddr: 127.0.0.1:" + std::to_string(freeUdpPort()));
    QelProcess second({t.dir.write("second.yaml", yaml)});
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_TRUE(second.waitForLine("failed to start the statistics endpoint on 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace qel::e2e
