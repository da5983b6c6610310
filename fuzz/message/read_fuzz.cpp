// Feeds a byte stream through the in-memory pipe to qelReadInto until it gives
// none, and cuts the same stream into messages with the frame splitter fed
// whole, in pieces and read into its own space: every way gives back the same
// messages, the same refusal and the same clean end. The first byte chooses
// whether the conversation has a cipher (bit 0), whether the rest is the raw
// stream or one frame with its length added (bit 1), and the pieces' size
// (the bits above).
// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"
#include "message/frame_splitter.h"
#include "message/framing.h"
#include "util/memory_pipe.h"

using namespace qel;

namespace {

asio::awaitable<void> readAll(ByteStream& reader, const AeadCipher* cipher) {
    static Bytes buffer(kReadBufferSize);
    const fuzz::Fixture& f = fuzz::fixture();
    seqPair pair;
    for (int i = 0; i < 64; ++i) {
        qelPacket record;
        const auto payload = co_await qelReadInto(reader, record, buffer, f.nonce, pair, cipher, std::nullopt);
        if (!payload) break;
    }
}

// What a splitter made of the whole stream.
struct Split {
    std::vector<Bytes> messages;
    bool refused = false;
    bool clean = false;  // ended between messages
    bool operator==(const Split&) const = default;
};

// Takes every message the splitter has; false once it refused.
bool drain(MessageFrameSplitter& splitter, Split& out) {
    for (;;) {
        const MessageCut cut = splitter.next();
        if (cut.kind == MessageCut::Kind::needMore) return true;
        if (cut.kind == MessageCut::Kind::refused) {
            out.refused = true;
            return false;
        }
        out.messages.emplace_back(cut.message.begin(), cut.message.end());
    }
}

// Fed from the caller's buffer, `piece` bytes at a time.
Split splitFed(Bytes stream, bool sealed, std::size_t piece) {
    MessageFrameSplitter splitter(sealed);
    Split out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        splitter.feed(std::span<std::uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)));
        if (!drain(splitter, out)) return out;
    }
    out.clean = splitter.betweenMessages();
    return out;
}

// Read into the splitter's space, at most `piece` bytes at a time; gathered
// into a buffer of the caller's, or its own.
Split splitRead(const Bytes& stream, bool sealed, std::size_t piece, std::span<std::uint8_t> into) {
    MessageFrameSplitter splitter = into.empty() ? MessageFrameSplitter(sealed) : MessageFrameSplitter(sealed, into);
    Split out;
    std::size_t at = 0;
    for (;;) {
        if (!drain(splitter, out)) return out;
        const std::span<std::uint8_t> space = splitter.space();
        if (at == stream.size() || space.empty()) break;
        const std::size_t n = std::min({piece, space.size(), stream.size() - at});
        std::memcpy(space.data(), stream.data() + at, n);
        at += n;
        splitter.filled(n);
    }
    out.clean = splitter.betweenMessages();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Fixture& f = fuzz::fixture();
    if (size == 0) return 0;
    const AeadCipher* cipher = (data[0] & 1) ? f.cipher.get() : nullptr;
    const std::size_t piece = 1 + (data[0] >> 2);
    auto [writer, reader] = makeMemoryPipe();
    const ByteSpan rest(data + 1, size - 1);
    Bytes stream;
    if (data[0] & 2) {
        // The rest as one whole frame, so that the opener sees it.
        std::uint8_t prefix[2];
        storeBe16(prefix, static_cast<std::uint16_t>(rest.size()));
        reader->injectIncoming(prefix);
        stream.assign(prefix, prefix + 2);
    }
    reader->injectIncoming(rest);
    reader->injectEndOfStream();
    stream.insert(stream.end(), rest.begin(), rest.end());

    asio::io_context io;
    asio::co_spawn(io, readAll(*reader, cipher), asio::detached);
    io.run();

    const bool sealed = cipher != nullptr;
    static Bytes into(kReadBufferSize);
    const Split whole = splitFed(stream, sealed, std::max<std::size_t>(stream.size(), 1));
    if (splitFed(stream, sealed, piece) != whole) std::abort();
    if (splitRead(stream, sealed, piece, {}) != whole) std::abort();
    if (splitRead(stream, sealed, piece, into) != whole) std::abort();
    return 0;
}
