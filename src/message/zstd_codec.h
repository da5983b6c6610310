// The process-wide Zstandard compressor and decompressor used by message sealing
// and opening. Both are created once at start-up and are safe for concurrent use
// (each keeps a small pool of working contexts).
#pragma once

#include <cstddef>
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

// Appends one frame (as zstdCompress makes it) to `out`; it grows `out` by at most
// zstdCompressBound(input.size()) bytes.
std::size_t zstdCompressBound(std::size_t inputSize);
void zstdCompressAppend(ByteSpan input, Bytes& out);
// Like zstdDecompress, but the result lives in a buffer of the calling thread,
// valid until that thread's next call; saves an allocation per message.
std::optional<ByteSpan> zstdDecompressScratch(ByteSpan input);

// Compression settings. The records are 1 to 2 KB, signed right after they are
// compressed; the zstd default (level 3, double-fast matching, Huffman-coded
// literals) costs about a fifth of the signature on them, mostly spent on relayed
// data that is already compressed. Level 1 with literals stored as they are takes
// about half as long for some 13% more output on text, which keeps a sealed
// message within 1.25 times the cost of its signature.
inline constexpr int kZstdCompressionLevel = 1;

// Decompression bounds. No record the system writes comes near them; they stop a
// forged compressed message (opened before its signature is known good in the
// handshake) from claiming much memory.
inline constexpr std::size_t kZstdMaxOutput = 65536;   // all frames of one body together
inline constexpr int kZstdMaxWindowLog = 23;            // 8 MiB, the largest a default-level peer declares
// Working contexts kept by the decompressor; the compressor keeps one per processor.
inline constexpr std::size_t kZstdDecompressorContexts = 4;

}  // namespace qel
