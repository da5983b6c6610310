// KCP session throughput: one client session and one server session on loopback,
// each side on an I/O thread of its own (as two processes would be), the client
// writing and the server reading. Optionally through the lossy UDP proxy.
//
//   kcp_session_bench                  the standard matrix (medians of --runs)
//   kcp_session_bench --profile fast --fec 8/4 --mb 256 [--loss 0.01 --delay 20]
//
// Reports MB/s (1 MB = 2^20 bytes) from the first write to the last byte read,
// and CPU seconds per GB of the whole process (both sides and the proxy).
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/profile.h"
#include "tools/lossy_udp_proxy.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_session.h"
#include "transport/kcp_settings.h"
#include "util/errors.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// The defaults are also the first row of the standard matrix. With loss and delayMs both zero,
// runOnce sends the client straight to the listener and starts no proxy.
struct RunConfig {
    std::string profile = "fast";
    // Both zero means FEC off, which is how --fec off sets them.
    int dataShards = 8, parityShards = 4;
    std::size_t bytes = 256u << 20;
    double loss = 0;
    int delayMs = 0;
    double timeLimitS = 60;  // a lossy run stops here and reports what it moved
};

struct RunResult {
    double mbPerS = 0;
    double cpuSPerGb = 0;
    double seconds = 0;
    std::size_t moved = 0;
    // Sums over both sessions: the client and the server each add their own counters before
    // closing.
    std::uint64_t retransmits = 0, timeouts = 0, early = 0;
    std::uint64_t queueDrops = 0;
    bool ok = false;
};

// User plus system time of the whole process, so the difference of two readings covers the threads
// of both sides and the proxy. 2 s and 500000 us give 2.5.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

// Starts the server on its own thread, waits for its address, puts the proxy in between if asked,
// then runs the client on the calling thread. Sessions, contexts and counters are new in each
// call, so runs share no state. cfg.profile must name a known profile, since the lookup is
// dereferenced unchecked; main tests --profile before it gets here.
RunResult runOnce(const RunConfig& cfg) {
    const Bytes key(32, 0x42);
    auto cipher = DatagramCipher::create(key);
    const kcpProfile profile = *lookupProfile(cfg.profile);
    const kcpProfile normal = *lookupProfile("normal");

    asio::io_context serverIo, clientIo;
    // Carries the bound endpoint from the server thread to this one. The listener asks for port 0,
    // so the real port is known only after listen returns.
    std::promise<asio::ip::udp::endpoint> listening;
    // Counted on the server thread and polled by the client's coroutine on another, hence atomic;
    // stop goes the other way.
    std::atomic<std::size_t> received{0};
    std::atomic<bool> stop{false};
    RunResult result;
    Clock::time_point start, end;
    std::promise<void> serverDone;

    // Server: listen, accept, tune as the system does, read everything.
    asio::co_spawn(
        serverIo,
        [&]() -> asio::awaitable<void> {
            auto [listener, lec] = co_await KcpListener::listen("127.0.0.1:0", cipher, cfg.dataShards,
                                                                cfg.parityShards);
            if (lec) {
                std::fprintf(stderr, "listen: %s\n", lec.message().c_str());
                std::exit(1);
            }
            listening.set_value(listener->localEndpoint());
            auto [session, aec] = co_await listener->accept();
            if (aec) co_return;
            setKcpSettings(*session, normal);
            setKcpSettings(*session, profile);
            Bytes buf(70000);
            // Ends on the full count, or on stop when the client gave up at its time limit and the
            // full count will not come.
            while (received.load() < cfg.bytes && !stop.load()) {
                // A short deadline, renewed on each pass, brings a read with no data back so that
                // stop is looked at again. That timeout is therefore not an error; any other error
                // ends the loop.
                session->setDeadline(Clock::now() + std::chrono::milliseconds(200));
                auto [n, ec] = co_await session->read(buf);
                if (ec && ec != Errc::timeout) break;
                received += n;
            }
            end = Clock::now();
            result.retransmits += session->stats().retransmits;
            result.timeouts += session->stats().timeouts;
            result.early += session->stats().earlyRetransmits;
            result.queueDrops += session->sendQueueDrops();
            session->close();
            listener->close();
            serverDone.set_value();
        },
        asio::detached);
    // The coroutine was spawned before this thread starts, so run() finds work and does not return
    // at once.
    std::thread serverThread([&] { serverIo.run(); });
    const auto listenAt = listening.get_future().get();

    std::unique_ptr<test::LossyUdpProxy> proxy;
    asio::ip::udp::endpoint target = listenAt;
    if (cfg.loss > 0 || cfg.delayMs > 0) {
        test::LossyUdpProxyConfig pc;
        pc.target = listenAt;
        // Both directions get the same treatment, so a delay of 20 ms adds about 40 ms to the
        // round trip, and acknowledgements are lost as well as data.
        for (auto* link : {&pc.toTarget, &pc.toClient}) {
            link->loss = cfg.loss;
            link->delay = std::chrono::milliseconds(cfg.delayMs);
        }
        proxy = std::make_unique<test::LossyUdpProxy>(pc);
        if (auto ec = proxy->start()) {
            std::fprintf(stderr, "proxy: %s\n", ec.message().c_str());
            std::exit(1);
        }
        target = proxy->endpoint();
    }

    // Read after the listener and proxy are up, so their setup is not charged. Opening the session
    // is charged, though the throughput clock starts only at the first write.
    const double cpuBefore = cpuSeconds();
    // Client: open, tune, write 65508-byte buffers (a multiplexer frame's worth).
    asio::co_spawn(
        clientIo,
        [&]() -> asio::awaitable<void> {
            std::string address = "127.0.0.1:" + std::to_string(target.port());
            auto [session, ec] = co_await KcpSession::open(address, cipher, cfg.dataShards, cfg.parityShards);
            if (ec) {
                std::fprintf(stderr, "open: %s\n", ec.message().c_str());
                std::exit(1);
            }
            setKcpSettings(*session, normal);
            setKcpSettings(*session, profile);
            Bytes chunk(65508);
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31);
            start = Clock::now();
            // The limit may be a fraction of a second, and the clock's integer ticks do not
            // convert from a double without the cast.
            const auto limit =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.timeLimitS));
            std::size_t sent = 0;
            while (sent < cfg.bytes && Clock::now() < limit) {
                // The last write is cut to fit: 256 MB is 4097 full chunks and one of 49180 bytes.
                // The total thus never exceeds cfg.bytes, which the equality test for ok relies
                // on.
                std::size_t n = std::min(chunk.size(), cfg.bytes - sent);
                session->setDeadline(limit);
                auto wec = co_await session->write(ByteSpan(chunk).first(n));
                if (wec) break;
                sent += n;
            }
            // Keep the session (and its retransmissions) alive until the server has it all.
            asio::steady_timer t(clientIo);
            // The count changes on another thread, so it is polled every 5 ms, under the same
            // limit as the writes.
            while (received.load() < sent && Clock::now() < limit) {
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
            stop = true;
            result.retransmits += session->stats().retransmits;
            result.timeouts += session->stats().timeouts;
            result.early += session->stats().earlyRetransmits;
            result.queueDrops += session->sendQueueDrops();
            session->close();
        },
        asio::detached);
    clientIo.run();
    serverDone.get_future().wait();
    serverThread.join();
    // Taken after the join so that the server's work is complete, and before the proxy stops.
    const double cpu = cpuSeconds() - cpuBefore;
    if (proxy) proxy->stop();

    result.moved = received.load();
    result.seconds = std::chrono::duration<double>(end - start).count();
    result.ok = result.moved == cfg.bytes;
    // For example, 256 MB in 2 s is 128 MB/s; 1 CPU second for that quarter of a GB is 4 CPU s/GB.
    result.mbPerS = static_cast<double>(result.moved) / static_cast<double>(1 << 20) / result.seconds;
    result.cpuSPerGb = cpu / (static_cast<double>(result.moved) / static_cast<double>(1u << 30));
    return result;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each median is taken on its own, so the figures in one row may come from different runs.
// Progress goes to stderr and the row to stdout, which keeps a redirected table free of per-run
// lines.
void report(const RunConfig& cfg, int runs) {
    std::vector<double> rates, cpus, retrans;
    bool allOk = true;
    for (int i = 0; i < runs; ++i) {
        RunResult r = runOnce(cfg);
        rates.push_back(r.mbPerS);
        cpus.push_back(r.cpuSPerGb);
        retrans.push_back(static_cast<double>(r.retransmits));
        // One partial run is enough to mark the whole row.
        allOk = allOk && r.ok;
        std::fprintf(stderr, "  run %d: %.1f MB/s, %.2f CPU s/GB, %.1f MB in %.2f s, %llu retransmits (%llu on timeout, %llu early), %llu queue drops\n",
                     i + 1, r.mbPerS, r.cpuSPerGb, static_cast<double>(r.moved) / (1 << 20), r.seconds,
                     static_cast<unsigned long long>(r.retransmits), static_cast<unsigned long long>(r.timeouts),
                     static_cast<unsigned long long>(r.early), static_cast<unsigned long long>(r.queueDrops));
    }
    char fec[16];
    if (cfg.dataShards == 0)
        std::snprintf(fec, sizeof fec, "off");
    else
        std::snprintf(fec, sizeof fec, "%d/%d", cfg.dataShards, cfg.parityShards);
    std::printf("%-7s FEC %-5s loss %4.1f%% delay %3d ms  %7.1f MB/s  %6.2f CPU s/GB  %8.0f retransmits%s\n",
                cfg.profile.c_str(), fec, cfg.loss * 100, cfg.delayMs, median(rates), median(cpus), median(retrans),
                allOk ? "" : "  (time limit: partial transfer)");
    std::fflush(stdout);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
    using qel::RunConfig;
    RunConfig cfg;
    int runs = 5;
    bool custom = false;
    // Options come as name and value pairs, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        std::string value = argv[i + 1];
        // --runs alone keeps the standard matrix; any other option selects a single row built from
        // cfg.
        custom = custom || name != "--runs";
        if (name == "--profile") {
            if (!qel::lookupProfile(value)) {
                std::fprintf(stderr, "unknown profile %s\n", value.c_str());
                return 2;
            }
            cfg.profile = value;
        } else if (name == "--fec") {
            if (value == "off") {
                cfg.dataShards = cfg.parityShards = 0;
            } else if (std::sscanf(value.c_str(), "%d/%d", &cfg.dataShards, &cfg.parityShards) != 2) {
                std::fprintf(stderr, "--fec D/P or off\n");
                return 2;
            }
        } else if (name == "--mb") {
            cfg.bytes = std::stoul(value) << 20;
        } else if (name == "--loss") {
            // A fraction, not a percentage: 0.01 is printed as 1.0%.
            cfg.loss = std::stod(value);
        } else if (name == "--delay") {
            cfg.delayMs = std::stoi(value);
        } else if (name == "--limit") {
            cfg.timeLimitS = std::stod(value);
        } else if (name == "--runs") {
            runs = std::stoi(value);
        } else {
            std::fprintf(stderr,
                         "usage: kcp_session_bench [--profile P] [--fec D/P|off] [--mb N] [--loss p] [--delay ms] "
                         "[--limit s] [--runs N]\n");
            return 2;
        }
    }
    if (custom) {
        qel::report(cfg, runs);
        return 0;
    }
    // The standard matrix.
    for (auto [d, p] : {std::pair{8, 4}, std::pair{0, 0}}) {
        RunConfig c;
        c.dataShards = d;
        c.parityShards = p;
        qel::report(c, runs);
    }
    for (double loss : {0.01, 0.05}) {
        for (const char* name : {"normal", "fast", "turbo"}) {
            RunConfig c;
            c.profile = name;
            c.loss = loss;
            c.delayMs = 20;
            // Smaller transfers, a 20 s limit and at most three runs bound the lossy rows: six
            // rows of three runs send for at most about 360 s.
            c.bytes = 16u << 20;
            c.timeLimitS = 20;
            // --runs can lower the count here but not raise it above 3; the rows without loss use
            // it as given.
            qel::report(c, std::min(runs, 3));
        }
    }
    return 0;
}
