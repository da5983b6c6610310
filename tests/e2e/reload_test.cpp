// Following changes of the configuration file while the real binary runs: the
// ways a file can change on disk, the ends of the watch, failed validation, and
// which settings a running tunnel picks up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "tunnel_fixture.h"

namespace qel::e2e {
namespace {

constexpr const char* kAttempt = "attempting to hot-reload the config";
constexpr const char* kSuccess = "config was successfully reloaded";
constexpr const char* kError = "error reloading config: ";

bool contains(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

// The reload lines from line `from` on: 'A' attempt, 'S' success, 'E' error.
std::string reloadTrace(const QelProcess& p, std::size_t from, std::vector<std::string>* errors = nullptr) {
    auto lines = p.lines();
    std::string trace;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (contains(lines[i], kAttempt)) trace += 'A';
        else if (contains(lines[i], kSuccess)) trace += 'S';
        else if (contains(lines[i], kError)) {
            trace += 'E';
            if (errors) errors->push_back(lines[i].substr(lines[i].find(kError) + std::strlen(kError)));
        }
    }
    return trace;
}

// Every call of the reload shows the attempt line and then exactly one result line.
bool wellFormed(const std::string& trace) { return std::regex_match(trace, std::regex("(A[SE])*")); }

// Waits (bounded) until the process has logged nothing new for a while, so that
// every notice of a change has been handled. A quiet stretch is the only sign
// that no further reload follows: the check is that none does, so this wait
// stays a stretch of time rather than a wait for a line.
void settle(const QelProcess& p) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto count = p.lines().size();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        auto now = p.lines().size();
        if (now == count) return;
        count = now;
    }
}

// Expects the change made since line `from` to end in a successful reload.
::testing::AssertionResult reloaded(QelProcess& p, std::size_t from) {
    if (!p.waitForLine(kSuccess, 10s, from)) {
        std::vector<std::string> errors;
        auto trace = reloadTrace(p, from, &errors);
        auto failure = ::testing::AssertionFailure() << "no successful reload; reload lines: " << trace;
        for (auto& e : errors) failure << "; " << e;
        return failure;
    }
    settle(p);
    auto trace = reloadTrace(p, from);
    if (!wellFormed(trace) || trace.back() != 'S')
        return ::testing::AssertionFailure() << "reload lines out of order: " << trace;
    return ::testing::AssertionSuccess();
}

void writeFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Installs `yaml` at `path` in one step: a new file moved onto the name.
void replaceFile(const std::string& path, const std::string& yaml) {
    std::string tmp = path + ".new";
    writeFile(tmp, yaml);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// A server whose configuration path is a symbolic link to `target` in the same directory.
void makeConfigALink(Tunnel& t, const std::string& target) {
    std::string real = t.dir.path() + "/" + target;
    ASSERT_EQ(std::rename(t.serverConfigPath.c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), t.serverConfigPath.c_str()), 0);
}

struct ChangeCase {
    const char* name;
    bool link;  // the configured path is a symbolic link
    std::function<void(Tunnel&, const std::string& yaml, int round)> change;
};

TEST(Reload, EveryWayOfChangingTheFileIsNoticedAgainAndAgain) {
    const std::vector<ChangeCase> cases{
        {"rewritten in place", false,
         [](Tunnel& t, const std::string& yaml, int) { writeFile(t.serverConfigPath, yaml); }},
        {"truncated, then written", false,
         [](Tunnel& t, const std::string& yaml, int) {
             ASSERT_EQ(::truncate(t.serverConfigPath.c_str(), 0), 0);
             std::this_thread::sleep_for(50ms);  // the case: a writer that pauses between its steps
             int fd = ::open(t.serverConfigPath.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, yaml.data(), yaml.size()), static_cast<ssize_t>(yaml.size()));
             ::close(fd);
         }},
        {"written in two parts", false,
         [](Tunnel& t, const std::string& yaml, int) {
             int fd = ::open(t.serverConfigPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             std::size_t half = yaml.size() / 2;
             ASSERT_EQ(::write(fd, yaml.data(), half), static_cast<ssize_t>(half));
             std::this_thread::sleep_for(50ms);  // the case: a writer that pauses between its steps
             ASSERT_EQ(::write(fd, yaml.data() + half, yaml.size() - half), static_cast<ssize_t>(yaml.size() - half));
             ::close(fd);
         }},
        {"new file moved onto the path", false,
         [](Tunnel& t, const std::string& yaml, int) { replaceFile(t.serverConfigPath, yaml); }},
        {"symbolic link switched to another target", true,
         [](Tunnel& t, const std::string& yaml, int round) {
             std::string target = "target" + std::to_string(round) + ".yaml";
             writeFile(t.dir.path() + "/" + target, yaml);
             std::string tmpLink = t.serverConfigPath + ".link";
             ASSERT_EQ(::symlink(target.c_str(), tmpLink.c_str()), 0);
             ASSERT_EQ(std::rename(tmpLink.c_str(), t.serverConfigPath.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t;
        if (c.link) makeConfigALink(t, "target0.yaml");
        t.startServer();
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            t.options.serverDsts["name" + std::to_string(round)] = "127.0.0.1:" + std::to_string(round);
            auto from = t.server->lines().size();
            c.change(t, t.serverYaml(), round);
            EXPECT_TRUE(reloaded(*t.server, from));
        }
    }
}

TEST(Reload, RemovingTheFileEndsTheWatch) {
    Tunnel t;
    t.startServer();
    ASSERT_EQ(::unlink(t.serverConfigPath.c_str()), 0);
    ASSERT_TRUE(t.server->waitForLine(kError));
    settle(*t.server);
    std::vector<std::string> errors;
    EXPECT_EQ(reloadTrace(*t.server, 0, &errors), "AE");
    EXPECT_EQ(errors, std::vector<std::string>{"file " + t.serverConfigPath + " was removed"});

    // A file created again is not noticed.
    writeFile(t.serverConfigPath, t.serverYaml());
    writeFile(t.serverConfigPath, t.serverYaml());
    settle(*t.server);
    EXPECT_EQ(reloadTrace(*t.server, 0), "AE");
}

TEST(Reload, OtherFilesOfTheDirectoryTriggerNothingWhileTheFileExists) {
    // The configured path links to a file in another directory, so that the file
    // can vanish without a notice in the watched directory.
    Tunnel t;
    TempDir elsewhere;
    std::string real = elsewhere.write("real.yaml", t.serverYaml());
    ASSERT_EQ(::unlink(t.serverConfigPath.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), t.serverConfigPath.c_str()), 0);
    t.startServer();

    t.dir.write("other.txt", "one");
    t.dir.write("other.txt", "two");
    ASSERT_EQ(::unlink((t.dir.path() + "/other.txt").c_str()), 0);
    settle(*t.server);
    EXPECT_EQ(reloadTrace(*t.server, 0), "");

    ASSERT_EQ(::unlink(real.c_str()), 0);
    t.dir.write("other.txt", "three");
    ASSERT_TRUE(t.server->waitForLine(kError));
    settle(*t.server);
    std::vector<std::string> errors;
    EXPECT_EQ(reloadTrace(*t.server, 0, &errors), "AE");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(contains(errors[0], t.serverConfigPath)) << errors[0];
    EXPECT_FALSE(contains(errors[0], "was removed")) << errors[0];

    // The watch has ended: the file coming back is not noticed.
    writeFile(real, t.serverYaml());
    writeFile(t.serverConfigPath, t.serverYaml());
    settle(*t.server);
    EXPECT_EQ(reloadTrace(*t.server, 0), "AE");
}

// True when a connection to the client's local listener for `name` is closed
// by the tunnel (the destination was refused) instead of being relayed.
bool refused(Tunnel& t, const std::string& name) {
    int fd = connectTcp(t.localPort(name));
    if (fd < 0) return false;
    std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    sendAll(fd, hello, sizeof hello);
    bool closed = waitClosed(fd, 10s);
    ::close(fd);
    return closed;
}

TEST(Reload, ServerDestinationsFollowValidReloadsOnlyAndTheWatchSurvivesAFailure) {
    TunnelOptions o;
    o.clientNames = {"echo", "late"};
    Tunnel t(o);
    t.start();
    EXPECT_TRUE(refused(t, "late"));

    // A file adding "late" but failing to load or to validate changes nothing,
    // not even the keys: the running session still carries traffic.
    t.options.serverDsts["late"] = "127.0.0.1:" + std::to_string(t.echo.port());
    const std::string good = t.serverYaml();
    std::string shortKey = good;
    auto keyAt = shortKey.find("privateKey: !!binary ");
    ASSERT_NE(keyAt, std::string::npos);
    auto keyEnd = shortKey.find('\n', keyAt);
    shortKey.replace(keyAt, keyEnd - keyAt, "privateKey: !!binary " + std::string(84, 'A'));  // 63 bytes
    const std::string aliasLine = std::to_string(std::count(good.begin(), good.end(), '\n') + 1);
    struct BadFile {
        const char* name;
        std::string yaml;
        std::string error;
    };
    const BadFile badFiles[] = {
        {"a 63-byte private key", shortKey, "private key length should be exactly 64 bytes"},
        {"an alias of itself under an ignored key", good + "x: &x [*x]\n",
         "yaml: line " + aliasLine + ", column 8: aliases are not allowed"},
        {"larger than the limit", good + "#" + std::string(1 << 20, 'x') + "\n",
         "read " + t.serverConfigPath + ": file is larger than 1048576 bytes"},
    };
    for (const auto& bad : badFiles) {
        SCOPED_TRACE(bad.name);
        auto from = t.server->lines().size();
        replaceFile(t.serverConfigPath, bad.yaml);
        ASSERT_TRUE(t.server->waitForLine(kError, 10s, from));
        settle(*t.server);
        std::vector<std::string> errors;
        EXPECT_EQ(reloadTrace(*t.server, from, &errors), "AE");
        EXPECT_EQ(errors, std::vector<std::string>{bad.error});
        EXPECT_TRUE(refused(t, "late"));
        EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 10000));
    }

    // The valid file is still noticed and the next stream to "late" works.
    auto from = t.server->lines().size();
    replaceFile(t.serverConfigPath, t.serverYaml());
    ASSERT_TRUE(reloaded(*t.server, from));
    EXPECT_TRUE(echoRoundTrip(t.localPort("late"), 10000));
    EXPECT_EQ(t.client->countLines("connected remote"), 1u);
}

TEST(Reload, AllowListChangeRefusesTheNextStream) {
    TunnelOptions o;
    o.clientNames = {"echo", "other"};
    Tunnel t(o);
    t.options.serverDsts["other"] = "127.0.0.1:" + std::to_string(t.echo.port());
    t.dir.write("server.yaml", t.serverYaml());
    t.start();
    ASSERT_TRUE(echoRoundTrip(t.localPort("echo"), 1000));

    t.options.serverOptions += "  allowList:\n    - publicKey: !!binary " + t.clientKeys.publicKey +
                               "\n      dsts: [other]\n";
    auto from = t.server->lines().size();
    replaceFile(t.serverConfigPath, t.serverYaml());
    ASSERT_TRUE(reloaded(*t.server, from));
    EXPECT_TRUE(refused(t, "echo"));
    EXPECT_TRUE(echoRoundTrip(t.localPort("other"), 1000));
}

TEST(Reload, SettingsFixedAtStartChangeNothingRunning) {
    TunnelOptions o;
    Tunnel t(o);
    t.start();
    // A connection open across the reloads keeps flowing.
    int fd = connectTcp(t.localPort("echo"));
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> out(3000, 0x5a), in(3000);
    ASSERT_TRUE(sendAll(fd, out.data(), out.size()));
    ASSERT_EQ(recvAll(fd, in.data(), in.size(), 10s), in.size());

    // Server: another transport key and other listening ports.
    auto serverYaml = t.serverYaml();
    auto otherKeys = generateKeys();
    serverYaml.replace(serverYaml.find(t.serverKeys.tKey), t.serverKeys.tKey.size(), otherKeys.tKey);
    auto laddrAt = serverYaml.find("laddr: ");
    serverYaml.replace(laddrAt, serverYaml.find('\n', laddrAt) - laddrAt,
                       "laddr: \"127.0.0.1:" + std::to_string(freeUdpPort()) + "\"");
    // Client: another server address and more Dialers.
    t.options.clientRaddr = "127.0.0.1:" + std::to_string(freeUdpPort());
    t.options.dialers = 3;
    auto fromServer = t.server->lines().size(), fromClient = t.client->lines().size();
    replaceFile(t.serverConfigPath, serverYaml);
    replaceFile(t.clientConfigPath, t.clientYaml());
    ASSERT_TRUE(reloaded(*t.server, fromServer));
    ASSERT_TRUE(reloaded(*t.client, fromClient));

    ASSERT_TRUE(sendAll(fd, out.data(), out.size()));
    EXPECT_EQ(recvAll(fd, in.data(), in.size(), 10s), in.size());
    ::close(fd);
    EXPECT_TRUE(echoRoundTrip(t.localPort("echo"), 100000));
    EXPECT_EQ(t.client->countLines("connected remote"), 1u);
    EXPECT_EQ(t.client->countLines("lost remote"), 0u);
    EXPECT_EQ(t.client->countLines("starting client"), 1u);
    EXPECT_EQ(t.server->countLines("server will be listening on"), 1u);
}

// True when a new connection to the local port is closed by the tunnel without
// a byte of the echo coming back.
bool closedWithoutEcho(std::uint16_t port) {
    int fd = connectTcp(port);
    if (fd < 0) return false;
    std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    sendAll(fd, hello, sizeof hello);
    std::uint8_t back[sizeof hello];
    const std::size_t echoed = recvAll(fd, back, sizeof back, 10s);
    const bool closed = echoed == 0 && waitClosed(fd, 1s);
    ::close(fd);
    return closed;
}

// A connection through the tunnel that has carried one echo and stays open; -1 on failure.
int openEchoedConnection(std::uint16_t port) {
    int fd = connectTcp(port);
    if (fd < 0) return -1;
    std::vector<std::uint8_t> out(1000, 0x3c), in(out.size());
    if (!sendAll(fd, out.data(), out.size()) || recvAll(fd, in.data(), in.size(), 10s) != in.size() || in != out) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool echoesAgain(int fd) {
    std::vector<std::uint8_t> out(1000, 0xa5), in(out.size());
    return sendAll(fd, out.data(), out.size()) && recvAll(fd, in.data(), in.size(), 10s) == in.size() && in == out;
}

TEST(Reload, ClientsChangeClosesTheRemovedClientsSessionAndRefusesItsNextHandshake) {
    Tunnel t;
    t.start();
    // The server no longer trusts the client's key.
    t.options.clientTrusted = false;
    auto from = t.server->lines().size();
    replaceFile(t.serverConfigPath, t.serverYaml());
    ASSERT_TRUE(reloaded(*t.server, from));

    // The session authenticated before carries no new stream.
    EXPECT_TRUE(closedWithoutEcho(t.localPort("echo")));

    // A second client with the same key is refused at its handshake.
    t.localPorts_["echo"] = freeTcpPort();
    std::string secondConfig = t.dir.write("client2.yaml", t.clientYaml());
    QelProcess second({secondConfig});
    EXPECT_TRUE(t.server->waitForLine("warning: remote public key validation failed", 15s, from));
    EXPECT_TRUE(second.waitForLine("handshake failed", 15s));
    EXPECT_EQ(second.countLines("connected remote"), 0u);
}

TEST(Reload, RemovingAClientKeyEndsThatClientsTunnelAndKeepsTheOthers) {
    Tunnel t;
    const KeySet otherKeys = generateKeys();
    t.options.moreClients = {otherKeys.publicKey};
    t.dir.write("server.yaml", t.serverYaml());
    t.start();
    // A second client process with keys of its own and its own local port.
    const KeySet firstKeys = t.clientKeys;
    const std::uint16_t firstPort = t.localPort("echo");
    t.clientKeys = otherKeys;
    t.localPorts_["echo"] = freeTcpPort();
    const std::uint16_t otherPort = t.localPort("echo");
    QelProcess other({t.dir.write("client2.yaml", t.clientYaml())});
    t.clientKeys = firstKeys;
    t.localPorts_["echo"] = firstPort;
    ASSERT_TRUE(other.waitForLine("connected remote", 20s));

    // One tunnelled connection open through each client.
    int firstConn = openEchoedConnection(firstPort);
    int otherConn = openEchoedConnection(otherPort);
    ASSERT_GE(firstConn, 0);
    ASSERT_GE(otherConn, 0);

    // The server stops listing the first client.
    t.options.clientTrusted = false;
    auto from = t.server->lines().size();
    replaceFile(t.serverConfigPath, t.serverYaml());
    ASSERT_TRUE(reloaded(*t.server, from));

    // The first client's open connection ends: the server closes the session at
    // once, the client gives it up when its keep-alive finds it silent (20 to 40 s).
    EXPECT_TRUE(waitClosed(firstConn, 60s));
    ::close(firstConn);
    // Its next session handshake is refused, and new connections through it fail.
    EXPECT_TRUE(t.server->waitForLine("warning: remote public key validation failed", 20s, from));
    EXPECT_TRUE(closedWithoutEcho(firstPort));

    // The other client's connection and session carry on.
    EXPECT_TRUE(echoesAgain(otherConn));
    ::close(otherConn);
    EXPECT_TRUE(echoRoundTrip(otherPort, 10000));
    EXPECT_EQ(other.countLines("lost remote"), 0u);
    EXPECT_EQ(other.countLines("connected remote"), 1u);
}

}  // namespace
}  // namespace qel::e2e
