// The tunnel end to end: the real qel binary as server and client, real TCP.
// Sizes scale with QEL_E2E_SCALE (default 1 keeps the suite quick under the
// sanitizers; 5 gives the full 50 x 5 MB and 200 MB transfers).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tools/lossy_udp_proxy.h"
#include "tunnel_fixture.h"

namespace qel::e2e {
namespace {

std::size_t scale() {
    const char* s = std::getenv("QEL_E2E_SCALE");
    return s ? std::max(1L, std::strtol(s, nullptr, 10)) : 1;
}

// Connections, each moving `size` bytes both ways at the same time.
void concurrentEchoes(std::uint16_t port, int connections, std::size_t size) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&, i] {
            auto r = echoRoundTrip(port, size + static_cast<std::size_t>(i));
            if (r) ++good;
            else ADD_FAILURE() << "connection " << i << ": " << r.message();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), connections);
}

TEST(Tunnel, ConcurrentConnectionsAndOneLargeTransferArriveIntact) {
    Tunnel t;
    t.start();
    concurrentEchoes(t.localPort("echo"), 50, scale() * 1'000'000);
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), scale() * 40'000'000, std::chrono::seconds(600)));
    EXPECT_EQ(t.server->countLines("failed"), 0u);
    EXPECT_EQ(t.client->countLines("failed"), 0u);
}

// A started proxy that impairs both directions alike, put between the tunnel's
// client and server (the client's file names it as raddr); null if it failed.
std::unique_ptr<test::LossyUdpProxy> lossyLinkFor(Tunnel& t, const LinkFaults& impairment) {
    test::LossyUdpProxyConfig pc;
    pc.target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), t.udpPorts[0]);
    pc.toTarget = pc.toClient = impairment;
    auto proxy = std::make_unique<test::LossyUdpProxy>(pc);
    if (proxy->start()) return nullptr;
    t.options.clientRaddr = "127.0.0.1:" + std::to_string(proxy->endpoint().port());
    t.dir.write("client.yaml", t.clientYaml());
    return proxy;
}

TEST(Tunnel, DataArrivesIntactThroughALossyReorderingLink) {
    TunnelOptions o;
    Tunnel t(o);
    LinkFaults link;
    link.loss = 0.05;
    link.reorder = 0.05;
    link.reorderDelay = std::chrono::milliseconds(20);
    link.duplicate = 0.01;
    link.delay = std::chrono::milliseconds(2);
    auto proxy = lossyLinkFor(t, link);
    ASSERT_TRUE(proxy);
    t.start();
    concurrentEchoes(t.localPort("echo"), 4, scale() * 1'000'000);
    EXPECT_GT(proxy->toTarget().dropped.load() + proxy->toClient().dropped.load(), 0u);
}

// Requests whose sender then shuts down its sending (`printf ... | socat`,
// `nc -N`), one after another through the two processes: each gets its whole
// echo back, then the end of the connection.
TEST(Tunnel, HalfClosedRequestsGetTheirWholeEchoThenTheEnd) {
    Tunnel t;
    t.start();
    constexpr int kRequests = 20;
    int whole = 0;
    for (int i = 0; i < kRequests; ++i) {
        const int fd = connectTcp(t.localPort("echo"));
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> sent(5000 + static_cast<std::size_t>(i) * 997), got(sent.size());
        for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<std::uint8_t>(k * 31 + static_cast<std::size_t>(i));
        const bool wrote = sendAll(fd, sent.data(), sent.size());
        ::shutdown(fd, SHUT_WR);
        const std::size_t n = recvAll(fd, got.data(), got.size(), std::chrono::seconds(30));
        const bool ended = waitClosed(fd, std::chrono::seconds(30));
        ::close(fd);
        if (wrote && n == sent.size() && got == sent && ended) ++whole;
        else ADD_FAILURE() << "request " << i << ": " << n << " of " << sent.size() << " bytes, ended " << ended;
    }
    EXPECT_EQ(whole, kRequests);
}

// The server says why in one line, naming the client by its key's short form;
// the client logs nothing.
TEST(Tunnel, UnknownDestinationClosesTheLocalConnectionWithOneServerLine) {
    TunnelOptions o;
    o.clientNames = {"echo", "nowhere"};
    Tunnel t(o);
    t.start();
    auto serverLines = t.server->lines().size(), clientLines = t.client->lines().size();
    int fd = connectTcp(t.localPort("nowhere"));
    ASSERT_GE(fd, 0);
    std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    sendAll(fd, hello, sizeof hello);
    EXPECT_TRUE(waitClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 1000));
    EXPECT_TRUE(t.server->waitForLine("stream of client " + t.clientKeys.publicKey.substr(0, 8) +
                                          " to destination `nowhere` closed: not in dsts",
                                      std::chrono::seconds(5), serverLines));
    EXPECT_EQ(t.server->lines().size(), serverLines + 1);
    EXPECT_EQ(t.client->lines().size(), clientLines);
}

TEST(Tunnel, DestinationNamesOfSixteenBytesWorkAndSeventeenAreRefusedAtStart) {
    const std::string sixteen = "abcdefghijklmnop";
    TunnelOptions o;
    o.clientNames = {sixteen};
    Tunnel t(o);
    t.options.serverDsts[sixteen] = "127.0.0.1:" + std::to_string(t.echo.port());
    t.dir.write("server.yaml", t.serverYaml());
    t.start();
    EXPECT_TRUE(echoRoundTrip(t.localPort(sixteen), 10000));

    TunnelOptions o17;
    o17.clientNames = {sixteen + "q"};
    Tunnel t17(o17);
    t17.startClient();
    EXPECT_EQ(t17.client->waitExit(), 1);
    EXPECT_TRUE(t17.client->waitForLine("illegal destination: " + sixteen + "q", std::chrono::seconds(1)));
}

TEST(Tunnel, AllowListRestrictsOnlyTheClientsItNames) {
    TunnelOptions o;
    o.clientNames = {"echo", "other"};
    Tunnel t(o);
    t.options.serverDsts["other"] = "127.0.0.1:" + std::to_string(t.echo.port());
    // The client may use "other" only.
    t.options.serverExtra = "";
    t.options.serverOptions += "  allowList:\n    - publicKey: !!binary " + t.clientKeys.publicKey +
                               "\n      dsts: [other]\n";
    t.dir.write("server.yaml", t.serverYaml());
    t.start();
    EXPECT_TRUE(echoRoundTrip(t.localPort("other"), 5000));
    int fd = connectTcp(t.localPort("echo"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
    EXPECT_TRUE(t.server->waitForLine("stream of client " + t.clientKeys.publicKey.substr(0, 8) +
                                      " to destination `echo` closed: refused by allowList"));
    EXPECT_EQ(t.server->countLines("failed"), 0u);
}

TEST(Tunnel, UnreachableDestinationLogsOneLineAndClosesTheLocalConnection) {
    TunnelOptions o;
    o.clientNames = {"refused"};
    Tunnel t(o);
    const RefusingTcpPort refusing;
    const std::string address = refusing.address();
    t.options.serverDsts["refused"] = address;
    t.dir.write("server.yaml", t.serverYaml());
    t.start();
    int fd = connectTcp(t.localPort("refused"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
    EXPECT_TRUE(t.server->waitForLine("failed to dial destination `refused` (" + address + "): "));
    EXPECT_EQ(t.server->countLines("failed to dial destination"), 1u);
}

TEST(Tunnel, WrongServerKeyFailsTheHandshakeOnTheClient) {
    TunnelOptions o;
    o.serverKeyKnown = false;
    Tunnel t(o);
    t.startServer();
    t.startClient();
    EXPECT_TRUE(t.client->waitForLine("warning: remote public key validation failed"));
    EXPECT_TRUE(t.client->waitForLine("failed to dial 127.0.0.1:" + std::to_string(t.udpPorts[0]) +
                                      ": handshake failed"));
}

TEST(Tunnel, UnknownClientKeyIsRefusedByTheServer) {
    TunnelOptions o;
    o.clientTrusted = false;
    Tunnel t(o);
    t.startServer();
    t.startClient();
    EXPECT_TRUE(t.server->waitForLine("warning: remote public key validation failed"));
    EXPECT_TRUE(t.server->waitForLine("warning: client key " + t.clientKeys.publicKey + " from 127.0.0.1:"));
    EXPECT_TRUE(t.client->waitForLine("handshake failed", std::chrono::seconds(15)));
    EXPECT_EQ(t.client->countLines("connected remote"), 0u);
}

TEST(Tunnel, TurboProfileAnnouncedByTheServerCarriesTraffic) {
    TunnelOptions o;
    o.serverOptions += "  profile: turbo\n";
    Tunnel t(o);
    t.start();
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 2'000'000));
}

// The long-link options change nothing the peer must know: a side with them
// carries traffic with a side without them, in both directions, through a
// link that loses and reorders datagrams.
TEST(Tunnel, LongLinkOptionsOnOneSideWorkWithAPeerWithoutThem) {
    const std::string longLink =
        "  streamWindow: 1048576\n  kcpSendWindow: 1024\n  kcpReceiveWindow: 1024\n"
        "  udpReceiveBuffer: 4194304\n  udpSendBuffer: 4194304\n  messagePayload: 64512\n";
    for (const bool onServer : {true, false}) {
        SCOPED_TRACE(onServer ? "options on the server" : "options on the client");
        TunnelOptions o;
        (onServer ? o.serverOptions : o.clientOptions) += longLink;
        o.serverOptions += "  profile: fast\n";
        Tunnel t(o);
        LinkFaults link;
        link.loss = 0.02;
        link.reorder = 0.02;
        link.reorderDelay = std::chrono::milliseconds(20);
        link.delay = std::chrono::milliseconds(2);
        auto proxy = lossyLinkFor(t, link);
        ASSERT_TRUE(proxy);
        t.start();
        concurrentEchoes(t.localPort("echo"), 4, scale() * 2'000'000);
        EXPECT_EQ(t.server->countLines("failed"), 0u);
        EXPECT_EQ(t.client->countLines("failed"), 0u);
    }
}

// Adaptive sending on one side and the protocol's fixed rules on the other,
// each way round, through a lossy bottleneck with a short queue: every byte
// arrives, neither side gives up.
TEST(Tunnel, AdaptiveAndFixedSidesWorkTogetherThroughALossyBottleneck) {
    for (const bool fixedServer : {true, false}) {
        SCOPED_TRACE(fixedServer ? "fixed server" : "fixed client");
        TunnelOptions o;
        (fixedServer ? o.serverOptions : o.clientOptions) += "  tuning: fixed\n";
        o.serverOptions += "  profile: fast\n";
        Tunnel t(o);
        LinkFaults link;
        link.loss = 0.02;
        link.delay = std::chrono::milliseconds(5);
        link.rate = 2'500'000;  // 20 Mbit/s
        link.queueBytes = 50'000;
        auto proxy = lossyLinkFor(t, link);
        ASSERT_TRUE(proxy);
        t.start();
        concurrentEchoes(t.localPort("echo"), 4, scale() * 1'000'000);
        // The lines themselves when one fails, to tell which step it was.
        auto failedLines = [](const QelProcess& p) {
            std::string text;
            for (const auto& l : p.lines())
                if (l.find("failed") != std::string::npos) text += l + "\n";
            return text;
        };
        EXPECT_EQ(t.server->countLines("failed"), 0u) << failedLines(*t.server);
        EXPECT_EQ(t.client->countLines("failed"), 0u) << failedLines(*t.client);
    }
}

TEST(Tunnel, ClientReconnectsAfterTheServerRestarts) {
    Tunnel t;
    t.start();
    ASSERT_TRUE(echoRoundTrip(t.localPort("echo"), 1000));
    t.server->kill();
    // The keep-alive notices the silence within 20 to 40 s.
    ASSERT_TRUE(t.client->waitForLine("lost remote 127.0.0.1:" + std::to_string(t.udpPorts[0]),
                                      std::chrono::seconds(45)));
    // While no Dialer is live, local connections are closed at once.
    auto connectedBefore = t.client->countLines("connected remote");
    int fd = connectTcp(t.localPort("echo"));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
    t.startServer();
    auto from = t.client->lines().size();
    ASSERT_TRUE(t.client->waitForLine("connected remote", std::chrono::seconds(20), from));
    EXPECT_EQ(t.client->countLines("connected remote"), connectedBefore + 1);
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 100000));
}

TEST(Tunnel, DialersOfSeveralServersAreVisitedRoundRobin) {
    // Two servers, each with its own echo service; three Dialers per server.
    TunnelOptions o;
    o.dialers = 3;
    Tunnel a(o);
    Tunnel b(o);
    b.serverKeys = a.serverKeys;
    b.clientKeys = a.clientKeys;
    b.dir.write("server.yaml", b.serverYaml());
    a.options.clientRaddr = "127.0.0.1:" + std::to_string(a.udpPorts[0]);
    a.options.clientExtra = "";
    std::string yaml = a.clientYaml();
    yaml.replace(yaml.find("raddr:\n"), 7,
                 "raddr:\n  - \"127.0.0.1:" + std::to_string(b.udpPorts[0]) + "\"\n");
    a.dir.write("client.yaml", yaml);
    a.startServer();
    b.startServer();
    a.startClient();
    ASSERT_TRUE(a.client->waitForLine("starting client (using 3 remote dialer(s))"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.client->waitForLine("connected remote")) << i;
    waitFor([&] { return a.client->countLines("connected remote") >= 6; }, 20s);  // a bounded wait; checked next
    ASSERT_EQ(a.client->countLines("connected remote"), 6u);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(echoRoundTrip(a.localPort("echo"), 100));
    EXPECT_EQ(a.echo.connections(), 6u);
    EXPECT_EQ(b.echo.connections(), 6u);
}

TEST(Tunnel, ManyShortConnectionsLeaveNoDescriptorsOrMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed memory resident on purpose; without
    // it, resident memory shows what the program itself holds on to.
    ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:allocator_release_to_os_interval_ms=100", 1);
#endif
    Tunnel t;
    t.start();
    auto port = t.localPort("echo");
    auto burst = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(echoRoundTrip(port, 64)) << i;
    };
    // The descriptors of the processes with no connection open. Once a burst's
    // last connection has closed here, both sides still close their ends of it
    // (the client its local connection, the server its destination's): the
    // counts are waited for, within a bound, to come back down.
    const pid_t server = t.server->pid(), client = t.client->pid();
    auto fdsBackTo = [&](int serverFds, int clientFds) {
        return waitFor([&] { return openFdCount(server) <= serverFds && openFdCount(client) <= clientFds; }, 10s);
    };
    const int serverIdleFds = openFdCount(server), clientIdleFds = openFdCount(client);
    burst(200);  // warm-up: pools and caches reach their size
    EXPECT_TRUE(fdsBackTo(serverIdleFds, clientIdleFds)) << "the warm-up left descriptors open";
    int serverFds = openFdCount(server), clientFds = openFdCount(client);
    long serverKb = residentKb(server), clientKb = residentKb(client);
    burst(10000);
    fdsBackTo(serverFds, clientFds);  // a bounded wait; the counts are checked next
    EXPECT_LE(openFdCount(server), serverFds);
    EXPECT_LE(openFdCount(client), clientFds);
    // Allow for allocator slack, not for growth with the number of connections.
    EXPECT_LT(residentKb(server), serverKb + 8 * 1024);
    EXPECT_LT(residentKb(client), clientKb + 8 * 1024);
}

}  // namespace
}  // namespace qel::e2e
