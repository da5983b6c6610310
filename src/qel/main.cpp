// qel entry point.
//  - No argument: generate a key set and print it as three configuration lines.
//  - A configuration path (further arguments are ignored): prepare the
//    process-wide services, load and check the file, start watching it, then
//    hand over for good to the client or server side.
// Every failure before the hand-over is fatal: one log line, exit status 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config_store.h"
#include "config/load_config.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "message/zstd_codec.h"
#include "net/resolver.h"
#include "util/base64.h"
#include "util/log.h"

namespace {

using namespace qel;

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

// Lexical cleaning: repeated separators, "." elements and resolvable ".."
// elements go, and so does a trailing separator.
std::string cleanConfigPath(const char* argument) {
    std::string path = std::filesystem::path(argument).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.empty() ? "." : path;
}

// Call point of the configuration file watch: each change reloads the file.
// Built separately; until then the program runs without reloads, as it does
// when a watch cannot be started.
void startConfigWatch(const std::string& /*path*/) {}

// The client and server sides block here for ever once their tasks run; until
// they land the process simply stays up until it is killed.
[[noreturn]] void runUntilKilled() {
    for (;;) ::pause();
}

[[noreturn]] void runConfigured(const char* argument) {
    installNameResolution();
    if (auto err = initSharedDecompressor()) fatal("failed to init zstd reader: " + *err);
    if (auto err = initSharedCompressor()) fatal("failed to init zstd writer: " + *err);

    std::string path = cleanConfigPath(argument);
    auto store = std::make_shared<ConfigStore>();
    if (auto err = store->loadFile(path)) fatal("error loading config: " + *err);
    publishConfigStore(std::move(store));
    if (auto err = loadConfig()) fatal(*err);

    startConfigWatch(path);

    std::string mode = configStore()->getText("mode");
    if (mode == "client") runUntilKilled();  // startClient
    if (mode == "server") runUntilKilled();  // startServer
    fatal("invalid mode: " + mode);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return generateKeys();
    runConfigured(argv[1]);
}
