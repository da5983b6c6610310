// Name resolution and outgoing TCP connections for the whole program.
// Every host-name lookup goes through one c-ares resolver whose DNS exchanges
// (UDP or TCP) are sent to the DNS server the caller names ("address:port", the
// `dnsServer` setting of its snapshot), with a 10-second limit on establishing a
// connection. IP literals (also bracketed IPv6 such as [::1]) are never looked up.
// An empty DNS server leaves names to the hosts file: a lookup that needs a
// query fails with AddrErrc::badDnsServer.
//
// Lookups run on one dedicated resolver thread (c-ares' sockets multiplexed with
// poll); callers resume on their own executor with the result. The hosts file
// (/etc/hosts) is consulted before DNS, so "localhost" never leaves the machine.
// No other system resolver configuration is read: no servers, no search domains.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/deadline.h"

namespace qel {

// Start-up step: starts the resolver thread. Idempotent.
// (Lookups made before it go through the same resolver; it only starts it early.)
void installNameResolution();

// Addresses for a host (an IP literal gives itself). The error text is the resolver's.
// An empty host gives the unspecified address (see resolveUdp).
asio::awaitable<std::pair<std::vector<asio::ip::address>, std::error_code>> resolveHost(std::string host,
                                                                                        std::string dnsServer);
// The same, given up with Errc::timeout when `until` passes first.
asio::awaitable<std::pair<std::vector<asio::ip::address>, std::error_code>> resolveHost(std::string host,
                                                                                        Deadline until,
                                                                                        std::string dnsServer);

// "host:port" (host may be empty = every local address, or a bracketed IPv6 literal)
// to UDP or TCP endpoints. An empty host gives one endpoint: "::" when the system has
// IPv6 sockets (bind it with v6_only(false) for both families), otherwise "0.0.0.0".
// Without an error there is at least one endpoint.
asio::awaitable<std::pair<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolveUdp(std::string hostPort,
                                                                                           std::string dnsServer);
asio::awaitable<std::pair<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolveTcp(std::string hostPort,
                                                                                           std::string dnsServer);

// Connects to "host:port" with one time limit covering resolution and connection.
// The resolved addresses are tried in order; each attempt gets an equal share of the
// time left (at least 2 s while that much is left). On timeout the error is
// Errc::timeout; otherwise the first attempt's platform error.
asio::awaitable<std::pair<asio::ip::tcp::socket, std::error_code>> tcpConnect(std::string hostPort,
                                                                              std::chrono::milliseconds limit,
                                                                              std::string dnsServer);

// "host:port" split into its host (brackets removed) and port. The host may be empty;
// a host with ":" must be bracketed; the port is decimal, 0 to 65535.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
std::pair<HostPort, std::error_code> splitHostPort(std::string_view text);

// Errors of address text.
enum class AddrErrc {
    missingPort = 1,
    badPort,
    tooManyColons,
    badBrackets,
    badDnsServer,  // the DNS server is not an IP address and port
};
const std::error_category& addressCategory() noexcept;
inline std::error_code make_error_code(AddrErrc e) noexcept { return {static_cast<int>(e), addressCategory()}; }

// Failures reported by the DNS client (its status codes; the text is its own).
const std::error_category& resolverCategory() noexcept;

// Time limit on establishing a connection to the DNS server.
inline constexpr std::chrono::milliseconds kDnsConnectLimit{std::chrono::seconds(10)};

}  // namespace qel

template <>
struct std::is_error_code_enum<qel::AddrErrc> : std::true_type {};
