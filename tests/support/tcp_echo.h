// A TCP echo destination for tests that run a relay in one process.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/read.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <cstdint>
#include <vector>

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

// Writes `sent` to `socket` and expects the same bytes back.
inline asio::awaitable<void> expectEchoed(asio::ip::tcp::socket& socket, const std::vector<std::uint8_t>& sent) {
    constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::vector<std::uint8_t> got(sent.size());
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(sent), asTuple);
    EXPECT_FALSE(wec);
    auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(got), asTuple);
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, sent);
}

}  // namespace qel::test
