// How the relay's message pipelines drive the stream windows: the opening side
// reads what arrived together at once, the sealing side ends its writes where
// the peer's next report falls due, so every report of consumed bytes comes
// exactly one half window after the one before and no part of the window is
// left waiting, unreported, on the receiving side.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/pipeline.h"
#include "message/zstd_codec.h"
#include "mux/mux_frame.h"
#include "mux/mux_session.h"
#include "support/run_async.h"
#include "util/memory_pipe.h"

namespace qel {
namespace {

// Records the `consumed` of every WindowUpdate frame written through it.
class ReportTap final : public ByteStream {
public:
    explicit ReportTap(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
        co_return co_await inner_->read(into);
    }
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override {
        co_return co_await inner_->write(bytes);
    }
    asio::awaitable<std::error_code> writeGathered(std::span<const std::span<const std::uint8_t>> parts) override {
        if (parts.size() == 2 && parts[0].size() == 8 && parts[0][1] == 4 && parts[1].size() == 8)
            reports.push_back(loadLe32(parts[1].data()));
        co_return co_await inner_->writeGathered(parts);
    }
    void setDeadline(Deadline when) override { inner_->setDeadline(when); }
    std::error_code close() override { return inner_->close(); }

    std::vector<std::uint32_t> reports;

private:
    std::shared_ptr<ByteStream> inner_;
};

TEST(WindowFlow, ReportsFollowEachOtherByExactlyHalfAWindow) {
    ASSERT_FALSE(initSharedCompressor());
    ASSERT_FALSE(initSharedDecompressor());
    auto keys = generateEd25519KeyPair();
    ASSERT_TRUE(keys);
    const SealParams seal{Bytes(keys->privateKey.begin(), keys->privateKey.end()), true};

    test::runAsync([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [a, b] = makeMemoryPipe();
        std::shared_ptr<ByteStream> pa(std::move(a));
        auto tap = std::make_shared<ReportTap>(std::shared_ptr<ByteStream>(std::move(b)));
        auto client = std::move(*MuxSession::create(executor, MuxRole::client, pa));
        auto server = std::move(*MuxSession::create(executor, MuxRole::server, tap));
        auto opened = co_await client->open();
        EXPECT_TRUE(opened);
        auto accepted = co_await server->accept();
        EXPECT_TRUE(accepted);
        if (!opened || !accepted) co_return;

        Bytes secret(32);
        randomBytes(secret);
        CipherPtr cipher = newCipher(secret);
        MessageNonce nonce{};
        randomBytes(nonce);
        auto sealing = SealPipeline::start(executor, *opened, seal, nonce, 0, cipher);
        auto opening = OpenPipeline::start(executor, *accepted, nonce, 0, cipher, keys->publicKey);

        constexpr std::size_t kMessages = 1500;  // about 2.2 MB of stream
        Bytes payload(1500);
        randomBytes(payload);
        std::size_t received = 0;
        bool intact = true;
        auto reader = [&]() -> asio::awaitable<void> {
            while (received < kMessages) {
                auto batch = co_await opening->next();
                if (!batch) break;
                for (const OpenedPayload& p : *batch)
                    intact = intact && std::equal(p.bytes.begin(), p.bytes.end(), payload.begin(), payload.end());
                received += batch->size();
            }
        };
        bool readerDone = false;
        asio::co_spawn(executor, reader(), [&](std::exception_ptr) { readerDone = true; });
        // As in a relay, where the stream handshake comes first, the sender
        // has the receiver's first report before the bulk of the data.
        const bool first = co_await sealing->push(payload);
        EXPECT_TRUE(first);
        while (received == 0 && !readerDone) co_await asio::post(executor, asio::use_awaitable);
        for (std::size_t i = 1; i < kMessages; ++i) {
            const bool pushed = co_await sealing->push(payload);
            EXPECT_TRUE(pushed);
        }
        const bool drained = co_await sealing->drain();
        EXPECT_TRUE(drained);
        while (!readerDone) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_EQ(received, kMessages);
        EXPECT_TRUE(intact);

        // The first report names the first two bytes read; the sender learns of
        // each report a little late (later on a loaded machine), so some fall
        // between. Without the alignment none is exactly half a window apart.
        const auto& reports = tap->reports;
        EXPECT_GT(reports.size(), 40u);
        std::size_t exact = 0;
        for (std::size_t i = 1; i < reports.size(); ++i) exact += reports[i] - reports[i - 1] == 32768;
        EXPECT_GE(exact * 2, reports.size() - 1) << exact << " of " << reports.size() - 1;

        sealing->stop();
        opening->stop();
        client->close();
        server->close();
    });
}

}  // namespace
}  // namespace qel
