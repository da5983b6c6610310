// Both ends of a connection that is half-closed on the way, for tests that run
// relays in one process: destinations that answer after the request's end of
// file (or end their own sending first), and the local program's side that
// sends a request, shuts down its sending and reads the reply to its end.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

using HalfCloseBytes = std::vector<std::uint8_t>;

// What a destination does with the one connection it accepts.
using Destination = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

namespace detail {

inline constexpr auto halfCloseTuple = asio::experimental::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> echoServe(asio::ip::tcp::socket s) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), halfCloseTuple);
        if (rec) co_return;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), halfCloseTuple);
        if (wec) co_return;
    }
}

inline asio::awaitable<void> http10Serve(asio::ip::tcp::socket s, HalfCloseBytes body) {
    std::string request;
    auto into = asio::dynamic_buffer(request);
    auto [rec, n] = co_await asio::async_read_until(s, into, "\r\n\r\n", halfCloseTuple);
    if (rec) co_return;
    std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    head.insert(head.end(), body.begin(), body.end());
    co_await asio::async_write(s, asio::buffer(head), halfCloseTuple);
}

inline asio::awaitable<void> lateServe(asio::ip::tcp::socket s, std::chrono::milliseconds delay, HalfCloseBytes reply) {
    std::vector<std::uint8_t> request;
    auto into = asio::dynamic_buffer(request);
    auto [rec, n] = co_await asio::async_read(s, into, halfCloseTuple);
    if (rec != asio::error::eof) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(reply), halfCloseTuple);
}

inline asio::awaitable<void> serveOneWith(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Destination destination) {
    auto [ec, s] = co_await acceptor->async_accept(halfCloseTuple);
    if (ec) co_return;
    auto serving = destination(std::move(s));
    co_await std::move(serving);
}

}  // namespace detail

// Echoes what it reads; closes after the end of file.
inline Destination echoToTheEnd() {
    return [](asio::ip::tcp::socket s) { return detail::echoServe(std::move(s)); };
}

// Reads a request up to its blank line, answers it as an HTTP/1.0 server
// with `body` and closes.
inline Destination http10Server(HalfCloseBytes body) {
    return [body](asio::ip::tcp::socket s) { return detail::http10Serve(std::move(s), body); };
}

// Reads the request to its end of file, waits `delay`, answers `reply` and closes.
inline Destination answersLate(std::chrono::milliseconds delay, HalfCloseBytes reply) {
    return [delay, reply](asio::ip::tcp::socket s) { return detail::lateServe(std::move(s), delay, reply); };
}

// Accepts one connection from `acceptor` and hands it to `destination`.
inline asio::awaitable<void> serveOne(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Destination destination) {
    return detail::serveOneWith(std::move(acceptor), std::move(destination));
}

// The local program: writes `request`, shuts down its sending and reads until
// the end of file. The bytes read, or none when a write or read failed.
inline asio::awaitable<std::optional<HalfCloseBytes>> requestThenHalfClose(asio::ip::tcp::socket& s,
                                                                           HalfCloseBytes request) {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(request), detail::halfCloseTuple);
    if (wec) {
        ADD_FAILURE() << "request not written: " << wec.message();
        co_return std::nullopt;
    }
    std::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        ADD_FAILURE() << "shutdown failed: " << ec.message();
        co_return std::nullopt;
    }
    HalfCloseBytes reply;
    auto into = asio::dynamic_buffer(reply);
    auto [rec, n] = co_await asio::async_read(s, into, detail::halfCloseTuple);
    if (rec != asio::error::eof) {
        ADD_FAILURE() << "reply not read to its end: " << rec.message();
        co_return std::nullopt;
    }
    co_return reply;
}

// The answer of http10Server for `body`.
inline HalfCloseBytes http10Response(const HalfCloseBytes& body) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    HalfCloseBytes out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace qel::test
