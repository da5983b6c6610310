// One cipher instance sealed and opened from several threads at once, as the
// datagram layer and the stream handshakes do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"

namespace qel {
namespace {

// Failures are counted in an atomic and asserted after the joins, because an ASSERT inside a
// thread's lambda would return from that lambda alone and not end the test.
TEST(CipherConcurrency, OneInstanceManyThreads) {
    CipherPtr cipher = newCipher(Bytes(32, 0x42));
    CipherPtr other = newCipher(Bytes(32, 0x43));
    ASSERT_TRUE(cipher && other);
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::atomic<int> failures{0};
    // Threads spin on this flag until all have been created, so that their work overlaps instead
    // of the first finishing before the last starts.
    std::atomic<bool> go{false};

    // Every thread seals and opens its own messages, copied and in place, and
    // checks that another key refuses them.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The references
        // stay valid since the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                // Both bounds are included, so empty messages can occur too.
                Bytes plain(static_cast<std::size_t>(randInt(0, 1500)));
                for (std::size_t i = 0; i < plain.size(); ++i)
                    plain[i] = static_cast<std::uint8_t>(t * 31 + r + static_cast<int>(i));
                Bytes sealed = cipherSeal(*cipher, plain);
                std::optional<Bytes> opened = cipherOpen(*cipher, sealed);
                if (!opened || *opened != plain) ++failures;
                if (cipherOpen(*other, sealed)) ++failures;

                // In place, the way datagrams are handled.
                Bytes buf(kGcmNonceSize + plain.size() + kGcmTagSize);
                randomBytes(std::span<std::uint8_t>(buf.data(), kGcmNonceSize));
                std::copy(plain.begin(), plain.end(), buf.begin() + kGcmNonceSize);
                std::span<const std::uint8_t, kGcmNonceSize> nonce(buf.data(), kGcmNonceSize);
                std::span<std::uint8_t> body(buf.data() + kGcmNonceSize, plain.size() + kGcmTagSize);
                cipher->seal(nonce, body.first(plain.size()), body);
                // open must run before the comparison, as it turns the ciphertext in body back
                // into plaintext; the short-circuit order of || ensures that.
                if (!cipher->open(nonce, body, body.first(plain.size())) ||
                    !std::equal(plain.begin(), plain.end(), body.begin()))
                    ++failures;
            }
        });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// Sealed on one thread, opened on another, while both keep working.
TEST(CipherConcurrency, CrossThreadSealAndOpen) {
    CipherPtr cipher = newCipher(Bytes(32, 7));
    ASSERT_TRUE(cipher);
    constexpr int kMessages = 300;
    // Sized up front so that the sealer assigns existing elements and the vector never reallocates
    // while it runs. The noise thread uses the same cipher but does not touch this vector.
    std::vector<Bytes> sealed(kMessages);
    std::thread sealer([&] {
        for (int i = 0; i < kMessages; ++i) sealed[i] = cipherSeal(*cipher, Bytes(100, static_cast<std::uint8_t>(i)));
    });
    std::thread noise([&] {
        for (int i = 0; i < kMessages; ++i) (void)cipherSeal(*cipher, Bytes(50, 1));
    });
    // The join makes the sealer's writes visible to the openers, which can then read the vector
    // without a lock.
    sealer.join();
    noise.join();
    std::atomic<int> failures{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; ++t) {
        // Each opener reads all 300 messages, so the same ciphertext may be opened by several
        // threads at once. The fill byte wraps: message 256 holds zeros again.
        openers.emplace_back([&] {
            for (int i = 0; i < kMessages; ++i) {
                std::optional<Bytes> p = cipherOpen(*cipher, sealed[i]);
                if (!p || *p != Bytes(100, static_cast<std::uint8_t>(i))) ++failures;
            }
        });
    }
    for (std::thread& th : openers) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ML-KEM keeps per-thread hash contexts; runs on several threads must agree.
TEST(CipherConcurrency, MlKemOnSeveralThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Key pairs are local to each iteration, so the threads share nothing here but the
                // failure counter and whatever the library itself keeps.
                MlKemKeyPair kp = mlkemGenerateKeyPair();
                std::optional<MlKemEncapsulation> enc = mlkemEncapsulate(kp.ek);
                if (!enc) {
                    ++failures;
                    // Without an encapsulation there is no ciphertext to decapsulate, so the round
                    // ends after being counted once.
                    continue;
                }
                std::optional<MlKemSharedKey> ss = mlkemDecapsulate(kp.dk, enc->ciphertext);
                if (!ss || *ss != enc->sharedKey) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qel
