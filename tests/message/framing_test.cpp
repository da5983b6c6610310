// Framing over the in-memory pipe: one write call per frame, the reader's length
// limits, and what a failed read leaves on the stream.
#include "message/framing.h"

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "message_test_util.h"
#include "support/run_async.h"
#include "util/stats.h"
#include "util/memory_pipe.h"

namespace qel {
namespace {

using test::MessageTest;
using test::runAsync;

// GoogleTest builds a new fixture for each test, so leftover bytes, write counts and an ended or
// closed stream do not carry over from one test to the next. Tests either write with qelWrite on
// a_ and read on b_, or inject hand-built bytes into the reading end to give it input that
// qelWrite would not produce.
class FramingTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        std::tie(a_, b_) = makeMemoryPipe();
    }

    // Everything still readable on `end` after the writer side has ended.
    static asio::awaitable<Bytes> drain(MemoryPipeEnd& end) {
        // The stream has to be ended first: the loop stops only on a read error, and without the
        // end of stream the last read would wait for more bytes. For the same reason drain is the
        // last thing a test does with an end.
        end.injectEndOfStream();
        Bytes all, chunk(70000);
        for (;;) {
            auto [n, ec] = co_await end.read(chunk);
            if (ec) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        }
        co_return all;
    }

    static Bytes frameOf(ByteSpan message) {
        Bytes out(2);
        // The prefix is the message length in big-endian order, so 300 becomes 01 2C. The message
        // may hold at most 65535 bytes, the longest case used below; a larger size would lose its
        // high bits in the cast.
        storeBe16(out.data(), static_cast<std::uint16_t>(message.size()));
        out.insert(out.end(), message.begin(), message.end());
        return out;
    }

    const Bytes nonce_ = test::nonceOf(0x21);
    Bytes buffer_ = Bytes(kReadBufferSize + 10000);  // larger than needed, so only the length limit refuses
    std::unique_ptr<MemoryPipeEnd> a_, b_;
};

TEST_F(FramingTest, WritesLengthAndMessageInOneCall) {
    // The pad must be off for the wire size to be predictable: 211 payload bytes plus 89 of
    // overhead give the 300 that the length prefix is compared with.
    editSettings([](Settings& s) { s.noPad = true; });
    runAsync([&]() -> asio::awaitable<void> {
        const Bytes payload(211, 'p');  // seals to exactly 300 bytes without a pad
        seqPair pair;
        const bool written = co_await qelWrite(*a_, seal_, payload, nonce_, pair, nullptr);
        EXPECT_TRUE(written);
        // A prefix sent apart from its message would show up here as a second call.
        EXPECT_EQ(a_->writeCalls(), 1u);
        EXPECT_EQ(pair.Seq, 1u);
        const Bytes wire = co_await drain(*b_);
        // The size has to hold before wire is indexed and its first two bytes are skipped.
        // ASSERT_EQ cannot be used inside a coroutine, because it expands to a plain return
        // statement.
        CO_ASSERT(wire.size() == 302u);
        EXPECT_EQ(wire[0], 0x01);
        EXPECT_EQ(wire[1], 0x2C);
        seqPair receiver;
        qelPacket record;
        // qelOpenInto takes a bare message, so the two prefix bytes have to be dropped first.
        const ByteSpan message = ByteSpan(wire).subspan(2);
        EXPECT_EQ(qelOpenInto(message, record, nonce_, receiver, nullptr, keys_.publicKey), payload);
    });
}

// Each message written and each one read and accepted is counted for the
// statistics once, by the writer and the reader (sealing and opening alone count nothing).
TEST_F(FramingTest, RoundTripsWithCipherAndReusesTheBuffer) {
    Bytes key(32);
    randomBytes(key);
    const CipherPtr cipher = newCipher(key);
    // The counters are shared with other tests in the process, so only the difference from these
    // starting values means anything.
    const std::uint64_t sealedBefore = stats::counters().messagesSealed.load();
    const std::uint64_t openedBefore = stats::counters().messagesOpened.load();
    runAsync([&]() -> asio::awaitable<void> {
        seqPair sender, receiver;
        const Bytes first(1500, 'a'), second = {1, 2, 3};
        bool ok = co_await qelWrite(*a_, seal_, first, nonce_, sender, cipher.get());
        EXPECT_TRUE(ok);
        ok = co_await qelWrite(*a_, seal_, second, nonce_, sender, cipher.get());
        EXPECT_TRUE(ok);
        qelPacket r1, r2;
        const auto got1 = co_await qelReadInto(*b_, r1, buffer_, nonce_, receiver, cipher.get(), keys_.publicKey);
        const auto got2 = co_await qelReadInto(*b_, r2, buffer_, nonce_, receiver, cipher.get(), keys_.publicKey);
        EXPECT_EQ(got1, first);  // a copy, untouched by the second read into the same buffer
        EXPECT_EQ(got2, second);
        EXPECT_EQ(sender.Seq, 2u);
        EXPECT_EQ(receiver.Lseq, 1u);
        EXPECT_EQ(stats::counters().messagesSealed.load(), sealedBefore + 2);
        EXPECT_EQ(stats::counters().messagesOpened.load(), openedBefore + 2);
        // Fresh pairs start this message at number 0 on both sides, apart from the numbering of
        // the stream above, where sender already stands at 2. The counters must still show only
        // the two messages that went through the pipe.
        seqPair alone;
        const auto sealed = qelSeal(seal_, second, nonce_, alone, cipher.get());
        CO_ASSERT(sealed.has_value());
        seqPair aloneReceiver;
        qelPacket r3;
        EXPECT_EQ(qelOpenInto(*sealed, r3, nonce_, aloneReceiver, cipher.get(), keys_.publicKey), second);
        EXPECT_EQ(stats::counters().messagesSealed.load(), sealedBefore + 2);
        EXPECT_EQ(stats::counters().messagesOpened.load(), openedBefore + 2);
    });
}

// Each case is refused, so the return value alone cannot tell a length refusal from a failed open.
// What remains on the stream does: a refused length leaves the whole body there, while an accepted
// one leaves nothing. The cases sit on both sides of each limit: at least 2 bytes without a
// cipher, at least 12 with one, and at most 65500 either way.
TEST_F(FramingTest, LengthLimitsDecideBeforeTheBodyIsRead) {
    Bytes key(32);
    randomBytes(key);
    const CipherPtr cipher = newCipher(key);
    struct Case {
        bool withCipher;
        std::size_t length;
        bool bodyRead;  // read in full (then refused by the opener) or left on the stream
    } cases[] = {
        {false, 0, false},     {false, 1, false},    {false, 2, true},      {true, 2, false},
        {true, 11, false},     {true, 12, true},     {false, 65500, true},  {false, 65501, false},
        {true, 65501, false},  {false, 65535, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.withCipher ? " with cipher" : " plain"));
        auto [a, b] = makeMemoryPipe();
        const Bytes frame = frameOf(Bytes(c.length, 0x42));
        b->injectIncoming(frame);
        // The init capture replaces the unique_ptr with a plain pointer of the same name; the pipe
        // itself stays owned by the loop body, which outlives the run.
        runAsync([&, b = b.get()]() -> asio::awaitable<void> {
            seqPair pair;
            qelPacket record;
            const auto got = co_await qelReadInto(*b, record, buffer_, nonce_, pair,
                                                  c.withCipher ? cipher.get() : nullptr, std::nullopt);
            EXPECT_FALSE(got.has_value());
            const Bytes left = co_await drain(*b);
            // The prefix is consumed in both outcomes, so only body bytes are counted. Length 11
            // with a cipher injects 13 bytes, 2 are read and 11 stay.
            EXPECT_EQ(left.size(), c.bodyRead ? 0 : c.length);
        });
    }
}

// The uncut frame would open with these same arguments, so the missing bytes are the only reason
// for each failure.
TEST_F(FramingTest, EndOfStreamInsidePrefixOrBody) {
    seqPair sender;
    const auto message = qelSeal(seal_, asBytes("hello"), nonce_, sender, nullptr);
    const Bytes frame = frameOf(*message);
    // The cuts are: nothing at all, half a prefix, a full prefix without a body, a body broken in
    // the middle, and a body short of its last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, frame.size() / 2, frame.size() - 1}) {
        SCOPED_TRACE(cut);
        auto [a, b] = makeMemoryPipe();
        b->injectIncoming(ByteSpan(frame).first(cut));
        // Without the end of stream the reader would keep waiting for the rest of the frame
        // instead of failing.
        b->injectEndOfStream();
        runAsync([&, b = b.get()]() -> asio::awaitable<void> {
            seqPair pair;
            qelPacket record;
            const auto got = co_await qelReadInto(*b, record, buffer_, nonce_, pair, nullptr, keys_.publicKey);
            EXPECT_FALSE(got.has_value());
        });
    }
}

// The reader must take exactly one frame from the stream. Bytes taken beyond the first frame would
// be lost to the second call, which would then read its length from the wrong place.
TEST_F(FramingTest, TwoFramesInOneSegmentAreReadOneAtATime) {
    seqPair sender;
    const auto m1 = qelSeal(seal_, asBytes("first"), nonce_, sender, nullptr);
    const auto m2 = qelSeal(seal_, asBytes("second"), nonce_, sender, nullptr);
    Bytes segment = frameOf(*m1);
    const Bytes f2 = frameOf(*m2);
    segment.insert(segment.end(), f2.begin(), f2.end());
    b_->injectIncoming(segment);
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pair;
        qelPacket r1, r2;
        const auto got1 = co_await qelReadInto(*b_, r1, buffer_, nonce_, pair, nullptr, keys_.publicKey);
        EXPECT_EQ(got1, Bytes(asBytes("first").begin(), asBytes("first").end()));
        const auto got2 = co_await qelReadInto(*b_, r2, buffer_, nonce_, pair, nullptr, keys_.publicKey);
        EXPECT_EQ(got2, Bytes(asBytes("second").begin(), asBytes("second").end()));
        EXPECT_EQ(pair.Lseq, 1u);
    });
}

// Sealing comes before writing, so the number is used up even when nothing reaches the peer. The
// next message would carry 1, and 0 is not given out twice.
TEST_F(FramingTest, FailedWriteStillAdvancesSeq) {
    a_->close();
    runAsync([&]() -> asio::awaitable<void> {
        seqPair pair;
        const bool ok = co_await qelWrite(*a_, seal_, asBytes("lost"), nonce_, pair, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(pair.Seq, 1u);
    });
}

// The size is checked between sealing and writing: the stream sees no call at all, so no part of
// an oversized frame can put the peer out of step.
TEST_F(FramingTest, MessagesAboveTheFrameLimitAreNotWritten) {
    editSettings([](Settings& s) { s.noPad = true; });
    runAsync([&]() -> asio::awaitable<void> {
        Bytes payload(kMaxMessageSize);
        randomBytes(payload);  // incompressible: the sealed message exceeds the limit
        seqPair pair;
        const bool ok = co_await qelWrite(*a_, seal_, payload, nonce_, pair, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(a_->writeCalls(), 0u);
        EXPECT_EQ(pair.Seq, 1u);  // sealed and signed, so it counts
    });
}

// qelReadThen hands an opened payload to the next step and its result back; a
// message that does not open never reaches that step.
TEST_F(FramingTest, ReadThenRunsTheNextStepOnlyOnAnOpenedPayload) {
    runAsync([&]() -> asio::awaitable<void> {
        seqPair sender, receiver;
        bool ok = co_await qelWrite(*a_, seal_, asBytes("abc"), nonce_, sender, nullptr);
        EXPECT_TRUE(ok);
        ok = co_await qelWrite(*a_, seal_, asBytes("def"), nonce_, sender, nullptr);  // opened out of sequence below
        EXPECT_TRUE(ok);
        int calls = 0;
        // Counting the calls shows whether the step ran, which the empty result of a failed read
        // would not reveal by itself.
        auto sizeOf = [&](const Bytes& payload) -> std::optional<std::size_t> {
            ++calls;
            return payload.size();
        };
        qelPacket record;
        const auto first =
            co_await qelReadThen(*b_, record, buffer_, nonce_, receiver, nullptr, keys_.publicKey, sizeOf);
        EXPECT_EQ(first, std::optional<std::size_t>(3));
        // The second message carries number 1, which would follow an Lseq of 0. Moving Lseq to 5
        // makes the opener refuse it although the message is intact.
        receiver.Lseq = 5;
        const auto second =
            co_await qelReadThen(*b_, record, buffer_, nonce_, receiver, nullptr, keys_.publicKey, sizeOf);
        EXPECT_FALSE(second.has_value());
        EXPECT_EQ(calls, 1);
    });
}

}  // namespace
}  // namespace qel
