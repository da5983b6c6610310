// Feeds a byte stream through the in-memory pipe to qelReadInto until it gives
// none. The first byte chooses whether the conversation has a cipher and
// whether the rest is the raw stream or one frame with its length added.
// g++ 12 with the sanitizers at -O1 wrongly reports Asio's coroutine frames, which
// have a class-specific operator new and delete, as mismatched here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_keys.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Fixture& f = fuzz::fixture();
    if (size == 0) return 0;
    const AeadCipher* cipher = (data[0] & 1) ? f.cipher.get() : nullptr;
    auto [writer, reader] = makeMemoryPipe();
    const ByteSpan rest(data + 1, size - 1);
    if (data[0] & 2) {
        // The rest as one whole frame, so that the opener sees it.
        std::uint8_t prefix[2];
        storeBe16(prefix, static_cast<std::uint16_t>(rest.size()));
        reader->injectIncoming(prefix);
    }
    reader->injectIncoming(rest);
    reader->injectEndOfStream();

    asio::io_context io;
    asio::co_spawn(io, readAll(*reader, cipher), asio::detached);
    io.run();
    return 0;
}
