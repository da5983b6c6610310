// The multiplexer's frame reader: it is given the bytes of the carrying stream
// as they come, cut anywhere, and hands back whole frames one at a time, or the
// protocol error of the first header that breaks the receiver's rules. No I/O.
// Bytes come in one of two ways: fed from a buffer of the caller's (feed), or
// read by the caller straight into the reader's own buffer for the header or
// payload being gathered (space, then filled), which the receive loop does so
// that a payload is copied once, from the transport into the buffer its stream
// keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "mux/mux_config.h"
#include "mux/mux_frame.h"

namespace qel {

struct MuxFrame {
    MuxHeader header;
    // StreamData and WindowUpdate: the payload (`header.length` bytes), valid
    // until the next call to the reader. A payload that lay whole in the input
    // is a span into it; one cut across inputs was gathered by the reader.
    std::span<const std::uint8_t> payload;
    // A payload over kMuxSmallPayload bytes gathered across inputs, for the
    // taker to keep (`payload` points into it); otherwise empty.
    std::unique_ptr<std::uint8_t[]> gathered;
};

class MuxFrameReader {
public:
    explicit MuxFrameReader(int protocolVersion) : version_(protocolVersion) {}

    // The next bytes of the stream. The reader takes them in place: they must
    // stay unchanged until next() has said that it needs more input.
    void feed(std::span<const std::uint8_t> input);

    // The next whole frame; no frame when the input is used up (what an
    // incomplete frame needs is kept for the next input); or Errc::protocol for
    // a header that breaks the rules, and from then on for every call.
    std::expected<std::optional<MuxFrame>, std::error_code> next();

    // Where the next bytes of the stream go to need no further copy: the rest of
    // the header or payload being gathered (wanted() bytes; empty after an
    // error). Only while no fed input is left.
    std::span<std::uint8_t> space();
    // `n` bytes were written at the start of space().
    void filled(std::size_t n) { (headerDone_ ? payloadHave_ : headerHave_) += n; }

    // A header has been taken and its payload is still incomplete.
    bool inPayload() const { return headerDone_; }

    // Once next() has used up the input: the bytes that complete the header or
    // the payload being read (0 after an error). A caller that never feeds more
    // than this takes no byte past a header before it has been checked.
    std::size_t wanted() const {
        if (error_) return 0;
        return headerDone_ ? header_.length - payloadHave_ : kMuxHeaderSize - headerHave_;
    }

private:
    // Where the payload being read is gathered (made for a large one).
    std::uint8_t* payloadBuffer();

    int version_;
    std::error_code error_;
    std::span<const std::uint8_t> input_;
    // The frame being gathered across inputs.
    MuxHeaderBytes headerBytes_{};
    std::size_t headerHave_ = 0;
    bool headerDone_ = false;
    MuxHeader header_;
    std::array<std::uint8_t, kMuxSmallPayload> small_{};
    std::unique_ptr<std::uint8_t[]> large_;
    std::size_t payloadHave_ = 0;
};

}  // namespace qel
