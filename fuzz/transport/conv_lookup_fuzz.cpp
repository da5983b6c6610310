// The listener's conversation lookup on any plaintext.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/datagram_path.h"
#include "util/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> plaintext(data, size);
    const qel::ConvLookup r = qel::lookupConv(plaintext);
    // A conversation is only ever read from inside the plaintext.
    if (r.kind == qel::ConvLookup::found && size < 12) __builtin_trap();
    if (r.kind == qel::ConvLookup::discard && size >= 24) __builtin_trap();
    return 0;
}
