#include "net/resolver.h"

#include <asio/this_coro.hpp>

namespace qel {

// Placeholder while the c-ares resolver is being written: only IP literals resolve.

void installNameResolution() {}

asio::awaitable<std::pair<std::vector<asio::ip::address>, std::error_code>> resolveHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) co_return std::pair{std::vector<asio::ip::address>{}, ec};
    co_return std::pair{std::vector<asio::ip::address>{addr}, std::error_code{}};
}

asio::awaitable<std::pair<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolveUdp(std::string) {
    co_return std::pair{std::vector<asio::ip::udp::endpoint>{}, std::make_error_code(std::errc::not_supported)};
}

asio::awaitable<std::pair<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolveTcp(std::string) {
    co_return std::pair{std::vector<asio::ip::tcp::endpoint>{}, std::make_error_code(std::errc::not_supported)};
}

asio::awaitable<std::pair<asio::ip::tcp::socket, std::error_code>> tcpConnect(std::string, std::chrono::milliseconds) {
    auto ex = co_await asio::this_coro::executor;
    co_return std::pair{asio::ip::tcp::socket(ex), std::make_error_code(std::errc::not_supported)};
}

}  // namespace qel
