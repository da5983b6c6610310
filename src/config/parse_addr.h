// Address lists as written in `raddr` entries and `laddr`: a host, ":" and
// ports separated by "," with no spaces ("[::1]:4000,4001", "10.0.0.1:4000",
// and on the server ":4000" or "4000" for every local address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct AddrList {
    std::string host;  // as written (an IPv6 host keeps its brackets); may be empty
    std::vector<std::uint16_t> ports;  // in the order written, repeats kept

    bool operator==(const AddrList&) const = default;
};

// Success always has at least one port; a failure gives an empty host and no
// ports. With hostOptional the host and its ":" may be left out.
AddrList parseAddr(std::string_view text, bool hostOptional);

}  // namespace qel
