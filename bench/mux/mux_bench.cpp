// Multiplexer throughput and per-stream cost over the in-memory pipe:
//  - one stream moving 1 GiB (MB/s),
//  - 10000 streams opened at once, each moving 4 KiB and closed (streams/s),
//  - heap held per idle open stream (both ends of the session).
// Run a Release build; each case reports the median of its repetitions.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "mux/mux_session.h"
#include "util/bytes.h"
#include "util/memory_pipe.h"

namespace {

using namespace qel;

// Measures the multiplexer with both ends of a session on one io_context, joined by an in-memory
// pipe, so no network enters the figures. Each iteration builds a new context and SessionPair,
// spawns client and server coroutines, and then lets timedRun drive them to completion. The
// coroutines share the benchmark function's locals by reference and need no locks, because a
// single thread calls io.run(). That call returns only when no work is left, so the server side
// closes both sessions once its streams are done. A failed step aborts the process, so it cannot
// pass for a fast result.
struct SessionPair {
    std::unique_ptr<MuxSession> client, server;
};

// Both sessions run on the executor of io, so io must outlive the pair. Callers get this by
// declaring io first, since locals are destroyed in reverse order.
SessionPair makePair(asio::io_context& io) {
    auto [a, b] = makeMemoryPipe();
    std::shared_ptr<ByteStream> clientEnd = std::move(a), serverEnd = std::move(b);
    auto client = MuxSession::create(io.get_executor(), MuxRole::client, clientEnd);
    auto server = MuxSession::create(io.get_executor(), MuxRole::server, serverEnd);
    if (!client || !server) std::abort();
    return {std::move(*client), std::move(*server)};
}

// Runs `io` to its end and reports the wall time as the iteration's time.
double timedRun(asio::io_context& io, benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    io.run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The benchmarks are registered with UseManualTime, so this value is the time reported.
    // Building and destroying the sessions stays outside it.
    state.SetIterationTime(elapsed.count());
    return elapsed.count();
}

// The settings all three benchmarks share: one timed run per repetition.
benchmark::internal::Benchmark* timedOnce(benchmark::internal::Benchmark* b, const char* argName, long arg) {
    // Returns the benchmark so that a caller can chain further settings, such as a second Arg.
    return b->ArgName(argName)->Arg(arg)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
}

std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    // malloc counts blocks from its arenas in uordblks and blocks it maps separately in hblkhd.
    // Large buffers may be of the second kind, so both are added.
    return m.uordblks + m.hblkhd;
}

void BM_OneStream1GiB(benchmark::State& state) {
    const std::size_t total = std::size_t{1} << 30;
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        asio::io_context io;
        SessionPair p = makePair(io);
        std::size_t received = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto opened = co_await p.client->open();
            if (!opened) std::abort();
            std::shared_ptr<MuxStream> s = std::move(*opened);
            const Bytes buf(chunk, 0x5a);
            // Whole chunks are sent, so the chunk size must divide 1 GiB or the received total
            // will not match. 65536 takes 16384 writes and 1048576 takes 1024.
            for (std::size_t sent = 0; sent < total; sent += chunk) {
                const std::error_code ec = co_await s->write(buf);
                if (ec) std::abort();
            }
            s->close();
        }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto accepted = co_await p.server->accept();
            if (!accepted) std::abort();
            std::shared_ptr<MuxStream> s = std::move(*accepted);
            Bytes buf(65536);
            for (;;) {
                auto [n, ec] = co_await s->read(buf);
                // The end of the stream arrives as an error too, so any error ends the loop. A
                // stream that broke early is caught by the comparison of received with total after
                // the run.
                if (ec) break;
                received += n;
            }
            s->close();
            // The reader closes the sessions because it is the side that knows the data has
            // arrived; the writer could do so while bytes are still on their way.
            p.client->close();
            p.server->close();
        }, asio::detached);
        const double elapsed = timedRun(io, state);
        if (received != total) std::abort();
        // MB means 1,000,000 bytes here: 1 GiB in 0.5 s gives about 2147 MB/s.
        state.counters["MB/s"] = static_cast<double>(total) / 1e6 / elapsed;
    }
}
// The added Arg makes two cases, writes of 64 KiB and of 1 MiB, each with its own five
// repetitions.
BENCHMARK(BM_OneStream1GiB)->Apply([](auto* b) { timedOnce(b, "writeSize", 65536)->Arg(1 << 20); });

void BM_StreamsOpenMoveClose(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::size_t perStream = 4096;
    for (auto _ : state) {
        asio::io_context io;
        SessionPair p = makePair(io);
        auto ex = io.get_executor();
        int finished = 0;
        const Bytes payload(perStream, 0x42);
        // Server: every stream is read to its end, then closed.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto accepted = co_await p.server->accept();
                if (!accepted) std::abort();
                // Each stream gets its own coroutine so that accepting goes on while earlier
                // streams are read. The stream is moved into the capture, as `accepted` is gone on
                // the next pass; the other captures refer to objects that outlive the accept loop.
                asio::co_spawn(ex, [&, s = std::move(*accepted)]() -> asio::awaitable<void> {
                    Bytes buf(8192);
                    std::size_t got = 0;
                    for (;;) {
                        auto [n, ec] = co_await s->read(buf);
                        if (ec) break;
                        got += n;
                    }
                    // Checked per stream, so bytes missing from one stream cannot be hidden by the
                    // others.
                    if (got != perStream) std::abort();
                    s->close();
                    // Streams may finish in any order, so a count decides which one is last, and
                    // that one closes both sessions.
                    if (++finished == count) {
                        p.client->close();
                        p.server->close();
                    }
                }, asio::detached);
            }
        }, asio::detached);
        // Client: all streams at once, each opened, written and closed.
        for (int i = 0; i < count; ++i) {
            // Nothing runs until io.run(), so all the opens wait in the queue and fall inside the
            // timed part.
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto opened = co_await p.client->open();
                if (!opened) std::abort();
                std::shared_ptr<MuxStream> s = std::move(*opened);
                const std::error_code ec = co_await s->write(payload);
                if (ec) std::abort();
                s->close();
            }, asio::detached);
        }
        const double elapsed = timedRun(io, state);
        if (finished != count) std::abort();
        state.counters["streams/s"] = count / elapsed;
    }
}
BENCHMARK(BM_StreamsOpenMoveClose)->Apply([](auto* b) { timedOnce(b, "streams", 10000); });

// Heap held by idle open streams: opened by the client, accepted and kept by
// the server, nothing buffered.
void BM_IdleStreamMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        asio::io_context io;
        SessionPair p = makePair(io);
        std::vector<std::shared_ptr<MuxStream>> clientSide, serverSide;
        // Reserved ahead of the first heap reading, so growth of the vectors is not counted as
        // stream memory.
        clientSide.reserve(count);
        serverSide.reserve(count);
        std::size_t before = 0, after = 0, peak = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto accepted = co_await p.server->accept();
                if (!accepted) std::abort();
                serverSide.push_back(std::move(*accepted));
                // Samples the heap at every 256th accept to keep the measuring cheap: 10000
                // streams give 40 samples, at i = 0, 256 and so on up to 9984.
                if (i % 256 == 0) peak = std::max(peak, heapInUse());
            }
            peak = std::max(peak, heapInUse());
            // Must be read ahead of the close() calls below, while the streams are still open.
            after = heapInUse();
            for (auto& s : serverSide) s->close();
            for (auto& s : clientSide) s->close();
            p.client->close();
            p.server->close();
        }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // The baseline is taken just before the first open, when the sessions already exist,
            // so their fixed cost is left out.
            before = heapInUse();
            for (int i = 0; i < count; ++i) {
                auto opened = co_await p.client->open();
                if (!opened) std::abort();
                clientSide.push_back(std::move(*opened));
            }
        }, asio::detached);
        // The elapsed time is not used here, but the call still has to run the coroutines and set
        // the manual time.
        timedRun(io, state);
        // Both ends live in this process, so the difference covers both: growth of 20,000,000
        // bytes over 10000 streams gives 2000 bytes per stream.
        state.counters["bytes/stream (both ends)"] = static_cast<double>(after - before) / count;
        state.counters["peak bytes/stream (both ends)"] = static_cast<double>(peak - before) / count;
    }
}
BENCHMARK(BM_IdleStreamMemory)->Apply([](auto* b) { timedOnce(b, "streams", 10000); });

}  // namespace

BENCHMARK_MAIN();
