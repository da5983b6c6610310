// The shared Zstandard codecs: frame parameters of the compressor and the
// acceptance rules and bounds of the decompressor.
#define ZSTD_STATIC_LINKING_ONLY
#include "message/zstd_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

namespace qel {
namespace {

// Repeats a 45-byte phrase and adds 0, 1 or 2 to the characters, changing the shift after each run
// of 997 bytes. The result is the same on every call and compresses well, which the size check on
// 1949 bytes relies on.
Bytes textOf(std::size_t n) {
    const std::string words = "the quick brown fox jumps over the lazy dog; ";
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(words[i % words.size()] + (i / 997) % 3);
    return out;
}

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
// run. They barely compress, so frames made from them stay about as large as their input.
Bytes randomOf(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame built by hand with raw blocks (content stored as is).
struct FrameSpec {
    std::optional<std::uint64_t> declaredSize;  // none: no content size field
    bool singleSegment = true;                  // else a window descriptor follows
    std::uint8_t windowDescriptor = 6 << 3;     // exponent << 3 | mantissa; 64 KiB
    // Zero leaves the field out of the frame; another value is written as four bytes.
    std::uint32_t dictId = 0;
};

// Lays out magic number, descriptor, optional window descriptor, optional dictionary id, optional
// content size and then the blocks, in the order the format requires. The declared size is written
// as given and not compared with the content, which lets a test declare a wrong one.
Bytes rawFrame(ByteSpan content, const FrameSpec& spec) {
    Bytes out = {0x28, 0xB5, 0x2F, 0xFD};
    std::uint8_t fcsFlag = 0;
    std::size_t fcsBytes = 0;
    if (spec.declaredSize) {
        fcsFlag = 3;  // eight bytes, simplest for any value
        fcsBytes = 8;
    }
    // A single-segment frame has no window descriptor and takes its window from the content size,
    // so it needs a declared size. Without one, the default singleSegment = true is ignored and
    // the window descriptor is written.
    const bool single = spec.singleSegment && spec.declaredSize;
    // A declared size with the default layout gives 0xE0, and a dictionary id makes it 0xE3. The
    // checksum bit stays clear, so no checksum follows the blocks.
    std::uint8_t descriptor = static_cast<std::uint8_t>((fcsFlag << 6) | (single ? 0x20 : 0) | (spec.dictId ? 3 : 0));
    out.push_back(descriptor);
    if (!single) out.push_back(spec.windowDescriptor);
    if (spec.dictId)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(spec.dictId >> (8 * i)));
    for (std::size_t i = 0; i < fcsBytes; ++i) out.push_back(static_cast<std::uint8_t>(*spec.declaredSize >> (8 * i)));
    // Raw blocks of at most 64 KiB; the last one flagged.
    std::size_t pos = 0;
    // The body runs at least once, so empty content still gets its one last block, of length 0.
    do {
        const std::size_t n = std::min<std::size_t>(65536, content.size() - pos);
        const bool last = pos + n == content.size();
        // For 1200 bytes in one block this is 1200 << 3 | 1 = 9601, or 0x2581, written low byte
        // first as 81 25 00.
        const std::uint32_t header = static_cast<std::uint32_t>((n << 3) | (last ? 1 : 0));  // type 0: raw
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
        out.insert(out.end(), content.begin() + static_cast<long>(pos), content.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < content.size());
    return out;
}

// The size goes out as four bytes, low byte first, followed by that many filler bytes; n = 0 gives
// a bare eight-byte frame.
Bytes skippableFrame(std::size_t n) {
    Bytes out = {0x50, 0x2A, 0x4D, 0x18};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), n, 0x77);
    return out;
}

TEST(ZstdCodec, StartUpCreatesBothCodecs) {
    // An empty optional is the success result of both calls.
    EXPECT_FALSE(initSharedDecompressor().has_value());
    EXPECT_FALSE(initSharedCompressor().has_value());
}

TEST(ZstdCodec, CompressesOneFrameWithContentSizeAndChecksum) {
    for (std::size_t n : {1024u, 1025u, 1949u, 60000u}) {
        for (const Bytes& input : {textOf(n), randomOf(n)}) {
            SCOPED_TRACE(n);
            const Bytes frame = zstdCompress(input);
            ZSTD_frameHeader header;
            // Zero means the header was decoded in full; a positive result would ask for more
            // input, and an error code is also nonzero.
            ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
            EXPECT_EQ(header.frameType, ZSTD_frame);
            EXPECT_EQ(header.frameContentSize, n);
            EXPECT_TRUE(header.checksumFlag);
            EXPECT_EQ(header.dictID, 0u);
            EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());  // exactly one frame
            EXPECT_EQ(zstdDecompress(frame), input);
        }
    }
    // Round trips alone would also pass if the data were merely stored, so this shows that
    // repetitive text really shrinks.
    EXPECT_LT(zstdCompress(textOf(1949)).size(), 1000u);
}

TEST(ZstdCodec, AppendKeepsWhatWasThere) {
    Bytes out = {1, 2, 3};
    const Bytes input = textOf(2000);
    zstdCompressAppend(input, out);
    ASSERT_GT(out.size(), 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_LE(out.size() - 3, zstdCompressBound(input.size()));
    // Decoding from offset 3 works only if the frame starts directly after the bytes that were
    // already there.
    EXPECT_EQ(zstdDecompress(ByteSpan(out).subspan(3)), input);
}

TEST(ZstdCodec, AcceptsFramesBackToBackAndSkipsSkippableFrames) {
    const Bytes a = textOf(1500), b = randomOf(700);
    EXPECT_EQ(zstdDecompress(concat({zstdCompress(a), zstdCompress(b)})), concat({a, b}));
    EXPECT_EQ(zstdDecompress(concat({skippableFrame(5), zstdCompress(a), skippableFrame(0), zstdCompress(b)})),
              concat({a, b}));
    // With no content size in the header, the decompressor learns the length only from the blocks.
    EXPECT_EQ(zstdDecompress(rawFrame(a, {.declaredSize = std::nullopt})), a);
}

TEST(ZstdCodec, RefusesWhatIsNotAValidBoundedFrame) {
    const Bytes content = textOf(1200);
    Bytes badChecksum = zstdCompress(content);
    // The checksum is the last field of the frame, so this leaves the blocks intact and only the
    // comparison can fail.
    badChecksum.back() ^= 1;
    Bytes corrupted = zstdCompress(content);
    corrupted[corrupted.size() / 2] ^= 0x40;
    const Bytes good = zstdCompress(content);

    const Bytes big = randomOf(kZstdMaxOutput + 1, 2);
    // One such half fits the bound, but two add up to at least kZstdMaxOutput + 1, so the limit
    // has to cover the whole output and not one frame.
    const Bytes half = randomOf(kZstdMaxOutput / 2 + 1, 3);
    // Each input breaks one rule where possible. The wrong declared sizes miss by a single byte in
    // either direction, and the window exponent 14 means 2^24 bytes, 16 MiB, the next power of two
    // above the limit.
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"not a frame", randomOf(100)},
        {"truncated frame", Bytes(good.begin(), good.end() - 3)},
        {"truncated header", Bytes(good.begin(), good.begin() + 5)},
        {"trailing garbage", concat({good, Bytes{0x01}})},
        {"checksum mismatch", badChecksum},
        {"corrupted block", corrupted},
        {"content shorter than declared", rawFrame(content, {.declaredSize = content.size() + 1})},
        {"content longer than declared", rawFrame(content, {.declaredSize = content.size() - 1})},
        {"names a dictionary", rawFrame(content, {.declaredSize = content.size(), .dictId = 7})},
        {"window above 8 MiB", rawFrame(content, {.declaredSize = content.size(), .singleSegment = false,
                                                  .windowDescriptor = 14 << 3})},
        {"declared size above the bound", rawFrame(big, {.declaredSize = big.size()})},
        {"undeclared size above the bound", rawFrame(big, {.declaredSize = std::nullopt})},
        {"frames above the bound together", concat({zstdCompress(half), zstdCompress(half)})},
        {"only skippable frames", skippableFrame(10)},
    };
    // Only the absence of a result is checked, not the reason for it; the trace names the failing
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(zstdDecompress(c.input).has_value());
    }
}

TEST(ZstdCodec, AcceptsTheBoundsThemselves) {
    const Bytes content = textOf(1024);
    // Exponent 13 gives 2^23 bytes, exactly the limit, while the refused case uses 14.
    EXPECT_EQ(zstdDecompress(rawFrame(content, {.declaredSize = content.size(), .singleSegment = false,
                                                .windowDescriptor = 13 << 3})),
              content);  // an 8 MiB window
    const Bytes full = randomOf(kZstdMaxOutput, 4);
    EXPECT_EQ(zstdDecompress(zstdCompress(full)), full);
    // The two parts add up to exactly kZstdMaxOutput, and the second frame declares no size, so
    // its last 100 bytes must fit in the room the first one left.
    const Bytes first = randomOf(kZstdMaxOutput - 100, 5), second = randomOf(100, 6);
    EXPECT_EQ(zstdDecompress(concat({zstdCompress(first), rawFrame(second, {.declaredSize = std::nullopt})})),
              concat({first, second}));
}

}  // namespace
}  // namespace qel
