// End-to-end test harness: runs the real qel binary as client and server with
// generated keys and configurations, and provides a TCP echo service, free
// loopback ports and bounded waits on log lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::e2e {

using namespace std::chrono_literals;

struct KeySet {
    std::string tKey;        // Base64, as printed by key generation
    std::string publicKey;   // Base64
    std::string privateKey;  // Base64
};

// Runs `qel` without arguments and parses its three lines.
KeySet generateKeys();

// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and released).
std::uint16_t freeTcpPort();
std::uint16_t freeUdpPort();

// A TCP port on 127.0.0.1 that refuses every connection while this lives: a
// socket bound to it that never listens, so that no other socket (of this or of
// a concurrent test) can take the port meanwhile, as one freed port can be.
class RefusingTcpPort {
public:
    RefusingTcpPort();
    ~RefusingTcpPort();
    RefusingTcpPort(const RefusingTcpPort&) = delete;
    RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A directory under the test's temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// A running qel process (or another program of the project, such as qel-check);
// its stderr and stdout lines are collected. Killed (SIGKILL) at destruction.
class QelProcess {
public:
    // `withoutNetAdmin`: the program runs without CAP_NET_ADMIN even when the
    // test runs as root, as the packaged unit runs it.
    explicit QelProcess(std::vector<std::string> args, bool withoutNetAdmin = false,
                        std::string binary = QEL_BINARY);
    ~QelProcess();
    QelProcess(const QelProcess&) = delete;
    QelProcess& operator=(const QelProcess&) = delete;

    // Waits until a log line contains `text` (counting from line `from`); false on timeout.
    bool waitForLine(const std::string& text, std::chrono::milliseconds limit = 10s, std::size_t from = 0);
    std::size_t countLines(const std::string& text) const;
    std::vector<std::string> lines() const;
    // Waits for the process to exit; its status, or -1 on timeout.
    int waitExit(std::chrono::milliseconds limit = 10s);
    void kill();
    pid_t pid() const { return pid_; }

private:
    void readLoop(int fd);

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool exited_ = false;
    int status_ = -1;
};

// TCP echo service on 127.0.0.1 with its own thread.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    std::uint16_t port() const { return port_; }
    std::size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// Blocking client helpers with bounded waits.
int connectTcp(std::uint16_t port, std::chrono::milliseconds limit = 5s);
bool sendAll(int fd, const std::uint8_t* data, std::size_t size);
// Reads exactly `size` bytes unless the peer closes or the limit passes; returns the count.
std::size_t recvAll(int fd, std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit);
// True when the peer closes the connection (EOF or reset) within the limit.
bool waitClosed(int fd, std::chrono::milliseconds limit);

// Polls `done` (every 10 ms) until it holds or `limit` has passed; whether it holds.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int openFdCount(pid_t pid);
// Whether the process holds CAP_NET_ADMIN in its effective set (/proc/<pid>/status).
bool hasNetAdmin(pid_t pid);
long residentKb(pid_t pid);

}  // namespace qel::e2e
