// The multiplexer's frame codec. In each direction the carrying byte stream is
// a plain sequence of frames: an 8-byte header (version, command, payload
// length, stream id; multi-byte fields little-endian) followed by the payload.
// Pure functions; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace qel {

enum class MuxCommand : std::uint8_t {
    StreamOpen = 0,    // control; no payload
    StreamClose = 1,   // data class; no payload
    StreamData = 2,    // data class; 0 to 65535 payload bytes
    NoOp = 3,          // control; stream id 0, no payload
    WindowUpdate = 4,  // control; payload: consumed, window
};

inline constexpr std::size_t kMuxHeaderSize = 8;
inline constexpr std::size_t kWindowUpdateSize = 8;

struct MuxHeader {
    std::uint8_t version = 0;
    std::uint8_t command = 0;  // raw, so that unknown values can be reported
    std::uint16_t length = 0;
    std::uint32_t streamId = 0;
};

using MuxHeaderBytes = std::array<std::uint8_t, kMuxHeaderSize>;

MuxHeaderBytes encodeMuxHeader(const MuxHeader& header);
MuxHeader decodeMuxHeader(std::span<const std::uint8_t, kMuxHeaderSize> bytes);

// The receiver's rules for one header: the version must be `protocolVersion`,
// the command known, and the length fit the command (0 for StreamOpen,
// StreamClose and NoOp; exactly 8 for a WindowUpdate, which needs version 2).
// Returns Errc::protocol when a rule is broken.
std::error_code checkMuxHeader(const MuxHeader& header, int protocolVersion);

// Control frames go before the data frames of their stream; StreamClose is data.
inline bool isControlCommand(MuxCommand c) {
    return c == MuxCommand::StreamOpen || c == MuxCommand::NoOp || c == MuxCommand::WindowUpdate;
}

// A WindowUpdate payload: bytes of the stream that the sender's application has
// read (modulo 2^32) and the sender's stream window.
struct WindowUpdatePayload {
    std::uint32_t consumed = 0;
    std::uint32_t window = 0;
};

std::array<std::uint8_t, kWindowUpdateSize> encodeWindowUpdate(const WindowUpdatePayload& update);
WindowUpdatePayload decodeWindowUpdate(std::span<const std::uint8_t, kWindowUpdateSize> bytes);

}  // namespace qel
