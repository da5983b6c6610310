// The in-memory datagram network: its sockets behave as the batched UDP calls
// the transport makes, and KCP sessions and a listener run over it unchanged,
// through loss, duplication, reordering and delay.
#include "transport/memory_link.h"

// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/run_async.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_session.h"
#include "transport/kcp_settings.h"
#include "transport/kcp_socket.h"

using namespace std::chrono_literals;
using asio::ip::udp;

namespace qel {
namespace {

const udp::endpoint kAnyV4(udp::v4(), 0);

udp::endpoint at(std::uint16_t port) { return udp::endpoint(asio::ip::address_v4::loopback(), port); }

// One sendmmsg message of `parts` datagrams of `segment` bytes (the last may
// be shorter), with UDP_SEGMENT when there is more than one.
struct GsoMessage {
    std::vector<std::uint8_t> bytes;
    iovec iov{};
    sockaddr_storage to{};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    mmsghdr msg{};

    GsoMessage(const udp::endpoint& dest, std::size_t total, std::uint16_t segment) : bytes(total) {
        for (std::size_t i = 0; i < total; ++i) bytes[i] = static_cast<std::uint8_t>(i / segment + 1);
        iov = {bytes.data(), bytes.size()};
        std::memcpy(&to, dest.data(), dest.size());
        msg.msg_hdr.msg_iov = &iov;
        msg.msg_hdr.msg_iovlen = 1;
        msg.msg_hdr.msg_name = &to;
        msg.msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
        if (total > segment) {
            msg.msg_hdr.msg_control = control;
            msg.msg_hdr.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof segment);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
    }
};

TEST(MemoryLink, SocketsBehaveAsTheBatchedUdpCalls) {
    asio::io_context io;
    auto runReady = [&io] {  // what is ready now (an io_context out of work stops)
        io.restart();
        io.poll();
    };
    auto net = std::make_shared<MemoryNetwork>();
    auto [a, aec] = net->bind(io.get_executor(), kAnyV4);
    auto [b, bec] = net->bind(io.get_executor(), at(5000));
    ASSERT_FALSE(aec);
    ASSERT_FALSE(bec);
    std::error_code ec;
    const udp::endpoint aLocal = a->localEndpoint(ec);
    EXPECT_NE(aLocal.port(), 0);
    EXPECT_EQ(net->bind(io.get_executor(), at(5000)).second, asio::error::address_in_use);

    // Nothing waiting: EAGAIN; a wait for reading ends once a datagram comes.
    RecvBatch batch;
    EXPECT_TRUE(batch.receive(*b, ec).empty());
    EXPECT_FALSE(ec);
    bool readable = false;
    b->asyncWait(asio::socket_base::wait_read, [&](std::error_code e) { readable = !e; });
    runReady();
    EXPECT_FALSE(readable);

    // A message of 3000 bytes cut at 1200: three datagrams, from a's loopback address.
    GsoMessage gso(at(5000), 3000, 1200);
    GsoMessage lost(at(5999), 10, 10);  // nobody there
    mmsghdr msgs[2] = {gso.msg, lost.msg};
    EXPECT_EQ(a->sendMany(msgs, 2), 2);
    runReady();
    EXPECT_TRUE(readable);
    auto got = batch.receive(*b, ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(got.size(), 3u);
    const std::size_t sizes[] = {1200, 1200, 600};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].bytes.size(), sizes[i]);
        EXPECT_EQ(static_cast<std::size_t>(got[i].bytes.front()), i + 1);
        EXPECT_EQ(got[i].from, at(aLocal.port()));
        EXPECT_FALSE(got[i].truncated);
    }
    EXPECT_EQ(net->counts().delivered, 3u);
    EXPECT_EQ(net->counts().unreachable, 1u);

    // A full receive buffer drops what comes; a closed socket fails its calls,
    // ends its waits and frees its port.
    b->setBuffers({2000, 0});
    GsoMessage three(at(5000), 3000, 1000);
    EXPECT_EQ(a->sendMany(&three.msg, 1), 1);
    EXPECT_EQ(net->counts().overflowed, 1u);
    EXPECT_EQ(batch.receive(*b, ec).size(), 2u);
    std::error_code waitEnd;
    b->asyncWait(asio::socket_base::wait_read, [&](std::error_code e) { waitEnd = e; });
    b->close(ec);
    runReady();
    EXPECT_EQ(waitEnd, asio::error::operation_aborted);
    mmsghdr none[1] = {gso.msg};
    errno = 0;
    EXPECT_EQ(b->receiveMany(none, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(net->bind(io.get_executor(), at(5000)).second);
}

// What a seed makes of 2000 datagrams: the order in which they arrive.
std::vector<std::uint8_t> arrivals(std::uint64_t seed, const LinkFaults& faults, MemoryNetwork::Counts& counts) {
    asio::io_context io;
    auto net = std::make_shared<MemoryNetwork>(seed);
    net->setFaults(faults);
    auto a = net->bind(io.get_executor(), kAnyV4).first;
    auto b = net->bind(io.get_executor(), at(6000)).first;
    b->setBuffers({1 << 24, 0});
    for (int i = 0; i < 2000; ++i) {
        GsoMessage m(at(6000), 1, 1);
        m.bytes[0] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(a->sendMany(&m.msg, 1), 1);
    }
    io.run_for(1s);  // the delayed ones (at most 5 ms late)
    std::vector<std::uint8_t> order;
    RecvBatch batch;
    std::error_code ec;
    for (auto got = batch.receive(*b, ec); !got.empty(); got = batch.receive(*b, ec))
        for (auto& d : got) order.push_back(d.bytes[0]);
    counts = net->counts();
    return order;
}

TEST(MemoryLink, FaultsFollowTheirProbabilitiesAndASeedRepeatsARun) {
    const LinkFaults faults{
        .loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .jitter = 1ms, .reorderDelay = 3ms, .reorderSpread = 1ms};
    MemoryNetwork::Counts c1, c2, c3;
    const auto first = arrivals(7, faults, c1);
    const auto again = arrivals(7, faults, c2);
    const auto other = arrivals(8, faults, c3);
    // The same seed draws the same faults: the same datagrams lost, doubled and
    // held back (the order among delayed ones follows the clock of the run).
    auto sorted = [](std::vector<std::uint8_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(first), sorted(again));
    EXPECT_EQ(c1.reordered, c2.reordered);
    EXPECT_NE(sorted(first), sorted(other));
    // Each fault near its share of 2000 (binomial: well within 100 of 200).
    for (std::uint64_t n : {c1.lost, c1.duplicated, c1.reordered}) {
        EXPECT_GT(n, 100u);
        EXPECT_LT(n, 300u);
    }
    EXPECT_EQ(first.size(), 2000 - c1.lost + c1.duplicated);
    EXPECT_EQ(c1.delivered, first.size());
    bool outOfOrder = false;
    for (std::size_t i = 1; i < first.size(); ++i) outOfOrder |= static_cast<std::uint8_t>(first[i] - first[i - 1]) > 128;
    EXPECT_TRUE(outOfOrder);
}

// A burst into a bottleneck: what the queue holds gets through, the rest is
// dropped at the queue; the other direction has a queue of its own.
TEST(MemoryLink, ABottleneckDropsWhatItsQueueCannotHold) {
    asio::io_context io;
    auto net = std::make_shared<MemoryNetwork>(1);
    net->setFaults({.rate = 100'000, .queueBytes = 10'000});
    auto a = net->bind(io.get_executor(), at(6100)).first;
    auto b = net->bind(io.get_executor(), at(6101)).first;
    for (int i = 0; i < 100; ++i) {
        GsoMessage m(at(6101), 1000, 1000);
        EXPECT_EQ(a->sendMany(&m.msg, 1), 1);
    }
    GsoMessage back(at(6100), 1000, 1000);
    EXPECT_EQ(b->sendMany(&back.msg, 1), 1);
    io.run_for(1s);  // 11 datagrams of 10 ms each
    const auto c = net->counts();
    EXPECT_GE(c.delivered, 10u);
    EXPECT_LE(c.delivered, 12u);
    EXPECT_EQ(c.delivered + c.queueDropped, 101u);
    RecvBatch batch;
    std::error_code ec;
    EXPECT_EQ(batch.receive(*a, ec).size(), 1u);
}

TEST(MemoryLink, SessionsAndAListenerCarryDataIntactOverALossyLink) {
    const Bytes key(32, 0x5A);
    const DatagramCipherPtr cipher = DatagramCipher::create(key);
    auto net = std::make_shared<MemoryNetwork>(42);
    net->setFaults({.loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .delay = 1ms, .jitter = 1ms});
    test::runAsync([&]() -> asio::awaitable<void> {
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:7000", cipher, 10, 3, {}, net);
        CO_ASSERT(!lec);
        EXPECT_EQ(listener->localEndpoint(), at(7000));
        auto [client, cec] = co_await KcpSession::open("127.0.0.1:7000", cipher, 10, 3, {}, net);
        CO_ASSERT(!cec);
        setKcpSettings(*client, *lookupProfile("fast"));

        Bytes sent(2'000'000);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
        bool writerDone = false;
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            for (std::size_t off = 0; off < sent.size(); off += 50'000) {
                auto ec = co_await client->write(ByteSpan(sent).subspan(off, 50'000));
                EXPECT_FALSE(ec) << ec.message();
                if (ec) break;
            }
            writerDone = true;
        }, asio::detached);

        auto [server, aec] = co_await listener->accept();
        CO_ASSERT(!aec);
        setKcpSettings(*server, *lookupProfile("fast"));
        EXPECT_EQ(server->remoteEndpoint(), at(client->localEndpoint().port()));
        Bytes received;
        Bytes buf(70000);
        server->setDeadline(Clock::now() + 60s);
        while (received.size() < sent.size()) {
            auto [n, ec] = co_await server->read(buf);
            CO_ASSERT(!ec);
            received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_TRUE(received == sent);
        const bool writerEnded = co_await test::waitUntil([&] { return writerDone; });
        EXPECT_TRUE(writerEnded);
        EXPECT_GT(net->counts().lost, 0u);
        EXPECT_GT(net->counts().duplicated, 0u);
        EXPECT_GT(net->counts().reordered, 0u);
        client->close();
        server->close();
        listener->close();
    }, 90s);
}

}  // namespace
}  // namespace qel
