// The process-wide Zstandard compressor and decompressor used by message sealing
// and opening. Both are created once at start-up and are safe for concurrent use
// (each keeps a small pool of working contexts).
#pragma once

#include <optional>
#include <string>

#include "util/bytes.h"

namespace qel {

// Start-up steps; each returns the error text on failure, none on success.
std::optional<std::string> initSharedDecompressor();
std::optional<std::string> initSharedCompressor();

// One Zstandard frame with content size and checksum.
Bytes zstdCompress(ByteSpan input);
// Whole body as one or more frames, with bounded window and output; none when refused.
std::optional<Bytes> zstdDecompress(ByteSpan input);

}  // namespace qel
