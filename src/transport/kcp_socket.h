// Batched, non-blocking datagram I/O for KCP sessions and listeners over a
// DatagramSocket (recvmmsg and sendmmsg, with segmentation offload), plus the
// clocks of the transport. Used only on the I/O thread.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "transport/datagram_cipher.h"
#include "transport/datagram_socket.h"
#include "transport/send_queue.h"

namespace qel {

// Implementation choices of the socket layer.
namespace kcpio {
inline constexpr std::size_t recvBatch = 32;     // datagrams per recvmmsg call
inline constexpr std::size_t sendBatch = 64;     // datagrams per sendmmsg call
inline constexpr std::size_t batchesPerTurn = 8; // recv batches before yielding to other tasks
inline constexpr std::chrono::milliseconds receiveErrorPause{10};  // after a passing receive error
}  // namespace kcpio

// Waits until the socket is ready to read or write; the error that ended the wait.
inline auto waitReady(DatagramSocket& socket, asio::socket_base::wait_type what) {
    constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(std::error_code)>(
        [&socket, what](auto handler) {
            socket.asyncWait(what, [h = std::move(handler)](std::error_code ec) mutable { std::move(h)(ec); });
        },
        token);
}

// Whether a socket error means the socket itself is unusable. Any other error
// of a send or receive call loses what it concerned, as a lossy link would.
bool socketGone(int err);

// One received datagram of a batch.
struct ReceivedDatagram {
    std::span<std::uint8_t> bytes;
    asio::ip::udp::endpoint from;
    bool truncated;  // longer than the 1472-byte buffer: damaged
};

// Receive buffers for one socket, reused for every batch.
class RecvBatch {
public:
    RecvBatch();
    // Reads up to recvBatch datagrams without blocking. Empty with no error when
    // nothing is waiting; a failure of the socket as the error.
    std::span<ReceivedDatagram> receive(DatagramSocket& socket, std::error_code& ec);

private:
    std::vector<std::array<std::uint8_t, kMaxDatagramSize>> buffers_;
    std::vector<ReceivedDatagram> received_;
};

// The receive task of a socket: waits until it is readable, then passes batches
// of datagrams to `onBatch` until it is drained, yielding to the other tasks
// every batchesPerTurn batches. A batch smaller than recvBatch drained the
// socket: the next wait re-arms the readiness notice and so reports anything
// that arrived since, without another receive call first. Ends when `stopped()`
// is true, or after passing a failure of the socket itself to `onError`; other
// receive errors are passed over after a short pause.
template <class Stopped, class OnBatch, class OnError>
asio::awaitable<void> receiveDatagrams(DatagramSocketPtr socket, Stopped stopped, OnBatch onBatch, OnError onError) {
    RecvBatch batch;
    while (!stopped()) {
        auto [waitEc] = co_await waitReady(*socket, asio::socket_base::wait_read);
        if (stopped()) break;
        if (waitEc) {
            onError(waitEc);
            break;
        }
        for (std::size_t turn = 0; !stopped(); ++turn) {
            if (turn == kcpio::batchesPerTurn) {
                turn = 0;
                co_await asio::post(socket->executor(), asio::use_awaitable);
                if (stopped()) break;
            }
            std::error_code ec;
            auto datagrams = batch.receive(*socket, ec);
            if (ec && socketGone(ec.value())) {
                onError(ec);
                co_return;
            }
            if (ec) {
                // Passing trouble of the network stack: a pause, then on, so that
                // an error that repeats cannot keep the thread busy.
                asio::steady_timer pause(socket->executor(), kcpio::receiveErrorPause);
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                break;
            }
            if (!datagrams.empty()) onBatch(datagrams);
            if (datagrams.size() < kcpio::recvBatch) break;
        }
    }
}

// Sends as many datagrams of `queue` as the socket takes now and, with
// `allowance`, as many whole datagrams as fit in it (it is reduced by what was
// sent). Returns true when the queue emptied or false when the socket would
// block or the next datagram exceeds the allowance (ec clear) or the socket
// failed (ec set).
bool drainSendQueue(SendQueue& queue, DatagramSocket& socket, const asio::ip::udp::endpoint& to, std::error_code& ec,
                    std::size_t* allowance = nullptr);

}  // namespace qel
