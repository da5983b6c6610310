// The sealing and opening pipelines against the one-message-at-a-time framing:
// what one writes the other reads, in order, and opening stops at the first
// refused message with nothing after it handed out.
#include "message/pipeline.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "crypto/random.h"
#include "message/framing.h"
#include "message/zstd_codec.h"
#include "message_test_util.h"
#include "util/errors.h"
#include "util/memory_pipe.h"
#include "util/worker_pool.h"

namespace qel {
namespace {

using test::MessageTest;

constexpr std::size_t kMessages = 60;

// Payloads of varied sizes, each byte telling its message apart.
std::vector<Bytes> payloads() {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < kMessages; ++i) {
        const std::size_t size = i % 3 == 0 ? 1500 : i % 3 == 1 ? 1 : 700;
        out.emplace_back(size, static_cast<std::uint8_t>(i));
    }
    return out;
}

// Passes reads and writes on, counting reads and recording the size of every
// write, and names a preferred write limit.
class TappedStream final : public ByteStream {
public:
    explicit TappedStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
        ++reads;
        co_return co_await inner_->read(into);
    }
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override {
        writes.push_back(bytes.size());
        co_return co_await inner_->write(bytes);
    }
    std::size_t preferredWriteLimit() const override { return limit; }
    void setDeadline(Deadline when) override { inner_->setDeadline(when); }
    std::error_code close() override { return inner_->close(); }

    std::size_t limit = 0;
    std::size_t reads = 0;
    std::vector<std::size_t> writes;

private:
    std::shared_ptr<ByteStream> inner_;
};

// Hands out the buffers it was given, one per readHeld, then the end of the
// stream; plain reads are not expected.
class BufferedStream final : public ByteStream {
public:
    explicit BufferedStream(std::vector<Bytes> buffers) : buffers_(std::move(buffers)) {}
    asio::awaitable<std::pair<Held, std::error_code>> readHeld() override {
        if (next_ == buffers_.size()) co_return std::pair{Held{}, make_error_code(Errc::endOfStream)};
        auto owner = std::make_shared<Bytes>(std::move(buffers_[next_++]));
        const std::span<std::uint8_t> bytes(*owner);
        handedOut.push_back(bytes);
        co_return std::pair{Held{std::move(owner), bytes}, std::error_code{}};
    }
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t>) override {
        ADD_FAILURE() << "read instead of readHeld";
        co_return std::pair{std::size_t{0}, make_error_code(Errc::protocol)};
    }
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t>) override {
        co_return make_error_code(Errc::closed);
    }
    void setDeadline(Deadline) override {}
    std::error_code close() override { return {}; }

    std::vector<ByteSpan> handedOut;  // every buffer handed out, in order

private:
    std::vector<Bytes> buffers_;
    std::size_t next_ = 0;
};

// Resumes once the worker pool has no job in flight and has stayed so for ten
// turns of the event loop, which run what the finished jobs handed back and what
// that starts in turn; false when the pool stays busy for `limit`.
asio::awaitable<bool> poolWorkDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto executor = co_await asio::this_coro::executor;
    const std::function<bool()> poolIdle = [] { return poolJobsInFlight() == 0; };
    for (int idleTurns = 0; idleTurns < 10;) {
        if (poolJobsInFlight() > 0) {
            idleTurns = 0;
            const bool idle = co_await test::waitUntil(poolIdle, limit);
            if (!idle) co_return false;
        } else {
            ++idleTurns;
        }
        co_await asio::post(executor, asio::use_awaitable);
    }
    co_return true;
}

class PipelineTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        auto [a, b] = makeMemoryPipe();
        a_ = std::move(a);
        b_ = std::move(b);
        Bytes key(32);
        randomBytes(key);
        cipher_ = newCipher(key);
        randomBytes(nonce_);
    }

    // Runs `body` and then the context until nothing is left: no pool work may
    // outlive the context it reports to.
    template <class Factory>
    void run(Factory&& body) {
        bool done = false;
        asio::co_spawn(io_, std::forward<Factory>(body)(), [&](std::exception_ptr e) {
            done = true;
            if (e) std::rethrow_exception(e);
        });
        io_.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(done);
        ASSERT_TRUE(io_.stopped()) << "work left over";
    }

    // Everything OpenPipeline hands out until it ends.
    static asio::awaitable<std::vector<Bytes>> openAll(std::shared_ptr<OpenPipeline> opening) {
        std::vector<Bytes> all;
        for (;;) {
            auto batch = co_await opening->next();
            if (!batch) break;
            for (const OpenedPayload& p : *batch) all.emplace_back(p.bytes.begin(), p.bytes.end());
        }
        co_return all;
    }

    // Reads `expected` back from b_ message by message with qelReadInto.
    asio::awaitable<void> readBackOneByOne(const std::vector<Bytes>& expected, seqPair& pair) {
        qelPacket record;
        Bytes buffer(kReadBufferSize);
        for (const Bytes& payload : expected) {
            auto got = co_await qelReadInto(*b_, record, buffer, nonce_, pair, cipher_.get(), keys_.publicKey);
            CO_ASSERT(got.has_value());
            EXPECT_EQ(*got, payload);
        }
    }

    PeerKey peerKey() const {
        PeerKey key{};
        std::copy(keys_.publicKey.begin(), keys_.publicKey.end(), key.begin());
        return key;
    }

    asio::io_context io_;
    std::shared_ptr<MemoryPipeEnd> a_, b_;
    CipherPtr cipher_;
    MessageNonce nonce_{};
};

TEST_F(PipelineTest, SealedInOrderAndReadableOneByOne) {
    const auto sent = payloads();
    run([&]() -> asio::awaitable<void> {
        auto sealing = SealPipeline::start(io_.get_executor(), a_, seal_, nonce_, 5, cipher_, 4);
        for (const Bytes& p : sent) {
            const bool pushed = co_await sealing->push(p);
            EXPECT_TRUE(pushed);
        }
        const bool drained = co_await sealing->drain();
        EXPECT_TRUE(drained);
        EXPECT_LT(a_->writeCalls(), kMessages) << "ready frames are joined";
        sealing->stop();

        seqPair pair{0, 4};
        co_await readBackOneByOne(sent, pair);
        EXPECT_EQ(pair.Lseq, 4 + kMessages);
    });
}

TEST_F(PipelineTest, OpensInOrderWhatWasWrittenOneByOne) {
    const auto sent = payloads();
    run([&]() -> asio::awaitable<void> {
        seqPair pair{3, 0};
        for (const Bytes& p : sent) {
            const bool written = co_await qelWrite(*a_, seal_, p, nonce_, pair, cipher_.get());
            EXPECT_TRUE(written);
        }
        a_->close();  // end of stream after the last message
        auto opening = OpenPipeline::start(io_.get_executor(), b_, nonce_, 2, cipher_, peerKey(), 5);
        auto got = co_await openAll(opening);
        EXPECT_EQ(got, sent);
    });
}

// Sealed frames are written in pieces that end where the stream prefers, and
// still read back as the same messages.
TEST_F(PipelineTest, WritesEndWhereTheStreamPrefers) {
    const auto sent = payloads();
    auto tapped = std::make_shared<TappedStream>(a_);
    tapped->limit = 5000;
    run([&]() -> asio::awaitable<void> {
        auto sealing = SealPipeline::start(io_.get_executor(), tapped, seal_, nonce_, 0, cipher_);
        for (const Bytes& p : sent) {
            const bool pushed = co_await sealing->push(p);
            EXPECT_TRUE(pushed);
        }
        const bool drained = co_await sealing->drain();
        EXPECT_TRUE(drained);
        sealing->stop();
        for (std::size_t size : tapped->writes) EXPECT_LE(size, 5000u);

        seqPair pair;
        co_await readBackOneByOne(sent, pair);
    });
}

// What arrived together is read together: a run of messages that the stream
// holds as one piece takes one read, so that a flow-controlled stream reports
// the whole piece as consumed at once.
TEST_F(PipelineTest, ReadsWhatArrivedTogetherInOneRead) {
    const auto sent = payloads();
    seqPair pair;
    Bytes piece;
    for (const Bytes& p : sent) {
        auto sealed = qelSeal(seal_, ByteSpan(p), ByteSpan(nonce_), pair, cipher_.get());
        ASSERT_TRUE(sealed.has_value());
        const std::size_t at = piece.size();
        piece.resize(at + 2);
        storeBe16(piece.data() + at, static_cast<std::uint16_t>(sealed->size()));
        piece.insert(piece.end(), sealed->begin(), sealed->end());
    }
    ASSERT_LT(piece.size(), 65536u);
    auto [a, b] = makeMemoryPipe();
    std::shared_ptr<MemoryPipeEnd> in = std::move(b);
    auto tapped = std::make_shared<TappedStream>(in);
    in->injectIncoming(piece);
    run([&]() -> asio::awaitable<void> {
        auto opening = OpenPipeline::start(io_.get_executor(), tapped, nonce_, 0, cipher_, peerKey(), kMessages,
                                           2 * piece.size());
        std::vector<Bytes> got;
        while (got.size() < sent.size()) {
            auto batch = co_await opening->next();
            CO_ASSERT(batch.has_value());
            for (const OpenedPayload& p : *batch) got.emplace_back(p.bytes.begin(), p.bytes.end());
        }
        EXPECT_EQ(got, sent);
        EXPECT_LE(tapped->reads, 2u) << "the piece, perhaps the wait for more";
        opening->stop();
        in->injectEndOfStream();
    });
}

// Messages are opened where they lie in the buffers the stream hands out and
// put together where they span two or more: wherever the buffers end (one cut
// at every position, or pieces of a few bytes each), the same payloads come
// out, also when the reader stops in the middle of a buffer for want of room.
TEST_F(PipelineTest, MessagesSpanningReceivedBuffersComeOutTheSame) {
    std::vector<Bytes> sent;
    for (std::size_t size : {std::size_t{1}, std::size_t{200}, kCompressThreshold + 100}) {
        Bytes p(size);
        randomBytes(p);
        sent.push_back(std::move(p));
    }
    seqPair pair;
    Bytes wire;
    for (const Bytes& p : sent) {
        auto sealed = qelSeal(seal_, ByteSpan(p), ByteSpan(nonce_), pair, cipher_.get());
        ASSERT_TRUE(sealed.has_value());
        const std::size_t at = wire.size();
        wire.resize(at + 2);
        storeBe16(wire.data() + at, static_cast<std::uint16_t>(sealed->size()));
        wire.insert(wire.end(), sealed->begin(), sealed->end());
    }
    std::vector<std::vector<Bytes>> layouts;
    for (std::size_t cut = 1; cut < wire.size(); ++cut)
        layouts.push_back({Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)),
                           Bytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end())});
    for (std::size_t piece : {1, 2, 3, 7, 100}) {
        std::vector<Bytes> buffers;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            const auto from = wire.begin() + static_cast<std::ptrdiff_t>(at);
            buffers.emplace_back(from, from + static_cast<std::ptrdiff_t>(std::min(piece, wire.size() - at)));
        }
        layouts.push_back(std::move(buffers));
    }
    run([&]() -> asio::awaitable<void> {
        for (std::vector<Bytes>& layout : layouts) {
            const std::size_t first = layout.front().size(), count = layout.size();
            for (std::size_t depth : {std::size_t{1}, kPipelineDepth}) {
                auto stream = std::make_shared<BufferedStream>(layout);
                auto opening = OpenPipeline::start(io_.get_executor(), stream, nonce_, 0, cipher_, peerKey(), depth);
                auto got = co_await openAll(opening);
                EXPECT_EQ(got, sent) << count << " buffers, the first " << first << " bytes, depth " << depth;
            }
        }
    });
}

// An uncompressed payload is handed out where it lies in the received buffer,
// which it keeps alive; one small beside its buffer is copied out instead, so
// a few bytes never hold a large buffer.
TEST_F(PipelineTest, PayloadsAreHandedOutWhereTheyLieUnlessSmallBesideTheirBuffer) {
    seqPair pair;
    auto frame = [&](std::size_t size) {
        const Bytes payload(size, 0x5C);
        auto sealed = qelSeal(seal_, ByteSpan(payload), ByteSpan(nonce_), pair, cipher_.get());
        Bytes out(2);
        storeBe16(out.data(), static_cast<std::uint16_t>(sealed->size()));
        out.insert(out.end(), sealed->begin(), sealed->end());
        return out;
    };
    // 1 byte, then 500 in the same buffer; with any pad, both records stay
    // below the size that is compressed.
    Bytes both = frame(1);
    const Bytes second = frame(500);
    both.insert(both.end(), second.begin(), second.end());
    auto stream = std::make_shared<BufferedStream>(std::vector<Bytes>{both});
    run([&]() -> asio::awaitable<void> {
        auto opening = OpenPipeline::start(io_.get_executor(), stream, nonce_, 0, cipher_, peerKey());
        std::vector<OpenedPayload> got;
        for (;;) {
            auto batch = co_await opening->next();
            if (!batch) break;
            for (OpenedPayload& p : *batch) got.push_back(std::move(p));
        }
        CO_ASSERT(got.size() == 2u && stream->handedOut.size() == 1u);
        const ByteSpan buffer = stream->handedOut[0];
        auto inBuffer = [&](ByteSpan p) {
            return p.data() >= buffer.data() && p.data() + p.size() <= buffer.data() + buffer.size();
        };
        EXPECT_EQ(got[0].bytes.size(), 1u);
        EXPECT_FALSE(inBuffer(got[0].bytes));
        EXPECT_EQ(Bytes(got[1].bytes.begin(), got[1].bytes.end()), Bytes(500, 0x5C));
        EXPECT_TRUE(inBuffer(got[1].bytes));
    });
}

// A reader that takes nothing holds a bounded amount of opened payloads
// however well the peer's messages compress: 40 messages of 64512 zero bytes
// (a few hundred bytes each on the wire) are not all opened ahead.
TEST_F(PipelineTest, ReadAheadIsBoundedInOpenedBytes) {
    const Bytes zeros(kMaxMessagePayload, 0);
    seqPair pair;
    Bytes wire;
    for (int i = 0; i < 40; ++i) {
        auto sealed = qelSeal(seal_, ByteSpan(zeros), ByteSpan(nonce_), pair, cipher_.get());
        ASSERT_TRUE(sealed.has_value());
        ASSERT_LT(sealed->size(), 2000u);
        const std::size_t at = wire.size();
        wire.resize(at + 2);
        storeBe16(wire.data() + at, static_cast<std::uint16_t>(sealed->size()));
        wire.insert(wire.end(), sealed->begin(), sealed->end());
    }
    b_->injectIncoming(wire);
    run([&]() -> asio::awaitable<void> {
        auto opening = OpenPipeline::start(io_.get_executor(), b_, nonce_, 0, cipher_, peerKey());
        const bool reached = co_await test::waitUntil([&] { return opening->heldBytes() >= kPipelineReadAheadBytes; });
        EXPECT_TRUE(reached);
        const bool openingsDone = co_await poolWorkDone();  // the reader must stay put meanwhile
        EXPECT_TRUE(openingsDone);
        EXPECT_LE(opening->heldBytes(), kPipelineReadAheadBytes + kZstdMaxOutput);
        std::size_t got = 0;
        while (got < 40) {
            auto batch = co_await opening->next();
            CO_ASSERT(batch.has_value());
            for (const OpenedPayload& p : *batch) EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.end()), zeros);
            got += batch->size();
        }
        opening->stop();
        b_->injectEndOfStream();
    });
}

// A message that fails any check ends the pipeline there: the ones before it
// come out, none after it (even though they were already read and opened).
TEST_F(PipelineTest, StopsAtTheFirstRefusedMessage) {
    struct Case {
        const char* name;
        std::function<void(seqPair&, MessageNonce&)> beforeSealing;
        std::function<void(Bytes& frame)> afterSealing;
    };
    const std::vector<Case> cases = {
        {"flipped byte", {}, [](Bytes& frame) { frame[frame.size() / 2] ^= 1; }},
        {"sequence gap", [](seqPair& pair, MessageNonce&) { ++pair.Seq; }, {}},
        {"other nonce", [](seqPair&, MessageNonce& nonce) { nonce[0] ^= 1; }, {}},
        {"length too small", {}, [](Bytes& frame) { frame = {0x00, 0x03, 1, 2, 3}; }},
    };
    const auto sent = payloads();
    constexpr std::size_t kBad = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = makeMemoryPipe();
        std::shared_ptr<MemoryPipeEnd> in = std::move(b);
        run([&]() -> asio::awaitable<void> {
            seqPair pair;
            for (std::size_t i = 0; i < 20; ++i) {
                MessageNonce nonce = nonce_;
                if (i == kBad && c.beforeSealing) c.beforeSealing(pair, nonce);
                auto sealed = qelSeal(seal_, ByteSpan(sent[i]), ByteSpan(nonce), pair, cipher_.get());
                CO_ASSERT(sealed.has_value());
                Bytes frame(2);
                storeBe16(frame.data(), static_cast<std::uint16_t>(sealed->size()));
                frame.insert(frame.end(), sealed->begin(), sealed->end());
                if (i == kBad && c.afterSealing) c.afterSealing(frame);
                in->injectIncoming(frame);
            }
            in->injectEndOfStream();
            auto opening = OpenPipeline::start(io_.get_executor(), in, nonce_, 0, cipher_, peerKey());
            auto got = co_await openAll(opening);
            EXPECT_EQ(got, std::vector<Bytes>(sent.begin(), sent.begin() + kBad));
            EXPECT_FALSE(opening->endedCleanly());
        });
        io_.restart();
    }
}

// The end of the stream after whole messages is the peer's clean close; an
// end that cuts a message (its length or its body) or a failed read is not.
TEST_F(PipelineTest, TellsTheCleanEndOfTheStreamFromOneThatCutsAMessage) {
    struct Case {
        const char* name;
        std::size_t tail;  // bytes of one more frame before the end
        bool readFails;    // the stream fails instead of ending
        bool clean;
    };
    const std::vector<Case> cases = {
        {"after whole messages", 0, false, true},
        {"inside a length", 1, false, false},
        {"inside a message", 40, false, false},
        {"a failed read", 0, true, false},
    };
    const auto sent = payloads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = makeMemoryPipe();
        std::shared_ptr<MemoryPipeEnd> in = std::move(b);
        run([&]() -> asio::awaitable<void> {
            seqPair pair;
            Bytes last;
            for (std::size_t i = 0; i < 10; ++i) {
                auto sealed = qelSeal(seal_, ByteSpan(sent[i]), ByteSpan(nonce_), pair, cipher_.get());
                CO_ASSERT(sealed.has_value());
                Bytes frame(2);
                storeBe16(frame.data(), static_cast<std::uint16_t>(sealed->size()));
                frame.insert(frame.end(), sealed->begin(), sealed->end());
                if (i < 9)
                    in->injectIncoming(frame);
                else
                    last = std::move(frame);
            }
            if (c.tail > 0) in->injectIncoming(ByteSpan(last).first(c.tail));
            auto opening = OpenPipeline::start(io_.get_executor(), in, nonce_, 0, cipher_, peerKey());
            if (c.readFails)
                in->close();
            else
                in->injectEndOfStream();
            auto got = co_await openAll(opening);
            if (!c.readFails) {
                EXPECT_EQ(got.size(), 9u);  // the whole ones
            }
            EXPECT_EQ(opening->endedCleanly(), c.clean);
        });
        io_.restart();
    }
}

TEST_F(PipelineTest, WriteFailureFailsThePipeline) {
    run([&]() -> asio::awaitable<void> {
        auto sealing = SealPipeline::start(io_.get_executor(), a_, seal_, nonce_, 0, cipher_, 2);
        const Bytes payload(100, 'x');
        bool pushed = co_await sealing->push(payload);
        EXPECT_TRUE(pushed);
        bool drained = co_await sealing->drain();
        EXPECT_TRUE(drained);
        a_->close();
        pushed = co_await sealing->push(payload);
        EXPECT_TRUE(pushed);  // taken; its write fails
        drained = co_await sealing->drain();
        EXPECT_FALSE(drained);
        pushed = co_await sealing->push(payload);
        EXPECT_FALSE(pushed);
    });
}

}  // namespace
}  // namespace qel
