// g++ 12 at -O3 reports a false -Wstringop-overread inside std::map's
// comparison of byte-vector keys (the allow-list table).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "config/load_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "config/parse_addr.h"
#include "config/settings.h"

namespace qel {
namespace {

// Every key read below; configKeys() hands it out. A test reads complete
// configurations with a ConfigLookupTrace and fails on any key read that this
// list leaves out, or any listed key left unread.
constexpr ConfigKey kConfigKeys[] = {
    {"mode", KeyModes::both},
    {"tKey", KeyModes::both},
    {"publicKey", KeyModes::both},
    {"privateKey", KeyModes::both},
    {"remotePublicKey", KeyModes::client},
    {"raddr", KeyModes::client},
    {"laddr", KeyModes::server},
    {"clients", KeyModes::server},
    {"dsts", KeyModes::both},
    {"options.profile", KeyModes::server},
    {"options.fecShards", KeyModes::both},
    {"options.MTU", KeyModes::both},
    {"options.noPad", KeyModes::both},
    {"options.dnsServer", KeyModes::both},
    {"options.dialersCount", KeyModes::both},
    {"options.allowList", KeyModes::server},
    {"options.previousTKeys", KeyModes::server},
    {"options.allowList[].publicKey", KeyModes::server},
    {"options.allowList[].dsts", KeyModes::server},
    {"options.streamWindow", KeyModes::both},
    {"options.kcpSendWindow", KeyModes::both},
    {"options.kcpReceiveWindow", KeyModes::both},
    {"options.udpReceiveBuffer", KeyModes::both},
    {"options.udpSendBuffer", KeyModes::both},
    {"options.messagePayload", KeyModes::both},
    {"options.tuning", KeyModes::both},
    {"options.statsAddr", KeyModes::both},
};

// Sizes count the bytes of the value as the store returns it, and a length must match exactly: 64
// for privateKey, 32 for tKey, publicKey, remotePublicKey, each client key and each previous tKey.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kPrivateKeySize = 64;

std::string invalidValue(std::string_view path, std::string_view shown) {
    return "invalid value: " + std::string(path) + "=" + std::string(shown);
}

std::string lengthMessage(std::string_view what, std::size_t size) {
    return std::string(what) + " length should be exactly " + std::to_string(size) + " bytes";
}

// Required values: read by their rule, then empty (or 0) fails the check.
std::optional<std::string> requireText(const ConfigStore& store, std::string_view path, std::string& out) {
    // The value is stored before it is tested, so a failed check leaves `out` empty. Callers pass
    // a local or a field of the copy that buildSettings drops on failure.
    out = store.getText(path);
    if (out.empty()) return invalidValue(path, "");
    return std::nullopt;
}

std::optional<std::string> requireBytes(const ConfigStore& store, std::string_view path, Bytes& out) {
    out = store.getBytes(path);
    if (out.empty()) return invalidValue(path, "[]");
    return std::nullopt;
}

std::optional<std::string> requireInteger(const ConfigStore& store, std::string_view path, std::int64_t& out) {
    out = store.getInteger(path);
    // Only 0 fails here; a negative number passes and is raised to the lower bound by the caller's
    // clamp.
    if (out == 0) return invalidValue(path, "0");
    return std::nullopt;
}

std::optional<std::string> requireTextList(const ConfigStore& store, std::string_view path,
                                           std::vector<std::string>& out) {
    out = store.getTextList(path);
    if (out.empty()) return invalidValue(path, "[]");
    return std::nullopt;
}

// A present key whose value is not empty.
bool holdsValue(const ConfigValue* v) { return v && v->kind != ConfigValue::Kind::null; }

// Clamping in 64 bits before the cast keeps large values from wrapping: 4294967296 with bounds 128
// and 65535 gives 65535, while casting first would give 0 and then 128. Both bounds must fit in an
// int.
int clampToInt(std::int64_t v, std::int64_t lo, std::int64_t hi) { return static_cast<int>(std::clamp(v, lo, hi)); }

struct AllowRecord {
    Bytes publicKey;
    std::vector<std::string> dsts;
};

// Turns one entry into a record; a field left out stays empty, and null gives a wholly empty
// record. That is no error here, but loadServer then refuses the empty publicKey, because every
// client key there has 32 bytes. `where` is the entry's path for error texts.
Decoded<AllowRecord> decodeAllowRecord(const ConfigValue& v, const std::string& where) {
    AllowRecord record;
    if (v.kind == ConfigValue::Kind::null) return record;
    if (v.kind != ConfigValue::Kind::mapping) {
        const char* got = v.kind == ConfigValue::Kind::scalar ? "text" : "a sequence";
        return std::unexpected(where + ": expected a record, got " + got);
    }
    if (const ConfigValue* key = findRecordField(v, "publicKey")) {
        auto bytes = decodeBytes(*key, where + ".publicKey");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        record.publicKey = std::move(*bytes);
    }
    if (const ConfigValue* names = findRecordField(v, "dsts")) {
        auto list = decodeTextList(*names, where + ".dsts");
        if (!list) return std::unexpected(std::move(list.error()));
        record.dsts = std::move(*list);
    }
    return record;
}

Decoded<std::vector<AllowRecord>> decodeAllowList(const ConfigValue& v, const std::string& where) {
    std::vector<AllowRecord> out;
    if (v.kind == ConfigValue::Kind::null) return out;
    if (v.kind != ConfigValue::Kind::sequence) {  // a single record
        auto one = decodeAllowRecord(v, where);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
        return out;
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        // The index becomes part of the path passed down, so the key of the third record is
        // decoded under "options.allowList[2].publicKey".
        auto one = decodeAllowRecord(v.items[i], where + "[" + std::to_string(i) + "]");
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

// The server's part of the checks, after `mode` was found to be "server".
std::optional<std::string> loadServer(const ConfigStore& store, Settings& s) {
    // Needs s.tKey and s.dsts as check has already filled them, since the previous tKeys and the
    // allow list are compared with them below.
    if (auto err = requireText(store, "laddr", s.laddr)) return err;

    if (const ConfigValue* clients = store.find("clients"); holdsValue(clients)) {
        auto list = decodeBytesList(*clients, "clients");
        if (!list) return "failed to load clients list: " + list.error();
        s.clients = std::move(*list);
    }
    // Also covers clients kept from the base Settings when the file has none. With every key at 32
    // bytes, an empty publicKey in the allow list cannot match.
    for (const auto& key : s.clients)
        if (key.size() != kKeySize) return lengthMessage("client public key", kKeySize);

    s.previousTKeys.clear();  // left out: none, whatever an earlier load had
    if (const ConfigValue* previous = store.find("options.previousTKeys"); holdsValue(previous)) {
        auto list = decodeBytesList(*previous, "options.previousTKeys");
        if (!list) return "failed to load previousTKeys: " + list.error();
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Bytes& key = (*list)[i];
            if (key.size() != kKeySize) return lengthMessage("previous tKey", kKeySize);
            if (key == s.tKey) return "previous tKey equals tKey";
            // Searches just the entries before i, so a key does not find itself: for A, B, A the
            // match comes at i = 2, and at i = 0 the range is empty.
            if (std::find(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(i), key) !=
                list->begin() + static_cast<std::ptrdiff_t>(i))
                return "previous tKey listed twice";
        }
        s.previousTKeys = std::move(*list);
    }

    const ConfigValue* allow = store.find("options.allowList");
    // An absent key keeps the base's table. A null value goes on instead: it decodes to no
    // records, and the empty table then replaces the old one.
    if (!allow) return std::nullopt;
    auto records = decodeAllowList(*allow, "options.allowList");
    if (!records) return "failed to load allow list: " + records.error();
    std::map<Bytes, std::vector<std::string>> table;
    for (auto& record : *records) {
        if (std::find(s.clients.begin(), s.clients.end(), record.publicKey) == s.clients.end())
            return "non-existent client public key: " + formatByteValues(record.publicKey);
        for (const auto& name : record.dsts)
            if (!s.dsts.contains(name)) return "non-existent destination: " + name;
        // Two records with the same publicKey are not merged: the later one's dsts replace the
        // earlier's. The move has to follow the loop above, which still reads the names.
        table[record.publicKey] = std::move(record.dsts);
    }
    s.allowList = std::move(table);
    return std::nullopt;
}

// An optional integer option: absent keeps `out`; 0 (or text that is no number)
// is refused; anything else is clamped to lo..hi.
template <class T>
std::optional<std::string> loadClamped(const ConfigStore& store, std::string_view path, std::int64_t lo,
                                       std::int64_t hi, T& out) {
    if (!store.exists(path)) return std::nullopt;
    std::int64_t value = 0;
    if (auto err = requireInteger(store, path, value)) return err;
    // With a lower bound of 1, -5 becomes 1. T must be able to hold both bounds, as the cast
    // itself checks nothing.
    out = static_cast<T>(std::clamp(value, lo, hi));
    return std::nullopt;
}

// The long-link settings: stream window, KCP windows, socket buffers, message size.
std::optional<std::string> loadLongLink(const ConfigStore& store, Settings& s) {
    if (auto err = loadClamped(store, "options.streamWindow", kMinStreamWindow, kMaxStreamWindow, s.streamWindow))
        return err;
    // Set once the value has been accepted and not cleared here, so a later load without the key
    // keeps the flag together with the kept window.
    if (store.exists("options.streamWindow")) s.streamWindowGiven = true;
    if (auto err = loadClamped(store, "options.kcpSendWindow", 1, kMaxKcpWindow, s.kcpSendWindow)) return err;
    if (auto err = loadClamped(store, "options.kcpReceiveWindow", 1, kMaxKcpWindow, s.kcpReceiveWindow)) return err;
    if (auto err = loadClamped(store, "options.udpReceiveBuffer", kMinUdpBuffer, kMaxUdpBuffer, s.udpReceiveBuffer))
        return err;
    if (auto err = loadClamped(store, "options.udpSendBuffer", kMinUdpBuffer, kMaxUdpBuffer, s.udpSendBuffer))
        return err;
    if (auto err = loadClamped(store, "options.messagePayload", 1, kMaxMessagePayload, s.messagePayload))
        return err;
    if (!store.exists("options.tuning")) return std::nullopt;
    const std::string tuning = store.getText("options.tuning");
    // Matched exactly, letter case included; other text, the empty one too, is an error and does
    // not fall back to a default.
    if (tuning == "adaptive") {
        s.tuning = Tuning::adaptive;
    } else if (tuning == "fixed") {
        s.tuning = Tuning::fixed;
    } else {
        return invalidValue("options.tuning", tuning);
    }
    return std::nullopt;
}

// The statistics endpoint's address: an IPv4 address and one port, with no
// name to resolve (the HTTP server of Debian's prometheus-cpp has no IPv6).
std::optional<std::string> loadStatsAddr(const ConfigStore& store, Settings& s) {
    if (!store.exists("options.statsAddr")) return std::nullopt;
    std::string text;
    if (auto err = requireText(store, "options.statsAddr", text)) return err;
    const AddrList parsed = parseAddr(text, false);
    in_addr address{};
    const bool ipv4 = ::inet_pton(AF_INET, parsed.host.c_str(), &address) == 1;
    if (parsed.ports.size() != 1 || parsed.ports[0] == 0 || !ipv4) return invalidValue("options.statsAddr", text);
    s.statsAddr = text;
    return std::nullopt;
}

// Runs the checks in a fixed order and returns the first failure, with `s` possibly half filled by
// then. tKey and dsts are read before loadServer runs, which relies on them. An unknown mode is
// reported last, so a file that also has a short tKey gets the tKey message.
std::optional<std::string> check(const ConfigStore& store, Settings& s) {
    s.mode = store.getText("mode");
    bool client = s.mode == "client";
    bool server = s.mode == "server";

    if (server) {
        if (store.exists("options.profile"))
            if (auto err = requireText(store, "options.profile", s.profile)) return err;
        // Looked up even when the key is absent, so that serverProfile matches the name in
        // s.profile whether it came from the file or the base.
        auto profile = lookupProfile(s.profile);
        if (!profile) return "unknown profile: " + s.profile;
        s.serverProfile = *profile;
    }

    if (store.exists("options.fecShards")) {
        std::int64_t n = store.getInteger("options.fecShards");
        if (n == -1) {
            s.dataShards = 0;
            s.parityShards = 0;
        } else {
            // Values other than -1 are clamped, 0 included, and parity is half the data count
            // rounded down: 10 gives 10 and 5, 7 gives 7 and 3, 0 gives 4 and 2.
            s.dataShards = clampToInt(n, 4, 64);
            s.parityShards = s.dataShards / 2;
        }
    }

    s.tKey = store.getBytes("tKey");
    // The base's tKey is already overwritten here, so it cannot stand in for one the file leaves
    // out.
    if (s.tKey.size() != kKeySize) return "tKey length should be exactly 32 bytes";

    if (const ConfigValue* dsts = store.find("dsts"); holdsValue(dsts)) {
        auto table = decodeTextTable(*dsts, "dsts");
        if (!table) return "failed to load dsts: " + table.error();
        // Merges by name: a base with a and b and a file with b and c give a, b and c, with b's
        // address from the file. The emptiness test below sees this merged table, so a file
        // without dsts passes when the base has some.
        for (auto& [name, address] : *table) s.dsts[name] = std::move(address);
    }
    if (s.dsts.empty()) return "no destinations";

    if (auto err = requireBytes(store, "publicKey", s.publicKey)) return err;
    if (s.publicKey.size() != kKeySize) return lengthMessage("public key", kKeySize);

    if (auto err = requireBytes(store, "privateKey", s.privateKey)) return err;
    if (s.privateKey.size() != kPrivateKeySize) return lengthMessage("private key", kPrivateKeySize);

    if (store.getFlag("options.noPad")) s.noPad = true;

    if (store.exists("options.MTU")) {
        std::int64_t mtu = 0;
        if (auto err = requireInteger(store, "options.MTU", mtu)) return err;
        s.MTU = clampToInt(mtu, 128, 65535);
    }

    if (store.exists("options.dnsServer"))
        if (auto err = requireText(store, "options.dnsServer", s.dnsServer)) return err;

    if (store.exists("options.dialersCount")) {
        std::int64_t count = 0;
        if (auto err = requireInteger(store, "options.dialersCount", count)) return err;
        s.dialersCount = clampToInt(count, 1, INT_MAX);
    }

    if (auto err = loadLongLink(store, s)) return err;
    if (auto err = loadStatsAddr(store, s)) return err;

    if (client) {
        if (auto err = requireBytes(store, "remotePublicKey", s.remotePublicKey)) return err;
        if (s.remotePublicKey.size() != kKeySize) return lengthMessage("remote public key", kKeySize);
        // Ends the client's checks; raddr entries are stored as text, and their address form is
        // not parsed here.
        return requireTextList(store, "raddr", s.raddr);
    }
    if (server) return loadServer(store, s);
    return "invalid mode: " + s.mode;
}

}  // namespace

std::span<const ConfigKey> configKeys() { return kConfigKeys; }

std::string formatByteValues(ByteSpan bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(bytes[i]);
    }
    out += ']';
    return out;
}

// Works on a copy of `base`, so a failure at a late check drops the half-filled copy and leaves
// `base` untouched. The result is handed out as const.
std::expected<std::shared_ptr<const Settings>, std::string> buildSettings(const ConfigStore& store,
                                                                          const Settings& base) {
    auto next = std::make_shared<Settings>(base);
    if (auto err = check(store, *next)) return std::unexpected(std::move(*err));
    return next;
}

std::expected<std::shared_ptr<const Settings>, std::string> buildSettings(const ConfigStore& store) {
    return buildSettings(store, Settings{});
}

std::optional<std::string> loadConfig(const ConfigStore& store) {
    // Reading the Settings in force and publishing the new ones are two steps, so calls must not
    // overlap, or one could start from Settings the other is replacing. reloadConfig holds its
    // mutex across the call.
    auto built = buildSettings(store, *currentSettings());
    if (!built) return std::move(built.error());
    publishSettings(std::move(*built));
    return std::nullopt;
}

// Uses the process's current store, so a caller with a newly read file publishes its store first,
// as reloadConfig does.
std::optional<std::string> loadConfig() { return loadConfig(*configStore()); }

}  // namespace qel
