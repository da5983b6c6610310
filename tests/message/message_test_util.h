// Shared pieces of the message-layer tests: a settings fixture with a fresh key
// set, hand-built messages, and running both ends of a conversation at once.
#pragma once

// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched; this holds for
// every test file that includes this header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>

#include "config/settings.h"
#include "crypto/ed25519.h"
#include "message/handshake.h"
#include "message/packet.h"
#include "message/seal.h"
#include "support/run_async.h"
#include "util/byte_stream.h"
#include "util/bytes.h"

// ASSERT_* return with `return`, which a coroutine cannot; this one co_returns.
namespace qel::test {

struct KeySet {
    Bytes publicKey;
    Bytes privateKey;
};

inline KeySet newKeySet() {
    auto pair = generateEd25519KeyPair();
    EXPECT_TRUE(pair.has_value());
    return {Bytes(pair->publicKey.begin(), pair->publicKey.end()),
            Bytes(pair->privateKey.begin(), pair->privateKey.end())};
}

// Each test gets a Settings record of its own with a fresh key set (both ends of
// a conversation in one process sign with it, so it is also the remote key and
// the one client), and the values the code under test takes from it: seal_
// (sealing), clientKeys_ and serverKeys_ (the two ends' handshake keys).
// editSettings changes the record and makes them anew.
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = newKeySet();
        settings_.publicKey = keys_.publicKey;
        settings_.privateKey = keys_.privateKey;
        settings_.remotePublicKey = keys_.publicKey;
        settings_.clients = {keys_.publicKey};
        derive();
    }

    template <class Edit>
    void editSettings(Edit edit) {
        edit(settings_);
        derive();
    }

    KeySet keys_;
    Settings settings_;
    SealParams seal_;
    HandshakeKeys clientKeys_;
    HandshakeKeys serverKeys_;

private:
    void derive() {
        seal_ = sealParamsOf(settings_);
        clientKeys_ = clientHandshakeKeys(settings_);
        serverKeys_ = serverHandshakeKeys(settings_);
    }
};

inline Bytes nonceOf(std::uint8_t fill) { return Bytes(kMessageNonceSize, fill); }

inline Bytes recordBytes(std::optional<Bytes> nonce, std::optional<Bytes> pad, std::optional<Bytes> payload,
                         std::uint64_t seq) {
    return encodeRecord(qelPacket{std::move(nonce), std::move(pad), std::move(payload), seq});
}

// Signature by `privateKey` over flag and body, then flag and body.
inline Bytes signedMessage(ByteSpan privateKey, std::uint8_t flag, ByteSpan body) {
    Bytes out(kSignatureSize + 1);
    out[kSignatureSize] = flag;
    out.insert(out.end(), body.begin(), body.end());
    std::span<std::uint8_t, kSignatureSize> sig(out.data(), kSignatureSize);
    EXPECT_TRUE(ed25519Sign(privateKey, ByteSpan(out).subspan(kSignatureSize), sig));
    return out;
}

// Runs two coroutines concurrently and returns both results.
template <class A, class B>
asio::awaitable<std::tuple<A, B>> both(asio::awaitable<A> a, asio::awaitable<B> b) {
    using namespace asio::experimental::awaitable_operators;
    auto joined = std::move(a) && std::move(b);
    co_return co_await std::move(joined);
}

// A failing end closes its stream, as every caller does, so the peer's pending
// read ends instead of waiting for a deadline.
template <class T>
asio::awaitable<std::optional<T>> closingOnFailure(asio::awaitable<std::optional<T>> step, ByteStream& stream) {
    auto result = co_await std::move(step);
    if (!result) stream.close();
    co_return result;
}

}  // namespace qel::test
