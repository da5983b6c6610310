// g++ 12 at -O3 reports a false -Wstringop-overread inside std::map's
// comparison of byte-vector keys.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "config/load_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/parse_addr.h"
#include "config/settings.h"
#include "util/base64.h"

namespace qel {
namespace {

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }
// Every key in these tests is one byte repeated, so a mix-up between two keys shows by its value
// alone.
std::string binary(std::size_t n, std::uint8_t value) { return "!!binary " + base64Encode(filled(n, value)); }

// These repeat the lengths and fill bytes written into the base files below; a change in one place
// must be made in the other.
const Bytes kTKey = filled(32, 1);
const Bytes kPublic = filled(32, 2);
const Bytes kPrivate = filled(64, 3);  // deliberately unrelated to kPublic: never compared
const Bytes kRemote = filled(32, 4);
const Bytes kClientA = filled(32, 5);
const Bytes kClientB = filled(32, 6);

// A configuration file as (top-level key, YAML value) lines; a value starting
// with a newline is a block. kOmit drops a key of the base file.
using Fields = std::vector<std::pair<std::string, std::string>>;
// Compared as a whole value by yaml(), so this text itself never reaches a file.
const std::string kOmit = "<omit>";

// A client file that loads as it stands, so that a case can override one field and test one check.
// `mode` has to stay the first entry: LongLinkOptions and Tuning read base[0].second as the name
// of the side in their traces.
Fields clientBase() {
    return {{"mode", "client"},
            {"tKey", binary(32, 1)},
            {"publicKey", binary(32, 2)},
            {"privateKey", binary(64, 3)},
            {"remotePublicKey", binary(32, 4)},
            {"raddr", "[\"127.0.0.1:4000,4001\", \"[::1]:4002\"]"},
            {"dsts", "{web: \"127.0.0.1:8080\", ssh: \"127.0.0.1:2222\"}"}};
}

// The server counterpart. It lists two client keys, with fill bytes 5 and 6, so that allow lists
// can name either; the cases use fill byte 9 for a key that is not a client.
Fields serverBase() {
    return {{"mode", "server"},
            {"tKey", binary(32, 1)},
            {"publicKey", binary(32, 2)},
            {"privateKey", binary(64, 3)},
            {"laddr", "\":4000,4001\""},
            {"clients", "[" + binary(32, 5) + ", " + binary(32, 6) + "]"},
            {"dsts", "{web: \"127.0.0.1:80\", ssh: \"127.0.0.1:22\"}"}};
}

// `base` is a copy and can be edited. An override replaces the value in place or, for a new key,
// is added at the end, so no key appears twice, which the store would refuse. The whole top-level
// value is replaced: overriding `options` does not merge with options that were there.
std::string yaml(Fields base, const Fields& overrides) {
    for (const auto& [key, value] : overrides) {
        auto it = std::find_if(base.begin(), base.end(), [&](const auto& f) { return f.first == key; });
        if (it != base.end())
            it->second = value;
        else
            base.emplace_back(key, value);
    }
    std::string out;
    for (const auto& [key, value] : base) {
        // Applies to added keys as well: omitting a key that the base lacks has no effect.
        if (value == kOmit) continue;
        // A block value begins with its own newline, so no space is put before it; `options` with
        // "\n  MTU: 1300" gives "options:" and then an indented line.
        out += key + ":" + (value.starts_with('\n') ? value : " " + value) + "\n";
    }
    return out;
}

// The settings are shared by the whole process and a load builds on the ones in force, so a test
// has to start from the defaults; otherwise options of an earlier load would carry over.
void resetSettings() { publishSettings(std::make_shared<const Settings>()); }

// Keeps two kinds of failure apart: text that the store cannot parse is a mistake in the test and
// is recorded here, while the returned error comes from the checks of loadConfig. When nothing is
// returned, the new settings have been published.
std::optional<std::string> loadText(const std::string& text) {
    ConfigStore store;
    auto err = store.loadText(text);
    EXPECT_FALSE(err) << *err << "\nin:\n" << text;
    return loadConfig(store);
}

struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> error;  // none: loads
    // Runs only after a successful load, on the published settings. The default is an empty
    // function, for cases where the outcome of the load is all that is tested.
    std::function<void(const Settings&)> check = {};
};

// Gives the whole `options` value, so a case that uses it sets no other option.
std::string allowList(const std::string& records) { return "{allowList: " + records + "}"; }

// A refused file gives one message, that of the first check that fails. The first rows pin the
// order: profile on a server, tKey, dsts, publicKey, privateKey, MTU, dnsServer, dialersCount,
// then remotePublicKey and raddr on a client; on a server laddr comes before clients, and clients
// before the allow list. Moving a check changes the message for files with several mistakes.
TEST(LoadConfig, ChecksInOrderWithTheirMessages) {
    // The key binary(32, 9) as error messages print it: 32 decimal values between brackets.
    const std::string key9List = "[9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9]";
    // 16 ASCII letters and 16 two-byte characters make 32 characters but 48 bytes. The row that
    // uses it shows that the length of tKey is counted in bytes.
    const std::string utf8Key = "\"" + std::string(16, 'a') + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "\xC3\xA9";  // 16 characters, 32 bytes
        return s;
    }() + "\"";
    // The option rows show different treatments. For MTU and dialersCount a value that reads as 0
    // is refused, and one out of range is clamped: MTU 100 becomes 128 and 70000 becomes 65535,
    // dialersCount -3 becomes 1. fecShards is not refused in any row: -1 gives no shards at all,
    // while 0, -2 and unreadable text give 4 data shards and 100 gives 64. Parity is half the data
    // shards, rounded down, so 7 gives 3.
    const std::vector<Case> cases = {
        // The whole order on files that fail several checks at once.
        {"empty file", "", "tKey length should be exactly 32 bytes"},
        {"bad mode and bad tKey", yaml(clientBase(), {{"mode", "nope"}, {"tKey", "short"}}),
         "tKey length should be exactly 32 bytes"},
        {"profile before tKey", yaml(serverBase(), {{"options", "{profile: Turbo}"}, {"tKey", kOmit}}),
         "unknown profile: Turbo"},
        {"fecShards is no check", yaml(clientBase(), {{"options", "{fecShards: abc}"}, {"tKey", kOmit}}),
         "tKey length should be exactly 32 bytes"},
        {"dsts before keys", yaml(clientBase(), {{"dsts", kOmit}, {"publicKey", kOmit}}), "no destinations"},
        {"publicKey before privateKey", yaml(clientBase(), {{"publicKey", kOmit}, {"privateKey", kOmit}}),
         "invalid value: publicKey=[]"},
        {"privateKey before options", yaml(clientBase(), {{"privateKey", kOmit}, {"options", "{MTU: 0}"}}),
         "invalid value: privateKey=[]"},
        {"MTU before dnsServer", yaml(clientBase(), {{"options", "{MTU: 0, dnsServer: '', dialersCount: 0}"}}),
         "invalid value: options.MTU=0"},
        {"dnsServer before dialersCount", yaml(clientBase(), {{"options", "{dnsServer: '', dialersCount: 0}"}}),
         "invalid value: options.dnsServer="},
        {"dialersCount before client keys",
         yaml(clientBase(), {{"options", "{dialersCount: 0}"}, {"remotePublicKey", kOmit}}),
         "invalid value: options.dialersCount=0"},
        {"remote key before raddr", yaml(clientBase(), {{"remotePublicKey", kOmit}, {"raddr", kOmit}}),
         "invalid value: remotePublicKey=[]"},
        {"laddr before clients", yaml(serverBase(), {{"laddr", kOmit}, {"clients", "[abc]"}}),
         "invalid value: laddr="},
        {"clients before allow list", yaml(serverBase(), {{"clients", "[abc]"}, {"options", allowList("x")}}),
         "client public key length should be exactly 32 bytes"},

        // Mode.
        {"mode Client", yaml(clientBase(), {{"mode", "Client"}}), "invalid mode: Client"},
        {"mode SERVER", yaml(serverBase(), {{"mode", "SERVER"}}), "invalid mode: SERVER"},
        {"mode absent", yaml(clientBase(), {{"mode", kOmit}}), "invalid mode: "},
        {"mode a number", yaml(clientBase(), {{"mode", "123"}}), "invalid mode: 123"},

        // Profile.
        {"profile absent is normal", yaml(serverBase(), {}), std::nullopt,
         [](const Settings& s) {
             // The name and the looked-up parameters are separate fields that have to agree, so
             // both are compared.
             EXPECT_EQ(s.profile, "normal");
             EXPECT_EQ(s.serverProfile, *lookupProfile("normal"));
         }},
        {"profile turbo", yaml(serverBase(), {{"options", "{profile: turbo}"}}), std::nullopt,
         [](const Settings& s) {
             EXPECT_EQ(s.profile, "turbo");
             EXPECT_EQ(s.serverProfile, *lookupProfile("turbo"));
         }},
        {"profile empty", yaml(serverBase(), {{"options", "{profile: ''}"}}), "invalid value: options.profile="},
        {"profile null", yaml(serverBase(), {{"options", "{profile: ~}"}}), "invalid value: options.profile="},
        {"profile not read on a client", yaml(clientBase(), {{"options", "{profile: Turbo}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.profile, "normal"); }},

        // tKey.
        {"tKey absent", yaml(clientBase(), {{"tKey", kOmit}}), "tKey length should be exactly 32 bytes"},
        {"tKey 31 bytes", yaml(clientBase(), {{"tKey", binary(31, 1)}}), "tKey length should be exactly 32 bytes"},
        {"tKey 33 bytes", yaml(clientBase(), {{"tKey", binary(33, 1)}}), "tKey length should be exactly 32 bytes"},
        {"tKey plain 32 characters", yaml(clientBase(), {{"tKey", std::string(32, 'k')}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.tKey, filled(32, 'k')); }},
        {"tKey 32 characters of 48 bytes", yaml(clientBase(), {{"tKey", utf8Key}}),
         "tKey length should be exactly 32 bytes"},

        // dsts.
        {"dsts absent", yaml(clientBase(), {{"dsts", kOmit}}), "no destinations"},
        {"dsts empty mapping", yaml(clientBase(), {{"dsts", "{}"}}), "no destinations"},
        {"dsts null", yaml(clientBase(), {{"dsts", "~"}}), "no destinations"},
        {"dsts a sequence", yaml(clientBase(), {{"dsts", "[a, b]"}}),
         "failed to load dsts: dsts: expected a mapping, got a sequence"},
        {"dsts a text", yaml(clientBase(), {{"dsts", "web"}}),
         "failed to load dsts: dsts: expected a mapping, got text"},
        {"dsts value a mapping", yaml(clientBase(), {{"dsts", "{web: {a: b}}"}}),
         "failed to load dsts: dsts.web: expected text, got a mapping"},
        {"dsts values as text", yaml(clientBase(), {{"dsts", "{web: 8080, db: ~}"}}), std::nullopt,
         [](const Settings& s) {
             // The number is kept as text and the null becomes an empty text. Neither is refused,
             // so loading does not check that a destination is a usable address.
             EXPECT_EQ(s.dsts, (std::map<std::string, std::string>{{"web", "8080"}, {"db", ""}}));
         }},

        // Own keys.
        {"publicKey 31 bytes", yaml(clientBase(), {{"publicKey", binary(31, 2)}}),
         "public key length should be exactly 32 bytes"},
        {"publicKey empty", yaml(clientBase(), {{"publicKey", "''"}}), "invalid value: publicKey=[]"},
        {"privateKey 63 bytes", yaml(clientBase(), {{"privateKey", binary(63, 3)}}),
         "private key length should be exactly 64 bytes"},

        // Options: fecShards.
        {"fecShards -1", yaml(clientBase(), {{"options", "{fecShards: -1}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(0, 0)); }},
        {"fecShards 0", yaml(clientBase(), {{"options", "{fecShards: 0}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(4, 2)); }},
        {"fecShards -2", yaml(clientBase(), {{"options", "{fecShards: -2}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(4, 2)); }},
        {"fecShards 5", yaml(clientBase(), {{"options", "{fecShards: 5}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(5, 2)); }},
        {"fecShards 10", yaml(clientBase(), {{"options", "{fecShards: 10}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(10, 5)); }},
        {"fecShards 100", yaml(clientBase(), {{"options", "{fecShards: 100}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(64, 32)); }},
        {"fecShards text", yaml(clientBase(), {{"options", "{fecShards: many}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(4, 2)); }},
        {"fecShards string 7", yaml(clientBase(), {{"options", "{fecShards: '7'}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(7, 3)); }},
        {"fecShards huge", yaml(clientBase(), {{"options", "{fecShards: 99999999999999999999}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(4, 2)); }},
        {"fecShards absent", yaml(clientBase(), {}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(std::pair(s.dataShards, s.parityShards), std::pair(8, 4)); }},

        // Options: MTU.
        {"MTU 0", yaml(clientBase(), {{"options", "{MTU: 0}"}}), "invalid value: options.MTU=0"},
        {"MTU empty", yaml(clientBase(), {{"options", "{MTU: ~}"}}), "invalid value: options.MTU=0"},
        {"MTU out of range", yaml(clientBase(), {{"options", "{MTU: 99999999999999999999}"}}),
         "invalid value: options.MTU=0"},
        {"MTU 100", yaml(clientBase(), {{"options", "{MTU: 100}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.MTU, 128); }},
        {"MTU -5", yaml(clientBase(), {{"options", "{MTU: -5}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.MTU, 128); }},
        {"MTU 1400.9", yaml(clientBase(), {{"options", "{MTU: 1400.9}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.MTU, 1400); }},
        {"MTU string", yaml(clientBase(), {{"options", "{MTU: '1300'}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.MTU, 1300); }},
        {"MTU 70000", yaml(clientBase(), {{"options", "{MTU: 70000}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.MTU, 65535); }},
        {"MTU absent", yaml(clientBase(), {}), std::nullopt, [](const Settings& s) { EXPECT_EQ(s.MTU, 1400); }},

        // Options: noPad, dnsServer, dialersCount.
        {"noPad true", yaml(clientBase(), {{"options", "{noPad: true}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_TRUE(s.noPad); }},
        {"noPad T", yaml(clientBase(), {{"options", "{noPad: T}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_TRUE(s.noPad); }},
        {"noPad 1", yaml(clientBase(), {{"options", "{noPad: 1}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_TRUE(s.noPad); }},
        {"noPad yes", yaml(clientBase(), {{"options", "{noPad: yes}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_FALSE(s.noPad); }},
        {"dnsServer set", yaml(clientBase(), {{"options", "{dnsServer: '9.9.9.9:53'}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.dnsServer, "9.9.9.9:53"); }},
        {"dnsServer absent", yaml(clientBase(), {}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.dnsServer, Settings{}.dnsServer); }},
        {"dialersCount -3", yaml(clientBase(), {{"options", "{dialersCount: -3}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.dialersCount, 1); }},
        {"dialersCount 4.7", yaml(clientBase(), {{"options", "{dialersCount: 4.7}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.dialersCount, 4); }},
        {"dialersCount above int", yaml(clientBase(), {{"options", "{dialersCount: 9000000000}"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.dialersCount, std::numeric_limits<int>::max()); }},
        {"options not a mapping", yaml(clientBase(), {{"options", "[MTU]"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.MTU, 1400); }},

        // Client keys.
        {"remote key 31 bytes", yaml(clientBase(), {{"remotePublicKey", binary(31, 4)}}),
         "remote public key length should be exactly 32 bytes"},
        {"raddr absent", yaml(clientBase(), {{"raddr", kOmit}}), "invalid value: raddr=[]"},
        {"raddr a single text", yaml(clientBase(), {{"raddr", "\"127.0.0.1:4000\""}}), "invalid value: raddr=[]"},
        {"raddr empty list", yaml(clientBase(), {{"raddr", "[]"}}), "invalid value: raddr=[]"},
        {"client loads", yaml(clientBase(), {}), std::nullopt,
         [&](const Settings& s) {
             EXPECT_EQ(s.mode, "client");
             EXPECT_EQ(s.tKey, kTKey);
             EXPECT_EQ(s.publicKey, kPublic);
             EXPECT_EQ(s.privateKey, kPrivate);
             EXPECT_EQ(s.remotePublicKey, kRemote);
             EXPECT_EQ(s.raddr, (std::vector<std::string>{"127.0.0.1:4000,4001", "[::1]:4002"}));
             EXPECT_EQ(s.dsts.at("ssh"), "127.0.0.1:2222");
             // noPad and dialersCount are not in the base file, so these two are the defaults.
             EXPECT_FALSE(s.noPad);
             EXPECT_EQ(s.dialersCount, 1);
         }},

        // Server keys.
        {"laddr a number", yaml(serverBase(), {{"laddr", "4000"}}), std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.laddr, "4000"); }},
        {"clients absent", yaml(serverBase(), {{"clients", kOmit}}), std::nullopt,
         [](const Settings& s) { EXPECT_TRUE(s.clients.empty()); }},
        {"clients a single key", yaml(serverBase(), {{"clients", binary(32, 5)}}), std::nullopt,
         [&](const Settings& s) { EXPECT_EQ(s.clients, std::vector<Bytes>{kClientA}); }},
        {"clients element a mapping", yaml(serverBase(), {{"clients", "[" + binary(32, 5) + ", {a: b}]"}}),
         "failed to load clients list: clients[1]: expected bytes, got a mapping"},
        {"clients 31-byte key", yaml(serverBase(), {{"clients", "[" + binary(32, 5) + ", " + binary(31, 6) + "]"}}),
         "client public key length should be exactly 32 bytes"},
        {"server loads", yaml(serverBase(), {}), std::nullopt,
         [&](const Settings& s) {
             EXPECT_EQ(s.mode, "server");
             EXPECT_EQ(s.laddr, ":4000,4001");
             EXPECT_EQ(s.clients, (std::vector<Bytes>{kClientA, kClientB}));
             // No allow list differs from an empty one: without the key the optional holds
             // nothing, whereas `[]` and null both give a map that is present and empty, as the
             // cases below show.
             EXPECT_FALSE(s.allowList.has_value());
         }},

        // Allow list.
        {"allow key not a client",
         yaml(serverBase(), {{"options", allowList("[{publicKey: " + binary(32, 9) + ", dsts: [web]}]")}}),
         "non-existent client public key: " + key9List},
        {"allow key plain text", yaml(serverBase(), {{"options", allowList("[{publicKey: ab, dsts: [web]}]")}}),
         "non-existent client public key: [97 98]"},
        {"allow record without key", yaml(serverBase(), {{"options", allowList("[{dsts: [web]}]")}}),
         "non-existent client public key: []"},
        {"allow unknown destination",
         yaml(serverBase(), {{"options", allowList("[{publicKey: " + binary(32, 5) + ", dsts: [web, nope, x]}]")}}),
         "non-existent destination: nope"},
        {"allow key checked before names",
         yaml(serverBase(), {{"options", allowList("[{publicKey: " + binary(32, 9) + ", dsts: [nope]}]")}}),
         "non-existent client public key: " + key9List},
        {"allow records checked in order",
         yaml(serverBase(),
              {{"options", allowList("[{publicKey: " + binary(32, 5) + ", dsts: [nope]}, {publicKey: " +
                                     binary(32, 9) + ", dsts: [web]}]")}}),
         "non-existent destination: nope"},
        {"allow list a text", yaml(serverBase(), {{"options", allowList("oops")}}),
         "failed to load allow list: options.allowList: expected a record, got text"},
        {"allow names a mapping",
         yaml(serverBase(), {{"options", allowList("[{publicKey: " + binary(32, 5) + ", dsts: {a: b}}]")}}),
         "failed to load allow list: options.allowList[0].dsts: expected text, got a mapping"},
        {"allow list empty", yaml(serverBase(), {{"options", allowList("[]")}}), std::nullopt,
         [](const Settings& s) {
             // Guards the dereference on the next line. Inside a lambda a failed ASSERT leaves
             // only the lambda, so the loop over the cases goes on.
             ASSERT_TRUE(s.allowList.has_value());
             EXPECT_TRUE(s.allowList->empty());
         }},
        {"allow list null", yaml(serverBase(), {{"options", allowList("~")}}), std::nullopt,
         [](const Settings& s) {
             ASSERT_TRUE(s.allowList.has_value());
             EXPECT_TRUE(s.allowList->empty());
         }},
        {"allow list records",
         yaml(serverBase(),
              {{"options", allowList("[{PUBLICKEY: " + binary(32, 5) + ", Dsts: web, other: 1}, {publicKey: " +
                                     binary(32, 6) + ", dsts: [web]}, {publicKey: " + binary(32, 6) +
                                     ", dsts: [ssh, web]}]")}}),
         std::nullopt,
         [&](const Settings& s) {
             // Field names match in any case, the unknown field `other` is ignored, and the lone
             // text `web` counts as a list of one name. The two records for kClientB end up as one
             // entry that holds each name once.
             ASSERT_TRUE(s.allowList.has_value());
             EXPECT_EQ(*s.allowList, (std::map<Bytes, std::vector<std::string>>{
                                         {kClientA, {"web"}}, {kClientB, {"ssh", "web"}}}));
         }},
        {"allow list single record",
         yaml(serverBase(), {{"options", allowList("{publicKey: " + binary(32, 6) + ", dsts: [ssh]}")}}),
         std::nullopt,
         [&](const Settings& s) {
             // A record outside a list is taken as a list of one record.
             ASSERT_TRUE(s.allowList.has_value());
             EXPECT_EQ(*s.allowList, (std::map<Bytes, std::vector<std::string>>{{kClientB, {"ssh"}}}));
         }},
        {"allow list not read on a client", yaml(clientBase(), {{"options", allowList("oops")}}), std::nullopt,
         [](const Settings& s) { EXPECT_FALSE(s.allowList.has_value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "\n" + c.file);
        resetSettings();
        // Kept to compare which settings object is in force, not what it contains: a refused load
        // must leave this very object in place, and a successful one must publish another.
        auto before = currentSettings();
        auto err = loadText(c.file);
        if (c.error) {
            // A failed ASSERT here leaves the whole test, so later rows do not run and the reset
            // after the loop is skipped. That is one reason why the tests also reset before they
            // load.
            ASSERT_TRUE(err) << "loaded, expected: " << *c.error;
            EXPECT_EQ(*err, *c.error);
            EXPECT_EQ(currentSettings(), before) << "a failed load must not publish";
        } else {
            ASSERT_FALSE(err) << *err;
            EXPECT_NE(currentSettings(), before);
            if (c.check) c.check(*currentSettings());
        }
    }
    resetSettings();
}

// Previous transport keys: 32 bytes each, none equal to tKey or to another;
// a load that leaves them out has none, whatever the last one had.
TEST(LoadConfig, PreviousTransportKeys) {
    // Both differ from fill byte 1, the tKey of serverBase; a previous key with that byte is the
    // case that must be refused.
    const Bytes k7 = filled(32, 7), k8 = filled(32, 8);
    auto previous = [](const std::string& list) { return Fields{{"options", "{previousTKeys: " + list + "}"}}; };
    // `keys` is compared only where `error` is empty.
    struct KeysCase {
        std::string list;
        std::optional<std::string> error;
        std::vector<Bytes> keys;
    };
    const KeysCase cases[] = {
        {"[" + binary(32, 7) + ", " + binary(32, 8) + "]", std::nullopt, {k7, k8}},
        {binary(32, 7), std::nullopt, {k7}},  // one key without a list
        {"[]", std::nullopt, {}},
        {"~", std::nullopt, {}},
        {"[" + std::string(32, 'x') + "]", std::nullopt, {Bytes(32, 'x')}},  // 32 characters of text
        {"[" + binary(31, 7) + "]", "previous tKey length should be exactly 32 bytes", {}},
        {"[" + binary(32, 7) + ", " + binary(33, 8) + "]", "previous tKey length should be exactly 32 bytes", {}},
        {"[" + binary(32, 1) + "]", "previous tKey equals tKey", {}},
        {"[" + binary(32, 7) + ", " + binary(32, 7) + "]", "previous tKey listed twice", {}},
        {"{a: b}", "failed to load previousTKeys: options.previousTKeys: expected bytes, got a mapping", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        resetSettings();
        auto err = loadText(yaml(serverBase(), previous(c.list)));
        // Covers both outcomes at once, since two empty optionals compare equal.
        ASSERT_EQ(err, c.error);
        if (!c.error) {
            EXPECT_EQ(currentSettings()->previousTKeys, c.keys);
        }
    }
    // A reload without the list drops it; a failed one keeps what is in force.
    resetSettings();
    ASSERT_EQ(loadText(yaml(serverBase(), previous("[" + binary(32, 7) + "]"))), std::nullopt);
    // Fill byte 1 is the tKey itself, so this load is refused, and the key from the load before it
    // has to stay in force.
    ASSERT_TRUE(loadText(yaml(serverBase(), previous("[" + binary(32, 1) + "]"))).has_value());
    EXPECT_EQ(currentSettings()->previousTKeys, std::vector<Bytes>{k7});
    // previousTKeys starts anew with every successful load, unlike the options that a reload keeps
    // when they are left out. An old key therefore stops counting once it is deleted from the file
    // and the file is loaded again.
    ASSERT_EQ(loadText(yaml(serverBase(), {})), std::nullopt);
    EXPECT_TRUE(currentSettings()->previousTKeys.empty());
    resetSettings();
}

TEST(LoadConfig, ReloadKeepsAbsentKeysAndMergesDestinations) {
    resetSettings();
    // Sets the options checked below to values such as MTU 1300 and profile fast, which differ
    // from the defaults 1400 and normal, so a kept value cannot be mistaken for a default. The
    // allow list names `old`, a destination that the second file no longer has.
    ASSERT_EQ(loadText(yaml(serverBase(),
                            {{"dsts", "{web: \"127.0.0.1:80\", old: \"127.0.0.1:81\"}"},
                             {"options", "\n  MTU: 1300\n  fecShards: 10\n  noPad: true\n  dnsServer: \"9.9.9.9:53\"\n"
                                         "  dialersCount: 3\n  profile: fast\n  allowList: [{publicKey: " +
                                             binary(32, 5) + ", dsts: [old]}]"}})),
              std::nullopt);

    // The second file leaves every option and `clients` out, changes one
    // destination, adds one, rotates tKey and tries to turn padding back on.
    ASSERT_EQ(loadText(yaml(serverBase(), {{"tKey", binary(32, 7)},
                                           {"clients", kOmit},
                                           {"dsts", "{web: \"10.0.0.1:80\", new: \"10.0.0.2:80\"}"},
                                           {"options", "{noPad: false}"}})),
              std::nullopt);
    auto s = currentSettings();
    EXPECT_EQ(s->tKey, filled(32, 7));
    // Destinations merge by name: `web` takes the new address, `new` is added and `old` stays.
    // Leaving a destination out of the file does not remove it on a reload.
    EXPECT_EQ(s->dsts, (std::map<std::string, std::string>{
                           {"web", "10.0.0.1:80"}, {"old", "127.0.0.1:81"}, {"new", "10.0.0.2:80"}}));
    EXPECT_EQ(s->MTU, 1300);
    // fecShards 10 gave 10 data and 5 parity shards in the first load; without the key the pair
    // stays as it was and does not return to the default of 8 and 4.
    EXPECT_EQ(std::pair(s->dataShards, s->parityShards), std::pair(10, 5));
    // noPad works one way: once it is on, a later `noPad: false` does not turn it off.
    EXPECT_TRUE(s->noPad);
    EXPECT_EQ(s->dnsServer, "9.9.9.9:53");
    EXPECT_EQ(s->dialersCount, 3);
    EXPECT_EQ(s->profile, "fast");
    EXPECT_EQ(s->serverProfile, *lookupProfile("fast"));
    // An absent `clients` means unchanged, not empty. In the table of
    // ChecksInOrderWithTheirMessages the same omission gives an empty list only because that load
    // starts from the defaults.
    EXPECT_EQ(s->clients, (std::vector<Bytes>{kClientA, kClientB}));
    ASSERT_TRUE(s->allowList.has_value());
    EXPECT_EQ(*s->allowList, (std::map<Bytes, std::vector<std::string>>{{kClientA, {"old"}}}));

    // A kept allow list survives a `clients` change that no longer holds its key.
    ASSERT_EQ(loadText(yaml(serverBase(), {{"clients", "[" + binary(32, 6) + "]"}})), std::nullopt);
    // The keys of an allow list are checked against the clients when the file brings the list; a
    // list kept from an earlier load is not refused for a client that has gone.
    EXPECT_EQ(currentSettings()->allowList->count(kClientA), 1u);

    // A failing reload changes nothing.
    auto before = currentSettings();
    // The file also brings MTU 500, so the check for 1300 below would notice a load that was
    // applied in part.
    EXPECT_EQ(loadText(yaml(serverBase(), {{"privateKey", binary(63, 3)}, {"options", "{MTU: 500}"}})),
              "private key length should be exactly 64 bytes");
    EXPECT_EQ(currentSettings(), before);
    EXPECT_EQ(currentSettings()->MTU, 1300);
    resetSettings();
}

// buildSettings is the load without its publication: the file on top of the
// base it is given (the defaults when none), the first check's message when it
// is refused, and the settings in force untouched either way.
TEST(BuildSettings, BuildsOnItsBaseAndPublishesNothing) {
    resetSettings();
    // Taken before the first build, so that the last line can show that neither the successful
    // builds nor the refused one replaced it.
    const auto inForce = currentSettings();
    // Differs from the defaults in two ways: MTU, which the file leaves alone, and a destination,
    // which the file's own destinations must join.
    Settings base;
    base.MTU = 1300;
    base.dsts = {{"old", "127.0.0.1:81"}};
    const std::string file = yaml(serverBase(), {{"dsts", "{web: \"127.0.0.1:80\"}"}});
    ConfigStore store;
    ASSERT_FALSE(store.loadText(file));

    const auto onBase = buildSettings(store, base);
    // The result holds either the settings or an error text. The message after << is evaluated
    // only when the check fails, which is when error() may be called.
    ASSERT_TRUE(onBase.has_value()) << onBase.error();
    EXPECT_EQ((*onBase)->MTU, 1300);
    // The same merging by name as in a reload, here with a base that was never published.
    EXPECT_EQ((*onBase)->dsts,
              (std::map<std::string, std::string>{{"old", "127.0.0.1:81"}, {"web", "127.0.0.1:80"}}));
    // Without a base the same store gives only its own destination, so the call before has left
    // nothing behind in the store or in the defaults.
    const auto onDefaults = buildSettings(store);
    ASSERT_TRUE(onDefaults.has_value()) << onDefaults.error();
    EXPECT_EQ((*onDefaults)->MTU, Settings{}.MTU);
    EXPECT_EQ((*onDefaults)->dsts, (std::map<std::string, std::string>{{"web", "127.0.0.1:80"}}));

    ConfigStore refused;
    ASSERT_FALSE(refused.loadText(yaml(serverBase(), {{"privateKey", binary(63, 3)}})));
    const auto failed = buildSettings(refused, base);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "private key length should be exactly 64 bytes");
    EXPECT_EQ(currentSettings(), inForce) << "building publishes nothing";
}

// The long-link options: absent, the defaults (the profile's KCP windows, the
// system's socket buffers); present, clamped to their ranges; 0 refused like
// the other integers; on either side; kept by a reload that leaves them out.
TEST(LoadConfig, LongLinkOptions) {
    // One row per integer option. `get` widens the field to 64 bits so that the same checks serve
    // every row; `lowest` and `highest` bound what a file can set, and `byDefault` may lie outside
    // them.
    struct Option {
        std::string key;
        std::function<std::int64_t(const Settings&)> get;
        std::int64_t byDefault, lowest, highest;
    };
    // A default of 0 lies below the lowest value a file can set. As 0 is refused in a file and an
    // absent key keeps the value in force, a reload cannot bring such an option back to 0 once it
    // has been set.
    const std::vector<Option> options = {
        {"streamWindow", [](const Settings& s) { return s.streamWindow; }, 65536, 4096, 268435456},
        {"kcpSendWindow", [](const Settings& s) { return s.kcpSendWindow; }, 0, 1, 65535},
        {"kcpReceiveWindow", [](const Settings& s) { return s.kcpReceiveWindow; }, 0, 1, 65535},
        {"udpReceiveBuffer", [](const Settings& s) { return s.udpReceiveBuffer; }, 0, 4096, 1073741824},
        {"udpSendBuffer", [](const Settings& s) { return s.udpSendBuffer; }, 0, 4096, 1073741824},
        {"messagePayload", [](const Settings& s) { return s.messagePayload; }, 1500, 1, 64512},
    };
    for (const Option& o : options) {
        for (const Fields& base : {clientBase(), serverBase()}) {
            SCOPED_TRACE(o.key + " on a " + base[0].second);
            // Resets first so that the result comes from this one value and not from a load before
            // it. The new settings stay in force after the call, which the reload check at the end
            // of the loop relies on.
            auto loaded = [&](const std::string& value) {
                resetSettings();
                auto err = loadText(yaml(base, {{"options", "{" + o.key + ": " + value + "}"}}));
                EXPECT_FALSE(err) << *err;
                return o.get(*currentSettings());
            };
            resetSettings();
            ASSERT_EQ(loadText(yaml(base, {})), std::nullopt);
            EXPECT_EQ(o.get(*currentSettings()), o.byDefault);
            EXPECT_EQ(loaded("-5"), o.lowest);
            // 2 stays as it is for the options whose lowest value is 1, and is raised to 4096 for
            // the stream window and the two UDP buffers.
            EXPECT_EQ(loaded("2"), std::max<std::int64_t>(2, o.lowest));
            // Quoted, to show that a number given as text is read as a number. 5000 lies inside
            // every range of the table, so it comes back unchanged in each row.
            EXPECT_EQ(loaded("\"5000\""), 5000 > o.highest ? o.highest : std::max<std::int64_t>(5000, o.lowest));
            EXPECT_EQ(loaded("99999999999"), o.highest);

            resetSettings();
            // 0 is refused although -5 was clamped to the lowest value. Text that is no number
            // reads as 0 too, which is why the next message says 0 where the file says `many`.
            EXPECT_EQ(loadText(yaml(base, {{"options", "{" + o.key + ": 0}"}})),
                      "invalid value: options." + o.key + "=0");
            EXPECT_EQ(loadText(yaml(base, {{"options", "{" + o.key + ": many}"}})),
                      "invalid value: options." + o.key + "=0");

            // A reload without the key keeps it.
            loaded("3000");
            // There is no reset before this load: it has to build on the settings that
            // loaded("3000") left in force.
            ASSERT_EQ(loadText(yaml(base, {})), std::nullopt);
            // 3000 was itself clamped when it was loaded: it is 4096 for the options that start at
            // 4096 and 3000 for the others.
            EXPECT_EQ(o.get(*currentSettings()), std::clamp<std::int64_t>(3000, o.lowest, o.highest));
        }
    }
    resetSettings();
}

// The statistics endpoint's address: an IPv4 address and one port, nothing to resolve.
TEST(LoadConfig, StatsAddr) {
    // YAML value and expected error. The quotes keep brackets and commas from being read as YAML
    // syntax within the options mapping. Port 0 and a list of ports are refused here although
    // parseAddr accepts both, so this option is stricter than the other addresses.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"127.0.0.1:9464", std::nullopt},
        {"0.0.0.0:9464", std::nullopt},
        {"\"[::1]:9464\"", "invalid value: options.statsAddr=[::1]:9464"},
        {"localhost:9464", "invalid value: options.statsAddr=localhost:9464"},
        {"127.0.0.1", "invalid value: options.statsAddr=127.0.0.1"},
        {"9464", "invalid value: options.statsAddr=9464"},
        {"127.0.0.1:0", "invalid value: options.statsAddr=127.0.0.1:0"},
        {"\"127.0.0.1:1,2\"", "invalid value: options.statsAddr=127.0.0.1:1,2"},
        {"\"::1:9464\"", "invalid value: options.statsAddr=::1:9464"},
        {"''", "invalid value: options.statsAddr="},
    };
    for (const auto& [value, error] : cases) {
        SCOPED_TRACE(value);
        resetSettings();
        EXPECT_EQ(loadText(yaml(clientBase(), {{"options", "{statsAddr: " + value + "}"}})), error);
        // After a refusal the defaults from the reset are still in force and their address is
        // empty, so the address is set exactly when the load succeeded.
        EXPECT_EQ(currentSettings()->statsAddr.empty(), error.has_value());
    }
    resetSettings();
    ASSERT_EQ(loadText(yaml(serverBase(), {})), std::nullopt);
    // Leaving the key out is fine, whereas giving it an empty text is refused.
    EXPECT_TRUE(currentSettings()->statsAddr.empty());
    resetSettings();
}

// With fixed tuning the KCP window options replace the windows of whatever
// profile is applied; with adaptive tuning the receive window option is a cap
// (the session's window grows with its streams' windows up to it).
TEST(LoadConfig, KcpWindowOptionsOverrideEveryProfile) {
    // A local object; tuned() returns an adjusted profile, so nothing has to be published or reset
    // here.
    Settings s;
    s.tuning = Tuning::fixed;
    const kcpProfile fast = *lookupProfile("fast");
    // With neither window option set, the profile comes back as it went in.
    EXPECT_EQ(s.tuned(fast), fast);
    s.kcpReceiveWindow = 4096;
    kcpProfile expected = fast;
    expected.rcvwnd = 4096;
    EXPECT_EQ(s.tuned(fast), expected);
    s.kcpSendWindow = 2048;
    // Goes through the whole table, so a profile added there later is tested as well.
    for (const auto& named : profileTable()) {
        SCOPED_TRACE(std::string(named.name));
        expected = named.profile;
        expected.sndwnd = 2048;
        expected.rcvwnd = 4096;
        EXPECT_EQ(s.tuned(named.profile), expected);
    }

    s.tuning = Tuning::adaptive;
    // The smaller of the cap and the profile's receive window wins, so with adaptive tuning the
    // option can lower that window but not raise it, whereas with fixed tuning it replaces the
    // window. The send window option replaces the profile's value under both.
    for (const int cap : {4096, 64}) {
        s.kcpReceiveWindow = cap;
        expected = fast;
        expected.sndwnd = 2048;
        expected.rcvwnd = std::min(fast.rcvwnd, cap);
        EXPECT_EQ(s.tuned(fast), expected) << cap;
    }
}

// Whether options.streamWindow was given (with adaptive tuning it is then the
// cap of the windows): set by the key, kept by a reload that leaves it out.
TEST(LoadConfig, StreamWindowGivenFollowsTheKey) {
    resetSettings();
    ASSERT_EQ(loadText(yaml(clientBase(), {})), std::nullopt);
    EXPECT_FALSE(currentSettings()->streamWindowGiven);
    // 65536 is also the default, so the value alone could not show that the key was given; only
    // the flag tells the two apart.
    ASSERT_EQ(loadText(yaml(clientBase(), {{"options", "{streamWindow: 65536}"}})), std::nullopt);
    EXPECT_TRUE(currentSettings()->streamWindowGiven);
    ASSERT_EQ(loadText(yaml(clientBase(), {})), std::nullopt);
    EXPECT_TRUE(currentSettings()->streamWindowGiven);
    resetSettings();
}

TEST(LoadConfig, ReadsTheProcessStore) {
    resetSettings();
    auto store = std::make_shared<ConfigStore>();
    ASSERT_FALSE(store->loadText(yaml(clientBase(), {{"options", "{MTU: 1234}"}})));
    publishConfigStore(store);
    // Without an argument loadConfig reads the store that publishConfigStore put in place, so the
    // publication has to come first.
    EXPECT_EQ(loadConfig(), std::nullopt);
    EXPECT_EQ(currentSettings()->MTU, 1234);
    publishConfigStore(std::make_shared<ConfigStore>());
    // An empty store has no profile to refuse, so the length of tKey is the first check to fail.
    // Publishing it also clears the process-wide store for tests that run later.
    EXPECT_EQ(loadConfig(), "tKey length should be exactly 32 bytes");
    resetSettings();
}

// The texts have to parse and loadConfig has to refuse them. No message is pinned, because what
// counts is that values of the wrong shape end in an error.
TEST(LoadConfig, StrangeFilesNeverCrash) {
    // Files that load but hold the wrong shapes everywhere.
    const std::string nested = std::string(300, '[') + std::string(300, ']');
    // The rows get to different depths: some already fail at tKey, while the two with keys of the
    // right length pass the key checks and reach the nested `clients` and the malformed allow
    // list.
    const std::string files[] = {
        "mode: [client]\ntKey: {a: b}\n",
        "mode: client\ntKey: " + nested + "\ndsts: " + nested + "\n",
        "mode: server\ntKey: " + std::string(32, 'k') + "\ndsts: {a: b}\npublicKey: " + std::string(32, 'p') +
            "\nprivateKey: " + std::string(64, 'q') + "\nladdr: x\nclients: " + nested + "\n",
        "mode: server\ntKey: " + std::string(32, 'k') + "\ndsts: {a: b}\npublicKey: " + std::string(32, 'p') +
            "\nprivateKey: " + std::string(64, 'q') + "\nladdr: x\noptions: {allowList: [[[1]], ~]}\n",
        "options: {MTU: 1e999999, fecShards: -9223372036854775808, dialersCount: -99999999999999999999}\n",
        "mode: client\n" + std::string("tKey: \"\\u0000\\u0000\"\n"),
    };
    for (const auto& f : files) {
        resetSettings();
        ConfigStore store;
        ASSERT_FALSE(store.loadText(f)) << f.substr(0, 60);
        auto err = loadConfig(store);
        EXPECT_TRUE(err.has_value()) << f.substr(0, 60);
    }
    resetSettings();
}

// options.tuning: adaptive unless the file says otherwise, on either side;
// only the two exact names; kept by a reload that leaves it out.
TEST(LoadConfig, Tuning) {
    // The loads in this loop build on one another on purpose; only the first one of each side
    // follows a reset. So `fixed` survives a file without the key, and it takes an explicit
    // `adaptive` to go back.
    for (const Fields& base : {clientBase(), serverBase()}) {
        SCOPED_TRACE(base[0].second);
        resetSettings();
        ASSERT_EQ(loadText(yaml(base, {})), std::nullopt);
        EXPECT_EQ(currentSettings()->tuning, Tuning::adaptive);
        ASSERT_EQ(loadText(yaml(base, {{"options", "{tuning: fixed}"}})), std::nullopt);
        EXPECT_EQ(currentSettings()->tuning, Tuning::fixed);
        ASSERT_EQ(loadText(yaml(base, {})), std::nullopt);
        EXPECT_EQ(currentSettings()->tuning, Tuning::fixed);
        ASSERT_EQ(loadText(yaml(base, {{"options", "{tuning: adaptive}"}})), std::nullopt);
        EXPECT_EQ(currentSettings()->tuning, Tuning::adaptive);
        for (const char* bad : {"Fixed", "\"\"", "auto", "1"}) {
            auto err = loadText(yaml(base, {{"options", std::string("{tuning: ") + bad + "}"}}));
            ASSERT_TRUE(err.has_value()) << bad;
            // rfind with position 0 can match only at the start, so this tests the beginning of
            // the message and leaves the rest open.
            EXPECT_EQ(err->rfind("invalid value: options.tuning=", 0), 0u) << *err;
            EXPECT_EQ(currentSettings()->tuning, Tuning::adaptive);
        }
    }
    resetSettings();
}

// configKeys() is what the configuration checker takes as the set of known
// keys: loading a configuration that holds every key of a mode must read
// exactly the keys listed for that mode, no more (a key read but not listed
// would be reported as unknown) and no fewer (a listed key never read would be
// accepted by the checker and ignored by the program).
TEST(LoadConfig, ConfigKeysAreTheKeysRead) {
    // Has no closing brace yet, so that the server case can append its own options before closing
    // the mapping.
    const std::string options =
        "{fecShards: 10, MTU: 1300, noPad: true, dnsServer: '127.0.0.1:53', dialersCount: 2, "
        "streamWindow: 8192, kcpSendWindow: 64, kcpReceiveWindow: 64, udpReceiveBuffer: 8192, "
        "udpSendBuffer: 8192, messagePayload: 4096, tuning: fixed";
    // Goes into the server file only. Fill byte 5 is one of the clients of serverBase, and 8
    // differs from its tKey; otherwise the load would be refused and there would be no full set of
    // lookups to compare.
    const std::string allow = ", allowList: [{publicKey: " + binary(32, 5) + ", dsts: [web]}], previousTKeys: [" +
                              binary(32, 8) + "]";
    struct ModeCase {
        KeyModes mode;
        std::string file;
    };
    const ModeCase cases[] = {
        {KeyModes::client, yaml(clientBase(), {{"options", options + "}"}})},
        {KeyModes::server, yaml(serverBase(), {{"options", options + ", profile: fast" + allow + "}"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        resetSettings();
        ConfigStore store;
        ASSERT_FALSE(store.loadText(c.file));
        // Has to exist before loadConfig is called, since it records the lookups made there.
        ConfigLookupTrace trace;
        ASSERT_EQ(loadConfig(store), std::nullopt);

        // A set, because neither the order of the lookups nor a repeated lookup matters.
        std::set<std::string> read(trace.paths.begin(), trace.paths.end());
        // Fields of allow-list records are traced by their bare names; the prefix brings them to
        // the form of the listed paths, such as "options.allowList[].publicKey".
        for (const auto& field : trace.recordFields) read.insert("options.allowList[]." + field);
        std::set<std::string> listed;
        for (const auto& key : configKeys())
            if (key.modes == KeyModes::both || key.modes == c.mode) listed.insert(std::string(key.path));
        // Fails in both directions, so a new option needs an entry in configKeys() with the right
        // modes as well as the code that reads it.
        EXPECT_EQ(read, listed);
    }
}

TEST(LoadConfig, ByteValuesFormat) {
    // Decimal values with single spaces between brackets, and just the brackets when there are
    // none. Messages about keys use the same form, as in "[97 98]" for the text "ab".
    EXPECT_EQ(formatByteValues({}), "[]");
    const Bytes b{0, 7, 255};
    EXPECT_EQ(formatByteValues(b), "[0 7 255]");
}

// The host keeps its brackets, and a host that contains colons needs them: "::1:4000" is refused.
// Ports are plain digits from 0 to 65535, so a sign, a space or an empty element fails, and one
// bad port fails the whole text. Leading zeros are accepted and repeated ports are kept in order:
// "0004,4,4" gives 4, 4, 4.
TEST(ParseAddr, Cases) {
    struct Case {
        const char* text;
        // Decides about text without a colon: "4000" is a list of ports when this is true and a
        // failure when it is false. ":4000" gives an empty host either way.
        bool hostOptional;
        // A failure is an AddrList with neither host nor ports. Every successful row has at least
        // one port, so the two cannot be confused even when the host is empty.
        AddrList want;  // empty = failure
    } cases[] = {
        {"[::1]:4000,4001", false, {"[::1]", {4000, 4001}}},
        {"[fe80::1]:4000", false, {"[fe80::1]", {4000}}},
        {"[fe80::1%eth0]:53", false, {"[fe80::1%eth0]", {53}}},
        {"127.0.0.1:4000", false, {"127.0.0.1", {4000}}},
        {"example.com:0", false, {"example.com", {0}}},
        {"host:65535", false, {"host", {65535}}},
        {"host:0004,4,4", false, {"host", {4, 4, 4}}},
        {":4000", false, {"", {4000}}},
        {":4000", true, {"", {4000}}},
        {"4000", true, {"", {4000}}},
        {"4000,4001", true, {"", {4000, 4001}}},
        {"4000", false, {}},
        {"host:65536", false, {}},
        {"host:99999999999999999999", false, {}},
        {"10.0.0.1:4000,x", false, {}},
        {"10.0.0.1:4000,", false, {}},
        {"10.0.0.1:,4000", false, {}},
        {"10.0.0.1:", false, {}},
        {"10.0.0.1: 4000", false, {}},
        {"10.0.0.1:+4000", false, {}},
        {"10.0.0.1:-1", false, {}},
        {"::1:4000", false, {}},
        {"::1:4000", true, {}},
        {"[::1]", false, {}},
        {"a:b:c", true, {}},
        {"", true, {}},
        {"", false, {}},
        {"x", true, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseAddr(c.text, c.hostOptional), c.want) << c.text << " hostOptional=" << c.hostOptional;
    }
}

}  // namespace
}  // namespace qel
