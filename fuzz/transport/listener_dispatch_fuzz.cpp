// The listener's dispatch: datagrams from many source addresses, sorted into
// sessions, candidate sessions beside validated ones, the caps on half-open
// sessions and the pending queue. Driven the way the transport tests drive it:
// a listener on a loopback port, and peers that are plain UDP sockets on
// 127.0.0.1 to 127.0.0.10 (32 ports each), sending datagrams sealed with the
// tests' datagram key. A fresh listener (and event loop) serves each input.
//
// First byte: the listener's shard counts (0, 0 / 8, 4 / 4, 2). Then records,
// kind = byte % 8:
//   0: a KCP segment: peer, conv (100 + b % 16), cmd (81 + b % 4), sn (1 byte),
//      data length (1 byte); flags (1 byte): 1 -> as a data shard with id (1 byte)
//   1: any plaintext: peer, length (1 byte, times 6), bytes; flags: 1 -> flip
//      one bit of the sealed datagram, 2 -> sealed with another key
//   2: a burst: host, count (b % 40): first datagrams (sn 0) of new
//      conversations from that host's ports in turn
//   3: accept every pending session
//   4: mark an accepted session (1 byte picks it) as having passed the handshake
//   5: close an accepted session;  6: drop one (its handle is destroyed)
//   7: write (1 byte, times 64) bytes on an accepted session
// A peer byte picks host b % 10 and port (b / 10) % 32.
//
// After every record the loop runs until idle, and the listener must hold:
// at most 256 half-open sessions, at most 128 pending ones, neither more than
// its sessions, and at most 2 sessions per source address and port (a live
// one and a candidate). At the end, a peer none of whose sessions passed the
// handshake must not have received more than three times what it sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <algorithm>
#include <vector>

#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "util/bytes.h"
#include "../fuzz_input.h"

namespace {

using namespace qel;
using asio::ip::udp;

constexpr int kHosts = 10;
constexpr int kPortsPerHost = 32;
constexpr int kPeers = kHosts * kPortsPerHost;

const DatagramCipherPtr& cipher() {
    static const DatagramCipherPtr c = DatagramCipher::create(Bytes(32, 0x5A));
    return c;
}
const DatagramCipherPtr& otherCipher() {
    static const DatagramCipherPtr c = DatagramCipher::create(Bytes(32, 0xA5));
    return c;
}

struct Peer {
    int fd = -1;
    udp::endpoint endpoint;
    std::uint64_t sent = 0;      // bytes sent to the listener during this input
    std::uint64_t received = 0;  // bytes received from it
    bool validated = false;      // one of its sessions passed the handshake
};

std::vector<Peer>& peers() {
    static std::vector<Peer>* p = [] {
        auto* v = new std::vector<Peer>(kPeers);
        for (int i = 0; i < kPeers; ++i) {
            Peer& peer = (*v)[static_cast<std::size_t>(i)];
            peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(0x7F000001u + static_cast<std::uint32_t>(i % kHosts));
            socklen_t len = sizeof addr;
            if (peer.fd < 0 || ::bind(peer.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                std::abort();
            peer.endpoint = udp::endpoint(asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
        }
        return v;
    }();
    return *p;
}

Peer& peerOf(std::uint8_t b) { return peers()[static_cast<std::size_t>(b % kHosts + (b / kHosts) % kPortsPerHost * kHosts)]; }

using Reader = qel::fuzz::InputReader;

Bytes segment(std::uint32_t conv, std::uint8_t cmd, std::uint32_t sn, std::size_t dataLen) {
    Bytes out(24 + dataLen, 0x61);
    storeLe32(&out[0], conv);
    out[4] = cmd;
    out[5] = 0;
    storeLe16(&out[6], 512);
    storeLe32(&out[8], 0);
    storeLe32(&out[12], sn);
    storeLe32(&out[16], 0);
    storeLe32(&out[20], static_cast<std::uint32_t>(dataLen));
    return out;
}

// Keeps the session and the bytes alive until the write ends.
asio::awaitable<void> writeOn(std::shared_ptr<KcpSession> session, std::shared_ptr<Bytes> bytes) {
    [[maybe_unused]] std::error_code ec = co_await session->write(*bytes);
}

struct Run {
    asio::io_context io;
    std::unique_ptr<KcpListener> listener;
    udp::endpoint to;
    std::vector<std::shared_ptr<KcpSession>> sessions;  // pending writes share them

    void settle() {
        for (int idle = 0, rounds = 0; idle < 2 && rounds < 100000; ++rounds) idle = io.poll() > 0 ? 0 : idle + 1;
    }

    void send(Peer& peer, ByteSpan plaintext, const DatagramCipher& with, int flip = -1) {
        Bytes d = with.seal(plaintext);
        if (flip >= 0 && !d.empty()) d[static_cast<std::size_t>(flip) % d.size()] ^= 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
        addr.sin_port = htons(to.port());
        if (::sendto(peer.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
            static_cast<ssize_t>(d.size()))
            peer.sent += d.size();
    }

    void acceptAll() {
        while (listener->pendingCount() > 0) {
            bool done = false;
            asio::co_spawn(io, acceptOne(done), asio::detached);
            for (int rounds = 0; !done && rounds < 1000; ++rounds) io.poll();
            if (!done) std::abort();  // a pending session must be handed out at once
        }
    }

    asio::awaitable<void> acceptOne(bool& done) {
        auto [s, ec] = co_await listener->accept();
        if (s) sessions.push_back(std::shared_ptr<KcpSession>(std::move(s)));
        done = true;
    }

    asio::awaitable<void> listen(int dataShards, int parityShards) {
        auto [l, ec] = co_await KcpListener::listen("127.0.0.1:0", cipher(), dataShards, parityShards);
        if (ec) std::abort();
        listener = std::move(l);
    }

    std::shared_ptr<KcpSession> pick(std::uint8_t b) {
        if (sessions.empty()) return nullptr;
        return sessions[b % sessions.size()];
    }

    void check() {
        const std::size_t all = listener->sessionCount();
        const std::size_t halfOpen = listener->halfOpenCount();
        const std::size_t pending = listener->pendingCount();
        if (halfOpen > kMaxHalfOpenSessions || pending > kAcceptQueueSize || halfOpen > all || pending > all)
            std::abort();
        if (all > 2 * static_cast<std::size_t>(kPeers)) std::abort();
    }

    // What the peers received, against what they sent (at the end of the input).
    void checkAmplification() {
        std::uint8_t buf[2048];
        for (auto& peer : peers()) {
            ssize_t n;
            while ((n = ::recv(peer.fd, buf, sizeof buf, 0)) >= 0) peer.received += static_cast<std::size_t>(n);
            if (!peer.validated && peer.received > 3 * peer.sent) {
                std::fprintf(stderr, "listener_dispatch_fuzz: %s got %llu bytes for %llu\n",
                             peer.endpoint.address().to_string().c_str(),
                             static_cast<unsigned long long>(peer.received), static_cast<unsigned long long>(peer.sent));
                std::abort();
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    static const int kCounts[3][2] = {{0, 0}, {8, 4}, {4, 2}};
    const auto& counts = kCounts[in.byte() % 3];
    std::uint8_t buf[2048];
    for (auto& peer : peers()) {
        while (::recv(peer.fd, buf, sizeof buf, 0) >= 0) {
        }
        peer.sent = peer.received = 0;
        peer.validated = false;
    }

    Run run;
    asio::co_spawn(run.io, run.listen(counts[0], counts[1]), asio::detached);
    run.settle();
    if (!run.listener) std::abort();
    run.to = run.listener->localEndpoint();

    std::uint32_t shardId = 0;
    while (in.n > 0) {
        const std::uint8_t kind = in.byte();
        switch (kind % 8) {
        case 0: {
            Peer& peer = peerOf(in.byte());
            const std::uint32_t conv = 100 + in.byte() % 16;
            const auto cmd = static_cast<std::uint8_t>(81 + in.byte() % 4);
            const std::uint32_t sn = in.byte();
            Bytes seg = segment(conv, cmd, sn, in.byte());
            if (in.byte() & 1) {
                Bytes shard(8);
                storeLe32(shard.data(), shardId + in.byte());
                storeLe16(shard.data() + 4, 0x00F1);
                storeLe16(shard.data() + 6, static_cast<std::uint16_t>(2 + seg.size()));
                shard.insert(shard.end(), seg.begin(), seg.end());
                seg = std::move(shard);
                ++shardId;
            }
            run.send(peer, seg, *cipher());
            break;
        }
        case 1: {
            Peer& peer = peerOf(in.byte());
            Bytes plain(std::min<std::size_t>(in.byte() * 6u, kMaxDatagramPlaintext));
            for (auto& b : plain) b = in.byte();
            const std::uint8_t flags = in.byte();
            run.send(peer, plain, (flags & 2) ? *otherCipher() : *cipher(), (flags & 1) ? in.byte() : -1);
            break;
        }
        case 2: {
            const int host = in.byte() % kHosts;
            const int count = in.byte() % 40;
            const std::uint32_t convBase = 1000u + 64u * in.byte();
            for (int i = 0; i < count; ++i) {
                Peer& peer = peers()[static_cast<std::size_t>(host + (i % kPortsPerHost) * kHosts)];
                run.send(peer, segment(convBase + static_cast<std::uint32_t>(i), 81, 0, 4), *cipher());
            }
            break;
        }
        case 3:
            run.acceptAll();
            break;
        case 4:
            if (auto s = run.pick(in.byte())) {
                for (auto& peer : peers())
                    if (peer.endpoint == s->remoteEndpoint()) peer.validated = true;
                s->markAuthenticated();
            }
            break;
        case 5:
            if (auto s = run.pick(in.byte())) s->close();
            break;
        case 6:
            if (!run.sessions.empty()) run.sessions.erase(run.sessions.begin() + in.byte() % run.sessions.size());
            break;
        default:
            if (auto s = run.pick(in.byte())) {
                auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(in.byte()) * 64, 0x77);
                asio::co_spawn(run.io, writeOn(std::move(s), std::move(bytes)), asio::detached);
            }
            break;
        }
        run.settle();
        run.check();
    }
    run.settle();
    run.checkAmplification();
    run.listener->close();
    run.settle();
    return 0;
}
