// UDP socket buffers: setting the sizes asked for, reading back what the
// system granted, and telling the operator when it granted less.
//
// Linux caps SO_RCVBUF / SO_SNDBUF at net.core.rmem_max / wmem_max; only a
// process with CAP_NET_ADMIN may go past them (SO_RCVBUFFORCE /
// SO_SNDBUFFORCE). A socket that gets less than asked drops the tail of every
// burst larger than what it got, so each shortfall is counted
// (qel_udp_buffer_capped_total) and logged once per kind of socket and
// direction, naming the sysctl that lifts the cap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

#include "transport/datagram_socket.h"

namespace qel {

// Whether the process may set buffers beyond the system's ceiling.
bool hasNetAdmin();

// Sets the sizes of `fd` that are not 0 (beyond the ceiling only with
// `mayForce`) and returns what the system granted for each: the value read
// back, halved, as Linux reports twice the size it keeps. 0 where nothing was
// asked; where the size cannot be read back, what was asked.
SocketBuffers applySocketBuffers(int fd, SocketBuffers sizes, bool mayForce);

enum class SocketKind : std::size_t { clientSession, serverListener, count };

// Reports sockets granted less than asked: counts every one, logs the first of
// each kind and direction, for example
//   udp receive buffer (client session socket): asked 8388608, got 4194304; raise net.core.rmem_max
class BufferShortfallLog {
public:
    void report(SocketKind kind, SocketBuffers asked, SocketBuffers got);

private:
    std::array<std::array<std::atomic<bool>, 2>, static_cast<std::size_t>(SocketKind::count)> logged_{};
};

// The log line of one shortfall.
std::string bufferShortfallLine(SocketKind kind, bool receive, int asked, int got);

// Sets `asked` on `socket` and reports a shortfall to the process's log.
void setSocketBuffers(DatagramSocket& socket, SocketBuffers asked, SocketKind kind);

}  // namespace qel
