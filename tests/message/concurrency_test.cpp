// Sealing and opening from several threads at once on one cipher and the shared
// codecs, and one conversation's pair shared by a sealing and an opening thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "crypto/random.h"
#include "message/seal.h"
#include "message/zstd_codec.h"
#include "message_test_util.h"

namespace qel {
namespace {

using test::MessageTest;

// Repeats a 46-byte text from an offset: variant 6 begins at `beta`. Equal arguments give equal
// bytes, so an opening thread can rebuild what it expects.
Bytes textPayload(std::size_t n, int variant) {
    const std::string words = "alpha beta gamma delta epsilon zeta eta theta ";
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(words[(i + variant) % words.size()]);
    return out;
}

class MessageConcurrencyTest : public MessageTest {};

// The threads share the cipher, nonce, seal_ and keys_, but each has its own sequence pairs, so
// its messages are opened in the order they were sealed. Failures are counted atomically and
// judged after the joins.
TEST_F(MessageConcurrencyTest, ManyThreadsShareOneCipherAndTheCodecs) {
    Bytes key(32);
    randomBytes(key);
    const CipherPtr cipher = newCipher(key);
    const Bytes nonce = test::nonceOf(0x44);
    constexpr int kThreads = 6;  // more than the decompressor's contexts
    constexpr int kMessages = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            seqPair sender, receiver;
            for (int i = 0; i < kMessages; ++i) {
                Bytes payload = i % 2 ? textPayload(1500, t + i) : Bytes(1500);
                if (i % 2 == 0) randomBytes(payload);
                const auto sealed = qelSeal(seal_, payload, nonce, sender, cipher.get());
                qelPacket record;
                const auto opened =
                    sealed ? qelOpenInto(*sealed, record, nonce, receiver, cipher.get(), keys_.publicKey) : std::nullopt;
                // An empty optional differs from every payload, so a failed seal, a failed open
                // and altered bytes each count here.
                if (opened != payload) ++failures;
                const Bytes text = textPayload(3000, t * i);
                if (zstdDecompress(zstdCompress(text)) != text) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(MessageConcurrencyTest, OneThreadSealsWhileAnotherOpensOnTheSamePair) {
    // Both ends of a conversation in one process: what this pair seals, it opens.
    const Bytes nonce = test::nonceOf(0x45);
    seqPair pair;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Bytes> queue;
    constexpr int kMessages = 200;
    std::thread sealer([&] {
        for (int i = 0; i < kMessages; ++i) {
            // Sealing stays outside the lock so that it can overlap with opening on the pair; the
            // mutex guards only the queue, which hands messages over in sealing order.
            auto sealed = qelSeal(seal_, textPayload(100 + i * 7, i), nonce, pair, nullptr);
            std::lock_guard lock(m);
            queue.push_back(std::move(*sealed));
            cv.notify_one();
        }
    });
    int opened = 0;
    for (int i = 0; i < kMessages; ++i) {
        Bytes message;
        {
            std::unique_lock lock(m);
            // After 30 s without a message the loop gives up; the sealer never waits for this
            // thread, so the join does not depend on it and the count falls short.
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty(); })) break;
            message = std::move(queue.front());
            queue.pop_front();
        }
        qelPacket record;
        if (qelOpenInto(message, record, nonce, pair, nullptr, keys_.publicKey) == textPayload(100 + i * 7, i))
            ++opened;
    }
    sealer.join();
    EXPECT_EQ(opened, kMessages);
    // Read only after the join. Seq must end at the number of seals, 200, and Lseq one lower, 199,
    // as fits messages numbered from zero.
    EXPECT_EQ(pair.Seq, static_cast<std::uint64_t>(kMessages));
    EXPECT_EQ(pair.Lseq, static_cast<std::uint64_t>(kMessages - 1));
}

}  // namespace
}  // namespace qel
