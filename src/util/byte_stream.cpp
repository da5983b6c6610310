/*
 * Default implementations for streams that supply just the basic read and write, plus a loop that
 * fills a buffer. The gathering calls reduce their parts to one contiguous buffer, so that each
 * ends in a single write().
 */
#include "util/byte_stream.h"

#include <vector>

namespace qel {

asio::awaitable<std::pair<ByteStream::Held, std::error_code>> ByteStream::readHeld() {
    // Left uninitialised, since only the n bytes that read() filled are handed out.
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(kHeldReadSize);
    const std::span<std::uint8_t> space(buffer.get(), kHeldReadSize);
    auto [n, ec] = co_await read(space);
    if (ec) co_return std::pair{Held{}, ec};
    co_return std::pair{Held{std::move(buffer), space.first(n)}, std::error_code{}};
}

asio::awaitable<std::error_code> ByteStream::writeGathered(std::span<const std::span<const std::uint8_t>> parts) {
    // A lone part goes straight through without a copy.
    if (parts.size() == 1) co_return co_await write(parts[0]);
    std::vector<std::uint8_t> joined;
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    joined.reserve(total);
    for (auto p : parts) joined.insert(joined.end(), p.begin(), p.end());
    co_return co_await write(joined);
}

asio::awaitable<std::error_code> ByteStream::writeHeaded(std::span<const std::uint8_t> header,
                                                         std::span<const std::span<const std::uint8_t>> payload) {
    // Lives in the coroutine frame, so `body` may point into it until the awaited write ends.
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> body;
    if (payload.size() == 1) {
        body = payload[0];
    } else {
        for (auto p : payload) joined.insert(joined.end(), p.begin(), p.end());
        body = joined;
    }
    const std::span<const std::uint8_t> parts[2] = {header, body};
    // An empty payload is left out, so the header alone takes writeGathered's path without a copy.
    co_return co_await writeGathered(std::span(parts, body.empty() ? 1 : 2));
}

asio::awaitable<std::error_code> readFull(ByteStream& stream, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    // Relies on read() giving at least one byte when it reports no error. On an error the bytes
    // already read stay in `into`, but their number is not reported.
    while (got < into.size()) {
        auto [n, ec] = co_await stream.read(into.subspan(got));
        if (ec) co_return ec;
        got += n;
    }
    co_return std::error_code{};
}

}  // namespace qel
