#include "util/process_signals.h"

#include <pthread.h>

#include <asio/signal_set.hpp>
#include <csignal>
#include <system_error>

namespace qel {
namespace {

SignalActions& actions() {
    static SignalActions set;
    return set;
}

sigset_t handled() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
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

void holdSignals() {
    const sigset_t set = handled();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handleSignals(asio::io_context& io) {
    // Lives as long as the process, as the io_context does.
    static asio::signal_set* signals = nullptr;
    if (!signals && (actions().reload || actions().stop)) {
        signals = new asio::signal_set(io, SIGHUP, SIGTERM, SIGINT);
        awaitSignal(*signals);
    }
    // Without actions the signals take their default action again.
    const sigset_t set = handled();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qel
