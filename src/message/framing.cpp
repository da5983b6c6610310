/*
 * Moves sealed messages over a byte stream, one length-prefixed frame at a time. Writing seals in
 * a pool job and then sends the finished frame from the coroutine; reading gathers one body in the
 * caller's buffer and then opens it there in a pool job. Sealing and opening share one seqPair by
 * reference, so calls that use the same pair must not overlap.
 */
#include "message/framing.h"

#include "message/seal.h"
#include "util/stats.h"
#include "util/worker_pool.h"

namespace qel::detail {

std::optional<Bytes> sealFrame(const SealParams& seal, std::optional<ByteSpan> payload, ByteSpan nonce,
                               seqPair& pair, const AeadCipher* cipher) {
    // The headroom leaves two bytes free in front of the sealed message, so the length can be
    // stored there without moving the message.
    std::optional<Bytes> frame = sealWithHeadroom(seal, payload, nonce, pair, cipher, kFrameLengthSize);
    if (!frame) return std::nullopt;
    const std::size_t length = frame->size() - kFrameLengthSize;
    // Also keeps the 16-bit cast below lossless. Sealing has already run, so pair may have
    // advanced even though no frame results.
    if (length > kMaxMessageSize) return std::nullopt;
    storeBe16(frame->data(), static_cast<std::uint16_t>(length));
    return frame;
}

asio::awaitable<bool> writeFrame(ByteStream& stream, ByteSpan frame) {
    const std::error_code ec = co_await stream.write(frame);
    co_return !ec;
}

asio::awaitable<std::optional<std::span<std::uint8_t>>> readFrame(ByteStream& stream, std::span<std::uint8_t> buffer,
                                                                  const AeadCipher* cipher) {
    // Lives for one frame and holds back no stream bytes, since each read asks for exactly
    // space(): a 300-byte message takes a read of 2 bytes, then one of 300.
    MessageFrameSplitter splitter(cipher != nullptr, buffer);
    for (;;) {
        const MessageCut cut = splitter.next();
        if (cut.kind == MessageCut::Kind::message) co_return cut.message;
        // The stream now stands inside a frame, so a further readFrame would take body bytes for a
        // length.
        if (cut.kind == MessageCut::Kind::refused) co_return std::nullopt;
        const std::span<std::uint8_t> space = splitter.space();
        const std::error_code ec = co_await readFull(stream, space);
        if (ec) co_return std::nullopt;
        splitter.filled(space.size());
    }
}

}  // namespace qel::detail

namespace qel {

asio::awaitable<bool> qelWrite(ByteStream& stream, const SealParams& seal, std::optional<ByteSpan> payload,
                               ByteSpan nonce, seqPair& pair, const AeadCipher* cipher) {
    // Capturing by reference works because this coroutine, which holds the parameters, stays
    // suspended until the job is done.
    auto job = [&] { return detail::sealFrame(seal, payload, nonce, pair, cipher); };
    const std::optional<Bytes> frame = co_await offload(std::move(job));
    if (!frame) co_return false;
    stats::add(stats::counters().messagesSealed);
    const ByteSpan bytes(*frame);
    co_return co_await detail::writeFrame(stream, bytes);
}

asio::awaitable<std::optional<Bytes>> qelReadInto(ByteStream& stream, qelPacket& record, std::span<std::uint8_t> buffer,
                                                  ByteSpan nonce, seqPair& pair, const AeadCipher* cipher,
                                                  std::optional<ByteSpan> verifyKey) {
    const std::optional<std::span<std::uint8_t>> body = co_await detail::readFrame(stream, buffer, cipher);
    if (!body) co_return std::nullopt;
    auto open = [&] { return detail::openInPlace(*body, record, nonce, pair, cipher, verifyKey); };
    std::optional<Bytes> payload = co_await offload(std::move(open));
    if (payload) stats::add(stats::counters().messagesOpened);
    co_return payload;
}

}  // namespace qel
