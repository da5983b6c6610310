#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include "message/zstd_codec.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.h"

namespace qel {
namespace {

// A fixed set of contexts created up front; a caller waits while all are in use.
template <class Ctx, class Traits>
class ContextPool {
public:
    explicit ContextPool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Ctx* ctx = Traits::create();
            if (!ctx) {
                error_ = "cannot allocate a context";
                break;
            }
            if (auto err = Traits::configure(ctx)) {
                Traits::destroy(ctx);
                error_ = err;
                break;
            }
            free_.push_back(ctx);
        }
        if (free_.empty() && error_.empty()) error_ = "no contexts";
        count_ = free_.size();
    }
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;
    ~ContextPool() {
        for (Ctx* c : free_) Traits::destroy(c);
    }

    const std::string& error() const { return error_; }

    class Lease {
    public:
        Lease(ContextPool& pool, Ctx* ctx) : pool_(pool), ctx_(ctx) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.release(ctx_); }
        Ctx* get() const { return ctx_; }

    private:
        ContextPool& pool_;
        Ctx* ctx_;
    };

    Lease acquire() {
        // Only reached when start-up did not create the codecs (or ignored their error).
        if (count_ == 0) fatal(std::string(Traits::kName) + ": " + error_);
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return !free_.empty(); });
        Ctx* ctx = free_.back();
        free_.pop_back();
        return Lease(*this, ctx);
    }

private:
    void release(Ctx* ctx) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(ctx);
        }
        available_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Ctx*> free_;
    std::size_t count_ = 0;
    std::string error_;
};

const char* zstdError(std::size_t code) { return ZSTD_getErrorName(code); }

struct CompressorTraits {
    static constexpr const char* kName = "failed to init zstd writer";
    static ZSTD_CCtx* create() { return ZSTD_createCCtx(); }
    static void destroy(ZSTD_CCtx* c) { ZSTD_freeCCtx(c); }
    static const char* configure(ZSTD_CCtx* c) {
        for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kZstdCompressionLevel},
                                    std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_checksumFlag, 1},
                                    std::pair{ZSTD_c_dictIDFlag, 0},
                                    std::pair{ZSTD_c_literalCompressionMode, static_cast<int>(ZSTD_ps_disable)}}) {
            std::size_t r = ZSTD_CCtx_setParameter(c, param, value);
            if (ZSTD_isError(r)) return zstdError(r);
        }
        return nullptr;
    }
};

struct DecompressorTraits {
    static constexpr const char* kName = "failed to init zstd reader";
    static ZSTD_DCtx* create() { return ZSTD_createDCtx(); }
    static void destroy(ZSTD_DCtx* c) { ZSTD_freeDCtx(c); }
    static const char* configure(ZSTD_DCtx* c) {
        std::size_t r = ZSTD_DCtx_setParameter(c, ZSTD_d_windowLogMax, kZstdMaxWindowLog);
        return ZSTD_isError(r) ? zstdError(r) : nullptr;
    }
};

using CompressorPool = ContextPool<ZSTD_CCtx, CompressorTraits>;
using DecompressorPool = ContextPool<ZSTD_DCtx, DecompressorTraits>;

// Created on first use (start-up creates them early); never destroyed, since
// worker threads may still be compressing while the process exits.
CompressorPool& sharedCompressor() {
    static CompressorPool* pool = new CompressorPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

DecompressorPool& sharedDecompressor() {
    static DecompressorPool* pool = new DecompressorPool(kZstdDecompressorContexts);
    return *pool;
}

// Decompresses every frame of `input` into `out`, which holds `capacity` bytes
// (at most kZstdMaxOutput are ever written); returns the number of bytes
// written, or none when refused.
std::optional<std::size_t> decompressFrames(ByteSpan input, std::uint8_t* out, std::size_t capacity) {
    const std::uint8_t* src = input.data();
    std::size_t left = input.size();
    std::size_t produced = 0;
    bool sawFrame = false;
    auto pool = sharedDecompressor().acquire();
    while (left > 0) {
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, src, left) != 0) return std::nullopt;  // error or truncated
        const std::size_t frameSize = ZSTD_findFrameCompressedSize(src, left);
        if (ZSTD_isError(frameSize) || frameSize > left) return std::nullopt;
        if (header.frameType == ZSTD_skippableFrame) {
            src += frameSize;
            left -= frameSize;
            continue;
        }
        if (header.dictID != 0) return std::nullopt;
        if (header.windowSize > (std::uint64_t{1} << kZstdMaxWindowLog)) return std::nullopt;
        const std::size_t room = std::min(capacity, kZstdMaxOutput) - produced;
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize > room)
            return std::nullopt;
        // One-shot decoding checks the declared content size and the checksum, and
        // never writes beyond `room`.
        const std::size_t n = ZSTD_decompressDCtx(pool.get(), out + produced, room, src, frameSize);
        if (ZSTD_isError(n)) return std::nullopt;
        produced += n;
        sawFrame = true;
        src += frameSize;
        left -= frameSize;
    }
    if (!sawFrame) return std::nullopt;
    return produced;
}

}  // namespace

std::optional<std::string> initSharedDecompressor() {
    const std::string& err = sharedDecompressor().error();
    if (!err.empty()) return err;
    return std::nullopt;
}

std::optional<std::string> initSharedCompressor() {
    const std::string& err = sharedCompressor().error();
    if (!err.empty()) return err;
    return std::nullopt;
}

std::size_t zstdCompressBound(std::size_t inputSize) { return ZSTD_compressBound(inputSize); }

void zstdCompressAppend(ByteSpan input, Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + ZSTD_compressBound(input.size()));
    std::size_t n;
    {
        auto lease = sharedCompressor().acquire();
        n = ZSTD_compress2(lease.get(), out.data() + start, out.size() - start, input.data(), input.size());
    }
    // Only a lack of memory makes compression into a bound-sized buffer fail.
    if (ZSTD_isError(n)) fatal(std::string("zstd compression failed: ") + zstdError(n));
    out.resize(start + n);
}

Bytes zstdCompress(ByteSpan input) {
    Bytes out;
    zstdCompressAppend(input, out);
    return out;
}

std::optional<ByteSpan> zstdDecompressScratch(ByteSpan input) {
    thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kZstdMaxOutput]);
    auto n = decompressFrames(input, scratch.get(), kZstdMaxOutput);
    if (!n) return std::nullopt;
    return ByteSpan(scratch.get(), *n);
}

namespace {

// What the frames of `input` declare they hold together, when every one of
// them declares it; none otherwise (the frames are checked when decoded).
std::optional<std::size_t> declaredContentSize(ByteSpan input) {
    std::size_t total = 0;
    for (ByteSpan left = input; !left.empty();) {
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, left.data(), left.size()) != 0) return std::nullopt;
        const std::size_t frameSize = ZSTD_findFrameCompressedSize(left.data(), left.size());
        if (ZSTD_isError(frameSize) || frameSize > left.size()) return std::nullopt;
        if (header.frameType != ZSTD_skippableFrame) {
            if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
            if (header.frameContentSize > kZstdMaxOutput - total) return std::nullopt;
            total += static_cast<std::size_t>(header.frameContentSize);
        }
        left = left.subspan(frameSize);
    }
    return total;
}

}  // namespace

std::optional<Bytes> zstdDecompress(ByteSpan input) {
    // Frames that declare their sizes (as zstdCompress writes them) are
    // decoded straight into a buffer of that size; others through the
    // thread's buffer.
    if (auto size = declaredContentSize(input)) {
        Bytes out(*size);
        auto n = decompressFrames(input, out.data(), out.size());
        if (!n || *n != out.size()) return std::nullopt;
        return out;
    }
    auto out = zstdDecompressScratch(input);
    if (!out) return std::nullopt;
    return Bytes(out->begin(), out->end());
}

}  // namespace qel
