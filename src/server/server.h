// The server side: one KcpListener per UDP port of `laddr`, one task per
// listener accepting sessions, and one session task per accepted session
// (acceptClient): the session handshake, the configured tuning profile, a
// server-role multiplexer, and one relay per stream the client opens.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "transport/kcp_session.h"

namespace qel {

// Binds every port of `laddr` and serves until the process is killed. A `laddr`
// that does not parse or a port that cannot be bound stops the process.
[[noreturn]] void startServer(const std::string& laddr);

// Runs one accepted session to its end; closes it on every way out.
asio::awaitable<void> acceptClient(std::shared_ptr<KcpSession> session);

}  // namespace qel
