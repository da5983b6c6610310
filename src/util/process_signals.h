// The signals of a running client or server, taken on the I/O thread with an
// asio::signal_set: SIGHUP asks for a reload of the configuration, SIGTERM and
// SIGINT stop the process. The start-up code says what each does; the client
// and server sides install the set on their io_context when they start.
#pragma once

#include <asio/io_context.hpp>
#include <functional>

namespace qel {

struct SignalActions {
    std::function<void()> reload;  // SIGHUP, once per signal
    std::function<void()> stop;    // SIGTERM or SIGINT; expected not to return
};

// Set before the client or server side starts.
void setSignalActions(SignalActions actions);

// Blocks SIGHUP, SIGTERM and SIGINT on the calling thread and so on every
// thread it starts afterwards. Called first thing in configuration mode: a
// signal that comes during start-up waits until handleSignals takes it.
void holdSignals();

// Takes SIGHUP, SIGTERM and SIGINT on `io` for the life of the process, when
// actions are set (nothing otherwise: the signals keep their default action),
// and unblocks them on the calling thread (the I/O thread), which then
// receives them, also those that came while they were held.
void handleSignals(asio::io_context& io);

}  // namespace qel
