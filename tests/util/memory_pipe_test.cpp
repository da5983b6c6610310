/*
 * Walks one in-memory pipe through its life: buffered writes, a read that times out, then the
 * close as each end sees it.
 */
#include "util/memory_pipe.h"

#include <gtest/gtest.h>

#include "support/run_async.h"
#include "util/errors.h"

using namespace std::chrono_literals;

namespace qel {
namespace {

TEST(MemoryPipe, CarriesBytesAndReportsDeadlineCloseAndEnd) {
    test::runAsync([]() -> asio::awaitable<void> {
        auto [a, b] = makeMemoryPipe();
        auto w1 = co_await a->write(asBytes("hello"));
        auto w2 = co_await a->write(asBytes("world"));
        EXPECT_FALSE(w1);
        EXPECT_FALSE(w2);
        // Smaller than the 10 bytes written, so the first read crosses the boundary between the
        // writes and the second gets the last 3.
        std::uint8_t buf[7];
        auto [n, ec] = co_await b->read(buf);
        EXPECT_FALSE(ec);
        EXPECT_EQ(asString({buf, n}), "hellowo");
        auto [n2, ec2] = co_await b->read(buf);
        EXPECT_EQ(asString({buf, n2}), "rld");

        b->setDeadline(Clock::now() + 10ms);
        auto [n3, ec3] = co_await b->read(buf);
        EXPECT_EQ(ec3, Errc::timeout);
        // Lifted so that the next read reports the close and not the old timeout.
        b->setDeadline(std::nullopt);

        a->close();
        auto [n4, ec4] = co_await b->read(buf);
        EXPECT_EQ(ec4, Errc::endOfStream);
        EXPECT_EQ(a->close(), Errc::closed);
        auto w3 = co_await a->write(asBytes("x"));
        EXPECT_EQ(w3, Errc::closed);
        // The write refused after the close is counted too.
        EXPECT_EQ(a->writeCalls(), 3u);
    });
}

}  // namespace
}  // namespace qel
