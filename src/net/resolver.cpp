/*
 * Splits "host:port" text, turns hosts into addresses and opens TCP connections, as coroutines on
 * the caller's executor. Empty hosts and IP literals are answered at once; other names go to the
 * DNS client's thread, whose answer is posted back to that executor. Endpoint lookups for UDP and
 * TCP share one template, while connecting resolves the name under the same deadline as its
 * attempts. Failures are returned as error codes beside the result.
 */
#include "net/resolver.h"

#include <ares.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <variant>

#include "net/dns_client.h"
#include "util/errors.h"

namespace qel {
namespace {

using Addresses = std::vector<asio::ip::address>;
using Resolved = std::pair<Addresses, std::error_code>;

class AddressCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "address"; }
    std::string message(int ev) const override {
        switch (static_cast<AddrErrc>(ev)) {
        case AddrErrc::missingPort: return "missing port in address";
        case AddrErrc::badPort: return "invalid port in address";
        case AddrErrc::tooManyColons: return "too many colons in address";
        case AddrErrc::badBrackets: return "misplaced brackets in address";
        case AddrErrc::badDnsServer: return "the DNS server setting is not an IP address and port";
        }
        return "invalid address";
    }
};

// The values are c-ares status codes unchanged, so c-ares supplies the text.
class ResolverCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int ev) const override { return ares_strerror(ev); }
};

// Found out once per process by opening a socket, as a system without IPv6 refuses the family; the
// answer is kept for later calls.
bool ipv6Sockets() {
    static const bool available = [] {
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }();
    return available;
}

asio::ip::address everyLocalAddress() {
    if (ipv6Sockets()) return asio::ip::address_v6::any();
    return asio::ip::address_v4::any();
}

// An IP literal, with or without brackets, or nothing.
std::optional<asio::ip::address> literal(std::string_view host) {
    // The size is tested first because front() and back() need a non-empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return addr;
}

// Turns the callback of dns::lookup into an awaitable. The callback comes on the DNS client's
// thread and only posts; the coroutine resumes on its own executor.
asio::awaitable<Resolved> lookupAsync(std::string name, Deadline until, std::string dnsServer) {
    auto initiate = [name = std::move(name), until, dnsServer = std::move(dnsServer)](auto handler) mutable {
        // Counts as outstanding work while the lookup is on the other thread. Without it the
        // caller's event loop could run out of work and stop before the answer is posted.
        auto guard = asio::make_work_guard(handler);
        dns::lookup(std::move(name), std::move(dnsServer), until,
                    [handler = std::move(handler), guard = std::move(guard)](Addresses addresses,
                                                                             std::error_code ec) mutable {
                        // The handler waits until this thread has left post(): once it runs,
                        // the caller may destroy its event loop, which post() still touches
                        // after queueing. The guard travels with the handler, so that it
                        // too ends on the caller's thread.
                        auto posted = std::make_shared<std::atomic<bool>>(false);
                        // Copied out before the guard is moved into the posted function.
                        auto ex = guard.get_executor();
                        asio::post(ex, [handler = std::move(handler), guard = std::move(guard), posted,
                                        result = Resolved(std::move(addresses), ec)]() mutable {
                            posted->wait(false, std::memory_order_acquire);
                            auto keep = std::move(guard);
                            std::move(handler)(std::move(result));
                        });
                        // Releases the posted function, which may already be running and waiting.
                        // The flag is shared, so it still exists for notify_one even if that
                        // function has ended by then.
                        posted->store(true, std::memory_order_release);
                        posted->notify_one();
                    });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Resolved)>(std::move(initiate),
                                                                                           asio::use_awaitable);
}

// An empty host, as in ":8080", gives one endpoint with the wildcard address; otherwise each
// address found is paired with the same port.
template <class Endpoint>
asio::awaitable<std::pair<std::vector<Endpoint>, std::error_code>> resolveEndpoints(std::string hostPort,
                                                                                  std::string dnsServer) {
    std::vector<Endpoint> endpoints;
    auto [hp, ec] = splitHostPort(hostPort);
    if (ec) co_return std::pair{std::move(endpoints), ec};
    if (hp.host.empty()) {
        endpoints.emplace_back(everyLocalAddress(), hp.port);
        co_return std::pair{std::move(endpoints), std::error_code{}};
    }
    auto [addresses, rec] = co_await resolveHost(std::move(hp.host), std::move(dnsServer));
    for (const auto& a : addresses) endpoints.emplace_back(a, hp.port);
    // Keeps the rule that no error means at least one endpoint.
    if (!rec && endpoints.empty()) rec = std::make_error_code(std::errc::address_not_available);
    co_return std::pair{std::move(endpoints), rec};
}

// One connection attempt, given up when `until` passes.
asio::awaitable<std::error_code> connectBefore(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint,
                                               Clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, until);
    // as_tuple delivers errors as values. The || below ends with the first operation that
    // completes without an exception, so a refused connection ends the race at once instead of
    // waiting for the timer.
    auto connecting = socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    auto waiting = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto race = std::move(connecting) || std::move(waiting);
    auto outcome = co_await std::move(race);
    // Index 1 means that the timer won and the connect was cancelled.
    if (outcome.index() == 1) {
        std::error_code ignored;
        socket.close(ignored);
        co_return Errc::timeout;
    }
    co_return std::get<0>(std::get<0>(outcome));
}

}  // namespace

// Error categories are compared by address, so the whole process must share one instance; the same
// goes for resolverCategory.
const std::error_category& addressCategory() noexcept {
    static const AddressCategory category;
    return category;
}

const std::error_category& resolverCategory() noexcept {
    static const ResolverCategory category;
    return category;
}

// An IPv6 host needs brackets, as its own colons would hide where the port starts: "[::1]:53"
// gives ::1 and 53, while "::1:53" fails with tooManyColons. An empty host and port 0 are accepted
// and left to the callers. On error the HostPort keeps its defaults.
std::pair<HostPort, std::error_code> splitHostPort(std::string_view text) {
    HostPort out;
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return {out, AddrErrc::badBrackets};
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (rest.empty()) return {out, AddrErrc::missingPort};
        if (rest.front() != ':') return {out, AddrErrc::badBrackets};
        rest.remove_prefix(1);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return {out, AddrErrc::missingPort};
        host = text.substr(0, colon);
        rest = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return {out, AddrErrc::tooManyColons};
    }
    if (host.find_first_of("[]") != std::string_view::npos) return {out, AddrErrc::badBrackets};
    if (rest.empty()) return {out, AddrErrc::missingPort};
    // With at most five characters, all digits, from_chars can neither fail nor overflow: the
    // largest value, 99999, fits an unsigned and is caught by the range check. Leading zeros pass,
    // so "00080" is 80.
    if (rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos)
        return {out, AddrErrc::badPort};
    unsigned port = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (port > 65535) return {out, AddrErrc::badPort};
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(port);
    return {out, {}};
}

void installNameResolution() { dns::startClient(); }

asio::awaitable<Resolved> resolveHost(std::string host, std::string dnsServer) {
    // No deadline: the lookup then lasts until c-ares has an answer or has used up its tries.
    co_return co_await resolveHost(std::move(host), std::nullopt, std::move(dnsServer));
}

asio::awaitable<Resolved> resolveHost(std::string host, Deadline until, std::string dnsServer) {
    if (host.empty()) co_return Resolved(Addresses{everyLocalAddress()}, std::error_code{});
    if (auto addr = literal(host)) co_return Resolved(Addresses{*addr}, std::error_code{});
    // Brackets around something other than an IP literal are dropped too, so "[name]" is looked up
    // as "name".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    co_return co_await lookupAsync(std::move(host), until, std::move(dnsServer));
}

asio::awaitable<std::pair<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolveUdp(std::string hostPort,
                                                                                           std::string dnsServer) {
    co_return co_await resolveEndpoints<asio::ip::udp::endpoint>(std::move(hostPort), std::move(dnsServer));
}

asio::awaitable<std::pair<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolveTcp(std::string hostPort,
                                                                                           std::string dnsServer) {
    co_return co_await resolveEndpoints<asio::ip::tcp::endpoint>(std::move(hostPort), std::move(dnsServer));
}

asio::awaitable<std::pair<asio::ip::tcp::socket, std::error_code>> tcpConnect(std::string hostPort,
                                                                              std::chrono::milliseconds limit,
                                                                              std::string dnsServer) {
    // Fixed before the name is resolved, so that resolving and connecting share one limit.
    const auto deadline = Clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    auto [hp, ec] = splitHostPort(hostPort);
    if (ec) co_return std::pair{std::move(socket), ec};
    auto [addresses, rec] = co_await resolveHost(std::move(hp.host), deadline, std::move(dnsServer));
    if (rec) co_return std::pair{std::move(socket), rec};

    // Holds an error whenever the code after the loop is reached: resolveHost reports an empty
    // answer as an error, so there is at least one address, and the loop either fails on it or
    // stops at the deadline.
    std::error_code first;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // An equal share of the time left for each address still to try, at least
        // 2 s, so that one silent address does not use up the whole limit.
        auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
        // With 9 s left and three addresses the first gets 3 s. With 3 s left and two, 1.5 s is
        // raised to 2 s, and the last address gets the 1 s that remains.
        share = std::max<Clock::duration>(share, std::chrono::seconds(2));
        const auto until = std::min(deadline, now + share);
        // A new socket each time, as a failed one may be closed and the next address may be of the
        // other family.
        asio::ip::tcp::socket attempt(ex);
        const asio::ip::tcp::endpoint endpoint(addresses[i], hp.port);
        auto aec = co_await connectBefore(attempt, endpoint, until);
        if (!aec) co_return std::pair{std::move(attempt), std::error_code{}};
        if (!first) first = aec;
    }
    // Once the limit has passed the caller gets a timeout, whatever the earlier attempts failed
    // with.
    if (Clock::now() >= deadline) first = Errc::timeout;
    co_return std::pair{std::move(socket), first};
}

}  // namespace qel
