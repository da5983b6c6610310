// UDP socket buffers: the size the system grants read back correctly, and a
// socket given less than it asked counted and logged once per kind and
// direction, on the sockets that client sessions and listeners really make.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/run_async.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_session.h"
#include "transport/socket_buffers.h"
#include "util/log.h"
#include "util/stats.h"

namespace qel {
namespace {

// A file that can't be opened or parsed gives 0, which the tests refuse with ASSERT_GT before they
// use the value as a ceiling.
int sysctlValue(const char* name) {
    std::ifstream in(std::string("/proc/sys/net/core/") + name);
    int value = 0;
    in >> value;
    return value;
}

// The counters belong to the whole process and are not reset here, so a test takes a starting
// value first and compares against that plus what it added.
std::uint64_t capped(stats::BufferDirection d) {
    return stats::counters().udpBuffersCapped[static_cast<std::size_t>(d)].load();
}

// Log lines written while it lives.
class LogCapture {
public:
    // The sink holds a pointer to this object, so the object has to stay in place until the
    // destructor takes the sink away.
    LogCapture() {
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Installs an empty sink before the members go, so that a later log line can't reach a
    // destroyed vector or mutex.
    ~LogCapture() { setLogSink({}); }
    // Matches the text anywhere in a line, so whatever stands before or after it doesn't matter. A
    // line holding the text twice still counts once.
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// CAP_NET_ADMIN out of the effective set while it lives (as an unprivileged
// service runs); a process without it is left as it is.
class WithoutNetAdmin {
public:
    // The raw capset call changes the calling thread alone, so the sockets under test have to be
    // opened on the thread that built this object.
    WithoutNetAdmin() {
        // On failure changed_ stays false and the destructor restores nothing.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(saved_), std::end(saved_), std::begin(lowered));
        // Version 3 splits each capability set into 32-bit words: CAP_TO_INDEX picks the word and
        // CAP_TO_MASK the bit in it. The permitted set keeps the capability, which is what lets
        // the destructor raise it again.
        lowered[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
        changed_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutNetAdmin() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }

private:
    // Pid 0 means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
    bool changed_ = false;
};

// Linux keeps double the size that was set and getsockopt reports the doubled number, while the
// grants expected here are in the units of the request: 65536 asked below the ceiling has to come
// back as 65536. A direction asked as 0 comes back as 0.
TEST(SocketBuffers, TheGrantReadBackIsTheSizeTheSystemKeeps) {
    const int rmax = sysctlValue("rmem_max"), wmax = sysctlValue("wmem_max");
    ASSERT_GT(rmax, 0);
    ASSERT_GT(wmax, 0);
    struct Case {
        const char* what;
        SocketBuffers asked;
        bool mayForce;
        SocketBuffers expected;
    };
    // The second case relies on ceilings of at least 65536 for receive and 32768 for send.
    std::vector<Case> cases = {
        {"nothing asked", {0, 0}, false, {0, 0}},
        {"below the ceiling", {65536, 32768}, false, {65536, 32768}},
        {"at the ceiling", {rmax, wmax}, false, {rmax, wmax}},
        {"past the ceiling, not forced", {2 * rmax, 2 * wmax}, false, {rmax, wmax}},
        {"receive only, past the ceiling", {2 * rmax, 0}, false, {rmax, 0}},
    };
    // Going past the ceiling takes CAP_NET_ADMIN, so this case joins the table only when the
    // process has it.
    if (hasNetAdmin()) cases.push_back({"past the ceiling, forced", {2 * rmax, 2 * wmax}, true, {2 * rmax, 2 * wmax}});
    for (const Case& c : cases) {
        asio::io_context io;
        // A new socket for each case, so no earlier size carries over; port 0 lets the system pick
        // a free one.
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        const SocketBuffers got = applySocketBuffers(socket.native_handle(), c.asked, c.mayForce);
        EXPECT_EQ(got.receive, c.expected.receive) << c.what;
        EXPECT_EQ(got.send, c.expected.send) << c.what;
    }
}

// Hands made-up grants straight to report(), so the result depends on neither the machine's
// ceilings nor its privileges.
TEST(SocketBuffers, AShortfallIsCountedForEverySocketAndLoggedOncePerKindAndDirection) {
    LogCapture log;
    BufferShortfallLog shortfalls;
    const auto receive0 = capped(stats::BufferDirection::receive), send0 = capped(stats::BufferDirection::send);
    // The true selects the receive direction, which also decides whether the line names rmem_max
    // or wmem_max.
    const std::string clientReceive = bufferShortfallLine(SocketKind::clientSession, true, 8388608, 4194304);
    EXPECT_EQ(clientReceive,
              "udp receive buffer (client session socket): asked 8388608, got 4194304; raise net.core.rmem_max");

    // The first pair is what was asked, the second what was granted, each as receive then send.
    // The repeated report adds to the count again but writes no second line.
    shortfalls.report(SocketKind::clientSession, {8388608, 0}, {4194304, 0});
    shortfalls.report(SocketKind::clientSession, {8388608, 0}, {4194304, 0});
    EXPECT_EQ(log.count(clientReceive), 1u);
    EXPECT_EQ(capped(stats::BufferDirection::receive), receive0 + 2);

    // Granted in full, or not asked: nothing.
    shortfalls.report(SocketKind::clientSession, {8388608, 0}, {8388608, 0});
    shortfalls.report(SocketKind::serverListener, {0, 0}, {0, 0});
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(capped(stats::BufferDirection::receive), receive0 + 2);

    // The other direction and the other kind have lines of their own.
    shortfalls.report(SocketKind::clientSession, {0, 1 << 20}, {0, 1 << 19});
    // Short in both directions, so the first of these two calls writes two lines and the second
    // none, while each call adds one to both counts.
    shortfalls.report(SocketKind::serverListener, {1 << 20, 1 << 20}, {1 << 19, 1 << 19});
    shortfalls.report(SocketKind::serverListener, {1 << 20, 1 << 20}, {1 << 19, 1 << 19});
    EXPECT_EQ(log.count("udp send buffer (client session socket): asked 1048576, got 524288; raise net.core.wmem_max"),
              1u);
    EXPECT_EQ(log.count("udp receive buffer (server listener socket): asked 1048576, got 524288"), 1u);
    EXPECT_EQ(log.count("udp send buffer (server listener socket): asked 1048576, got 524288"), 1u);
    // One line from the first reports, one for the client's send direction and two for the
    // listener.
    EXPECT_EQ(log.size(), 4u);
    // Receive has two client reports and two listener reports; send has one client report and two
    // listener reports.
    EXPECT_EQ(capped(stats::BufferDirection::receive), receive0 + 4);
    EXPECT_EQ(capped(stats::BufferDirection::send), send0 + 3);
}

// What an unprivileged service sees: sessions and listeners asking for more
// than net.core.rmem_max get it once in the log and each in the count.
TEST(SocketBuffers, SessionsAndListenersAskingPastTheCeilingWithoutThePrivilegeAreReported) {
    const int rmax = sysctlValue("rmem_max");
    ASSERT_GT(rmax, 0);
    // Twice the ceiling can't be granted without force, so each socket is sure to fall short,
    // whatever rmem_max is on this machine.
    const int asked = 2 * rmax;
    LogCapture log;
    // Has to come before the sockets are opened: with the capability they could be forced past the
    // ceiling and nothing would be reported.
    WithoutNetAdmin unprivileged;
    ASSERT_FALSE(hasNetAdmin()) << "CAP_NET_ADMIN could not be lowered";
    const auto receive0 = capped(stats::BufferDirection::receive), send0 = capped(stats::BufferDirection::send);
    test::runAsync([&]() -> asio::awaitable<void> {
        const Bytes key(32, 0x11);
        const DatagramCipherPtr cipher = DatagramCipher::create(key);
        // Send is left at 0, not asked, which is why the send count must not move below.
        const SocketBuffers buffers{asked, 0};
        // Nothing is sent: the sessions need no peer behind the address.
        const std::string peer = "127.0.0.1:9", local = "127.0.0.1:0";
        auto [first, ec1] = co_await KcpSession::open(peer, cipher, 0, 0, buffers);
        // The gtest ASSERT macros use a plain return, which a coroutine can't contain, hence
        // CO_ASSERT.
        CO_ASSERT(!ec1);
        // The second session has the same kind and direction as the first, so it must show in the
        // count and not in the log.
        auto [second, ec2] = co_await KcpSession::open(peer, cipher, 0, 0, buffers);
        CO_ASSERT(!ec2);
        auto [listener, ec3] = co_await KcpListener::listen(local, cipher, 0, 0, buffers);
        CO_ASSERT(!ec3);
        first->close();
        second->close();
        listener->close();
    });
    const std::string got = ", got " + std::to_string(rmax) + "; raise net.core.rmem_max";
    EXPECT_EQ(log.count("udp receive buffer (client session socket): asked " + std::to_string(asked) + got), 1u);
    EXPECT_EQ(log.count("udp receive buffer (server listener socket): asked " + std::to_string(asked) + got), 1u);
    // Two sessions and one listener, each one short on receive.
    EXPECT_EQ(capped(stats::BufferDirection::receive), receive0 + 3);
    EXPECT_EQ(capped(stats::BufferDirection::send), send0);
}

}  // namespace
}  // namespace qel
