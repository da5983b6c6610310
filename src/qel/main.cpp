// qel entry point.
//  - No argument: generate a key set and print it as three configuration lines.
//  - --help (-h) or --version (-V) as the first argument: print the usage or
//    the version on standard output, exit status 0.
//  - A configuration path (further arguments are ignored): prepare the
//    process-wide services, load and check the file, start watching it, then
//    hand over for good to the client or server side. There SIGHUP reloads the
//    file as a change of it does, and SIGTERM or SIGINT end the process with
//    exit status 0.
// Every failure before the hand-over is fatal: one log line, exit status 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "config/config_store.h"
#include "config/config_watcher.h"
#include "config/load_config.h"
#include "config/reload.h"
#include "config/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/zstd_codec.h"
#include "net/resolver.h"
#include "server/server.h"
#include "stats/stats_endpoint.h"
#include "util/base64.h"
#include "util/heap_return.h"
#include "util/log.h"
#include "util/process_signals.h"
#include "util/version.h"

namespace {

using namespace qel;

constexpr std::string_view kUsage =
    "usage: qel                 print a new key set as three configuration lines\n"
    "       qel FILE            run as the client or server that FILE configures\n"
    "       qel --version (-V)  print the version\n"
    "       qel --help (-h)     print this text\n"
    "A running qel reloads FILE when it changes and on SIGHUP, and ends on\n"
    "SIGTERM or SIGINT with exit status 0. See qel(1) and qel.yaml(5).\n";

int printText(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// SIGTERM and SIGINT: nothing is left to write (log lines are written whole as
// they happen), so the process ends at once and the kernel releases every
// socket; local connections see their TCP close, the peer sees its sessions
// end as after any lost connection.
[[noreturn]] void stopOnSignal() {
    std::fflush(stdout);
    ::_exit(0);
}

int generateKeys() {
    auto pair = generateEd25519KeyPair();
    if (!pair) fatal("failed to generate ed25519 key pair: the random source failed");
    Bytes tKey(32);
    osRandomBytes(tKey);
    std::string out = "tKey: !!binary " + base64Encode(tKey) + "\n" +
                      "publicKey: !!binary " + base64Encode(pair->publicKey) + "\n" +
                      "privateKey: !!binary " + base64Encode(pair->privateKey) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

[[noreturn]] void runConfigured(const char* argument) {
    // Before any thread starts: SIGHUP, SIGTERM and SIGINT wait for the I/O
    // thread, which takes them once the client or server side runs.
    holdSignals();
    installNameResolution();
    if (auto err = initSharedDecompressor()) fatal("failed to init zstd reader: " + *err);
    if (auto err = initSharedCompressor()) fatal("failed to init zstd writer: " + *err);

    std::string path = cleanPath(argument);
    auto store = std::make_shared<ConfigStore>();
    if (auto err = store->loadFile(path)) fatal("error loading config: " + *err);
    publishConfigStore(std::move(store));
    if (auto err = loadConfig()) fatal(*err);

    // A watch that cannot be started is not reported: the program runs without reloads.
    startConfigWatch(path);
    // SIGHUP reloads through the same procedure as the watch, SIGTERM and SIGINT stop.
    setSignalActions({[path] { requestReload(path); }, stopOnSignal});

    std::string mode = configStore()->getText("mode");
    auto settings = currentSettings();
    // Off unless configured; it runs for the life of the process.
    static std::unique_ptr<StatsEndpoint> statsEndpoint;
    if (!settings->statsAddr.empty()) {
        auto started = StatsEndpoint::start(settings->statsAddr);
        if (!started) fatal("failed to start the statistics endpoint on " + settings->statsAddr + ": " + started.error());
        statsEndpoint = std::move(*started);
    }
    // Free heap left behind by a burst of streams goes back to the system.
    startHeapReturn(std::chrono::seconds(10), 8 * 1024 * 1024);
    if (mode == "client") startClient(settings->raddr, settings->dsts, settings->dialersCount);
    if (mode == "server") startServer(settings->laddr);
    fatal("invalid mode: " + mode);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return generateKeys();
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") return printText(kUsage);
    if (first == "--version" || first == "-V") return printText(versionLine("qel") + "\n");
    runConfigured(argv[1]);
}
