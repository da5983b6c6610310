/*
 * Sizes UDP socket buffers and reports where the system granted less than was asked. The sizes
 * actually kept are read back from the descriptor, then compared per direction with those
 * requested. Each shortfall raises a counter, while one set of flags shared by the process limits
 * the log to the first of its kind.
 */
#include "transport/socket_buffers.h"

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/log.h"
#include "util/stats.h"

namespace qel {

bool hasNetAdmin() {
    // Version 3 capability sets span two 32-bit words, so capget fills an array and CAP_TO_INDEX
    // picks the word. A failed call counts as not having the capability.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

namespace {

int setBuffer(int fd, int forced, int plain, int bytes, bool mayForce) {
    if (bytes <= 0) return 0;
    // A CAP_NET_ADMIN that does not count here (that of a user namespace) is
    // refused the forced size: the plain one still goes as far as allowed.
    if (!mayForce || ::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    int kept = 0;
    socklen_t length = sizeof kept;
    // Without a readable size the request is returned unchanged, so report() sees no shortfall.
    if (::getsockopt(fd, SOL_SOCKET, plain, &kept, &length) != 0) return bytes;
    // Asked for 8388608 under a ceiling of 4194304, the kernel reports 8388608; halving gives the
    // 4194304 that was granted.
    return kept / 2;  // the kernel keeps twice the size set, for its bookkeeping, and reports that
}

const char* kindName(SocketKind kind) {
    return kind == SocketKind::clientSession ? "client session socket" : "server listener socket";
}

BufferShortfallLog processShortfalls;

}  // namespace

SocketBuffers applySocketBuffers(int fd, SocketBuffers sizes, bool mayForce) {
    return {setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, sizes.receive, mayForce),
            setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, sizes.send, mayForce)};
}

std::string bufferShortfallLine(SocketKind kind, bool receive, int asked, int got) {
    return std::string("udp ") + (receive ? "receive" : "send") + " buffer (" + kindName(kind) + "): asked " +
           std::to_string(asked) + ", got " + std::to_string(got) + "; raise net.core." +
           (receive ? "rmem_max" : "wmem_max");
}

void BufferShortfallLog::report(SocketKind kind, SocketBuffers asked, SocketBuffers got) {
    struct Side {
        bool receive;
        int asked, got;
        stats::BufferDirection direction;
    };
    const Side sides[] = {{true, asked.receive, got.receive, stats::BufferDirection::receive},
                          {false, asked.send, got.send, stats::BufferDirection::send}};
    for (const Side& side : sides) {
        if (side.asked <= 0 || side.got >= side.asked) continue;
        // Counted before the log flag is looked at, so repeated shortfalls still show in the
        // statistics.
        stats::add(stats::counters().udpBuffersCapped, side.direction);
        auto& logged = logged_[static_cast<std::size_t>(kind)][side.receive ? 0 : 1];
        // exchange() returns the old value, so of several threads only one sees false and logs.
        // Relaxed order is enough, as the flag guards no other data.
        if (!logged.exchange(true, std::memory_order_relaxed))
            logLine(bufferShortfallLine(kind, side.receive, side.asked, side.got));
    }
}

void setSocketBuffers(DatagramSocket& socket, SocketBuffers asked, SocketKind kind) {
    if (asked == SocketBuffers{}) return;
    processShortfalls.report(kind, asked, socket.setBuffers(asked));
}

}  // namespace qel
