#include "util/process_signals.h"

#include <asio/signal_set.hpp>
#include <csignal>
#include <system_error>

namespace qel {
namespace {

SignalActions& actions() {
    static SignalActions set;
    return set;
}

void awaitSignal(asio::signal_set& signals) {
    signals.async_wait([&signals](const std::error_code& error, int number) {
        if (error) return;  // the set was cancelled
        if (number == SIGHUP) {
            if (actions().reload) actions().reload();
        } else if (actions().stop) {
            actions().stop();
        }
        awaitSignal(signals);
    });
}

}  // namespace

void setSignalActions(SignalActions set) { actions() = std::move(set); }

void handleSignals(asio::io_context& io) {
    if (!actions().reload && !actions().stop) return;
    // Lives as long as the process, as the io_context does.
    static asio::signal_set* signals = nullptr;
    if (signals) return;
    signals = new asio::signal_set(io, SIGHUP, SIGTERM, SIGINT);
    awaitSignal(*signals);
}

}  // namespace qel
