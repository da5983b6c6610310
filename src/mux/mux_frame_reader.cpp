/*
 * Cuts a byte stream into frames. headerDone_ tells whether the next bytes belong to a header or a
 * payload, and headerHave_ or payloadHave_ how many of them are already gathered. After feed or
 * filled, the caller repeats next() until it returns no frame.
 */
#include "mux/mux_frame_reader.h"

#include <algorithm>
#include <cstring>

namespace qel {

static_assert(kMuxSmallPayload >= kWindowUpdateSize, "a WindowUpdate payload is gathered in the small buffer");

void MuxFrameReader::feed(std::span<const std::uint8_t> input) { input_ = input; }

std::expected<std::optional<MuxFrame>, std::error_code> MuxFrameReader::next() {
    if (error_) return std::unexpected(error_);
    if (!headerDone_) {
        // With part of a header already held, the rest must join it in headerBytes_, however much
        // input there is.
        if (headerHave_ == 0 && input_.size() >= kMuxHeaderSize) {
            header_ = decodeMuxHeader(input_.first<kMuxHeaderSize>());
            input_ = input_.subspan(kMuxHeaderSize);
        } else {
            const std::size_t n = std::min(kMuxHeaderSize - headerHave_, input_.size());
            // n is 0 when filled() has already completed the header; the guard also keeps a null
            // pointer of an empty span away from memcpy.
            if (n > 0) std::memcpy(headerBytes_.data() + headerHave_, input_.data(), n);
            headerHave_ += n;
            input_ = input_.subspan(n);
            if (headerHave_ < kMuxHeaderSize) return std::nullopt;
            header_ = decodeMuxHeader(headerBytes_);
            headerHave_ = 0;
        }
        if (auto bad = checkMuxHeader(header_, version_)) {
            error_ = bad;
            input_ = {};
            return std::unexpected(error_);
        }
        headerDone_ = true;
        payloadHave_ = 0;
    }

    const std::size_t length = header_.length;
    MuxFrame frame;
    frame.header = header_;
    // A payload of length 0 passes here even with no input left, so its frame comes out in the
    // same call as its header.
    if (payloadHave_ == 0 && input_.size() >= length) {
        frame.payload = input_.first(length);
        input_ = input_.subspan(length);
        headerDone_ = false;
        return std::optional<MuxFrame>(std::move(frame));
    }
    // Cut across inputs, or read into space(): gathered here, once.
    std::uint8_t* into = payloadBuffer();
    // With a length of 1000, 300 bytes gathered and 900 in the input, n is 700 and 200 bytes stay
    // for the next header.
    const std::size_t n = std::min(length - payloadHave_, input_.size());
    if (n > 0) std::memcpy(into + payloadHave_, input_.data(), n);
    payloadHave_ += n;
    input_ = input_.subspan(n);
    if (payloadHave_ < length) return std::nullopt;
    headerDone_ = false;
    frame.payload = std::span<const std::uint8_t>(into, length);
    // Moving the pointer leaves the array in place, so frame.payload stays valid, and the emptied
    // large_ makes payloadBuffer() allocate afresh for the next large payload.
    if (length > kMuxSmallPayload) frame.gathered = std::move(large_);
    return std::optional<MuxFrame>(std::move(frame));
}

std::uint8_t* MuxFrameReader::payloadBuffer() {
    if (header_.length <= kMuxSmallPayload) return small_.data();
    if (!large_) large_ = std::make_unique_for_overwrite<std::uint8_t[]>(header_.length);
    return large_.get();
}

std::span<std::uint8_t> MuxFrameReader::space() {
    if (error_) return {};
    if (!headerDone_) return std::span<std::uint8_t>(headerBytes_).subspan(headerHave_);
    return std::span<std::uint8_t>(payloadBuffer() + payloadHave_, header_.length - payloadHave_);
}

}  // namespace qel
