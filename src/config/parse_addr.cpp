/*
 * Splits an address text into a host and its ports, without resolving or checking the host.
 * parseAddr cuts at every colon, picks the form by the number of pieces and passes each
 * comma-separated port to parsePort; one bad port discards the whole result.
 */
#include "config/parse_addr.h"

namespace qel {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(sep);
        pieces.push_back(text.substr(0, at));
        // The last piece is pushed even when empty, so "4000," gives "4000" and "", which
        // parsePort refuses.
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// Digits only (leading zeros allowed), at most 65535.
bool parsePort(std::string_view s, std::uint16_t& port) {
    if (s.empty()) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long run of digits cannot overflow `value`.
        if (value > 65535) return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

AddrList parseAddr(std::string_view text, bool hostOptional) {
    auto pieces = split(text, ':');
    std::string_view host, portText;
    if (pieces.size() > 2 && text.starts_with('[')) {
        // A bracketed IPv6 host: everything before the last ":".
        host = text.substr(0, text.size() - pieces.back().size() - 1);
        // For "[::1]:4000" the host is the first 10 - 4 - 1 = 5 characters, "[::1]".
        portText = pieces.back();
    } else if (pieces.size() == 2) {
        host = pieces[0];
        portText = pieces[1];
    } else if (hostOptional && pieces.size() == 1) {
        portText = text;
    } else {
        return {};
    }
    AddrList out;
    for (std::string_view element : split(portText, ',')) {
        std::uint16_t port = 0;
        if (!parsePort(element, port)) return {};
        out.ports.push_back(port);
    }
    out.host = std::string(host);
    return out;
}

}  // namespace qel
