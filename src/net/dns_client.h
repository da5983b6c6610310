// The DNS client behind resolveHost: c-ares on one dedicated thread. Each lookup
// gets a channel of its own whose every connection to a DNS server (UDP or TCP)
// is redirected to the lookup's DNS server ("address:port", as the `dnsServer`
// setting holds it); a TCP connection that is not established within the
// connect limit is abandoned.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "util/deadline.h"

namespace qel::dns {

// Runs on the resolver thread, exactly once per lookup.
using LookupDone = std::move_only_function<void(std::vector<asio::ip::address>, std::error_code)>;

// Starts the resolver thread if it is not running yet.
void startClient();

// Looks `name` up (hosts file, then A and AAAA queries sent to `dnsServer`;
// one that is not an IP address and port fails the queries with
// AddrErrc::badDnsServer). When `until` passes first the lookup is abandoned
// with Errc::timeout.
void lookup(std::string name, std::string dnsServer, Deadline until, LookupDone done);

// Limits; the setters exist for tests.
std::chrono::milliseconds connectLimit();
void setConnectLimit(std::chrono::milliseconds limit);
// Time for the first try of a query (doubled on each retry) and the number of tries.
void setQueryLimits(std::chrono::milliseconds firstTry, int tries);
inline constexpr std::chrono::milliseconds kDefaultQueryTry{2000};
inline constexpr int kDefaultQueryTries = 3;

// What the client did, for tests.
struct Counters {
    std::uint64_t serverConnections = 0;  // connections opened to the DNS server
    std::uint64_t connectTimeouts = 0;    // TCP connections abandoned at the limit
};
Counters counters();

}  // namespace qel::dns
