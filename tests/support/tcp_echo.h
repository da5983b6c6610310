// A TCP echo destination for tests that run a relay in one process.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>

namespace qel::test {

// Takes one connection from `acceptor` and sends back what it reads until the
// connection ends or an operation fails.
inline asio::awaitable<void> echoOneConnection(asio::ip::tcp::acceptor& acceptor) {
    constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec, s] = co_await acceptor.async_accept(asTuple);
    if (ec) co_return;
    std::array<char, 4096> buf;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asTuple);
        if (rec) co_return;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asTuple);
        if (wec) co_return;
    }
}

}  // namespace qel::test
