/*
 * Runs the handshake that opens a session, from either end, under a single deadline. Both ends
 * exchange a nonce, authenticate each other's keys and agree on a session cipher and nonce, each
 * step using what the one before gave; then the server sends a profile name and the client looks
 * it up. The caller's seqPair runs through the whole exchange. A wrapper around the steps notes
 * the key shown and how far they got, so that a failure can be counted and described afterwards.
 */
#include "message/session_handshake.h"

#include <algorithm>
#include <memory>

#include "message/framing.h"
#include "util/stats.h"

namespace qel {
namespace {

// Sets the handshake deadline and clears it again on every way out.
class HandshakeDeadline {
public:
    // The stream must outlive this object, whose destructor uses it again. The time is kept as
    // well, for passed() to compare with.
    explicit HandshakeDeadline(ByteStream& stream) : stream_(stream), at_(Clock::now() + kSessionHandshakeTimeout) {
        stream_.setDeadline(at_);
    }
    // A copy would clear the deadline as soon as it was destroyed, with the handshake still
    // running.
    HandshakeDeadline(const HandshakeDeadline&) = delete;
    HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
    ~HandshakeDeadline() { stream_.setDeadline(std::nullopt); }

    // Goes by the clock, not by the stream's error, so another failure noticed after the deadline
    // also counts as passed.
    bool passed() const { return Clock::now() >= at_; }

private:
    ByteStream& stream_;
    Clock::time_point at_;
};

// A key check that remembers the key it was shown and a refusal, to tell a
// refusal from the handshake's other failures.
struct RememberedCheck {
    KeyCheck check;
    bool refused = false;
    std::optional<PeerKey> shown;

    // The returned check holds `this`, so the object must stay where it is for as long as the
    // check may be called.
    KeyCheck wrapped() {
        return [this](ByteSpan key) {
            // Guards the copy into the fixed-size array. A key of another length is not remembered
            // but is still put to the check.
            if (key.size() == PeerKey{}.size()) {
                shown.emplace();
                std::copy(key.begin(), key.end(), shown->begin());
            }
            // With no check configured, each key is refused.
            const bool ok = check && check(key);
            refused = !ok;
            return ok;
        };
    }
};

// What one end has got so far, beyond its seqPair.
struct Progress {
    bool nonceAgreed = false;            // the peer's first message came and was used
    std::optional<std::string> profile;  // client: the name read, before it is checked
};

void countFailure(const HandshakeDeadline& deadline, const RememberedCheck& check) {
    using stats::HandshakeFailure;
    // A refusal wins over the clock: a key refused just as time ran out counts as keyRefused. What
    // is neither, such as an unknown profile name, counts as malformed.
    const HandshakeFailure kind = check.refused     ? HandshakeFailure::keyRefused
                                  : deadline.passed() ? HandshakeFailure::timeout
                                                      : HandshakeFailure::malformed;
    stats::countHandshakeFailure(stats::Handshake::session, kind);
}

// Steps shared by both ends, up to the session nonce.
asio::awaitable<std::optional<SessionAuth>> commonSteps(ByteStream& stream, seqPair& pair, const HandshakeKeys& keys,
                                                        Progress& progress) {
    // Nothing is agreed yet, so the first exchange runs under the fixed initial nonce, with no
    // cipher and no key to verify by.
    const ByteSpan firstNonce(initialNonce);
    const auto authNonce = co_await qelExchangeNonce(stream, keys.seal, firstNonce, pair, nullptr, std::nullopt);
    if (!authNonce) co_return std::nullopt;
    progress.nonceAgreed = true;
    // This span and verifyKey below view locals of this coroutine, which stay alive across the
    // awaits that use them.
    const ByteSpan authNonceBytes(*authNonce);

    const auto peerKey = co_await qelAuth(stream, keys.seal, keys.publicKey, keys.seal.privateKey, keys.keyCheck,
                                          authNonceBytes, pair, nullptr);
    if (!peerKey) co_return std::nullopt;
    const ByteSpan verifyKey(*peerKey);

    qelPacket record;
    // On the heap to keep the coroutine frame small, and left uninitialised because reads fill it.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    const std::span<std::uint8_t> bufferSpan(buffer.get(), kReadBufferSize);
    auto agreed =
        co_await agreeKeyAndNonce(stream, keys.seal, record, bufferSpan, authNonceBytes, pair, nullptr, verifyKey);
    if (!agreed) co_return std::nullopt;
    co_return SessionAuth{*peerKey, agreed->nonce, std::move(agreed->cipher)};
}

asio::awaitable<std::optional<SessionAuth>> serverSteps(ByteStream& session, seqPair& pair, const HandshakeKeys& keys,
                                                        const std::string& profileName, Progress& progress) {
    auto result = co_await commonSteps(session, pair, keys, progress);
    if (!result) co_return std::nullopt;

    const ByteSpan sessionNonce(result->sessionNonce);
    const ByteSpan profileBytes = asBytes(profileName);
    // The first message under the session nonce and cipher. The cipher is only lent here; `result`
    // keeps it for the caller.
    const bool sent =
        co_await qelWrite(session, keys.seal, profileBytes, sessionNonce, pair, result->sessionCipher.get());
    if (!sent) co_return std::nullopt;
    co_return result;
}

// The unnamed string is there so that both ends' steps fit the one `Steps` type.
asio::awaitable<std::optional<ClientSessionAuth>> clientSteps(ByteStream& session, seqPair& pair,
                                                              const HandshakeKeys& keys, const std::string&,
                                                              Progress& progress) {
    auto common = co_await commonSteps(session, pair, keys, progress);
    if (!common) co_return std::nullopt;

    const ByteSpan sessionNonce(common->sessionNonce);
    const ByteSpan verifyKey(common->peerKey);
    qelPacket record;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    const std::span<std::uint8_t> bufferSpan(buffer.get(), kReadBufferSize);
    const auto name = co_await qelReadInto(session, record, bufferSpan, sessionNonce, pair,
                                           common->sessionCipher.get(), verifyKey);
    if (!name) co_return std::nullopt;
    // Stored ahead of the checks, so that a name refused for its length or not found can still be
    // reported.
    progress.profile = asString(*name);
    if (name->size() < kMinProfileNameSize || name->size() > kMaxProfileNameSize) co_return std::nullopt;
    ClientSessionAuth result;
    result.profileName = asString(*name);
    const auto profile = lookupProfile(result.profileName);
    if (!profile) co_return std::nullopt;
    result.profile = *profile;
    // Fills the base part and leaves the two profile fields alone. It comes last because the
    // nonce, key and cipher used above belong to `common`.
    static_cast<SessionAuth&>(result) = std::move(*common);
    co_return result;
}

}  // namespace

namespace {

// One end's steps under the handshake's deadline, a failure counted by its kind
// and, when the caller asks, described.
template <class Auth>
using Steps = asio::awaitable<std::optional<Auth>> (*)(ByteStream&, seqPair&, const HandshakeKeys&,
                                                       const std::string&, Progress&);

// The deadline, the check and the progress live in this coroutine's frame, so they last until the
// steps have finished and the failure has been described.
template <class Auth>
asio::awaitable<std::optional<Auth>> countedSteps(ByteStream& session, seqPair& pair, const HandshakeKeys& keys,
                                                  const std::string& profileName, Steps<Auth> steps,
                                                  HandshakeFailure* failure) {
    HandshakeDeadline deadline(session);
    RememberedCheck check{keys.keyCheck, false, std::nullopt};
    // The same keys, but with the check replaced by the remembering one.
    const HandshakeKeys checked{keys.seal, keys.publicKey, check.wrapped()};
    Progress progress;
    auto result = co_await steps(session, pair, checked, profileName, progress);
    if (!result) {
        countFailure(deadline, check);
        // An Lseq of 2 gives 3 rows. An Lseq of 0 may also belong to a pair that has accepted
        // nothing, which is why nonceAgreed decides between 0 rows and 1.
        if (failure) {
            // Row n of the peer's messages carries Seq n - 1, and Lseq is the last one accepted.
            failure->peerRows = progress.nonceAgreed ? static_cast<int>(pair.Lseq) + 1 : 0;
            // Set independently of keyRefused, so both can be true, whereas the count above picks
            // one kind.
            failure->timedOut = deadline.passed();
            failure->keyRefused = check.refused;
            failure->peerKey = check.shown;
            failure->profile = progress.profile;
        }
    }
    co_return result;
}

}  // namespace

asio::awaitable<std::optional<SessionAuth>> authServer(ByteStream& session, seqPair& pair, const HandshakeKeys& keys,
                                                       const std::string& profileName, HandshakeFailure* failure) {
    // Not a coroutine itself: it passes its references on, so the arguments must live until the
    // returned awaitable is done. `failure` is written just when the handshake fails.
    return countedSteps<SessionAuth>(session, pair, keys, profileName, serverSteps, failure);
}

asio::awaitable<std::optional<ClientSessionAuth>> authClient(ByteStream& session, seqPair& pair,
                                                             const HandshakeKeys& keys, HandshakeFailure* failure) {
    // Static because the coroutine keeps a reference to it and runs after this function has
    // returned; a local would be gone by then.
    static const std::string noProfile;
    return countedSteps<ClientSessionAuth>(session, pair, keys, noProfile, clientSteps, failure);
}

}  // namespace qel
