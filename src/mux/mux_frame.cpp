/*
 * Converts frame headers and window reports to and from their 8 wire bytes, and judges a received
 * header. Decoding only copies the fields, so a decoded header counts for nothing until
 * checkMuxHeader has passed it; the frame reader calls the two in that order.
 */
#include "mux/mux_frame.h"

#include "util/bytes.h"
#include "util/errors.h"

namespace qel {

MuxHeaderBytes encodeMuxHeader(const MuxHeader& header) {
    MuxHeaderBytes out{};
    out[0] = header.version;
    out[1] = header.command;
    // The low byte goes first: a length of 258 (0x0102) becomes 02 at offset 2 and 01 at offset 3.
    storeLe16(out.data() + 2, header.length);
    storeLe32(out.data() + 4, header.streamId);
    return out;
}

MuxHeader decodeMuxHeader(std::span<const std::uint8_t, kMuxHeaderSize> bytes) {
    MuxHeader h;
    h.version = bytes[0];
    h.command = bytes[1];
    h.length = loadLe16(bytes.data() + 2);
    h.streamId = loadLe32(bytes.data() + 4);
    return h;
}

std::error_code checkMuxHeader(const MuxHeader& header, int protocolVersion) {
    const auto bad = make_error_code(Errc::protocol);
    if (header.version != protocolVersion) return bad;
    // The command is still a raw byte here. A value such as 9 matches no case and reaches the last
    // return, which refuses it.
    switch (static_cast<MuxCommand>(header.command)) {
    case MuxCommand::StreamOpen:
    case MuxCommand::StreamClose:
    case MuxCommand::NoOp:
        return header.length == 0 ? std::error_code{} : bad;
    case MuxCommand::StreamData:
        return {};
    case MuxCommand::WindowUpdate:
        return protocolVersion == 2 && header.length == kWindowUpdateSize ? std::error_code{} : bad;
    }
    return bad;
}

std::array<std::uint8_t, kWindowUpdateSize> encodeWindowUpdate(const WindowUpdatePayload& update) {
    std::array<std::uint8_t, kWindowUpdateSize> out{};
    storeLe32(out.data(), update.consumed);
    storeLe32(out.data() + 4, update.window);
    return out;
}

WindowUpdatePayload decodeWindowUpdate(std::span<const std::uint8_t, kWindowUpdateSize> bytes) {
    return {loadLe32(bytes.data()), loadLe32(bytes.data() + 4)};
}

}  // namespace qel
