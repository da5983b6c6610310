// Configuration text through both ways it reaches the program: parsed and
// checked directly (ConfigStore::loadText, then loadConfig), and written to a
// file that the reload procedure reads (reloadConfig, as the watch calls it).
// Both start from the default Settings and must agree: the same verdict and,
// when the text passes, the same Settings, which must hold only values the
// checks allow. The file lives in a directory of its own under TMPDIR, created
// once and removed at exit; no watch or thread is started.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config_store.h"
#include "config/load_config.h"
#include "config/reload.h"
#include "config/settings.h"
#include "net/resolver.h"
#include "util/log.h"

namespace {

using namespace qel;

struct Fixture {
    std::string dir;
    std::string file;
    std::string lastLine;  // the last log line without its time stamp
    int reloads = 0;  // observer calls

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-config-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        file = dir + "/config.yaml";
        // "YYYY/MM/DD HH:MM:SS " precedes each message.
        setLogSink([this](std::string_view line) { lastLine = line.substr(std::min<std::size_t>(20, line.size())); });
        addReloadObserver([this] { ++reloads; });
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fixture().dir, ec);
        });
    }

    static Fixture& fixture() {
        static Fixture* f = new Fixture();
        return *f;
    }

    void write(std::string_view text) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
};

void reset() {
    publishSettings(std::make_shared<Settings>());
    publishConfigStore(std::make_shared<ConfigStore>());
}

bool sameSettings(const Settings& a, const Settings& b) {
    return a.mode == b.mode && a.tKey == b.tKey && a.publicKey == b.publicKey && a.privateKey == b.privateKey &&
           a.dsts == b.dsts && a.noPad == b.noPad && a.MTU == b.MTU && a.dataShards == b.dataShards &&
           a.parityShards == b.parityShards && a.dnsServer == b.dnsServer && a.dialersCount == b.dialersCount &&
           a.remotePublicKey == b.remotePublicKey && a.raddr == b.raddr && a.profile == b.profile &&
           a.serverProfile == b.serverProfile && a.laddr == b.laddr && a.clients == b.clients &&
           a.allowList == b.allowList && a.streamWindow == b.streamWindow && a.kcpSendWindow == b.kcpSendWindow &&
           a.kcpReceiveWindow == b.kcpReceiveWindow && a.udpReceiveBuffer == b.udpReceiveBuffer &&
           a.udpSendBuffer == b.udpSendBuffer && a.messagePayload == b.messagePayload;
}

// What a Settings record that passed the checks holds.
void checkAccepted(const Settings& s) {
    const bool client = s.mode == "client";
    if (!client && s.mode != "server") std::abort();
    if (s.tKey.size() != 32 || s.publicKey.size() != 32 || s.privateKey.size() != 64) std::abort();
    if (s.dsts.empty()) std::abort();
    if (s.MTU < 128 || s.MTU > 65535 || s.dialersCount < 1) std::abort();
    const bool fecOff = s.dataShards == 0 && s.parityShards == 0;
    const bool fecDefault = s.dataShards == 8 && s.parityShards == 4;
    if (!fecOff && !fecDefault && !(s.dataShards >= 4 && s.dataShards <= 64 && s.parityShards == s.dataShards / 2))
        std::abort();
    if (s.streamWindow < kMinStreamWindow || s.streamWindow > kMaxStreamWindow) std::abort();
    if (s.kcpSendWindow < 0 || s.kcpSendWindow > kMaxKcpWindow) std::abort();
    if (s.kcpReceiveWindow < 0 || s.kcpReceiveWindow > kMaxKcpWindow) std::abort();
    if (s.udpReceiveBuffer != 0 && (s.udpReceiveBuffer < kMinUdpBuffer || s.udpReceiveBuffer > kMaxUdpBuffer))
        std::abort();
    if (s.udpSendBuffer != 0 && (s.udpSendBuffer < kMinUdpBuffer || s.udpSendBuffer > kMaxUdpBuffer)) std::abort();
    if (s.messagePayload < 1 || s.messagePayload > kMaxMessagePayload) std::abort();
    if (client) {
        if (s.remotePublicKey.size() != 32 || s.raddr.empty()) std::abort();
    } else {
        if (s.laddr.empty() || !lookupProfile(s.profile) || *lookupProfile(s.profile) != s.serverProfile)
            std::abort();
        for (const auto& key : s.clients)
            if (key.size() != 32) std::abort();
        if (s.allowList)
            for (const auto& [key, names] : *s.allowList) {
                if (std::find(s.clients.begin(), s.clients.end(), key) == s.clients.end()) std::abort();
                for (const auto& name : names)
                    if (!s.dsts.contains(name)) std::abort();
            }
    }
    // The addresses are taken apart later, when they are used.
    splitHostPort(s.dnsServer);
    splitHostPort(s.laddr);
    for (const auto& a : s.raddr) splitHostPort(a);
    for (const auto& [name, address] : s.dsts) splitHostPort(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = Fixture::fixture();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Directly.
    reset();
    ConfigStore store;
    std::optional<std::string> verdict = store.loadText(text);
    if (!verdict) verdict = loadConfig(store);
    const auto direct = currentSettings();
    if (!verdict) checkAccepted(*direct);

    // Through the reload procedure.
    reset();
    f.write(text);
    const int reloadsBefore = f.reloads;
    reloadConfig(f.file, std::nullopt);
    const bool reloaded = f.reloads == reloadsBefore + 1;
    if (reloaded != (f.lastLine == "config was successfully reloaded\n")) std::abort();
    if (reloaded == verdict.has_value()) std::abort();
    if (reloaded) {
        if (!sameSettings(*direct, *currentSettings())) std::abort();
    } else {
        // The same failure, reported as the reload's one line.
        std::string expected = "error reloading config: " + *verdict;
        if (expected.back() != '\n') expected += '\n';
        if (f.lastLine != expected) std::abort();
    }
    return 0;
}
