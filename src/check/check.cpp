// g++ 12 at -O3 reports a false -Wstringop-overread inside std::map's
// comparison of byte-vector keys (the allow-list table).
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include "check/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "config/load_config.h"
#include "config/parse_addr.h"
#include "crypto/ed25519.h"
#include "net/resolver.h"

namespace qel::check {
namespace {

using Severity = Finding::Severity;

// Folds ASCII letters alone and ignores the locale: 'M' becomes 'm', while digits, dots and the
// bytes of a UTF-8 character come back unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Optimal string alignment distance, letter case ignored.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 stand for an empty prefix, whose distance is the other prefix's length.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbours costs one edit instead of two. For "prot" against "port",
            // at i = 3 and j = 3 the crossed letters match, so d[1][1] + 1 = 1 beats the 2 found
            // above. Both indices must exceed 1, or the look two back would leave the strings and
            // the table.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known keys, as walked: `prefix` is a listed path prefix ("", "options.",
// "options.allowList[].").
struct KeyLevel {
    std::vector<std::string> names;  // the keys at this level, in list order, unique
};

// Cuts each listed path that starts with the prefix at its next '.' or '['. Below "", the path
// "options.allowList[]" yields "options"; below "options." it yields "allowList". Paths with a
// common parent yield the same name, hence the duplicate test. List order is kept because
// nearestKey lets the first candidate win a tie.
KeyLevel levelBelow(std::string_view prefix) {
    KeyLevel level;
    for (const auto& key : configKeys()) {
        if (!key.path.starts_with(prefix)) continue;
        std::string_view rest = key.path.substr(prefix.size());
        std::string name(rest.substr(0, rest.find_first_of(".[")));
        if (std::find(level.names.begin(), level.names.end(), name) == level.names.end())
            level.names.push_back(std::move(name));
    }
    return level;
}

// The prefix has to end in its separator, "." or "[].": a bare name would also match a longer
// sibling that begins with the same letters.
bool hasKeysBelow(std::string_view prefix) {
    return std::any_of(configKeys().begin(), configKeys().end(),
                       [&](const ConfigKey& k) { return k.path.starts_with(prefix); });
}

// Null for a path that is the parent of listed keys but has no entry of its own; walk then skips
// the mode test and goes on to the children.
const ConfigKey* listedKey(std::string_view path) {
    for (const auto& key : configKeys())
        if (key.path == path) return &key;
    return nullptr;
}

struct FileChecker {
    std::string file;
    // Belongs to the caller and has to outlive the checker.
    std::vector<Finding>& findings;
    // Empty until checkFile has loaded the file. While it is empty modeReads accepts every key, so
    // it must be set before walk or the wrong-mode warnings are lost.
    std::string mode;

    void add(std::string path, std::string text, Severity severity = Severity::error) {
        findings.push_back({file, std::move(path), severity, std::move(text)});
    }

    // The entries of a mapping at a listed level; `shown` is the path as the
    // finding names it ("options.allowList[0].").
    void walk(const ConfigValue& map, const std::string& listed, const std::string& shown) {
        KeyLevel level = levelBelow(listed);
        // Fields of list records are also found without regard to letter case.
        bool record = listed.ends_with("[].");
        for (const auto& entry : map.entries) {
            std::string name = entry.key;
            auto known = std::find(level.names.begin(), level.names.end(), name);
            if (known == level.names.end() && record)
                known = std::find_if(level.names.begin(), level.names.end(),
                                     [&](const std::string& n) { return equalsIgnoringCase(n, name); });
            // The value of an unknown key is not entered, so a misspelt mapping gives one finding
            // and not one more for each key inside it.
            if (known == level.names.end()) {
                std::string text = "unknown key";
                if (auto near = nearestKey(name, level.names)) text += "; did you mean " + shown + *near + "?";
                add(shown + name, std::move(text));
                continue;
            }
            // Built from the listed spelling and not from the file's: a record field may have
            // matched in another letter case, and the lookups below compare exactly.
            const std::string listedPath = listed + *known;
            if (const ConfigKey* key = listedKey(listedPath); key && !modeReads(*key)) {
                const char* reader = key->modes == KeyModes::client ? "client" : "server";
                add(shown + name, "read only in " + std::string(reader) + " mode; a " + mode + " ignores it",
                    Severity::warning);
                // The one warning stands for everything below the key as well.
                continue;
            }
            descend(entry.value, listedPath, shown + name);
        }
    }

    // Picks how to go on from the kind of value and the listed paths: a mapping with fixed keys is
    // walked under "path.", list records under "path[].". A value with no listed keys below its
    // path is not entered, whatever it holds.
    void descend(const ConfigValue& value, const std::string& listedPath, const std::string& shownPath) {
        if (hasKeysBelow(listedPath + ".") && value.kind == ConfigValue::Kind::mapping) {
            walk(value, listedPath + ".", shownPath + ".");
        } else if (hasKeysBelow(listedPath + "[].")) {
            // A lone mapping where a list of records is listed is checked as one record; its shown
            // path has no index because the file has none.
            if (value.kind == ConfigValue::Kind::mapping) walk(value, listedPath + "[].", shownPath + ".");
            if (value.kind == ConfigValue::Kind::sequence)
                for (std::size_t i = 0; i < value.items.size(); ++i)
                    if (value.items[i].kind == ConfigValue::Kind::mapping)
                        walk(value.items[i], listedPath + "[].", shownPath + "[" + std::to_string(i) + "].");
        }
    }

    bool modeReads(const ConfigKey& key) const {
        if (key.modes == KeyModes::both) return true;
        if (mode != "client" && mode != "server") return true;  // the load reports the mode
        // Both sides are yes-or-no answers that must agree: for a client key in a server file,
        // true == false gives false, so the key is reported as ignored.
        return (key.modes == KeyModes::client) == (mode == "client");
    }

    // Treats the private key as a 32-byte seed followed by its 32-byte public half. The size test
    // must come first, because the spans and the three-iterator std::equal below do not check
    // lengths themselves.
    void checkKeyPair(const ConfigStore& store) {
        Bytes priv = store.getBytes("privateKey");
        Bytes pub = store.getBytes("publicKey");
        if (priv.size() != kEd25519PrivateKeySize || pub.size() != kEd25519PublicKeySize) return;  // load reports it
        std::span<const std::uint8_t> half(priv.data() + 32, 32);
        if (!std::equal(half.begin(), half.end(), pub.begin())) {
            add("privateKey", "its public half is not publicKey: the two keys are not one pair");
            return;
        }
        // Reached when the stored half equals publicKey, so damage in the seed would go unnoticed
        // without deriving the public key again. A failed derivation is reported the same way.
        auto derived = ed25519KeyPairFromSeed(std::span<const std::uint8_t, 32>(priv.data(), 32));
        if (!derived || !std::equal(half.begin(), half.end(), derived->publicKey.begin()))
            add("privateKey", "its first 32 bytes (the seed) do not give its public half: the key is damaged");
    }

    // Looks at the mode of the file that path leads to, through symbolic links. When stat fails it
    // returns without a finding.
    void checkPermissions(const ConfigStore& store, const std::string& path) {
        if (!store.exists("privateKey")) return;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return;
        // Read bits alone count: 0640 & 0044 leaves 0040 and is reported, 0600 leaves 0 and
        // passes.
        if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
        // The mask 07777 leaves at most four octal digits, so with the terminating zero five of
        // the eight bytes are used.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        add("privateKey", "the file holds a private key and is readable by group or others (mode " + std::string(mode) +
                              "); run: chmod 600 " + path);
    }
};

// A host name to look up, with the path of each key that names it.
struct Lookup {
    std::string host;
    std::vector<std::string> paths;
    std::vector<asio::ip::address> addresses;
    std::error_code error;
    // Stays false if the coroutine ends early, for instance by an exception, which asio::detached
    // drops; the result is then reported as "no answer".
    bool done = false;
};

// Brackets around an IPv6 address are stripped first: "[::1]" is parsed as "::1". The error_code
// overload keeps a host name from throwing.
bool isIpLiteral(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    return !ec;
}

std::string joinPorts(const std::vector<std::uint16_t>& ports) {
    std::string out;
    for (auto p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
    return out;
}

// The addresses of a loaded file: their form, then their names through the DNS server.
void checkAddresses(FileChecker& c, const Settings& s, std::chrono::milliseconds limit) {
    // Keyed by host, so a host named by several keys is looked up once yet reported under each of
    // its paths. Map elements keep their place on insertion, so references to them stay valid.
    std::map<std::string, Lookup> lookups;
    auto want = [&](const std::string& host, const std::string& path) {
        if (host.empty() || isIpLiteral(host)) return;
        auto& l = lookups[host];
        l.host = host;
        l.paths.push_back(path);
    };
    if (s.mode == "client") {
        for (std::size_t i = 0; i < s.raddr.size(); ++i) {
            std::string path = "raddr[" + std::to_string(i) + "]";
            auto parsed = parseAddr(s.raddr[i], false);
            if (parsed.host.empty() || parsed.ports.empty())
                c.add(path, "not host:port[,port...]: \"" + s.raddr[i] + "\"");
            else
                want(parsed.host, path);
        }
    } else {
        // Here an absent host is no fault: ":4000" has a port, and want drops the empty host.
        auto parsed = parseAddr(s.laddr, true);
        if (parsed.ports.empty())
            c.add("laddr", "not [host:]port[,port...]: \"" + s.laddr + "\"");
        else
            want(parsed.host, "laddr");
    }
    for (const auto& [name, address] : s.dsts) {
        auto [hp, ec] = splitHostPort(address);
        if (ec)
            c.add("dsts." + name, "not host:port: \"" + address + "\" (" + ec.message() + ")");
        else
            want(hp.host, "dsts." + name);
    }

    auto [server, ec] = splitHostPort(s.dnsServer);
    // The server must be an IP literal, since a name would itself need a lookup. Without a usable
    // one, each host still waiting gets a finding for each path, so the skipped check shows.
    if (ec || server.host.empty() || !isIpLiteral(server.host)) {
        c.add("options.dnsServer", "not an IP address and port: \"" + s.dnsServer + "\"");
        for (const auto& [host, l] : lookups)
            for (const auto& path : l.paths) c.add(path, "host " + host + " not looked up: no usable DNS server");
        return;
    }
    if (lookups.empty()) return;

    asio::io_context io;
    // One deadline for all lookups, which run side by side: ten slow hosts share the limit instead
    // of taking it ten times.
    Deadline until = Clock::now() + limit;
    for (auto& [host, l] : lookups) {
        asio::co_spawn(
            io,
            [&l, &s, until]() -> asio::awaitable<void> {
                auto [addresses, error] = co_await resolveHost(l.host, until, s.dnsServer);
                l.addresses = std::move(addresses);
                l.error = error;
                l.done = true;
            },
            asio::detached);
    }
    // Returns once the coroutines have finished. They run on this thread and refer to lookups and
    // s, so the results can be read below without a lock.
    io.run();
    for (const auto& [host, l] : lookups) {
        std::string why;
        if (!l.done || l.error)
            why = l.done ? l.error.message() : "no answer";
        else if (l.addresses.empty())
            why = "no addresses";
        if (why.empty()) continue;
        for (const auto& path : l.paths)
            c.add(path, "host " + host + " does not resolve through " + s.dnsServer + ": " + why);
    }
}

// Without a finding for a malformed address, since checkAddresses has already reported it; the
// list is then empty.
std::vector<std::uint16_t> ports(const std::string& address, bool hostOptional) {
    return parseAddr(address, hostOptional).ports;
}

}  // namespace

std::string formatFinding(const Finding& f) {
    std::string out = f.file + ": ";
    if (!f.path.empty()) out += f.path + ": ";
    out += f.severity == Severity::error ? "error: " : "warning: ";
    return out + f.text;
}

std::optional<std::string> nearestKey(std::string_view written, const std::vector<std::string>& candidates) {
    // A match by letter case is taken at once, before distances are compared.
    for (const auto& c : candidates)
        if (equalsIgnoringCase(c, written)) return c;
    std::optional<std::string> best;
    std::size_t bestDistance = 0;
    for (const auto& c : candidates) {
        // The division below rounds down: a three-letter key allows 3 / 2 = 1 edit, a four-letter
        // key 2, a one-letter key none.
        std::size_t d = editDistance(written, c);
        // Close enough to be a typo: two edits at most, and fewer than half of the key.
        if (d > 2 || d > c.size() / 2) continue;
        // Strictly less, so that an equal distance leaves the earlier candidate in place.
        if (!best || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

CheckedFile checkFile(const std::string& path, std::vector<Finding>& findings, std::chrono::milliseconds lookupLimit) {
    CheckedFile out{path, nullptr, nullptr};
    FileChecker c{path, findings, {}};

    // The program's start: the default settings and the file, built as loadConfig
    // builds them, published nowhere.
    auto store = std::make_shared<ConfigStore>();
    if (auto err = store->loadFile(path)) {
        c.add("", "cannot be loaded: " + *err);
        return out;
    }
    // Set before the settings are built, so a file that parsed but was refused keeps its store
    // while its settings stay null.
    out.store = store;
    c.mode = store->getText("mode");
    auto built = buildSettings(*store);
    std::optional<std::string> refused;
    if (!built) refused = built.error();
    if (refused) c.add("", "qel refuses this file: " + *refused);

    // These three need the store alone and also run for a refused file, where a misspelt key may
    // be what explains the refusal.
    c.walk(store->root(), "", "");
    c.checkKeyPair(*store);
    c.checkPermissions(*store, path);
    // The remaining checks read Settings, which a refused file does not have.
    if (refused) return out;

    out.settings = std::move(*built);
    if (out.settings->mode == "server" && out.settings->clients.empty())
        c.add("clients", "no client public keys: the server lets no client in", Severity::warning);
    checkAddresses(c, *out.settings, lookupLimit);
    return out;
}

void checkPair(const CheckedFile& client, const CheckedFile& server, std::vector<Finding>& findings) {
    auto add = [&](const std::string& file, std::string path, std::string text,
                   Severity severity = Severity::error) {
        findings.push_back({file, std::move(path), severity, std::move(text)});
    };
    // Names one file: the server if the client loaded, otherwise the client, even when neither
    // loaded.
    if (!client.settings || !server.settings) {
        add(client.settings ? server.name : client.name, "", "did not load: the pair was not checked");
        return;
    }
    const Settings& c = *client.settings;
    const Settings& s = *server.settings;
    if (c.mode != "client" || s.mode != "server") {
        add(server.name, "mode", "a pair is one client and one server, this is a " + s.mode + " like " + client.name);
        return;
    }

    // Tested before the plain comparison, which would report an old but still accepted key as an
    // error instead of a warning.
    if (std::find(s.previousTKeys.begin(), s.previousTKeys.end(), c.tKey) != s.previousTKeys.end())
        add(client.name, "tKey",
            "is one of " + server.name + "'s options.previousTKeys, not its tKey: it works until the server "
            "drops it; move the client to the server's tKey",
            Severity::warning);
    else if (c.tKey != s.tKey)
        add(client.name, "tKey",
            "differs from " + server.name + "'s tKey: neither side can read the other's datagrams");
    if (c.remotePublicKey != s.publicKey)
        add(client.name, "remotePublicKey", "is not " + server.name + "'s publicKey: the client refuses the server");
    if (std::find(s.clients.begin(), s.clients.end(), c.publicKey) == s.clients.end())
        add(server.name, "clients", "does not hold " + client.name + "'s publicKey: the server refuses the client");

    // Null means no limit for this client: the server has no allow-list, or the list has no entry
    // for its public key. An entry with an empty list is different and allows no name.
    const std::vector<std::string>* allowed = nullptr;
    if (s.allowList)
        if (auto it = s.allowList->find(c.publicKey); it != s.allowList->end()) allowed = &it->second;
    // Destinations are matched by name; the addresses on the two sides are not compared.
    for (const auto& [name, address] : c.dsts) {
        if (!s.dsts.contains(name)) {
            add(client.name, "dsts." + name, server.name + " has no destination " + name);
        } else if (allowed && std::find(allowed->begin(), allowed->end(), name) == allowed->end()) {
            add(client.name, "dsts." + name,
                server.name + "'s options.allowList does not allow " + name + " for this client");
        }
    }

    auto serverPorts = ports(s.laddr, true);
    for (std::size_t i = 0; i < c.raddr.size(); ++i) {
        // One finding for each port that does not fit: with server ports 4000,4001, a raddr entry
        // for ports 4000,4002 is reported for 4002.
        for (auto port : ports(c.raddr[i], false)) {
            if (std::find(serverPorts.begin(), serverPorts.end(), port) != serverPorts.end()) continue;
            add(client.name, "raddr[" + std::to_string(i) + "]",
                "port " + std::to_string(port) + " is not one of " + server.name + "'s laddr ports (" +
                    joinPorts(serverPorts) + ")");
        }
    }
}

}  // namespace qel::check
