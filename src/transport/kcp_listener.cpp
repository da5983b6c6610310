/*
 * Serves many KCP conversations over one UDP socket. A receive coroutine passes batches of
 * datagrams to dispatch, which opens each one under the key ring, asks the conversation table for
 * a route, and then feeds a known session or creates one and queues it for accept. Sessions call
 * back through SessionOwner when they close or authenticate, which keeps the table and the accept
 * queue in step with them. The public handle at the end forwards to the shared driver and closes
 * it when destroyed.
 */
#include "transport/kcp_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "net/resolver.h"
#include "transport/conversation_table.h"
#include "transport/datagram_path.h"
#include "transport/kcp_session_driver.h"
#include "transport/kcp_socket.h"
#include "transport/transport_keys.h"
#include "transport/socket_buffers.h"
#include "util/async_event.h"
#include "util/errors.h"
#include "util/stats.h"

namespace qel {
namespace detail {

using asio::ip::udp;

// The receive coroutine and the sessions, as their owner, share ownership of the driver, so it can
// outlive the handle. The table holds the sessions in turn; that cycle ends when a session shuts
// down and resets its owner pointer.
class KcpListenerDriver final : public SessionOwner, public std::enable_shared_from_this<KcpListenerDriver> {
public:
    KcpListenerDriver(asio::any_io_executor executor, std::shared_ptr<DatagramNetwork> network, DatagramSocketPtr socket,
                      udp::endpoint bound, std::shared_ptr<TransportKeyRing> keys, int dataShards, int parityShards)
        : executor_(std::move(executor)),
          network_(std::move(network)),
          socket_(std::move(socket)),
          bound_(bound),
          keys_(std::move(keys)),
          dataShards_(dataShards),
          parityShards_(parityShards) {}

    // Separate from the constructor because shared_from_this needs an existing shared_ptr to the
    // object.
    void start() {
        std::weak_ptr<KcpListenerDriver> weak = shared_from_this();
        // The callback holds the listener weakly, so a ring that outlives it does not keep it
        // alive.
        keys_->watch(weak, [weak] {
            if (auto self = weak.lock()) self->keysReplaced();
        });
        asio::co_spawn(executor_, receiveLoop(shared_from_this()), asio::detached);
    }

    asio::awaitable<std::pair<std::shared_ptr<KcpSessionDriver>, std::error_code>> accept() {
        // Keeps the driver alive while this coroutine is suspended, even if the handle is
        // destroyed meanwhile.
        auto self = shared_from_this();
        for (;;) {
            // The queue is looked at before the errors: sessions that arrived before a receive
            // error are still handed out. After close it is empty, so the closed error follows at
            // once.
            if (!pending_.empty()) {
                auto s = std::move(pending_.front());
                pending_.pop_front();
                co_return std::pair{std::move(s), std::error_code{}};
            }
            if (closed_) co_return std::pair{nullptr, make_error_code(Errc::closed)};
            if (readError_) co_return std::pair{nullptr, readError_};
            // Every waiter is woken for one new session; the first takes it and the others find
            // the queue empty and wait again.
            co_await acceptable_.wait(std::nullopt);
        }
    }

    std::error_code close() {
        if (closed_) return Errc::closed;
        // Set before anything else, as the receive loop's stop test and the waiting accepts read
        // it.
        closed_ = true;
        std::error_code result;
        socket_->close(result);
        auto sessions = sessions_.clear();
        pending_.clear();
        // closeByListener does not call sessionClosed back, which is not needed here: table and
        // queue are already empty.
        for (auto& s : sessions) s->closeByListener();
        acceptable_.notifyAll();
        return result;
    }

    void sessionClosed(const udp::endpoint& remote, const KcpSessionDriver* session) override {
        sessions_.sessionClosed(remote, session);
        // Without this, accept could hand out a session that has already ended.
        forgetPending(session);
    }

    // A new conversation beside a live one takes over its address only now.
    void sessionAuthenticated(const udp::endpoint& remote, const KcpSessionDriver* session) override {
        if (auto old = sessions_.sessionAuthenticated(remote, session)) closeReplaced(std::move(old));
    }

    udp::endpoint localEndpoint() const {
        std::error_code ec;
        auto ep = socket_->localEndpoint(ec);
        return ec ? udp::endpoint() : ep;
    }
    std::size_t sessionCount() const { return sessions_.sessionCount(); }
    std::size_t halfOpenCount() const { return sessions_.halfOpenCount(); }
    std::size_t pendingCount() const { return pending_.size(); }

    void setSocketBuffers(SocketBuffers buffers) {
        // Equal sizes are not applied again. Since buffers_ starts out default, a default request
        // leaves the socket untouched.
        if (buffers == buffers_ || closed_) return;
        buffers_ = buffers;
        qel::setSocketBuffers(*socket_, buffers, SocketKind::serverListener);
    }

    // What a listener like this one is made of (the address and port it was bound to).
    const asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<DatagramNetwork>& network() const { return network_; }
    const udp::endpoint& bound() const { return bound_; }
    const std::shared_ptr<TransportKeyRing>& keys() const { return keys_; }
    int dataShards() const { return dataShards_; }
    int parityShards() const { return parityShards_; }
    SocketBuffers socketBuffers() const { return buffers_; }

private:
    // The sessions on a key that the ring no longer holds end now.
    void keysReplaced() {
        if (closed_) return;
        const TransportKeys& keys = *keys_->keys();
        // Collected first, because close() calls back into sessionClosed, which changes the table
        // that forEach is walking.
        std::vector<std::shared_ptr<KcpSessionDriver>> dropped;
        sessions_.forEach([&](const std::shared_ptr<KcpSessionDriver>& s) {
            if (!keys.find(s->cipher())) dropped.push_back(s);
        });
        for (auto& s : dropped) s->close();  // leaves the table and the accept queue
    }

    void forgetPending(const KcpSessionDriver* session) {
        // Finding nothing is normal: a session that was already accepted is no longer in the
        // queue.
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == session; });
        if (it != pending_.end()) pending_.erase(it);
    }

    // A session the table let go of for a new conversation from its address.
    void closeReplaced(std::shared_ptr<KcpSessionDriver> old) {
        // Must be done here, since closeByListener skips the sessionClosed callback that would
        // otherwise clear the queue entry.
        forgetPending(old.get());
        old->closeByListener();
    }

    static asio::awaitable<void> receiveLoop(std::shared_ptr<KcpListenerDriver> self) {
        auto stopped = [self] { return self->closed_; };
        // touched lists each session fed in the current batch once, and owns it, so one closed
        // halfway through the batch still exists when endInput runs. The vector is kept between
        // batches to reuse its storage.
        auto onBatch = [self, touched = std::vector<std::shared_ptr<KcpSessionDriver>>()](
                           std::span<ReceivedDatagram> datagrams) mutable {
            const SessionTime now = KcpSessionDriver::now();  // the clocks once per batch
            for (auto& d : datagrams) self->dispatch(d, now, touched);
            // Ending the input after the whole batch lets a session send its output and wake its
            // readers once, not once per datagram.
            for (auto& s : touched) s->endInput(now);
            touched.clear();
        };
        auto onError = [self](std::error_code ec) { self->failReceive(ec); };
        auto loop = receiveDatagrams(self->socket_, std::move(stopped), std::move(onBatch), std::move(onError));
        co_await std::move(loop);
    }

    void dispatch(ReceivedDatagram& d, const SessionTime& now, std::vector<std::shared_ptr<KcpSessionDriver>>& touched) {
        using stats::DatagramDrop;
        if (d.truncated) return stats::countDrop(DatagramDrop::malformed);
        const TransportKeysPtr& keys = keys_->keys();
        // With previous keys, the key of the sender's session is tried first.
        const KcpSessionDriver* live = keys->ciphers().size() > 1 ? sessions_.liveAt(d.from) : nullptr;
        // With several keys the plaintext may lie in scratch_, which the next call overwrites, so
        // it has to be consumed before this method returns.
        auto opened = keys->open(d.bytes, live ? &live->cipher() : nullptr, scratch_);
        if (!opened) return stats::countDrop(opened.error());
        auto plaintext = &opened->plaintext;
        auto deliver = [&](const std::shared_ptr<KcpSessionDriver>& s) {
            if (!s->inBatch()) {
                s->beginInput();
                touched.push_back(s);
            }
            // Counts the size on the wire, before opening. It comes before endInput sends
            // anything, because an unvalidated session may only send in proportion to what it
            // received.
            s->countReceived(d.bytes.size());
            s->inputPlaintext(*plaintext, now);
        };

        using Route = ConversationTable<KcpSessionDriver>::Route;
        Route route = sessions_.route(d.from, lookupConv(*plaintext));
        if (route.kind == Route::deliver) return deliver(route.session);
        if (route.kind == Route::drop) return stats::countDrop(route.reason);
        // Closed before admission is checked, so that its queue place is free again: with 128
        // sessions pending, this one among them, admit sees 127 and the new conversation still
        // finds room.
        if (route.close) closeReplaced(std::move(route.close));
        if (auto refused = sessions_.admit(d.from, pending_.size())) return stats::countDrop(*refused);
        // The session gets the cipher that opened this datagram, not the ring's current one, so a
        // client on a previous key is answered under that key.
        auto s = KcpSessionDriver::create(executor_, socket_, d.from, route.conv, *opened->cipher, dataShards_,
                                          parityShards_, shared_from_this());
        // Nothing has been entered in the table or the queue yet, so there is nothing to undo.
        if (!s) return;
        s->start();
        deliver(s);
        sessions_.add(d.from, s);
        // Last use of s: the table and touched took their own references above.
        pending_.push_back(std::move(s));
        acceptable_.notifyAll();
    }

    void failReceive(std::error_code ec) {
        // Kept for good, so each later accept fails too once the queue is drained. The sessions
        // are told of the error as well, since they have no receive loop of their own.
        readError_ = ec;
        sessions_.forEach([&](const std::shared_ptr<KcpSessionDriver>& s) { s->failReceive(ec); });
        acceptable_.notifyAll();
    }

    asio::any_io_executor executor_;
    // Not used for receiving; reopen needs it to bind again.
    std::shared_ptr<DatagramNetwork> network_;
    DatagramSocketPtr socket_;
    // The address the socket really got. If listen asked for port 0 and the system chose 40000,
    // reopen binds 40000 again.
    udp::endpoint bound_;
    std::shared_ptr<TransportKeyRing> keys_;
    std::array<std::uint8_t, kMaxDatagramSize> scratch_;  // where a try under one of several keys opens
    int dataShards_;
    int parityShards_;
    // Which session each datagram goes to; the half-open counts.
    ConversationTable<KcpSessionDriver> sessions_{
        ConversationLimits{kAcceptQueueSize, kMaxHalfOpenSessions, kMaxHalfOpenPerAddress}};
    std::deque<std::shared_ptr<KcpSessionDriver>> pending_;
    // Signalled for a new session, a receive error and close, the three things accept can return
    // on.
    AsyncEvent acceptable_;
    bool closed_ = false;
    std::error_code readError_;
    SocketBuffers buffers_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------

namespace {

// A listener on a socket bound to `local`, receiving.
std::pair<std::unique_ptr<KcpListener>, std::error_code> bindListener(asio::any_io_executor executor,
                                                                      std::shared_ptr<DatagramNetwork> network,
                                                                      asio::ip::udp::endpoint local,
                                                                      std::shared_ptr<TransportKeyRing> keys,
                                                                      int dataShards, int parityShards,
                                                                      SocketBuffers buffers) {
    using Result = std::pair<std::unique_ptr<KcpListener>, std::error_code>;
    using asio::ip::udp;
    auto [socket, ec] = network->bind(executor, local);
    udp::endpoint bound;
    // Reuses ec, so a failed bind and a failed address query leave by the same return.
    if (!ec) bound = socket->localEndpoint(ec);
    if (ec) return Result{nullptr, ec};

    auto core = std::make_shared<detail::KcpListenerDriver>(std::move(executor), std::move(network), std::move(socket),
                                                            bound, std::move(keys), dataShards, parityShards);
    // Sized before start, so the buffers are in place when the first datagrams are read.
    core->setSocketBuffers(buffers);
    core->start();
    return Result{std::make_unique<KcpListener>(std::move(core)), std::error_code{}};
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<KcpListener>, std::error_code>> KcpListener::listen(
    std::string address, std::shared_ptr<TransportKeyRing> keys, int dataShards, int parityShards,
    SocketBuffers buffers, std::shared_ptr<DatagramNetwork> network, std::string dnsServer) {
    using Result = std::pair<std::unique_ptr<KcpListener>, std::error_code>;
    auto executor = co_await asio::this_coro::executor;
    auto [endpoints, rec] = co_await resolveUdp(std::move(address), std::move(dnsServer));
    if (rec) co_return Result{nullptr, rec};
    // The path is built only as a test and thrown away: a cipher or shard counts it refuses fail
    // here, before a socket is bound, instead of making session creation fail for every client
    // later.
    if (!keys || !keys->keys() || !OutboundPath::create(keys->keys()->current(), dataShards, parityShards))
        co_return Result{nullptr, std::make_error_code(std::errc::invalid_argument)};
    // Only the first resolved address is bound.
    co_return bindListener(std::move(executor), std::move(network), endpoints.front(), std::move(keys), dataShards,
                           parityShards, buffers);
}

asio::awaitable<std::pair<std::unique_ptr<KcpListener>, std::error_code>> KcpListener::listen(
    std::string address, DatagramCipherPtr cipher, int dataShards, int parityShards, SocketBuffers buffers,
    std::shared_ptr<DatagramNetwork> network, std::string dnsServer) {
    auto keys = TransportKeys::of(std::move(cipher));
    // A ring holding just this cipher. If no keys could be made, the null ring goes on to the
    // other overload, which answers invalid_argument.
    auto ring = keys ? std::make_shared<TransportKeyRing>(std::move(keys)) : nullptr;
    auto bound = listen(std::move(address), std::move(ring), dataShards, parityShards, buffers, std::move(network),
                        std::move(dnsServer));
    co_return co_await std::move(bound);
}

// Works after close too, because the driver keeps its settings. The buffer sizes are the last ones
// requested, not those given to listen.
std::pair<std::unique_ptr<KcpListener>, std::error_code> KcpListener::reopen() const {
    return bindListener(core_->executor(), core_->network(), core_->bound(), core_->keys(), core_->dataShards(),
                        core_->parityShards(), core_->socketBuffers());
}

KcpListener::KcpListener(std::shared_ptr<detail::KcpListenerDriver> core) : core_(std::move(core)) {}

KcpListener::~KcpListener() {
    // After an explicit close this only gets the closed error, which is dropped.
    if (core_) core_->close();
}

asio::awaitable<std::pair<std::unique_ptr<KcpSession>, std::error_code>> KcpListener::accept() {
    auto [core, ec] = co_await core_->accept();
    if (ec) co_return std::pair{std::unique_ptr<KcpSession>(), ec};
    // The returned handle closes its session when destroyed, so a caller that drops the result
    // ends the conversation.
    co_return std::pair{std::make_unique<KcpSession>(std::move(core)), std::error_code{}};
}

std::error_code KcpListener::close() { return core_->close(); }
void KcpListener::setSocketBuffers(SocketBuffers buffers) { core_->setSocketBuffers(buffers); }
asio::ip::udp::endpoint KcpListener::localEndpoint() const { return core_->localEndpoint(); }
std::size_t KcpListener::sessionCount() const { return core_->sessionCount(); }
std::size_t KcpListener::pendingCount() const { return core_->pendingCount(); }
std::size_t KcpListener::halfOpenCount() const { return core_->halfOpenCount(); }

}  // namespace qel
