// The client side: one local TCP listener per destination name, Dialers for
// every server address, and one accept task per listener handing each accepted
// connection to the next live Dialer in round-robin order.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/dialer.h"

namespace qel {

inline constexpr std::size_t kMaxDestinationName = 16;

// The round-robin position over all Dialers, shared by every accept task.
class dialerCursor {
public:
    explicit dialerCursor(std::vector<std::shared_ptr<Dialer>> dialers) : dialers_(std::move(dialers)) {}
    // The next Dialer in list order, wrapping from the last to the first.
    Dialer& next();
    std::size_t size() const { return dialers_.size(); }

private:
    std::vector<std::shared_ptr<Dialer>> dialers_;
    std::uint32_t counter_ = 0;
};

using ListenerTable = std::map<std::string, std::shared_ptr<asio::ip::tcp::acceptor>>;

// Binds the local listeners and runs the client until the process is killed.
[[noreturn]] void startClient(const std::vector<std::string>& raddr, const std::map<std::string, std::string>& dsts,
                              int count);

asio::awaitable<void> startClientRR(std::vector<std::string> raddr, ListenerTable listeners, int count);

asio::awaitable<void> acceptTask(std::shared_ptr<asio::ip::tcp::acceptor> listener, std::string name,
                                 std::size_t total, std::shared_ptr<dialerCursor> cursor);

}  // namespace qel
