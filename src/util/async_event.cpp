#include "util/async_event.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qel {

struct AsyncEvent::Waiter {
    asio::steady_timer* timer = nullptr;
    bool notified = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

AsyncEvent::~AsyncEvent() { notifyAll(); }

asio::awaitable<bool> AsyncEvent::wait(Deadline until) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_at(until ? *until : Clock::time_point::max());
    Waiter w;
    w.timer = &timer;
    w.next = head_;
    if (head_) head_->prev = &w;
    head_ = &w;
    // Leaves the list on every way out, including the destruction of this frame
    // while it is suspended (an io_context torn down with waits pending). notifyAll
    // unlinks the waiters it wakes, and the event may be gone by then.
    struct Unlink {
        AsyncEvent* event;
        Waiter* waiter;
        ~Unlink() {
            if (!waiter->notified) event->unlink(waiter);
        }
    } unlinkOnExit{this, &w};
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return w.notified;
}

void AsyncEvent::unlink(Waiter* w) {
    if (w->prev)
        w->prev->next = w->next;
    else
        head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    w->prev = w->next = nullptr;
}

void AsyncEvent::notifyAll() {
    Waiter* w = head_;
    head_ = nullptr;
    while (w) {
        Waiter* next = w->next;
        w->notified = true;
        w->prev = w->next = nullptr;
        w->timer->cancel();
        w = next;
    }
}

asio::awaitable<bool> OneShotSignal::wait(Deadline until) {
    while (!fired_) {
        bool notified = co_await event_.wait(until);
        if (!notified) break;
    }
    co_return fired_;
}

}  // namespace qel
