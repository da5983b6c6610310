// Moving a server and its clients to a new transport key with the real
// programs: the new key with the old one listed as previous, clients moved one
// at a time, then the old key removed; traffic runs through every reload and
// no connection of a client that was not moved is cut.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_fixture.h"

namespace qel::e2e {
namespace {

void replaceFile(const std::string& path, const std::string& yaml) {
    const std::string tmp = path + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(yaml.data(), 1, yaml.size(), f), yaml.size());
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// One connection through a client that echoes rounds of bytes without a
// pause until stopped; the first round that fails ends it.
class Traffic {
public:
    explicit Traffic(std::uint16_t port) : fd_(connectTcp(port)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Traffic() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    // Stops it; true when every round came back whole and some did.
    bool stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return !failed_ && rounds_ > 0;
    }
    std::size_t rounds() const { return rounds_; }

private:
    void run() {
        if (fd_ < 0) {
            failed_ = true;
            return;
        }
        std::vector<std::uint8_t> out(4000), in(out.size());
        for (std::uint8_t n = 0; !stop_; ++n) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + n);
            if (!sendAll(fd_, out.data(), out.size()) || recvAll(fd_, in.data(), in.size(), 20s) != in.size() ||
                in != out) {
                failed_ = true;
                return;
            }
            ++rounds_;
        }
    }

    int fd_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<std::size_t> rounds_{0};
    std::thread thread_;
};

// Waits (bounded) until the traffic has made `more` rounds past `from`.
bool flows(const Traffic& t, std::size_t more = 20) {
    const std::size_t from = t.rounds();
    for (int i = 0; i < 300 && t.rounds() < from + more; ++i) std::this_thread::sleep_for(100ms);
    return t.rounds() >= from + more;
}

// The fingerprint that logs name a key by (Base64 as the file writes it).
std::string fingerprint(const std::string& base64Key) {
    const std::string cmd = "printf %s '" + base64Key + "' | base64 -d | sha256sum | cut -c1-8";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[16] = {};
    const std::size_t n = std::fread(buf, 1, 8, p);
    ::pclose(p);
    return std::string(buf, n);
}

TEST(KeyRotation, ClientsMoveToANewKeyOneByOneAndNoConnectionIsCut) {
    Tunnel t;
    t.start();  // client A, on the first key
    const std::string oldKey = t.serverKeys.tKey, newKey = generateKeys().tKey;
    const std::string oldPrint = fingerprint(oldKey), newPrint = fingerprint(newKey);
    ASSERT_EQ(oldPrint.size(), 8u);
    Traffic onA(t.localPort("echo"));
    ASSERT_TRUE(flows(onA));

    // The server takes the new key and still the old one.
    auto serverWith = [&](const std::string& options) {
        std::string yaml = t.serverYaml();
        const std::string line = "tKey: !!binary " + oldKey;
        yaml.replace(yaml.find(line), line.size(), "tKey: !!binary " + newKey);
        yaml += options;
        return yaml;
    };
    auto from = t.server->lines().size();
    replaceFile(t.serverConfigPath, serverWith("  previousTKeys: [!!binary " + oldKey + "]\n"));
    ASSERT_TRUE(t.server->waitForLine("config was successfully reloaded", 10s, from));
    ASSERT_TRUE(t.server->waitForLine("transport keys: tKey " + newPrint + ", previous " + oldPrint, 10s, from));
    EXPECT_TRUE(flows(onA));

    // Client B comes on the new key, beside A on the old one.
    auto startClient = [&](const std::string& key, const std::string& file) {
        t.localPorts_["echo"] = freeTcpPort();
        std::string yaml = t.clientYaml();
        const std::string line = "tKey: !!binary " + oldKey;
        yaml.replace(yaml.find(line), line.size(), "tKey: !!binary " + key);
        return std::make_unique<QelProcess>(std::vector<std::string>{t.dir.write(file, yaml)});
    };
    auto clientB = startClient(newKey, "client-b.yaml");
    const std::uint16_t portB = t.localPort("echo");
    ASSERT_TRUE(clientB->waitForLine("connected remote", 20s));
    Traffic onB(portB);
    ASSERT_TRUE(flows(onB));
    EXPECT_TRUE(flows(onA));

    // A moves: stopped with its traffic whole, started again on the new key.
    EXPECT_TRUE(onA.stop());
    EXPECT_EQ(t.client->countLines("lost remote"), 0u);
    t.client->kill();
    auto movedA = startClient(newKey, "client-a.yaml");
    const std::uint16_t portA = t.localPort("echo");
    ASSERT_TRUE(movedA->waitForLine("connected remote", 20s));
    EXPECT_TRUE(echoRoundTrip(portA, 100000));
    EXPECT_TRUE(flows(onB));

    // No client uses the old key: the server drops it.
    from = t.server->lines().size();
    replaceFile(t.serverConfigPath, serverWith(""));
    ASSERT_TRUE(t.server->waitForLine("config was successfully reloaded", 10s, from));
    ASSERT_TRUE(t.server->waitForLine("transport keys: tKey " + newPrint + "; sessions under " + oldPrint + " end", 10s,
                                      from));
    EXPECT_TRUE(flows(onB));
    EXPECT_TRUE(echoRoundTrip(portA, 100000));
    EXPECT_TRUE(onB.stop());
    EXPECT_EQ(clientB->countLines("lost remote"), 0u);
    EXPECT_EQ(movedA->countLines("lost remote"), 0u);
    EXPECT_EQ(clientB->countLines("connected remote"), 1u);

    // A client still on the old key gets no session now.
    auto stale = startClient(oldKey, "client-old.yaml");
    EXPECT_FALSE(stale->waitForLine("connected remote", 5s));
    // The log never shows a key, only fingerprints.
    for (const auto& line : t.server->lines()) {
        EXPECT_EQ(line.find(oldKey), std::string::npos) << line;
        EXPECT_EQ(line.find(newKey), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qel::e2e
