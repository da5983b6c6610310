// The reload procedure tells its observers after a successful reload only;
// reloads asked for from outside run on a thread of their own and never
// overlap the watch's.
#include "config/reload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/config_store.h"
#include "config/settings.h"
#include "util/base64.h"

namespace qel {
namespace {

std::string binary(std::size_t n, std::uint8_t value) { return "!!binary " + base64Encode(Bytes(n, value)); }

std::string serverFile(const std::string& clients) {
    return "mode: server\n"
           "tKey: " + binary(32, 1) + "\n"
           "publicKey: " + binary(32, 2) + "\n"
           "privateKey: " + binary(64, 3) + "\n"
           "laddr: \":4000\"\n"
           "clients: " + clients + "\n"
           "dsts: {web: \"127.0.0.1:80\"}\n";
}

// Puts the settings and the store back, and removes the file.
class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = currentSettings();
        savedStore_ = configStore();
        char name[] = "/tmp/qel-reload-XXXXXX";
        int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = name;
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        publishConfigStore(savedStore_);
        publishSettings(savedSettings_);
    }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

    std::string path_;

private:
    std::shared_ptr<const Settings> savedSettings_;
    std::shared_ptr<const ConfigStore> savedStore_;
};

TEST_F(ReloadTest, ObserversSeeEverySuccessfulReloadWithItsSettingsInForceAndNoFailedOne) {
    // Observers cannot be removed: this one stays for the rest of the process.
    static std::atomic<int> calls{0};
    static std::atomic<std::size_t> clientsSeen{0};
    addReloadObserver([] {
        clientsSeen = currentSettings()->clients.size();
        ++calls;
    });

    write(serverFile("[" + binary(32, 5) + ", " + binary(32, 6) + "]"));
    reloadConfig(path_, std::nullopt);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(clientsSeen.load(), 2u);

    write(serverFile("[" + binary(32, 6) + "]"));
    reloadConfig(path_, std::nullopt);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(clientsSeen.load(), 1u);

    // A watch error, a file that does not parse and one that fails validation.
    reloadConfig(path_, std::string("file " + path_ + " was removed"));
    write("mode: [server\n");
    reloadConfig(path_, std::nullopt);
    write(serverFile("[" + binary(31, 6) + "]"));
    reloadConfig(path_, std::nullopt);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(currentSettings()->clients.size(), 1u);
}

TEST_F(ReloadTest, RequestedReloadsRunOnTheirOwnThreadAndNeverOverlapTheWatchs) {
    // Observers cannot be removed: this one stays for the rest of the process.
    // It runs inside each successful reload and notes any reload that starts
    // while another is still inside; it stays inside for 2 ms (the time a real
    // observer's work may take), so that an overlap has a window to show in.
    static std::atomic<int> inside{0}, overlaps{0}, calls{0};
    static std::atomic<std::size_t> clientsSeen{0};
    static std::atomic<std::thread::id> lastThread;
    addReloadObserver([] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        lastThread = std::this_thread::get_id();
        clientsSeen = currentSettings()->clients.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
        ++calls;
    });
    // Bounded waits on the observer's notes.
    auto waitFor = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    write(serverFile("[" + binary(32, 5) + "]"));

    // The watch's reloads on one thread; a request from this one while each of
    // them runs.
    std::atomic<int> watchStarted{0};
    std::thread watch([&] {
        for (int i = 0; i < 20; ++i) {
            ++watchStarted;
            reloadConfig(path_, std::nullopt);
        }
    });
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(waitFor([&] { return watchStarted.load() >= i; }));
        requestReload(path_);
    }
    watch.join();
    ASSERT_TRUE(waitFor([] { return calls.load() >= 21; }));  // the watch's 20 and at least one request

    // One more request, after a change of the file: served by a reload that
    // reads the file after it, on the reload thread.
    write(serverFile("[" + binary(32, 5) + ", " + binary(32, 6) + "]"));
    requestReload(path_);
    ASSERT_TRUE(waitFor([] { return clientsSeen.load() == 2; }));
    EXPECT_NE(lastThread.load(), std::this_thread::get_id());
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace qel
