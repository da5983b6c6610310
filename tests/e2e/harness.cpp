/*
 * Starts the program under test as a child process and gives the tests what they need to drive and
 * watch it: ports, files, an echo peer and socket calls. A QelProcess has one reader thread that
 * splits the child's output into lines and reaps the child once the output ends; the waiting
 * methods sleep on a condition variable which that thread signals, with the lines and exit state
 * under one mutex. The echo server also runs its handlers on a thread of its own, so a test can
 * block in the socket helpers meanwhile.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QEL_BINARY
#error "QEL_BINARY must name the qel executable"
#endif

namespace qel::e2e {

namespace {

// The command goes through the shell and its exit status is dropped, so a caller has to judge
// success by the text.
std::string runCapture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// Binding to port 0 lets the kernel pick, and getsockname reads the choice back. TCP and UDP ports
// are separate spaces, so the result holds for `type` only.
std::uint16_t freePort(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

KeySet generateKeys() {
    std::istringstream in(runCapture(QEL_BINARY));
    KeySet k;
    std::string line;
    // The marker is 9 characters long: in "tKey: !!binary QUJD" it starts at 6, so the value is
    // taken from 15 and is "QUJD".
    auto value = [](const std::string& l) { return l.substr(l.find("!!binary ") + 9); };
    while (std::getline(in, line)) {
        if (line.rfind("tKey:", 0) == 0) k.tKey = value(line);
        if (line.rfind("publicKey:", 0) == 0) k.publicKey = value(line);
        if (line.rfind("privateKey:", 0) == 0) k.privateKey = value(line);
    }
    if (k.tKey.empty() || k.publicKey.empty() || k.privateKey.empty()) throw std::runtime_error("key generation failed");
    return k;
}

std::uint16_t freeTcpPort() { return freePort(SOCK_STREAM); }
std::uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }

RefusingTcpPort::RefusingTcpPort() {
    // Close-on-exec keeps the descriptor out of the programs the tests start; an inherited copy
    // would hold the port beyond this object's life.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A constructor that throws gets no destructor call, so the socket is closed here by hand.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    port_ = ntohs(a.sin_port);
}

RefusingTcpPort::~RefusingTcpPort() { ::close(fd_); }

TempDir::TempDir() {
    // mkdtemp overwrites the six X in place, so this must be a writable array.
    char tmpl[] = "/tmp/qel-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is flushed before a
    // caller passes the path to a program.
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

// Returns once the child is forked. A program that cannot be executed shows up as exit status 127,
// not as an exception.
QelProcess::QelProcess(std::vector<std::string> args, bool withoutNetAdmin, std::string binary) {
    int pipefd[2];
    // dup2 clears close-on-exec on its copies, so the program keeps just its stdout and stderr.
    // Children started later do not inherit the write end, which would hold back the end of file
    // that readLoop waits for.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(pipefd[1], STDERR_FILENO);
        ::dup2(pipefd[1], STDOUT_FILENO);
        if (withoutNetAdmin) {
            // Out of the inheritable and the bounding set: what root gets across
            // exec then lacks it (a process without it has nothing to drop).
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
            if (::syscall(SYS_capget, &header, data) == 0) {
                // CAP_NET_ADMIN is 12, so this clears bit 12 (0x1000) of word 0; the other bits go
                // back as they were read.
                data[CAP_TO_INDEX(CAP_NET_ADMIN)].inheritable &= ~CAP_TO_MASK(CAP_NET_ADMIN);
                ::syscall(SYS_capset, &header, data);
            }
            ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
        }
        std::vector<char*> argv;
        std::string bin = std::move(binary);
        argv.push_back(bin.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // Started last, because readLoop needs pid_. With the parent's write end closed, the child's
    // exit can end the pipe.
    reader_ = std::thread([this, fd = pipefd[0]] { readLoop(fd); });
}

QelProcess::~QelProcess() {
    kill();
    if (reader_.joinable()) reader_.join();
}

void QelProcess::readLoop(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read can stop in the middle of a line: "ab\ncd" yields the line "ab" and keeps "cd"
        // until its newline arrives.
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            changed_.notify_all();
        }
    }
    ::close(fd);
    // Reaped without the lock, since waitpid may block while tests read the lines.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::lock_guard lock(mutex_);
    // Set after the last line is stored, so once waitExit reports a status, lines() is complete. A
    // death by signal is reported as in a shell: SIGKILL (9) gives 137.
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    changed_.notify_all();
}

// Lines already stored count too. To wait for a new one, take lines().size() before the action and
// pass it as `from`.
bool QelProcess::waitForLine(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return true;
        return false;
    });
}

std::size_t QelProcess::countLines(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> QelProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int QelProcess::waitExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return exited_; })) return -1;
    return status_;
}

void QelProcess::kill() {
    {
        // The lock ends with this block because waitExit takes the same mutex. A child recorded as
        // exited is not signalled, as its pid may have been reused.
        std::lock_guard lock(mutex_);
        if (exited_) return;
    }
    ::kill(pid_, SIGKILL);
    waitExit(10s);
}

// The handlers run on the single thread inside io.run() and need no lock; `connections` is atomic
// because the test thread reads it.
struct EchoServer::Impl {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<std::size_t> connections{0};

    void acceptNext() {
        acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            ++connections;
            // The pending handlers hold the only references, so the socket closes by itself when a
            // read or write fails and the chain ends.
            auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            auto buf = std::make_shared<std::vector<char>>(64 * 1024);
            echo(sock, buf);
            acceptNext();
        });
    }

    // The next read starts only after the whole write is done, because both use the same buffer.
    void echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
        s->async_read_some(asio::buffer(*buf), [this, s, buf](std::error_code ec, std::size_t n) {
            if (ec) return;
            asio::async_write(*s, asio::buffer(buf->data(), n), [this, s, buf](std::error_code wec, std::size_t) {
                if (!wec) echo(s, buf);
            });
        });
    }
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts: run() returns at once when it has no work.
    impl_->acceptNext();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

EchoServer::~EchoServer() {
    // Stops run() even with connections open; the join must come before impl_ and its handlers'
    // state go away.
    impl_->io.stop();
    impl_->thread.join();
}

std::size_t EchoServer::connections() const { return impl_->connections.load(); }

// Retries with a new socket every 20 ms, so it may be called before the listener is up. The caller
// owns the returned descriptor; -1 means the limit passed.
int connectTcp(std::uint16_t port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and end the test program instead
        // of returning false.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t recvAll(int fd, std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The limit covers the whole transfer, so the rest is computed anew each round. It must
        // not reach poll as a negative number, which would mean no timeout.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool waitClosed(int fd, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Data that still arrives is read and thrown away; only end of file or a real socket error
        // counts as closed.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

int openFdCount(pid_t pid) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // "VmRSS:" is 6 characters; strtol then skips the blanks and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool hasNetAdmin(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // The mask is hexadecimal: 0000000000001000 has bit 12 set and yields true. An unreadable
        // status file yields false.
        const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (caps >> CAP_NET_ADMIN) & 1;
    }
    return false;
}

}  // namespace qel::e2e
