// Name resolution and outgoing TCP connections for the whole program.
// Every host-name lookup goes through one c-ares resolver whose DNS exchanges
// (UDP or TCP) are sent to the address in the `dnsServer` setting, read afresh at
// each exchange, with a 10-second limit on establishing a connection. IP literals
// (also bracketed IPv6 such as [::1]) are never looked up.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qel {

// Start-up step: from now on lookups use the configured DNS server. Idempotent.
void installNameResolution();

// Addresses for a host (an IP literal gives itself). The error text is the resolver's.
asio::awaitable<std::pair<std::vector<asio::ip::address>, std::error_code>> resolveHost(std::string host);

// "host:port" (host may be empty = every local address, or a bracketed IPv6 literal)
// to UDP or TCP endpoints.
asio::awaitable<std::pair<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolveUdp(std::string hostPort);
asio::awaitable<std::pair<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolveTcp(std::string hostPort);

// Connects to "host:port" with one time limit covering resolution and connection.
// On timeout the error is Errc::timeout.
asio::awaitable<std::pair<asio::ip::tcp::socket, std::error_code>> tcpConnect(std::string hostPort,
                                                                              std::chrono::milliseconds limit);

}  // namespace qel
