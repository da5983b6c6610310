/*
 * Checks how coroutines suspended on an AsyncEvent or a OneShotSignal are released: by a notify,
 * by a deadline, or by the destruction of their io_context. A wait yields true when it was
 * signalled and false when its deadline ended it. Waiters are spawned detached, so the tests let
 * them run up to their wait before signalling, and let them run again before looking at the
 * outcome.
 */
#include "util/async_event.h"

#include <gtest/gtest.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/run_async.h"

using namespace std::chrono_literals;

namespace qel {
namespace {

TEST(AsyncEvent, NotifyWakesEveryWaiterAndDeadlineEndsAWait) {
    test::runAsync([]() -> asio::awaitable<void> {
        AsyncEvent ev;
        int woken = 0;
        auto ex = co_await asio::this_coro::executor;
        // The waiters refer to ev and woken in this coroutine's frame, so they have to finish
        // before it returns.
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                bool notified = co_await ev.wait(std::nullopt);
                if (notified) ++woken;
            }, asio::detached);
        co_await test::quiesce();  // the waiters are at their wait
        EXPECT_TRUE(ev.hasWaiters());
        ev.notifyAll();
        co_await test::quiesce();  // the woken have run
        EXPECT_EQ(woken, 3);
        EXPECT_FALSE(ev.hasWaiters());

        auto start = Clock::now();
        bool notified = co_await ev.wait(Clock::now() + 20ms);
        EXPECT_FALSE(notified);
        // Only a lower bound, as a busy machine may wake the wait late.
        EXPECT_GE(Clock::now() - start, 20ms);
        // A deadline already passed ends the wait at once.
        notified = co_await ev.wait(Clock::now() - 1s);
        EXPECT_FALSE(notified);
    });
}

TEST(AsyncEvent, OneShotSignalIsSeenByPresentAndLaterWaiters) {
    test::runAsync([]() -> asio::awaitable<void> {
        OneShotSignal sig;
        bool early = false;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            early = co_await sig.wait();
        }, asio::detached);
        co_await test::quiesce();  // the early waiter is at its wait
        sig.fire();
        // Firing again must change nothing.
        sig.fire();
        co_await test::quiesce();
        EXPECT_TRUE(early);
        // The deadline has passed by the time of the wait, yet the result is true: a fired signal
        // wins over the deadline.
        bool late = co_await sig.wait(Clock::now());
        EXPECT_TRUE(late);
    });
}

TEST(AsyncEvent, AWaitTornDownWithItsContextLeavesTheEvent) {
    auto event = std::make_shared<AsyncEvent>();
    {
        asio::io_context io;
        asio::co_spawn(io, [event]() -> asio::awaitable<void> {
            co_await event->wait(std::nullopt);
        }, asio::detached);
        // Runs what is ready and returns without blocking, which leaves the coroutine suspended in
        // its wait.
        io.poll();
        EXPECT_TRUE(event->hasWaiters());
    }  // the context goes with the wait still suspended
    EXPECT_FALSE(event->hasWaiters());
    // Must not touch the waiter that was destroyed with the context.
    event->notifyAll();
}

}  // namespace
}  // namespace qel
