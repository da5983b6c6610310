// The one waiting primitive of the event loop: a coroutine waits until another
// coroutine notifies, or until its deadline passes. Not a latch: a notification
// with nobody waiting is lost, so waiters re-test their condition in a loop:
//
//     while (!ready()) if (!co_await event.wait(deadline)) return timeout;
//
// All use is on one executor (the I/O thread); no locks.
#pragma once

#include <asio/awaitable.hpp>

#include "util/deadline.h"

namespace qel {

class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;
    ~AsyncEvent();

    // True when notified, false when the deadline passed (or the wait was cancelled).
    asio::awaitable<bool> wait(Deadline until);
    void notifyAll();
    bool hasWaiters() const { return head_ != nullptr; }

    struct Waiter;

private:
    void unlink(Waiter* w);
    Waiter* head_ = nullptr;
};

// A one-shot broadcast: once fired, every present and later waiter sees it.
class OneShotSignal {
public:
    void fire() {
        if (fired_) return;
        fired_ = true;
        event_.notifyAll();
    }
    bool fired() const { return fired_; }
    // True when fired, false when the deadline passed first.
    asio::awaitable<bool> wait(Deadline until = std::nullopt);

private:
    bool fired_ = false;
    AsyncEvent event_;
};

}  // namespace qel
