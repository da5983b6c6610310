// Signals to the running binary: SIGHUP reloads the configuration as a change
// of the file does (the same procedure, the same log lines), also while a
// transfer runs and after the file watch has ended; SIGTERM and SIGINT end the
// process with exit status 0 and release its sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_fixture.h"

namespace qel::e2e {
namespace {

constexpr const char* kAttempt = "attempting to hot-reload the config";
constexpr const char* kSuccess = "config was successfully reloaded";
constexpr const char* kError = "error reloading config: ";

// The reload lines from line `from` on: 'A' attempt, 'S' success, 'E' error.
std::string reloadTrace(const QelProcess& p, std::size_t from) {
    auto lines = p.lines();
    std::string trace;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(kAttempt) != std::string::npos) trace += 'A';
        else if (lines[i].find(kSuccess) != std::string::npos) trace += 'S';
        else if (lines[i].find(kError) != std::string::npos) trace += 'E';
    }
    return trace;
}

// Sends SIGHUP and waits (bounded) for the reload it asked for to succeed.
::testing::AssertionResult hangUpReloads(QelProcess& p) {
    const auto from = p.lines().size();
    if (::kill(p.pid(), SIGHUP) != 0) return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
    if (!p.waitForLine(kSuccess, 10s, from))
        return ::testing::AssertionFailure() << "no successful reload after SIGHUP; reload lines: "
                                             << reloadTrace(p, from);
    return ::testing::AssertionSuccess();
}

bool refused(Tunnel& t, const std::string& name) {
    int fd = connectTcp(t.localPort(name));
    if (fd < 0) return false;
    std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    sendAll(fd, hello, sizeof hello);
    bool closed = waitClosed(fd, 10s);
    ::close(fd);
    return closed;
}

TEST(Signals, HangUpReloadsBothSidesWhileATransferRunsIntact) {
    Tunnel t;
    t.start();
    // One connection carries the transfer, sent in parts; both sides reload
    // after each part, so every reload falls inside the transfer.
    constexpr std::size_t kPart = 2u << 20, kParts = 4;
    std::vector<std::uint8_t> sent(kPart * kParts), got(sent.size());
    std::mt19937_64 rng(7);
    for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
    int fd = connectTcp(t.localPort("echo"));
    ASSERT_GE(fd, 0);
    std::size_t received = 0;
    std::thread receiver([&] { received = recvAll(fd, got.data(), got.size(), 180s); });
    for (std::size_t part = 0; part < kParts; ++part) {
        EXPECT_TRUE(sendAll(fd, sent.data() + part * kPart, kPart)) << "part " << part;
        EXPECT_TRUE(hangUpReloads(*t.server)) << "part " << part;
        EXPECT_TRUE(hangUpReloads(*t.client)) << "part " << part;
    }
    receiver.join();
    ::close(fd);
    ASSERT_EQ(received, sent.size());
    EXPECT_TRUE(sent == got) << "the echo differs";
    // Each signal gave one reload, shown as a file change shows it, and the
    // session carried on (the client never reconnected).
    for (auto* p : {t.server.get(), t.client.get()}) {
        const auto trace = reloadTrace(*p, 0);
        EXPECT_TRUE(std::regex_match(trace, std::regex("(AS){4,}"))) << trace;
    }
    EXPECT_EQ(t.client->countLines("connected remote"), 1u);
}

// The watch ends for good when the file is removed; a SIGHUP still reloads the
// file created again, with the same checks: a file that fails them changes
// nothing, a valid one is put in force.
TEST(Signals, HangUpReloadsAfterTheWatchHasEnded) {
    TunnelOptions o;
    o.clientNames = {"echo", "late"};
    Tunnel t(o);
    t.start();
    EXPECT_TRUE(refused(t, "late"));
    ASSERT_EQ(::unlink(t.serverConfigPath.c_str()), 0);
    ASSERT_TRUE(t.server->waitForLine(kError));

    t.options.serverDsts["late"] = "127.0.0.1:" + std::to_string(t.echo.port());
    std::string invalid = t.serverYaml();
    invalid.replace(invalid.find("mode: server"), 12, "mode: nothing");
    t.rewriteServerConfig(invalid);
    auto from = t.server->lines().size();
    ASSERT_EQ(::kill(t.server->pid(), SIGHUP), 0);
    ASSERT_TRUE(t.server->waitForLine(kError, 10s, from));
    EXPECT_EQ(reloadTrace(*t.server, from), "AE");
    EXPECT_TRUE(t.server->waitForLine("error reloading config: invalid mode: nothing", 1s, from));
    EXPECT_TRUE(refused(t, "late"));

    t.rewriteServerConfig(t.serverYaml());
    from = t.server->lines().size();
    ASSERT_TRUE(hangUpReloads(*t.server));
    EXPECT_EQ(reloadTrace(*t.server, from), "AS");
    EXPECT_TRUE(echoRoundTrip(t.localPort("late"), 10000));
}

// True when the UDP port on 127.0.0.1 can be bound now.
bool udpPortFree(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

TEST(Signals, TerminateAndInterruptStopWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Tunnel t;
        t.start();
        // A tunnelled connection is open while the client stops: it is closed.
        int fd = connectTcp(t.localPort("echo"));
        ASSERT_GE(fd, 0);
        std::uint8_t byte = 1, echoed = 0;
        ASSERT_TRUE(sendAll(fd, &byte, 1));
        ASSERT_EQ(recvAll(fd, &echoed, 1, 30s), 1u);
        ASSERT_EQ(::kill(t.client->pid(), sig), 0);
        EXPECT_EQ(t.client->waitExit(10s), 0);
        EXPECT_TRUE(waitClosed(fd, 10s));
        ::close(fd);

        ASSERT_EQ(::kill(t.server->pid(), sig), 0);
        EXPECT_EQ(t.server->waitExit(10s), 0);
        for (auto port : t.udpPorts) EXPECT_TRUE(udpPortFree(port)) << port;
    }
}

}  // namespace
}  // namespace qel::e2e
