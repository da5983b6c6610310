// KcpSession and KcpListener on loopback UDP: the read and write rules, deadlines,
// close, the listener's demultiplexing rules, and raw datagrams from fake peers.
#include "transport/kcp_session.h"

// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/kcp_segment.h"
#include "support/run_async.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_settings.h"
#include "transport/socket_buffers.h"
#include "transport/transport_keys.h"
#include "util/errors.h"

using namespace std::chrono_literals;

using asio::ip::udp;

namespace qel {
namespace {

using test::sleepFor;

// Calls share one 32-byte key, so what one call's cipher seals, another call's cipher opens. The
// raw peers depend on this: they seal and open with their own testCipher() while the session or
// listener under test holds a separate one.
DatagramCipherPtr testCipher() {
    static const Bytes key(32, 0x5A);
    return DatagramCipher::create(key);
}

// A key of the right length that differs from the one in testCipher(), for datagrams that are
// sealed correctly and still have to be rejected by the receiver because their key is not held.
DatagramCipherPtr otherCipher() {
    static const Bytes key(32, 0xA5);
    return DatagramCipher::create(key);
}

// The lookup result is dereferenced at once, so the name must be a profile that lookupProfile
// knows.
kcpProfile profile(std::string_view name) { return *lookupProfile(name); }

// Polls until the condition holds; false when the limit passed first.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // suspending, whatever the limit. The sleep between two tests suspends this coroutine, which
    // lets the sessions on the executor make the progress that the condition waits for.
    while (!pred()) {
        if (Clock::now() >= end) co_return false;
        co_await sleepFor(2ms);
    }
    co_return true;
}

// --- raw KCP segments and datagrams for fake peers -------------------------------------

struct Seg {
    std::uint32_t conv;
    std::uint8_t cmd;
    std::uint32_t sn;
    // The next sn its sender expects: una = 1 says that sn 0 has arrived. The default 0
    // acknowledges nothing.
    std::uint32_t una = 0;
    std::string data = {};
    // In an acknowledgement this echoes the timestamp of the acknowledged segment, from which KCP
    // measures the round trip. For a push any value will do here, so it stays 0.
    std::uint32_t ts = 0;
    // The receive window advertised to the other side. 512 lies above the send window of 128 that
    // the "normal" profile sets, so in the send window test it is the local limit that stops the
    // writer and not this one.
    std::uint16_t wnd = 512;
};

// Lays the segments end to end, as KCP packs several into one datagram. The fixed 0 after cmd is
// the fragment number, so each segment is a complete message by itself. Empty data leaves a bare
// 24-byte header, and an empty list gives an empty buffer.
Bytes segments(const std::vector<Seg>& segs) {
    Bytes out;
    for (const auto& s : segs)
        test::appendKcpSegment(out, {s.conv, s.cmd, 0, s.wnd, s.ts, s.sn, s.una}, asBytes(s.data));
    return out;
}

// Command 81 is a push, and its una of 0 acknowledges nothing. A server session fed by these peers
// therefore keeps its own sent data outstanding and goes on retransmitting it.
Seg pushSeg(std::uint32_t conv, std::uint32_t sn, std::string data) { return Seg{conv, 81, sn, 0, std::move(data)}; }

// Builds an FEC data shard: 8 bytes of header, then the KCP bytes. The header holds the shard id
// at 0, the mark 0x00F1 at 4 and a length at 6, little-endian. The length counts its own two
// bytes: a one-byte push is 24 + 1 = 25 KCP bytes, so the field says 27 and the shard is 33 bytes
// long.
Bytes dataShard(std::uint32_t id, ByteSpan kcp) {
    Bytes p(8);
    storeLe32(p.data(), id);
    storeLe16(p.data() + 4, 0x00F1);
    storeLe16(p.data() + 6, static_cast<std::uint16_t>(2 + kcp.size()));
    p.insert(p.end(), kcp.begin(), kcp.end());
    return p;
}

// A UDP socket of the test playing a peer.
class RawPeer {
public:
    // Port 0 lets the system pick a free port, which endpoint() then reports. Two peers on one
    // host thus differ by port and count as separate remote endpoints, while another host value
    // gives another source address for the limits that are kept per address.
    explicit RawPeer(asio::any_io_executor ex, asio::ip::address_v4 host = asio::ip::address_v4::loopback())
        : socket_(ex, udp::endpoint(host, 0)) {}

    // The send is synchronous: the datagram has been handed to the loopback before this returns.
    // Tests rely on that order when they send a marker after a datagram that should have no effect
    // and take the marker's arrival as proof that the earlier one was handled.
    void sendPlaintext(const udp::endpoint& to, ByteSpan plaintext, const DatagramCipher& cipher) {
        Bytes d = cipher.seal(plaintext);
        socket_.send_to(asio::buffer(d), to);
    }
    // Sends the bytes as they are, for datagrams that were never sealed or were altered after
    // sealing.
    void sendRaw(const udp::endpoint& to, ByteSpan bytes) { socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to); }
    void send(const udp::endpoint& to, const std::vector<Seg>& segs) {
        Bytes p = segments(segs);
        sendPlaintext(to, p, *testCipher());
    }
    // The next datagram as it came; none on timeout.
    asio::awaitable<std::optional<Bytes>> receiveRaw(std::chrono::milliseconds limit = 5s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            std::error_code ec;
            // receive_from blocks, so it is called only once a datagram is waiting; blocking here
            // would also stall the sessions that share this thread. An error from available()
            // counts as nothing waiting, and the loop goes on until the limit.
            std::size_t avail = socket_.available(ec);
            if (avail > 0) {
                // 65536 bytes hold the largest UDP payload, so nothing is cut off. The buffer is
                // then shrunk to the received length because several tests compare or add up the
                // sizes of datagrams on the wire.
                Bytes buf(65536);
                udp::endpoint from;
                std::size_t n = socket_.receive_from(asio::buffer(buf), from);
                buf.resize(n);
                co_return buf;
            }
            co_await sleepFor(1ms);
        }
        co_return std::nullopt;
    }
    // The next datagram's plaintext (opened with the test key); none on timeout.
    asio::awaitable<std::optional<Bytes>> receive(std::chrono::milliseconds limit = 5s) {
        // A datagram that does not open under the test key also ends in none, at once and without
        // trying the next one. Tests that use other keys or need the sealed size call receiveRaw
        // instead.
        auto raw = co_await receiveRaw(limit);
        if (!raw) co_return std::nullopt;
        co_return testCipher()->open(*raw);
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

private:
    udp::socket socket_;
};

// 127.0.0.1 + i: every one of them reaches the loopback interface.
asio::ip::address_v4 loopbackHost(std::uint32_t i) { return asio::ip::address_v4(0x7F000001u + i); }

udp::endpoint loopbackTo(const udp::endpoint& ep) { return udp::endpoint(asio::ip::address_v4::loopback(), ep.port()); }

std::string addressOf(const udp::endpoint& ep) { return "127.0.0.1:" + std::to_string(ep.port()); }

// --- connected pairs ------------------------------------------------------------------

struct SessionPair {
    // Members are destroyed in reverse order: server, client, then the listener, so the server
    // session goes while its listener still exists. connectPair fills server last, which is why
    // callers test just that one: when it is set, the other two are set too.
    std::unique_ptr<KcpListener> listener;
    std::unique_ptr<KcpSession> client, server;
};

// A listener and a client with the given shard counts; the client's first write
// ("!") opens the server's session, which is accepted and read empty of it.
asio::awaitable<SessionPair> connectPair(int clientD, int clientP, int serverD, int serverP,
                                         std::string_view profileName = "fast") {
    SessionPair p;
    auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), serverD, serverP);
    EXPECT_FALSE(lec) << lec.message();
    // EXPECT records a failure but lets the coroutine run on, so each step that leaves a null
    // pointer behind needs its own co_return before that pointer is used.
    if (lec) co_return p;
    p.listener = std::move(listener);
    std::string address = addressOf(p.listener->localEndpoint());
    auto [client, cec] = co_await KcpSession::open(address, testCipher(), clientD, clientP);
    EXPECT_FALSE(cec) << cec.message();
    if (cec) co_return p;
    p.client = std::move(client);
    setKcpSettings(*p.client, profile(profileName));
    // Opening a client sends nothing, so the listener learns of it only from this first datagram;
    // without the write, accept() below would wait. The message takes sn 0, so a test's own first
    // message from the client has sn 1.
    auto wec = co_await p.client->write(asBytes("!"));
    EXPECT_FALSE(wec);
    auto [server, aec] = co_await p.listener->accept();
    EXPECT_FALSE(aec);
    if (aec) co_return p;
    p.server = std::move(server);
    setKcpSettings(*p.server, profile(profileName));
    std::uint8_t b[8];
    // Takes the opening "!" out of the receive queue. Left there, it would be the first message
    // that each test reads.
    auto [n, rec] = co_await p.server->read(b);
    EXPECT_FALSE(rec);
    EXPECT_EQ(n, 1u);
    co_return p;
}

// Sizes of the next `count` reads with a buffer of `size` bytes.
asio::awaitable<std::vector<std::size_t>> readSizes(KcpSession& s, std::size_t count, std::size_t size = 70000) {
    // The default buffer of 70000 bytes is far larger than a segment, so the size of a read is the
    // size of a message. With a buffer shorter than the message, one message would show up as
    // several entries.
    std::vector<std::size_t> sizes;
    Bytes buf(size);
    for (std::size_t i = 0; i < count; ++i) {
        auto [n, ec] = co_await s.read(buf);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) break;
        sizes.push_back(n);
    }
    co_return sizes;
}

// ---------------------------------------------------------------------------------
// Writing and reading

TEST(KcpSession, WritesAreCutPerBufferAtMssAndEachReadIsOneMessage) {
    struct Case {
        std::string name;
        int shards;  // data shards on both sides (parity = half), 0 = FEC off
        std::vector<std::size_t> buffers;
        std::vector<std::size_t> messages;
    };
    // The 8-byte header stays a message of its own because segments are not filled across buffers.
    // The 65500 bytes after it are cut at 1340: 48 * 1340 = 64320, which leaves 1180. That makes
    // 50 messages in all.
    std::vector<std::size_t> gathered{8};
    gathered.insert(gathered.end(), 48, 1340);
    gathered.push_back(1180);
    // The cut is at the mss, 1340 with FEC and 1348 without; the difference is the 8-byte shard
    // header. 3000 bytes give 2 * 1340 + 320 in the first case and 2 * 1348 + 304 in the second.
    // In the last case 5 and 1348 stay separate messages and the empty buffers leave no trace.
    const std::vector<Case> cases{
        {"3000 bytes, FEC on", 8, {3000}, {1340, 1340, 320}},
        {"3000 bytes, FEC off", 0, {3000}, {1348, 1348, 304}},
        {"header and payload gathered", 8, {8, 65500}, gathered},
        {"empty buffers add nothing", 0, {0, 5, 0, 1348, 0}, {5, 1348}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::runAsync([&]() -> asio::awaitable<void> {
            auto p = co_await connectPair(c.shards, c.shards / 2, c.shards, c.shards / 2);
            if (!p.server) co_return;
            std::vector<Bytes> buffers;
            std::vector<std::span<const std::uint8_t>> parts;
            std::size_t total = 0;
            for (std::size_t n : c.buffers) {
                buffers.emplace_back(n, static_cast<std::uint8_t>(n));
                total += n;
            }
            // The spans only point into the buffers, so they are taken in a second pass, when no
            // more buffers are added, and the buffers have to live until writeBuffers has
            // returned.
            for (auto& b : buffers) parts.emplace_back(b);
            auto [written, ec] = co_await p.client->writeBuffers(parts);
            EXPECT_FALSE(ec);
            EXPECT_EQ(written, total);
            auto sizes = co_await readSizes(*p.server, c.messages.size());
            EXPECT_EQ(sizes, c.messages);
        });
    }
}

TEST(KcpSession, AllEmptyWriteQueuesNothingAndReturnsZero) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto p = co_await connectPair(0, 0, 0, 0);
        if (!p.server) co_return;
        // Two empty buffers rather than none at all. sndNxt is the number the next new segment
        // gets: the opening message used sn 0, so a value of 1 afterwards shows that no empty
        // segment was numbered.
        std::span<const std::uint8_t> parts[2] = {{}, {}};
        auto [n, ec] = co_await p.client->writeBuffers(parts);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(p.client->stats().sndNxt, 1u) << "only the opening message was ever sent";
    });
}

TEST(KcpSession, ReadsNeverMergeMessagesAndKeepTheRestOfALongOne) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto p = co_await connectPair(8, 4, 8, 4);
        if (!p.server) co_return;
        auto e1 = co_await p.client->write(asBytes("abcdefghijklmnopqrstuvwxy"));
        auto e2 = co_await p.client->write(asBytes("1234567"));
        EXPECT_FALSE(e1);
        EXPECT_FALSE(e2);
        // The first message has 25 letters and the buffer 10 bytes, so it takes reads of 10, 10
        // and 5. The third read stops at 5 although "1234567" may already be waiting and there is
        // room for part of it; the digits come with the fourth read.
        std::vector<std::string> reads;
        std::uint8_t buf[10];
        for (int i = 0; i < 4; ++i) {
            auto [n, ec] = co_await p.server->read(buf);
            EXPECT_FALSE(ec);
            reads.push_back(asString({buf, n}));
        }
        EXPECT_EQ(reads, (std::vector<std::string>{"abcdefghij", "klmnopqrst", "uvwxy", "1234567"}));
    });
}

TEST(KcpSession, LargeTransferBothWaysIsIntact) {
    struct Case {
        std::string name;
        int clientD, clientP, serverD, serverP;
    };
    // In the last case the two directions use different forms: the client sends plain segments and
    // receives shards, the server does the reverse. Each side must therefore take in a form that
    // it does not send itself.
    const std::vector<Case> cases{
        {"FEC on both sides", 8, 4, 8, 4},
        {"FEC off both sides", 0, 0, 0, 0},
        {"client FEC off, server 10/5", 0, 0, 10, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::runAsync([&]() -> asio::awaitable<void> {
            auto p = co_await connectPair(c.clientD, c.clientP, c.serverD, c.serverP);
            if (!p.server) co_return;
            constexpr std::size_t size = 2 * 1024 * 1024;
            Bytes data(size);
            // A fixed seed makes each run send the same bytes. Random content makes a lost,
            // repeated or misplaced piece show in the comparison, which a constant fill would
            // hide.
            std::mt19937 rng(1);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            auto ex = co_await asio::this_coro::executor;
            int writersDone = 0;
            // The writers run beside the readers because a write waits while the send window is
            // full; writing 2 MiB before anybody reads would not come to an end. The data goes in
            // 53 writes: 52 of 40000 bytes and a last one of 17152. w is captured by value since
            // the loop variable changes while the coroutines run.
            for (KcpSession* w : {p.client.get(), p.server.get()}) {
                asio::co_spawn(
                    ex,
                    [&, w]() -> asio::awaitable<void> {
                        for (std::size_t off = 0; off < size; off += 40000) {
                            auto chunk = ByteSpan(data).subspan(off, std::min<std::size_t>(40000, size - off));
                            auto ec = co_await w->write(chunk);
                            EXPECT_FALSE(ec);
                        }
                        ++writersDone;
                    },
                    asio::detached);
            }
            // The directions are read one after the other. While the server reads, the writer in
            // the other direction may fill its window and wait; it moves on once the client's turn
            // to read has come.
            KcpSession* readers[2] = {p.server.get(), p.client.get()};
            for (KcpSession* r : readers) {
                Bytes got(size);
                auto ec = co_await readFull(*r, got);
                EXPECT_FALSE(ec);
                EXPECT_TRUE(got == data);
            }
            // The detached writers hold references to data and writersDone in this coroutine's
            // frame, and a writer's last write may return later than the reader's last byte.
            // Waiting for both keeps the frame alive until they no longer use it.
            auto writersFinished = [&] { return writersDone == 2; };
            bool finished = co_await eventually(writersFinished);
            EXPECT_TRUE(finished);
        });
    }
}

// ---------------------------------------------------------------------------------
// Deadlines and close

TEST(KcpSession, PastDeadlineReturnsReadyDataFirstAndClearedDeadlineWaitsAgain) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto p = co_await connectPair(0, 0, 0, 0);
        if (!p.server) co_return;
        auto e1 = co_await p.client->write(asBytes("ready"));
        EXPECT_FALSE(e1);
        KcpSession& server = *p.server;
        // The message has to be in the receive queue before the deadline is set into the past.
        // Otherwise the first read could time out for the plain reason that nothing had arrived
        // yet.
        auto arrived = [&] { return server.stats().rcvReady > 0; };
        bool ok = co_await eventually(arrived);
        CO_ASSERT(ok);

        // One deadline governs both directions. A read looks for ready data before it looks at the
        // deadline, so "ready" still comes out and only the next read times out. The write fails
        // although its window has room.
        server.setDeadline(Clock::now() - 1s);
        std::uint8_t buf[16];
        auto [n1, r1] = co_await server.read(buf);
        EXPECT_FALSE(r1);
        EXPECT_EQ(asString({buf, n1}), "ready");
        auto [n2, r2] = co_await server.read(buf);
        EXPECT_EQ(r2, Errc::timeout);
        auto w = co_await server.write(asBytes("late"));
        EXPECT_EQ(w, Errc::timeout);

        // A deadline that passes while waiting.
        server.setDeadline(Clock::now() + 30ms);
        auto [n3, r3] = co_await server.read(buf);
        EXPECT_EQ(r3, Errc::timeout);

        // Cleared: the read waits for data again.
        server.setDeadline(std::nullopt);
        auto ex = co_await asio::this_coro::executor;
        // The write comes from a second coroutine that first lets things settle, so that the read
        // below is already waiting when the data is sent. Data that was there beforehand would be
        // returned without a wait and would not show that clearing the deadline took effect.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await test::quiesce();  // the read is waiting
                auto e = co_await p.client->write(asBytes("later"));
                EXPECT_FALSE(e);
            },
            asio::detached);
        auto [n4, r4] = co_await server.read(buf);
        EXPECT_FALSE(r4);
        EXPECT_EQ(asString({buf, n4}), "later");
    });
}

TEST(KcpSession, SettingADeadlineWakesAWaitingRead) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto p = co_await connectPair(0, 0, 0, 0);
        if (!p.server) co_return;
        auto ex = co_await asio::this_coro::executor;
        // The read starts without a deadline and no data is sent to it, so it has no reason of its
        // own to end. It can return timeout only if setDeadline wakes it and makes it look at the
        // deadline again.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await test::quiesce();  // the read is waiting
                p.server->setDeadline(Clock::now() - 1ms);
            },
            asio::detached);
        std::uint8_t buf[4];
        auto [n, ec] = co_await p.server->read(buf);  // no deadline when it started
        EXPECT_EQ(ec, Errc::timeout);
    });
}

TEST(KcpSession, CloseKeepsArrivedDataReadableAndWakesWaiters) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto p = co_await connectPair(8, 4, 8, 4);
        if (!p.server) co_return;
        auto e = co_await p.server->write(asBytes("before close"));
        EXPECT_FALSE(e);
        KcpSession& client = *p.client;
        // The test is about data that arrived before close, so it waits until the message is ready
        // to be read. Closing earlier could leave the first read with nothing to return.
        auto arrived = [&] { return client.stats().rcvReady > 0; };
        bool ok = co_await eventually(arrived);
        CO_ASSERT(ok);

        // The first close succeeds and the second reports closed, so the result tells a caller
        // whether it was the one that closed the session. In between, the read hands out what had
        // arrived and only then reports closed.
        EXPECT_FALSE(client.close());
        std::uint8_t buf[32];
        auto [n1, r1] = co_await client.read(buf);
        EXPECT_FALSE(r1);
        EXPECT_EQ(asString({buf, n1}), "before close");
        auto [n2, r2] = co_await client.read(buf);
        EXPECT_EQ(r2, Errc::closed);
        auto w = co_await client.write(asBytes("x"));
        EXPECT_EQ(w, Errc::closed);
        EXPECT_EQ(client.close(), Errc::closed);

        // A read waiting on the server is woken by its close.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await test::quiesce();  // the read is waiting
                p.server->close();
            },
            asio::detached);
        auto [n3, r3] = co_await p.server->read(buf);
        EXPECT_EQ(r3, Errc::closed);
        EXPECT_EQ(p.listener->sessionCount(), 0u) << "a closed session leaves the listener's table";
    });
}

TEST(KcpSession, WriteWaitsWhileTheSendWindowIsFullThenQueuesWholly) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RawPeer peer(ex);
        auto [client, ec] = co_await KcpSession::open(addressOf(peer.endpoint()), testCipher(), 0, 0);
        CO_ASSERT(!(ec));
        setKcpSettings(*client, profile("normal"));  // sndwnd 128
        const std::size_t mss = client->mss();
        // Exactly one window: 128 segments of mss bytes each. The checks add inFlight and queued
        // because the split between the two depends on what has been flushed so far, while the sum
        // is what the window limits.
        Bytes full(128 * mss, 1);
        auto w1 = co_await client->write(full);
        EXPECT_FALSE(w1);
        EXPECT_EQ(client->stats().inFlight + client->stats().queued, 128u);

        // An empty write queues nothing, so it has nothing to wait for.
        std::span<const std::uint8_t> nothing[1] = {{}};
        auto [zero, ze] = co_await client->writeBuffers(nothing);
        EXPECT_FALSE(ze);
        EXPECT_EQ(zero, 0u);

        // Nothing is acknowledged: the next write waits until its deadline.
        client->setDeadline(Clock::now() + 100ms);
        auto w2 = co_await client->write(asBytes("waits"));
        EXPECT_EQ(w2, Errc::timeout);
        EXPECT_EQ(client->stats().inFlight + client->stats().queued, 128u) << "a failed write queues nothing";
        client->setDeadline(std::nullopt);

        bool written = false;
        Bytes three(3 * mss, 2);
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                auto e = co_await client->write(three);
                EXPECT_FALSE(e);
                written = true;
            },
            asio::detached);
        // Gives the spawned write time to reach its wait. Without this, written could be false
        // merely because the coroutine had not started yet.
        co_await test::quiesce();
        EXPECT_FALSE(written);
        // The peer acknowledges sn 0 only.
        auto first = co_await peer.receive();
        CO_ASSERT(first.has_value());
        CO_ASSERT((first->size()) >= (24u));
        // With FEC off the segment starts at byte 0 of the plaintext: conv at 0, the timestamp at
        // 8 and sn at 12. The peer's socket has queued the datagrams in order, so the first one
        // read carries sn 0.
        const std::uint32_t conv = loadLe32(first->data());
        const std::uint32_t ts = loadLe32(first->data() + 8);
        EXPECT_EQ(loadLe32(first->data() + 12), 0u);
        // Command 82 acknowledges sn 0, with una = 1 and the segment's own timestamp. That frees
        // one place: 127 segments are outstanding, which is below 128, so the waiting write is let
        // in. It then queues its 3 segments together and the sum reaches 130. The window is
        // checked before a write starts and does not split it.
        peer.send(loopbackTo(client->localEndpoint()), {Seg{conv, 82, 0, 1, "", ts}});
        auto done = [&] { return written; };
        bool ok = co_await eventually(done);
        CO_ASSERT(ok);
        EXPECT_EQ(client->stats().inFlight + client->stats().queued, 127u + 3u) << "the whole write at once";
    });
}

TEST(KcpSession, FullSegmentsLeaveAsSeparate1400ByteDatagramsInOrder) {
    for (int shards : {0, 8}) {
        SCOPED_TRACE(shards ? "FEC 8/4" : "FEC off");
        test::runAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            RawPeer peer(ex);
            auto [client, ec] = co_await KcpSession::open(addressOf(peer.endpoint()), testCipher(), shards, shards / 2);
            CO_ASSERT(!ec);
            setKcpSettings(*client, profile("fast"));  // no congestion window: all 16 leave at once
            Bytes data(16 * client->mss(), 7);
            auto w = co_await client->write(data);
            EXPECT_FALSE(w);
            // Without FEC there is one datagram for each of the 16 segments. With 8/4 they form
            // two groups, and each group of 8 data shards is followed by 4 parity shards, which
            // makes 24.
            const int datagrams = shards ? 16 + 2 * 4 : 16;
            std::uint32_t nextSn = 0, nextShard = 0;
            for (int i = 0; i < datagrams; ++i) {
                auto raw = co_await peer.receiveRaw();
                CO_ASSERT(raw.has_value());
                // Full datagrams come out equally large in both modes: 1348 + 24 without FEC and
                // 1340 + 24 + 8 with it both give 1372 bytes of plaintext, and sealing adds 28.
                // Parity shards of full data shards have that size as well.
                EXPECT_EQ(raw->size(), 1400u);
                auto plain = testCipher()->open(*raw);
                CO_ASSERT(plain.has_value());
                std::size_t kcpAt = 0;
                if (shards) {
                    EXPECT_EQ(loadLe32(plain->data()), nextShard);
                    // Shard ids run on through data and parity. Ids 0 to 7 are data and 8 to 11
                    // parity, then 12 to 19 data and 20 to 23 parity; for example 20 % 12 = 8 is
                    // parity. A parity shard carries no segment to look at, so it is skipped and
                    // nextSn does not advance for it.
                    const bool parity = nextShard % 12 >= 8;
                    EXPECT_EQ(loadLe16(plain->data() + 4), parity ? 0x00F2 : 0x00F1);
                    ++nextShard;
                    if (parity) continue;
                    kcpAt = 8;
                }
                // Within the segment, byte 4 is the command and bytes 12 to 15 are sn. kcpAt steps
                // over the shard header when there is one.
                EXPECT_EQ((*plain)[kcpAt + 4], 81);
                EXPECT_EQ(loadLe32(plain->data() + kcpAt + 12), nextSn++);
            }
            EXPECT_EQ(nextSn, 16u);
        });
    }
}

TEST(KcpSession, SettingsApplyAndMtuIsBounded) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RawPeer peer(ex);
        auto [fec, e1] = co_await KcpSession::open(addressOf(peer.endpoint()), testCipher(), 8, 4);
        auto [plain, e2] = co_await KcpSession::open(addressOf(peer.endpoint()), testCipher(), 0, 0);
        CO_ASSERT(!(e1));
        CO_ASSERT(!(e2));
        EXPECT_EQ(fec->mss(), 1340u);
        EXPECT_EQ(plain->mss(), 1348u);
        // The mtu has to leave at least one byte after the 24-byte segment header. With FEC 36
        // bytes go first, so 60 leaves 24 and is refused, while 61 gives an mss of 1. Without FEC
        // it is 28 bytes, so the same border lies between 52 and 53. A refused value leaves the
        // old mss in force.
        EXPECT_FALSE(fec->setMtu(60));  // 60 - 36 = 24
        EXPECT_EQ(fec->mss(), 1340u);
        EXPECT_TRUE(fec->setMtu(61));
        EXPECT_EQ(fec->mss(), 1u);
        EXPECT_FALSE(plain->setMtu(52));
        EXPECT_TRUE(plain->setMtu(53));
        // A value that is too large is accepted and capped, not refused. The cap leaves 1436 bytes
        // for KCP with FEC and 1444 without, again 8 apart for the shard header. Less the segment
        // header, the mss becomes 1412 and 1420.
        EXPECT_TRUE(fec->setMtu(2000));
        EXPECT_EQ(fec->mss(), 1436u - 24u);
        EXPECT_TRUE(plain->setMtu(2000));
        EXPECT_EQ(plain->mss(), 1444u - 24u);

        setKcpSettings(*fec, profile("turbo"));
        // The settings are read back from the session's statistics, so this checks that the
        // profile's values reached the engine and not merely that the profile was found.
        auto s = fec->stats();
        EXPECT_EQ(s.nodelay, 1);
        EXPECT_EQ(s.interval, 10);
        EXPECT_EQ(s.minRto, 30u);
        EXPECT_EQ(s.resend, 2);
        EXPECT_EQ(s.nc, 1);
        EXPECT_TRUE(s.ackNoDelay);
        EXPECT_EQ(s.sndWnd, 128u);
        EXPECT_EQ(s.rcvWnd, 512u);
        // Both sessions go to the same peer, so their conversation numbers are what tells them
        // apart in the KCP header.
        EXPECT_NE(fec->conv(), plain->conv());
        // Opening sent nothing.
        auto got = co_await peer.receive(50ms);
        EXPECT_FALSE(got.has_value());
    });
}

TEST(KcpSession, OpenAndListenReportFailures) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto [s1, e1] = co_await KcpSession::open("no-port-here", testCipher(), 0, 0);
        EXPECT_TRUE(e1);
        EXPECT_FALSE(s1);
        auto [l1, e2] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 0, 0);
        CO_ASSERT(!(e2));
        // l1 has to be open still at this point, since it is the one holding the port. The error
        // also shows that a second listener does not quietly share the port with the first.
        auto [l2, e3] = co_await KcpListener::listen(addressOf(l1->localEndpoint()), testCipher(), 0, 0);
        EXPECT_TRUE(e3) << "the port is in use";
        EXPECT_FALSE(l2);
        EXPECT_FALSE(l1->close());
        // On a closed listener accept() returns closed and does not wait for a session that cannot
        // come. As with sessions, the second close reports closed.
        auto [s2, e4] = co_await l1->accept();
        EXPECT_EQ(e4, Errc::closed);
        EXPECT_EQ(l1->close(), Errc::closed);
    });
}

// A send that the network refuses for the moment (here: broadcast without
// permission, refused on the spot and never sent; the same course as no route
// while a client roams or a firewall being reloaded) loses the datagram, as a
// lossy link would; the session goes on and later writes are taken.
TEST(KcpSession, RefusedSendsAreLossNotTheEndOfTheSession) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [client, ec] = co_await KcpSession::open("255.255.255.255:9", testCipher(), 8, 4);
        CO_ASSERT(!(ec));
        // 3000 bytes make 3 segments with FEC on, so the three writes queue 9. No acknowledgement
        // will come for them, and the writes are still expected to return without an error.
        const Bytes data(3000, 0x5A);
        for (int i = 0; i < 3; ++i) {
            const std::error_code written = co_await client->write(data);
            EXPECT_FALSE(written) << "write " << i << ": " << written.message();
            // A stretch of time, not a wait for an event: flushes and
            // retransmissions meet the refusal meanwhile, and the session must
            // live through them.
            asio::steady_timer pause(ex, 30ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_FALSE(client->close());
    });
}

// Socket buffer sizes are set past the usual ceiling where the process may.
TEST(KcpSession, SocketBuffersAreApplied) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int asked = ::geteuid() == 0 ? 8 << 20 : 100000;  // above the default ceiling only as root
    applySocketBuffers(socket.native_handle(), {asked, asked}, hasNetAdmin());
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int size = 0;
        socklen_t len = sizeof size;
        ASSERT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, option, &size, &len), 0);
        // Linux doubles the requested size for its own bookkeeping and getsockopt reports the
        // doubled value, so the check asks for at least the requested size and not for equality.
        EXPECT_GE(size, asked);
    }
}

// ---------------------------------------------------------------------------------
// What a client session accepts

TEST(KcpSession, ClientTakesOnlyAuthenticDatagramsFromTheServersAddress) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RawPeer server(ex), stranger(ex);
        auto [client, ec] = co_await KcpSession::open(addressOf(server.endpoint()), testCipher(), 0, 0);
        CO_ASSERT(!(ec));
        auto w = co_await client->write(asBytes("hi"));
        EXPECT_FALSE(w);
        auto first = co_await server.receive();
        CO_ASSERT(first.has_value());
        const std::uint32_t conv = loadLe32(first->data());
        const auto to = loopbackTo(client->localEndpoint());

        // The three bad datagrams go out before the genuine one, and the stranger's and the one
        // under another key carry the same conv and sn 0. Had one of these been taken, it would
        // have filled sn 0 and the genuine push would be dropped as a repeat, so the read would
        // return the wrong text.
        stranger.send(to, {pushSeg(conv, 0, "from a stranger")});
        Bytes forged = segments({pushSeg(conv, 0, "under another key")});
        server.sendPlaintext(to, forged, *otherCipher());
        server.sendRaw(to, asBytes("short"));
        server.send(to, {pushSeg(conv, 0, "genuine")});
        std::uint8_t buf[64];
        // Bounds the read, so that a client that also dropped the genuine datagram fails the test
        // with a timeout and does not hang it.
        client->setDeadline(Clock::now() + 5s);
        auto [n, rec] = co_await client->read(buf);
        EXPECT_FALSE(rec);
        EXPECT_EQ(asString({buf, n}), "genuine");
    });
}

// ---------------------------------------------------------------------------------
// The listener's rules

TEST(KcpListener, NewConversationFromAnAddressReplacesItsSessionOnlyAtSnZero) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 0, 0);
        CO_ASSERT(!(lec));
        const auto to = loopbackTo(listener->localEndpoint());
        RawPeer peer(ex);
        std::uint8_t buf[64];

        peer.send(to, {pushSeg(100, 0, "a")});
        auto [s1, a1] = co_await listener->accept();
        CO_ASSERT(!(a1));
        EXPECT_EQ(s1->conv(), 100u);
        EXPECT_EQ(s1->remoteEndpoint(), peer.endpoint());
        auto [n1, r1] = co_await s1->read(buf);
        EXPECT_EQ(asString({buf, n1}), "a");

        // This push comes from an address that already has a session, under another conv and with
        // sn 5, so it must neither replace that session nor open one. The "b" sent after it is the
        // marker: once it is read, the earlier datagram has been handled and the counts below mean
        // something.
        peer.send(to, {pushSeg(200, 5, "late datagram of another conversation")});
        peer.send(to, {pushSeg(100, 1, "b")});
        auto [n2, r2] = co_await s1->read(buf);
        EXPECT_EQ(asString({buf, n2}), "b");
        EXPECT_EQ(listener->sessionCount(), 1u);
        EXPECT_EQ(listener->pendingCount(), 0u);

        // The same conversation with sn 0 counts as a start. s1 has not been marked authenticated,
        // so it gives way immediately and the session count stays at 1.
        peer.send(to, {pushSeg(200, 0, "c")});
        auto [s2, a2] = co_await listener->accept();
        CO_ASSERT(!(a2));
        EXPECT_EQ(s2->conv(), 200u);
        auto [n3, r3] = co_await s2->read(buf);
        EXPECT_EQ(asString({buf, n3}), "c");
        auto [n4, r4] = co_await s1->read(buf);
        EXPECT_EQ(r4, Errc::closed) << "the old session was closed";
        EXPECT_EQ(listener->sessionCount(), 1u);
    });
}

// A listener with a previous key serves sessions under either key, each
// answered under its own; when the keys change, the sessions of a key no
// longer held end and the others go on.
TEST(KcpListener, SessionsKeepTheirKeyAndEndWhenItIsNoLongerHeld) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const Bytes newKey(32, 0x11), oldKey(32, 0x22);
        const std::vector<Bytes> previous{oldKey};
        // The ring starts with newKey as the current key and oldKey among the previous ones. The
        // test keeps its own pointer to the ring, so that it can change the keys later while the
        // listener is running.
        auto ring = std::make_shared<TransportKeyRing>(TransportKeys::create(newKey, previous));
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", ring, 0, 0);
        CO_ASSERT(!(lec));
        const auto to = loopbackTo(listener->localEndpoint());
        auto newCipher = DatagramCipher::create(newKey), oldCipher = DatagramCipher::create(oldKey);
        auto stranger = DatagramCipher::create(Bytes(32, 0x33));
        RawPeer onOld(ex), onNew(ex), unknown(ex);
        std::uint8_t buf[64];

        onOld.sendPlaintext(to, segments({pushSeg(1, 0, "old")}), *oldCipher);
        auto [sOld, a1] = co_await listener->accept();
        CO_ASSERT(!(a1));
        onNew.sendPlaintext(to, segments({pushSeg(2, 0, "new")}), *newCipher);
        auto [sNew, a2] = co_await listener->accept();
        CO_ASSERT(!(a2));
        // No session may come of this one. Its lack of effect is checked further down, after "old
        // again" has been read, because by then the listener has worked through this datagram too.
        unknown.sendPlaintext(to, segments({pushSeg(3, 0, "who")}), *stranger);
        auto [n1, r1] = co_await sOld->read(buf);
        EXPECT_EQ(asString({buf, n1}), "old");
        auto [n2, r2] = co_await sNew->read(buf);
        EXPECT_EQ(asString({buf, n2}), "new");

        // Each session answers under the key its peer used.
        struct Answer {
            KcpSession* session;
            RawPeer* peer;
            const DatagramCipher* own;
            const DatagramCipher* other;
        };
        const Answer answers[] = {{sOld.get(), &onOld, oldCipher.get(), newCipher.get()},
                                  {sNew.get(), &onNew, newCipher.get(), oldCipher.get()}};
        // Opening with the session's own key shows that the reply is readable for its peer. The
        // failure with the other key rules out that a session of the old key answers under the
        // current one.
        for (const Answer& a : answers) {
            auto wec = co_await a.session->write(asBytes(std::string_view("reply")));
            EXPECT_FALSE(wec);
            auto raw = co_await a.peer->receiveRaw();
            CO_ASSERT(raw.has_value());
            EXPECT_TRUE(a.own->open(*raw));
            EXPECT_FALSE(a.other->open(*raw));
        }
        onOld.sendPlaintext(to, segments({pushSeg(1, 1, "old again")}), *oldCipher);
        auto [n3, r3] = co_await sOld->read(buf);
        EXPECT_EQ(asString({buf, n3}), "old again");
        EXPECT_EQ(listener->sessionCount(), 2u);  // none for the unknown key

        // The old key goes: its session ends, the other carries on, and the old
        // key opens nothing more.
        ring->replace(TransportKeys::create(newKey));
        auto [n4, r4] = co_await sOld->read(buf);
        EXPECT_EQ(r4, Errc::closed);
        EXPECT_EQ(listener->sessionCount(), 1u);
        onNew.sendPlaintext(to, segments({pushSeg(2, 1, "still here")}), *newCipher);
        auto [n5, r5] = co_await sNew->read(buf);
        EXPECT_EQ(asString({buf, n5}), "still here");
        // Conversation 4 with sn 0 would start a session if the old key still opened it. The push
        // that follows on the other session is the marker that it has been handled, after which
        // one session and no pending one must be left.
        onOld.sendPlaintext(to, segments({pushSeg(4, 0, "back again")}), *oldCipher);
        onNew.sendPlaintext(to, segments({pushSeg(2, 2, "after it")}), *newCipher);
        auto [n6, r6] = co_await sNew->read(buf);
        EXPECT_EQ(asString({buf, n6}), "after it");
        EXPECT_EQ(listener->sessionCount(), 1u);
        EXPECT_EQ(listener->pendingCount(), 0u);
    });
}

// A new conversation from the address of a session that passed the handshake
// (a replay of an earlier session's first datagram, or the client restarted)
// runs beside it; the old session keeps working until the new one has passed
// the handshake too, and only then is it closed.
TEST(KcpListener, ANewConversationTakesOverAValidatedAddressOnlyOnceValidated) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 0, 0);
        CO_ASSERT(!(lec));
        const auto to = loopbackTo(listener->localEndpoint());
        RawPeer peer(ex);
        std::uint8_t buf[64];

        peer.send(to, {pushSeg(100, 0, "a")});
        auto [s1, a1] = co_await listener->accept();
        CO_ASSERT(!(a1));
        auto [n1, r1] = co_await s1->read(buf);
        EXPECT_EQ(asString({buf, n1}), "a");
        // Stands in for the completed handshake and takes s1 out of the half-open count. From here
        // on a new conversation from this address no longer replaces s1 at once, as it does for a
        // session that was never validated.
        s1->markAuthenticated();
        EXPECT_EQ(listener->halfOpenCount(), 0u);

        peer.send(to, {pushSeg(200, 0, "replayed")});
        auto [s2, a2] = co_await listener->accept();
        CO_ASSERT(!(a2));
        EXPECT_EQ(s2->conv(), 200u);
        EXPECT_EQ(listener->sessionCount(), 2u);
        EXPECT_EQ(listener->halfOpenCount(), 1u);
        peer.send(to, {pushSeg(100, 1, "b")});
        auto [n2, r2] = co_await s1->read(buf);
        EXPECT_FALSE(r2);
        EXPECT_EQ(asString({buf, n2}), "b") << "the validated session still works";

        // A third conversation replaces the unvalidated second, not the first.
        peer.send(to, {pushSeg(300, 0, "again")});
        auto [s3, a3] = co_await listener->accept();
        CO_ASSERT(!(a3));
        // Being replaced closes s2 but does not discard what it had received: "replayed" can still
        // be read, and closed comes after it. The count of 2 is then s1 and s3.
        auto [n3, r3] = co_await s2->read(buf);
        EXPECT_EQ(asString({buf, n3}), "replayed");
        auto [n4, r4] = co_await s2->read(buf);
        EXPECT_EQ(r4, Errc::closed);
        EXPECT_EQ(listener->sessionCount(), 2u);

        // Once the newest passes the handshake, it has the address to itself.
        s3->markAuthenticated();
        auto [n5, r5] = co_await s1->read(buf);
        EXPECT_EQ(r5, Errc::closed);
        EXPECT_EQ(listener->sessionCount(), 1u);
        EXPECT_EQ(listener->halfOpenCount(), 0u);
        peer.send(to, {pushSeg(300, 1, "c")});
        auto [n6, r6] = co_await s3->read(buf);
        EXPECT_EQ(asString({buf, n6}), "again");
        auto [n7, r7] = co_await s3->read(buf);
        EXPECT_EQ(asString({buf, n7}), "c");
    });
}

// Sessions that have not passed the handshake are capped per source address
// and in total; closing one makes room again.
TEST(KcpListener, HalfOpenSessionsAreCappedPerAddressAndInTotal) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 0, 0);
        CO_ASSERT(!(lec));
        const auto to = loopbackTo(listener->localEndpoint());
        KcpListener& l = *listener;
        std::vector<std::unique_ptr<RawPeer>> peers;
        std::vector<std::unique_ptr<KcpSession>> sessions;
        std::uint32_t conv = 1;
        // Accepts what arrives until the listener holds `count` half-open sessions.
        auto settle = [&](std::size_t count) -> asio::awaitable<bool> {
            // If the count is already at the target, as when the limit has been reached before,
            // this returns at once. It is the quiesce after it that lets surplus datagrams take
            // effect, and the second comparison at the end then catches a count that went past the
            // target.
            const bool reached = co_await eventually([&] { return l.halfOpenCount() == count; }, 5s);
            co_await test::quiesce();  // whatever else was sent has been dealt with
            // Accepting keeps the accept queue from filling up, so that its own limit does not
            // interfere with the half-open limits under test. The sessions are kept in the vector
            // because they have to stay open to be counted.
            while (l.pendingCount() > 0) {
                auto [s, aec] = co_await l.accept();
                if (s) sessions.push_back(std::move(s));
            }
            co_return reached && l.halfOpenCount() == count;
        };
        auto open = [&](asio::ip::address_v4 host, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                peers.push_back(std::make_unique<RawPeer>(ex, host));
                peers.back()->send(to, {pushSeg(conv++, 0, "open")});
            }
        };

        // Each peer has its own port and so would get its own session, but the limit counts by
        // address: the 3 surplus peers are turned away.
        open(loopbackHost(0), kMaxHalfOpenPerAddress + 3);
        bool ok = co_await settle(kMaxHalfOpenPerAddress);
        EXPECT_TRUE(ok) << "one address: " << l.halfOpenCount();
        open(loopbackHost(1), 2);  // another address still gets in
        ok = co_await settle(kMaxHalfOpenPerAddress + 2);
        EXPECT_TRUE(ok) << l.halfOpenCount();

        // Fills up to the total limit with fresh addresses, beginning at 2 because 0 and 1 are in
        // use. The last round may send more than there is room for, hence the std::min in its
        // target. The bound on host ends the loop should the count stop rising.
        for (std::uint32_t host = 2; l.halfOpenCount() < kMaxHalfOpenSessions && host < 40; ++host) {
            open(loopbackHost(host), kMaxHalfOpenPerAddress);
            co_await settle(std::min(kMaxHalfOpenSessions, l.halfOpenCount() + kMaxHalfOpenPerAddress));
        }
        EXPECT_EQ(l.halfOpenCount(), kMaxHalfOpenSessions);
        open(loopbackHost(50), 1);
        ok = co_await settle(kMaxHalfOpenSessions);
        EXPECT_TRUE(ok) << "the total is full";

        // A validated session leaves the count; so does a closed one.
        sessions.front()->markAuthenticated();
        sessions.back()->close();
        EXPECT_EQ(l.halfOpenCount(), kMaxHalfOpenSessions - 2);
        // Two places are free, one from validating a session and one from closing another, and
        // three peers ask for them. The count has to come back to exactly the limit, with the
        // third peer turned away.
        open(loopbackHost(51), 3);
        ok = co_await settle(kMaxHalfOpenSessions);
        EXPECT_TRUE(ok);
    }, 60s);
}

// Before its peer has passed the handshake, a server session sends it at most
// three times what it received: one small datagram from a forged address
// draws little, and more from the peer releases what was held back.
TEST(KcpListener, AnUnvalidatedPeerGetsAtMostThreeTimesWhatItSent) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 8, 4);
        CO_ASSERT(!(lec));
        const auto to = loopbackTo(listener->localEndpoint());
        RawPeer peer(ex);
        const Bytes first = segments({pushSeg(77, 0, "hello")});
        // Sealing adds a fixed number of bytes, so sealing the same plaintext again gives the size
        // of what is sent below. Here that is 24 + 5 + 28 = 57 bytes, which allows 171 in return:
        // enough for an acknowledgement and too little for a full 1400-byte datagram.
        const std::size_t firstSize = testCipher()->seal(first).size();
        peer.sendPlaintext(to, first, *testCipher());
        auto [s, aec] = co_await listener->accept();
        CO_ASSERT(!(aec));
        setKcpSettings(*s, profile("fast"));
        const Bytes big(20000, 0x42);
        const std::error_code written = co_await s->write(big);
        EXPECT_FALSE(written);

        // What reaches the peer until nothing more comes for `quiet`: the check
        // is that no more than the allowance goes, so it ends in a stretch of
        // time (over which the session's retransmissions would show).
        auto drainPeer = [&](std::chrono::milliseconds quiet) -> asio::awaitable<std::size_t> {
            std::size_t bytes = 0;
            while (auto d = co_await peer.receiveRaw(quiet)) bytes += d->size();
            co_return bytes;
        };
        std::size_t got = co_await drainPeer(300ms);
        EXPECT_GT(got, 0u);
        EXPECT_LE(got, 3 * firstSize);

        // The peer sends more: more may go to it.
        const Bytes more = segments({pushSeg(77, 1, std::string(1000, 'm'))});
        const std::size_t moreSize = testCipher()->seal(more).size();
        peer.sendPlaintext(to, more, *testCipher());
        const std::size_t after = got + co_await drainPeer(300ms);
        EXPECT_GT(after, got);
        EXPECT_LE(after, 3 * (firstSize + moreSize));

        // Validated, everything goes: received until more than the write has
        // arrived, within a bound.
        s->markAuthenticated();
        // The bytes are counted as sealed datagrams, with their headers and any retransmissions,
        // so the total can pass the 20000 bytes written. A silence of 5 s ends the loop, and the
        // check after it then fails.
        std::size_t all = after;
        while (all <= big.size()) {
            auto d = co_await peer.receiveRaw(5s);
            if (!d) break;
            all += d->size();
        }
        EXPECT_GT(all, big.size());
    });
}

TEST(KcpListener, OnlyDatagramsWithAConversationOpenASession) {
    struct Case {
        std::string name;
        std::function<void(RawPeer&, const udp::endpoint&)> send;
        bool opens;
    };
    const std::vector<Case> cases{
        {"parity shard",
         [](RawPeer& p, const udp::endpoint& to) {
             // The mark 0x00F2 makes this a parity shard. The bytes after the 6-byte header look
             // like a valid opening push, so a listener that went by the content and not by the
             // mark would open a session for conv 999.
             Bytes parity{12, 0, 0, 0, 0xF2, 0x00};
             Bytes body = segments({pushSeg(999, 0, "looks like a segment")});
             parity.insert(parity.end(), body.begin(), body.end());
             p.sendPlaintext(to, parity, *testCipher());
         },
         false},
        {"data shard under 32 bytes",
         [](RawPeer& p, const udp::endpoint& to) {
             // 8 + 20 = 28 bytes. A data shard needs 32, which is its own 8-byte header plus one
             // 24-byte segment header; below that there is no whole header to take a conv from.
             Bytes shard = dataShard(0, Bytes(20, 0xE7));
             p.sendPlaintext(to, shard, *testCipher());
         },
         false},
        {"plain form under 24 bytes",
         [](RawPeer& p, const udp::endpoint& to) {
             // A push without data is exactly 24 bytes and would open a session. Cut to 20 it
             // still shows its conv, so it is the length that has to keep it out.
             Bytes shortPlain = segments({pushSeg(999, 0, "")});
             shortPlain.resize(20);
             p.sendPlaintext(to, shortPlain, *testCipher());
         },
         false},
        {"another key",
         [](RawPeer& p, const udp::endpoint& to) {
             Bytes plain = segments({pushSeg(999, 0, "x")});
             p.sendPlaintext(to, plain, *otherCipher());
         },
         false},
        {"bit flipped",
         [](RawPeer& p, const udp::endpoint& to) {
             // The bit is flipped after sealing, so the datagram has the right key and length and
             // fails only its authentication.
             Bytes d = testCipher()->seal(segments({pushSeg(999, 0, "x")}));
             d[20] ^= 1;
             p.sendRaw(to, d);
         },
         false},
        {"shorter than nonce and tag", [](RawPeer& p, const udp::endpoint& to) { p.sendRaw(to, Bytes(27, 1)); },
         false},
        {"out-of-band shard with a conv",
         [](RawPeer& p, const udp::endpoint& to) {
             // The conv is read behind an 8-byte header here. The segment has sn 7, yet a session
             // opens: the rule about sn 0 applies to replacing the session of an address, and this
             // address has none.
             Bytes oob{0, 0, 0, 0, 0xF3, 0x00, 0, 0};
             Bytes body = segments({pushSeg(999, 7, "ignored content")});
             oob.insert(oob.end(), body.begin(), body.end());
             p.sendPlaintext(to, oob, *testCipher());
         },
         true},
        {"plain ack",
         [](RawPeer& p, const udp::endpoint& to) { p.send(to, {Seg{999, 82, 3, 0}}); },
         true},
        {"data shard with a push",
         [](RawPeer& p, const udp::endpoint& to) {
             Bytes shard = dataShard(0, segments({pushSeg(999, 0, "y")}));
             p.sendPlaintext(to, shard, *testCipher());
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::runAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 8, 4);
            CO_ASSERT(!(lec));
            const auto to = loopbackTo(listener->localEndpoint());
            RawPeer peer(ex), genuine(ex);
            c.send(peer, to);
            // A genuine datagram after it: the listener takes datagrams in order, so
            // whatever the first did has happened once this one's session shows.
            genuine.send(to, {pushSeg(42, 0, "z")});
            auto [s, aec] = co_await listener->accept();
            CO_ASSERT(!(aec));
            // Sessions are accepted in the order in which they opened. If the datagram under test
            // opened one, conv 999 comes first and 42 second; if it did not, 42 comes first and
            // nothing may be pending behind it.
            if (c.opens) {
                EXPECT_EQ(s->conv(), 999u);
                EXPECT_EQ(s->remoteEndpoint(), peer.endpoint());
                auto [s2, a2] = co_await listener->accept();
                CO_ASSERT(!(a2));
                EXPECT_EQ(s2->conv(), 42u);
            } else {
                EXPECT_EQ(s->conv(), 42u);
                EXPECT_EQ(listener->pendingCount(), 0u);
                std::uint8_t buf[8];
                auto [n, rec] = co_await s->read(buf);
                EXPECT_EQ(asString({buf, n}), "z");
            }
        });
    }
}

TEST(KcpListener, ClosedSessionsAddressOpensAFreshSession) {
    for (std::uint32_t laterConv : {300u, 301u}) {
        SCOPED_TRACE(laterConv == 300 ? "old conv" : "new conv");
        test::runAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 0, 0);
            CO_ASSERT(!(lec));
            const auto to = loopbackTo(listener->localEndpoint());
            RawPeer peer(ex);
            peer.send(to, {pushSeg(300, 0, "first")});
            auto [s1, a1] = co_await listener->accept();
            CO_ASSERT(!(a1));
            // Closing takes the address out of the listener's table at once, so the next datagram
            // from it meets no session and opens one. That holds for the old conv as well as a new
            // one, and with sn 1 too.
            EXPECT_FALSE(s1->close());
            EXPECT_EQ(listener->sessionCount(), 0u);
            peer.send(to, {pushSeg(laterConv, 1, "second")});
            auto [s2, a2] = co_await listener->accept();
            CO_ASSERT(!(a2));
            EXPECT_EQ(s2->conv(), laterConv);
            // It starts in the middle of the peer's sequence: nothing to deliver.
            s2->setDeadline(Clock::now() + 50ms);
            std::uint8_t buf[16];
            auto [n, rec] = co_await s2->read(buf);
            EXPECT_EQ(rec, Errc::timeout);
        });
    }
}

TEST(KcpListener, PendingQueueHoldsAtMost128Sessions) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", testCipher(), 0, 0);
        CO_ASSERT(!(lec));
        const auto to = loopbackTo(listener->localEndpoint());
        std::vector<std::unique_ptr<RawPeer>> peers;
        // The bound is inclusive, so there are 129 peers for a queue of 128. i / 16 puts 16 of
        // them on each of the hosts 0 to 7 and the last one alone on host 8.
        for (std::uint32_t i = 0; i <= kAcceptQueueSize; ++i) {
            // Spread over loopback addresses: each has its own cap of half-open sessions.
            peers.push_back(std::make_unique<RawPeer>(ex, loopbackHost(i / 16)));
            peers.back()->send(to, {pushSeg(1000 + i, 0, "open")});
        }
        KcpListener& l = *listener;
        auto full = [&] { return l.pendingCount() == kAcceptQueueSize; };
        bool ok = co_await eventually(full);
        CO_ASSERT(ok);
        // A marker for the first session, sent after the 129th datagram: once it is
        // read, the 129th has been dealt with too.
        peers[0]->send(to, {pushSeg(1000, 1, "marker")});
        auto [first, a1] = co_await listener->accept();
        CO_ASSERT(!(a1));
        EXPECT_EQ(first->conv(), 1000u);
        Bytes buf(16);
        auto [n1, r1] = co_await first->read(buf);
        EXPECT_EQ(asString({buf.data(), n1}), "open");
        auto [n2, r2] = co_await first->read(buf);
        EXPECT_EQ(asString({buf.data(), n2}), "marker");
        EXPECT_EQ(listener->sessionCount(), kAcceptQueueSize) << "the 129th address was turned away";

        // With room again, a later datagram of the 129th peer opens its session.
        peers.back()->send(to, {pushSeg(1000 + kAcceptQueueSize, 0, "again")});
        std::vector<std::unique_ptr<KcpSession>> accepted;
        // The queue is first in, first out: convs 1001 to 1127 have been waiting and 1128 is the
        // late one. The sessions are held until the end so that none is closed while the others
        // are being accepted.
        for (std::size_t i = 1; i <= kAcceptQueueSize; ++i) {
            auto [s, aec] = co_await listener->accept();
            CO_ASSERT(!(aec));
            EXPECT_EQ(s->conv(), 1000u + i);
            accepted.push_back(std::move(s));
        }
    });
}

// Binds to ::1 and does not stop at opening the socket, since a system may support IPv6 sockets
// and still have no IPv6 loopback address configured.
bool ipv6Loopback() {
    asio::io_context io;
    udp::socket s(io);
    std::error_code ec;
    s.open(udp::v6(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

TEST(KcpListener, EmptyHostListensOnAllInterfacesForBothFamilies) {
    struct Case {
        std::string host;
        bool v4Socket;  // the client's own socket is IPv4-only
    };
    std::vector<Case> cases{{"127.0.0.1", true}, {"[::ffff:127.0.0.1]", true}};
    if (ipv6Loopback()) cases.push_back({"[::1]", false});
    test::runAsync([&]() -> asio::awaitable<void> {
        auto [listener, lec] = co_await KcpListener::listen(":0", testCipher(), 8, 4);
        CO_ASSERT(!lec);
        const std::string port = std::to_string(listener->localEndpoint().port());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host);
            auto [client, cec] = co_await KcpSession::open(c.host + ":" + port, testCipher(), 8, 4);
            CO_ASSERT(!cec);
            EXPECT_EQ(client->localEndpoint().address().is_v4(), c.v4Socket);
            auto w = co_await client->write(asBytes("ping"));
            EXPECT_FALSE(w);
            // The previous client's last acknowledgements may have opened a session
            // of their own after the server closed its end: skip it.
            std::unique_ptr<KcpSession> server;
            while (!server) {
                auto [s, aec] = co_await listener->accept();
                CO_ASSERT(!aec);
                // The conversation number tells this client's session from a leftover one. A
                // session that does not match is destroyed at the end of its turn of the loop.
                if (s->conv() == client->conv()) server = std::move(s);
            }
            std::uint8_t buf[8];
            auto [n, rec] = co_await server->read(buf);
            EXPECT_EQ(asString({buf, n}), "ping");
            auto w2 = co_await server->write(asBytes("pong"));
            EXPECT_FALSE(w2);
            client->setDeadline(Clock::now() + 10s);
            auto [n2, rec2] = co_await client->read(buf);
            EXPECT_FALSE(rec2);
            EXPECT_EQ(asString({buf, n2}), "pong");
        }
    });
}

TEST(KcpListener, GarbageNeverBreaksTheListenerOrItsSessions) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto p = co_await connectPair(8, 4, 8, 4);
        if (!p.server) co_return;
        auto ex = co_await asio::this_coro::executor;
        const auto to = loopbackTo(p.listener->localEndpoint());
        // The noise has its own address. Sessions are kept by remote address, so even a datagram
        // with the real client's conv reaches the noise's session and not the pair's.
        RawPeer noise(ex);
        std::mt19937 rng(3);
        const std::uint32_t conv = p.client->conv();
        for (int i = 0; i < 3000; ++i) {
            // Lengths run from 0 to 1499, so empty and header-sized inputs occur as well. The seed
            // is fixed, which makes a failing run repeatable.
            Bytes plain(rng() % 1500);
            for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
            // Steer some of it past the envelope and into the FEC decoder and the engine
            // of the session that the noise's own address opens.
            if (plain.size() >= 24 && i % 3 == 0) storeLe32(plain.data(), conv);
            // Writes one of the marks 0xF1 to 0xF3, so that the bytes pass as a data, parity or
            // out-of-band shard. Only bytes 4 and 5 change: when i is a multiple of 15, the conv
            // written just before stays in place and is read as the shard id.
            if (plain.size() >= 6 && i % 5 == 0) {
                plain[4] = static_cast<std::uint8_t>(0xF1 + rng() % 3);
                plain[5] = 0;
            }
            if (i % 7 == 0)
                noise.sendRaw(to, plain);
            else if (plain.size() <= kMaxDatagramPlaintext)
                noise.sendPlaintext(to, plain, *testCipher());
            // The loop has no other suspension point. Without this one the listener would get no
            // turn before the end, and its socket buffer would overflow and drop much of the noise
            // unseen.
            if (i % 500 == 0) co_await test::quiesce();  // the listener drains its socket
        }
        // The real pair still talks.
        auto w = co_await p.client->write(asBytes("still fine"));
        EXPECT_FALSE(w);
        std::uint8_t buf[32];
        // Leaves time for a retransmission in case the real message was lost among the noise, and
        // still ends the test if the session no longer answers.
        p.server->setDeadline(Clock::now() + 10s);
        auto [n, ec] = co_await p.server->read(buf);
        EXPECT_FALSE(ec);
        EXPECT_EQ(asString({buf, n}), "still fine");
    });
}

}  // namespace
}  // namespace qel
