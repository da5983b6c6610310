// The multiplexer over real KCP sessions on loopback UDP: many streams moving
// data both ways at once, every byte checked.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>

#include "config/profile.h"
#include "mux_harness.h"
#include "support/run_async.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_session.h"
#include "transport/kcp_settings.h"

namespace qel::test {
namespace {

constexpr int kStreams = 100;
// A multiple of the 16384-byte chunk in sendAll, which writes whole chunks only: 64 of them make
// up 1 << 20 bytes. With any other size the sender would overshoot, and the server's last read in
// exchange would find data instead of the end of the stream.
constexpr std::size_t kBytesPerDirection = 1 << 20;

// Byte i of what `sender` (0 client, 1 server) sends on stream `id`.
std::uint8_t expectedByte(std::uint32_t id, int sender, std::size_t i) {
    // The sum is cut to its low 8 bits. i * 31 alone repeats every 256 bytes; i >> 12 shifts the
    // pattern every 4096, so for stream 3 from the server byte 0 is 122 and byte 4096 is 123.
    return static_cast<std::uint8_t>(i * 31 + id * 7 + sender * 101 + (i >> 12));
}

// `ok` turns true only after the last chunk is written; a failed write leaves it false.
asio::awaitable<void> sendAll(MuxStream& s, int sender, bool& ok) {
    Bytes chunk(16384);
    for (std::size_t off = 0; off < kBytesPerDirection; off += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = expectedByte(s.id(), sender, off + i);
        const std::error_code ec = co_await s.write(chunk);
        if (ec) {
            ADD_FAILURE() << "write on " << s.id() << ": " << ec.message();
            co_return;
        }
    }
    ok = true;
}

asio::awaitable<void> receiveAll(MuxStream& s, int sender, bool& ok) {
    // The buffer is no multiple of the sender's chunk, so the check relies on the running offset
    // `got`, not on where writes began.
    Bytes buf(20000);
    std::size_t got = 0;
    while (got < kBytesPerDirection) {
        auto [n, ec] = co_await s.read(buf);
        if (ec) {
            ADD_FAILURE() << "read on " << s.id() << " after " << got << ": " << ec.message();
            co_return;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (buf[i] != expectedByte(s.id(), sender, got + i)) {
                ADD_FAILURE() << "stream " << s.id() << " differs at " << got + i;
                co_return;
            }
        got += n;
    }
    ok = true;
}

// Both directions of one stream; `me` is 0 on the client, 1 on the server.
// The server also waits for the client's StreamClose before closing.
asio::awaitable<void> exchange(std::shared_ptr<MuxStream> s, int me, int& done) {
    auto ex = co_await asio::this_coro::executor;
    bool sent = false, received = false, sendEnded = false;
    AsyncEvent ended;
    // Sending runs beside receiving: if both ends wrote everything before reading, full windows
    // could stall them both. The coroutine refers to locals of this frame, so exchange must not
    // return before sendEnded is set.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        co_await sendAll(*s, me, sent);
        // Set after a failed send too, or the wait below would never end; `sent` tells whether the
        // send succeeded.
        sendEnded = true;
        ended.notifyAll();
    }, asio::detached);
    co_await receiveAll(*s, 1 - me, received);
    while (!sendEnded) co_await ended.wait(std::nullopt);
    // Only one side may wait for the other's close; if both did, neither would ever close. After a
    // failed receive the wait is skipped.
    if (me == 1 && received) {
        std::uint8_t b[1];
        auto [n, ec] = co_await s->read(b);
        EXPECT_EQ(ec, Errc::endOfStream);
    }
    EXPECT_FALSE(s->close());
    if (sent && received) ++done;
}

TEST(MuxOverKcp, HundredStreamsMoveAMegabyteEachWayAtOnce) {
    runAsync([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto cipher = DatagramCipher::create(Bytes(32, 0x33));
        const kcpProfile profile = *lookupProfile("fast");
        auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", cipher, 0, 0);
        CO_ASSERT(!lec);
        // Port 0 above lets the system choose a free port, so the client has to ask the listener
        // which one it got.
        const std::string address = "127.0.0.1:" + std::to_string(listener->localEndpoint().port());
        auto [clientKcp, cec] = co_await KcpSession::open(address, cipher, 0, 0);
        CO_ASSERT(!cec);
        setKcpSettings(*clientKcp, profile);
        std::shared_ptr<ByteStream> clientTransport = std::move(clientKcp);
        auto client = MuxSession::create(ex, MuxRole::client, clientTransport);
        CO_ASSERT(client.has_value());

        int serverDone = 0, clientDone = 0;
        // Declared outside the accepting coroutine, which ends after the last accept while the
        // streams still need their session.
        std::unique_ptr<MuxSession> server;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto [serverKcp, aec] = co_await listener->accept();
            if (aec) co_return;
            setKcpSettings(*serverKcp, profile);
            std::shared_ptr<ByteStream> serverTransport = std::move(serverKcp);
            auto created = MuxSession::create(ex, MuxRole::server, serverTransport);
            if (!created) co_return;
            server = std::move(*created);
            for (int i = 0; i < kStreams; ++i) {
                auto accepted = co_await server->accept();
                if (!accepted) co_return;
                asio::co_spawn(ex, exchange(std::move(*accepted), 1, serverDone), asio::detached);
            }
        }, asio::detached);

        for (int i = 0; i < kStreams; ++i) {
            StreamPtr s = co_await openOne(**client);
            CO_ASSERT(s);
            asio::co_spawn(ex, exchange(std::move(s), 0, clientDone), asio::detached);
        }
        // A failed exchange or accept leaves its counter short, so it shows up here as a timeout
        // with both counts.
        const bool finished = co_await waitUntil([&] { return clientDone == kStreams && serverDone == kStreams; },
                                                 std::chrono::seconds(100));
        EXPECT_TRUE(finished) << "client " << clientDone << ", server " << serverDone;
        EXPECT_FALSE((*client)->close());
        // Still null if the KCP accept or the session's creation failed.
        if (server) {
            EXPECT_FALSE(server->close());
        }
        listener->close();
    }, std::chrono::seconds(120));
}

}  // namespace
}  // namespace qel::test
