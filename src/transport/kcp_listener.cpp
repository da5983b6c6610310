#include "transport/kcp_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "net/resolver.h"
#include "transport/datagram_path.h"
#include "transport/kcp_session_core.h"
#include "transport/kcp_socket.h"
#include "util/async_event.h"
#include "util/errors.h"

namespace qel {
namespace detail {

using asio::ip::udp;

class KcpListenerCore final : public SessionOwner, public std::enable_shared_from_this<KcpListenerCore> {
public:
    KcpListenerCore(asio::any_io_executor executor, std::shared_ptr<udp::socket> socket, DatagramCipherPtr cipher,
                    int dataShards, int parityShards)
        : executor_(std::move(executor)),
          socket_(std::move(socket)),
          cipher_(std::move(cipher)),
          dataShards_(dataShards),
          parityShards_(parityShards) {}

    void start() { asio::co_spawn(executor_, receiveLoop(shared_from_this()), asio::detached); }

    asio::awaitable<std::pair<std::shared_ptr<KcpSessionCore>, std::error_code>> accept() {
        auto self = shared_from_this();
        for (;;) {
            if (!pending_.empty()) {
                auto s = std::move(pending_.front());
                pending_.pop_front();
                co_return std::pair{std::move(s), std::error_code{}};
            }
            if (closed_) co_return std::pair{nullptr, make_error_code(Errc::closed)};
            if (readError_) co_return std::pair{nullptr, readError_};
            co_await acceptable_.wait(std::nullopt);
        }
    }

    std::error_code close() {
        if (closed_) return Errc::closed;
        closed_ = true;
        std::error_code result;
        socket_->close(result);
        auto sessions = std::move(sessions_);
        sessions_.clear();
        pending_.clear();
        for (auto& [remote, s] : sessions) s->closeByListener();
        acceptable_.notifyAll();
        return result;
    }

    void sessionClosed(const udp::endpoint& remote, const KcpSessionCore* session) override {
        auto it = sessions_.find(remote);
        if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
        forgetPending(session);
    }

    udp::endpoint localEndpoint() const {
        std::error_code ec;
        auto ep = socket_->local_endpoint(ec);
        return ec ? udp::endpoint() : ep;
    }
    std::size_t sessionCount() const { return sessions_.size(); }
    std::size_t pendingCount() const { return pending_.size(); }

    void setSocketBuffers(SocketBuffers buffers) {
        if (buffers == buffers_ || closed_) return;
        buffers_ = buffers;
        applySocketBuffers(*socket_, buffers);
    }

private:
    void forgetPending(const KcpSessionCore* session) {
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == session; });
        if (it != pending_.end()) pending_.erase(it);
    }

    static asio::awaitable<void> receiveLoop(std::shared_ptr<KcpListenerCore> self) {
        auto stopped = [self] { return self->closed_; };
        auto onBatch = [self, touched = std::vector<std::shared_ptr<KcpSessionCore>>()](
                           std::span<ReceivedDatagram> datagrams) mutable {
            const std::uint32_t now = kcpClockMs();
            for (auto& d : datagrams) self->dispatch(d, now, touched);
            for (auto& s : touched) s->endInput(now);
            touched.clear();
        };
        auto onError = [self](std::error_code ec) { self->failReceive(ec); };
        auto loop = receiveDatagrams(self->socket_, std::move(stopped), std::move(onBatch), std::move(onError));
        co_await std::move(loop);
    }

    void dispatch(ReceivedDatagram& d, std::uint32_t now, std::vector<std::shared_ptr<KcpSessionCore>>& touched) {
        if (d.truncated) return;
        auto plaintext = openDatagram(*cipher_, d.bytes);
        if (!plaintext) return;
        const ConvLookup look = lookupConv(*plaintext);
        if (look.kind == ConvLookup::discard) return;
        auto touch = [&](const std::shared_ptr<KcpSessionCore>& s) {
            if (s->inBatch()) return;
            s->beginInput();
            touched.push_back(s);
        };

        auto it = sessions_.find(d.from);
        if (it != sessions_.end()) {
            auto& s = it->second;
            if (look.kind == ConvLookup::none || look.conv == s->conv()) {
                touch(s);
                s->inputPlaintext(*plaintext, now);
                return;
            }
            if (look.sn != 0) return;  // a late datagram of an older conversation
            // The peer started a new conversation from the same address.
            auto old = std::move(s);
            sessions_.erase(it);
            forgetPending(old.get());
            old->closeByListener();
        }
        if (look.kind != ConvLookup::found || pending_.size() >= kAcceptQueueSize) return;
        auto s = KcpSessionCore::create(executor_, socket_, d.from, look.conv, cipher_, dataShards_, parityShards_,
                                        shared_from_this());
        if (!s) return;
        s->start();
        touch(s);
        s->inputPlaintext(*plaintext, now);
        sessions_[d.from] = s;
        pending_.push_back(std::move(s));
        acceptable_.notifyAll();
    }

    void failReceive(std::error_code ec) {
        readError_ = ec;
        for (auto& [remote, s] : sessions_) s->failReceive(ec);
        acceptable_.notifyAll();
    }

    asio::any_io_executor executor_;
    std::shared_ptr<udp::socket> socket_;
    DatagramCipherPtr cipher_;
    int dataShards_;
    int parityShards_;
    std::map<udp::endpoint, std::shared_ptr<KcpSessionCore>> sessions_;
    std::deque<std::shared_ptr<KcpSessionCore>> pending_;
    AsyncEvent acceptable_;
    bool closed_ = false;
    std::error_code readError_;
    SocketBuffers buffers_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------

asio::awaitable<std::pair<std::unique_ptr<KcpListener>, std::error_code>> KcpListener::listen(
    std::string address, DatagramCipherPtr cipher, int dataShards, int parityShards, SocketBuffers buffers) {
    using Result = std::pair<std::unique_ptr<KcpListener>, std::error_code>;
    using asio::ip::udp;
    auto executor = co_await asio::this_coro::executor;
    auto [endpoints, rec] = co_await resolveUdp(std::move(address));
    if (rec) co_return Result{nullptr, rec};
    if (endpoints.empty()) co_return Result{nullptr, std::make_error_code(std::errc::address_not_available)};
    if (!cipher || !OutboundPath::create(cipher, dataShards, parityShards))
        co_return Result{nullptr, std::make_error_code(std::errc::invalid_argument)};
    const udp::endpoint local = endpoints.front();

    auto socket = std::make_shared<udp::socket>(executor);
    std::error_code ec;
    socket->open(local.protocol(), ec);
    if (!ec && local.address().is_v6() && local.address().is_unspecified())
        socket->set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket->bind(local, ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) co_return Result{nullptr, ec};

    auto core = std::make_shared<detail::KcpListenerCore>(executor, std::move(socket), std::move(cipher), dataShards,
                                                          parityShards);
    core->setSocketBuffers(buffers);
    core->start();
    co_return Result{std::make_unique<KcpListener>(std::move(core)), std::error_code{}};
}

KcpListener::KcpListener(std::shared_ptr<detail::KcpListenerCore> core) : core_(std::move(core)) {}

KcpListener::~KcpListener() {
    if (core_) core_->close();
}

asio::awaitable<std::pair<std::unique_ptr<KcpSession>, std::error_code>> KcpListener::accept() {
    auto [core, ec] = co_await core_->accept();
    if (ec) co_return std::pair{std::unique_ptr<KcpSession>(), ec};
    co_return std::pair{std::make_unique<KcpSession>(std::move(core)), std::error_code{}};
}

std::error_code KcpListener::close() { return core_->close(); }
void KcpListener::setSocketBuffers(SocketBuffers buffers) { core_->setSocketBuffers(buffers); }
asio::ip::udp::endpoint KcpListener::localEndpoint() const { return core_->localEndpoint(); }
std::size_t KcpListener::sessionCount() const { return core_->sessionCount(); }
std::size_t KcpListener::pendingCount() const { return core_->pendingCount(); }

}  // namespace qel
