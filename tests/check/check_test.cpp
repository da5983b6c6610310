// The configuration checker on files made from the two example files: what it
// reports for each kind of problem, for a pair that does not fit, for every key
// of the examples misspelt, and the qel-check program's exit status and version.
#include "check/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/load_config.h"
#include "config/settings.h"
#include "crypto/ed25519.h"
#include "dns_responder.h"
#include "util/base64.h"
#include "util/version.h"

namespace qel::check {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, not an error; the failure shows later,
// when set() does not find its line.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. No match leaves the text as it was without a word, unlike set(). `from` must not be
// empty: an empty string is found at any position and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The last component of every listed key ("MTU", "allowList", "publicKey").
bool isKeyName(const std::string& word) {
    // For "options.MTU" the last separator is the dot at index 7, so "MTU" is compared; a path
    // with no separator is compared whole. The comparison is exact in letter case.
    for (const auto& key : configKeys()) {
        std::string_view path = key.path;
        auto cut = path.find_last_of(".]");
        if (path.substr(cut == std::string_view::npos ? 0 : cut + 1) == word) return true;
    }
    return false;
}

// Ed25519 pairs from fixed seeds, so that a failure shows the same files again.
Ed25519KeyPair pairFrom(std::uint8_t seedByte) {
    // The seed is one byte repeated 32 times, so different seed bytes give different pairs. The
    // tests use 1 and 2 for the keys in the files and 9 and 10 for strangers.
    std::array<std::uint8_t, 32> seed;
    seed.fill(seedByte);
    return *ed25519KeyPairFromSeed(seed);
}

std::string b64(std::span<const std::uint8_t> bytes) { return base64Encode(bytes); }

// Two objects of this type hold equal keys. A test that needs foreign keys therefore makes a
// second one and overwrites the members that have to differ.
struct Keys {
    Bytes tKey = Bytes(32, 7);
    Ed25519KeyPair client = pairFrom(1);
    Ed25519KeyPair server = pairFrom(2);
};

// An example file with its placeholders filled in and its commented-out
// options (long-link keys, the allow list) switched on.
std::string example(const std::string& name, const Keys& keys) {
    // The placeholders are filled in before the lines are switched on, over the whole text, so
    // keys inside commented-out options are real ones too.
    std::string text = readFile(fs::path(QEL_EXAMPLES_DIR) / name);
    replaceAll(text, "PASTE_tKey", b64(keys.tKey));
    replaceAll(text, "PASTE_CLIENT_publicKey", b64(keys.client.publicKey));
    replaceAll(text, "PASTE_CLIENT_privateKey", b64(keys.client.privateKey));
    replaceAll(text, "PASTE_SERVER_publicKey", b64(keys.server.publicKey));
    replaceAll(text, "PASTE_SERVER_privateKey", b64(keys.server.privateKey));
    std::istringstream lines(text);
    std::string out, line;
    // Group 1 is the indent before the hash, group 2 the indent after "# " with an optional "- ",
    // group 4 the key and group 5 the value with its leading space. "  #   - publicKey: x" becomes
    // "    - publicKey: x", so the nesting under the parent key survives.
    const std::regex commentedKey(R"(^(\s*)# (\s*(- )?)(\w+):( .*)?$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        // The pattern also matches prose such as "# Note: ...". Asking for a listed key name keeps
        // such lines as comments.
        if (std::regex_match(line, m, commentedKey) && isKeyName(m[4]))
            line = m[1].str() + m[2].str() + m[4].str() + ":" + m[5].str();
        // getline drops the line end and this puts one back, also after the last line, so a test
        // case can append a new key straight to the text.
        out += line + "\n";
    }
    // Switched on, the example's allow list gives the client only web, while
    // the client example also uses ssh.
    replaceAll(out, "dsts: [web]", "dsts: [web, ssh]");
    return out;
}

// Each test gets a fresh object, with its own directory and keys. The check helpers turn findings
// into text lines in the order the checker added them, and the tests compare those lines.
class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dirTemplate[] = "/tmp/qel-check-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a file with mode 0600 (or `mode`) and returns its path.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        auto path = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the checker opens it. Writing the same name again replaces the old content, which
        // the table-driven tests do for row after row.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::vector<std::string> checkOne(const std::string& path) {
        std::vector<Finding> findings;
        checkFile(path, findings);
        return lines(findings);
    }

    // Findings on each file alone come before those on the pair and count as well, so a pair case
    // has to leave both files valid by themselves. The roles follow the argument order, not the
    // content: one case passes a client file as `server`.
    std::vector<std::string> checkTwo(const std::string& client, const std::string& server) {
        std::vector<Finding> findings;
        auto c = checkFile(client, findings);
        auto s = checkFile(server, findings);
        checkPair(c, s, findings);
        return lines(findings);
    }

    // The tests compare the formatted text, so a change to the wording in formatFinding or to a
    // message shows up here as a failure.
    static std::vector<std::string> lines(const std::vector<Finding>& findings) {
        std::vector<std::string> out;
        for (const auto& f : findings) out.push_back(formatFinding(f));
        return out;
    }

    Keys keys_;
    fs::path dir_;
};

// Used in failure messages only; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  " + l + "\n";
    return out;
}

TEST_F(CheckTest, ExamplesFilledInHaveNoFindings) {
    auto client = write("client.yaml", example("client.yaml", keys_));
    auto server = write("server.yaml", example("server.yaml", keys_));
    // The switched-on options are really there.
    ASSERT_NE(readFile(server).find("\n  allowList:"), std::string::npos);
    // The line break and the two spaces before the name rule out a line that is still commented
    // out, where a hash would come in between. Without these two checks the test could pass on
    // files whose optional parts were not checked.
    ASSERT_NE(readFile(client).find("\n  messagePayload:"), std::string::npos);
    // Taken before the check and compared after it, because loading a file for checking must leave
    // the process's own settings alone.
    const auto inForce = currentSettings();
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // findings.
    EXPECT_EQ(checkTwo(client, server), std::vector<std::string>{});
    EXPECT_EQ(currentSettings(), inForce) << "checking a file publishes nothing";
}

// One row per kind of finding on a single file. `edit` changes the filled-in
// example; every line in `expected` must be reported (after "<file>: "), and
// nothing else unless `more` allows it.
struct FileCase {
    std::string name;
    std::string example;  // "client.yaml" or "server.yaml"
    // Gets the text after example() has filled it in and switched the options on, so it must look
    // for lines in that form.
    std::function<void(std::string& text, const Keys& keys)> edit;
    // Each entry is the start of a line, so an entry may stop before a part that varies, such as
    // the parser's own message after "cannot be loaded: ". An empty list means that the file must
    // have no findings.
    std::vector<std::string> expected;
    mode_t mode = 0600;
};

// Changes the first match only. The assertion leaves this function, not the test: the failure is
// recorded, the text stays unchanged and the case runs on. So an example file that no longer has
// the line makes the case fail instead of testing nothing.
void set(std::string& text, const std::string& line, const std::string& to) {
    auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    text.replace(at, line.size(), to);
}

TEST_F(CheckTest, EachKindOfFinding) {
    // A responder on the loopback address answers the lookups, so the name cases need no outside
    // DNS server. It has to live until the loop is done.
    test::DnsResponder dns(asio::ip::make_address("127.0.0.1"));
    dns.set("web.qel.test", {asio::ip::make_address("127.0.0.1")});
    // The address and port come from the running responder, so the line is put together here and
    // the cases capture it by reference.
    const std::string dnsLine = "dnsServer: \"" + dns.hostPort() + "\"";
    Keys other;
    // Only the client pair is foreign; the other members equal those of keys_.
    other.client = pairFrom(9);

    const std::vector<FileCase> cases = {
        {"misspelt option, case",
         "client.yaml",
         [](std::string& t, const Keys&) { set(t, "dialersCount: 1", "dialerscount: 4"); },
         {"options.dialerscount: error: unknown key; did you mean options.dialersCount?"}},
        {"misspelt option, letters",
         "server.yaml",
         [](std::string& t, const Keys&) { set(t, "streamWindow:", "streamWindo:"); },
         {"options.streamWindo: error: unknown key; did you mean options.streamWindow?"}},
        {"misspelt allow-list field",
         "server.yaml",
         [](std::string& t, const Keys&) { set(t, "dsts: [web, ssh]", "dst: [web, ssh]"); },
         {"options.allowList[0].dst: error: unknown key; did you mean options.allowList[0].dsts?"}},
        {"allow-list field in another case is read",
         "server.yaml",
         [](std::string& t, const Keys&) { set(t, "dsts: [web, ssh]", "DSTS: [web, ssh]"); },
         {}},
        {"unknown key far from every key",
         "client.yaml",
         [](std::string& t, const Keys&) { t += "compression: true\n"; },
         {"compression: error: unknown key"}},
        {"key of the other mode",
         "client.yaml",
         [](std::string& t, const Keys&) { t += "laddr: \":4000\"\n"; },
         {"laddr: warning: read only in server mode; a client ignores it"}},
        {"server without clients",
         "server.yaml",
         [](std::string& t, const Keys& k) {
             set(t, "  - !!binary " + b64(k.client.publicKey) + "\n", "");
             t.erase(t.find("  allowList:"));  // the last block; it names the client
         },
         {"clients: warning: no client public keys: the server lets no client in"}},
        {"previous key equal to tKey",
         "server.yaml",
         [](std::string& t, const Keys& k) { set(t, "options:\n", "options:\n  previousTKeys: [!!binary " + b64(k.tKey) + "]\n"); },
         {"error: qel refuses this file: previous tKey equals tKey"}},
        {"previous key too short",
         "server.yaml",
         [](std::string& t, const Keys&) {
             set(t, "options:\n", "options:\n  previousTKeys: [!!binary " + b64(Bytes(16, 7)) + "]\n");
         },
         {"error: qel refuses this file: previous tKey length should be exactly 32 bytes"}},
        {"previous keys in a client",
         "client.yaml",
         [](std::string& t, const Keys&) {
             set(t, "options:\n", "options:\n  previousTKeys: [!!binary " + b64(Bytes(32, 7)) + "]\n");
         },
         {"options.previousTKeys: warning: read only in server mode; a client ignores it"}},
        {"refused by the program",
         "client.yaml",
         [](std::string& t, const Keys&) { set(t, "MTU: 1400", "MTU: 0"); },
         {"error: qel refuses this file: invalid value: options.MTU=0"}},
        {"not YAML",
         "client.yaml",
         [](std::string& t, const Keys&) { t += "dsts: [\n"; },
         {"error: cannot be loaded: "}},
        {"private key of another pair",
         "client.yaml",
         [&](std::string& t, const Keys& k) { replaceAll(t, b64(k.client.privateKey), b64(other.client.privateKey)); },
         {"privateKey: error: its public half is not publicKey: the two keys are not one pair"}},
        {"private key with a damaged seed",
         "server.yaml",
         [](std::string& t, const Keys& k) {
             // The flip turns byte 0 of the seed from 2 into 3 and leaves the public half at the
             // end of the key alone. That half still equals publicKey, so the finding is about the
             // seed and not about two keys that are no pair.
             auto damaged = k.server.privateKey;
             damaged[0] ^= 1;
             replaceAll(t, b64(k.server.privateKey), b64(damaged));
         },
         {"privateKey: error: its first 32 bytes (the seed) do not give its public half: the key is damaged"}},
        {"private key readable by others",
         "server.yaml",
         [](std::string&, const Keys&) {},
         {"privateKey: error: the file holds a private key and is readable by group or others (mode 0644)"},
         0644},
        {"private key readable by the group",
         "client.yaml",
         [](std::string&, const Keys&) {},
         {"privateKey: error: the file holds a private key and is readable by group or others (mode 0640)"},
         0640},
        {"malformed raddr",
         "client.yaml",
         [](std::string& t, const Keys&) { set(t, "\"203.0.113.7:4000\"", "\"203.0.113.7\""); },
         {"raddr[0]: error: not host:port[,port...]: \"203.0.113.7\""}},
        {"malformed destination",
         "server.yaml",
         [](std::string& t, const Keys&) { set(t, "\"127.0.0.1:22\"", "\"127.0.0.1\""); },
         {"dsts.ssh: error: not host:port: \"127.0.0.1\""}},
        {"DNS server not an address",
         "server.yaml",
         [](std::string& t, const Keys&) {
             set(t, "dnsServer: \"1.1.1.1:53\"", "dnsServer: \"dns.example:53\"");
             set(t, "\"127.0.0.1:80\"", "\"web.qel.test:80\"");
         },
         {"options.dnsServer: error: not an IP address and port: \"dns.example:53\"",
          "dsts.web: error: host web.qel.test not looked up: no usable DNS server"}},
        {"names through the DNS server",
         "server.yaml",
         [&](std::string& t, const Keys&) {
             set(t, "dnsServer: \"1.1.1.1:53\"", dnsLine);
             set(t, "\"127.0.0.1:80\"", "\"web.qel.test:80\"");
             set(t, "\"127.0.0.1:22\"", "\"nowhere.qel.test:22\"");
             set(t, "laddr: \":4000\"", "laddr: \"localhost:4000\"");  // the hosts file
         },
         {"dsts.ssh: error: host nowhere.qel.test does not resolve through " + dns.hostPort() + ": "}},
        {"raddr through the DNS server",
         "client.yaml",
         [&](std::string& t, const Keys&) {
             set(t, "dnsServer: \"1.1.1.1:53\"", dnsLine);
             set(t, "\"203.0.113.7:4000\"", "\"gone.qel.test:4000\"");
         },
         {"raddr[0]: error: host gone.qel.test does not resolve through " + dns.hostPort() + ": "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh example, so edits do not add up from one row to the next.
        std::string text = example(c.example, keys_);
        c.edit(text, keys_);
        auto path = write(c.example, text, c.mode);
        auto found = checkOne(path);
        // The count catches findings that no entry expects, and the loop below catches missing
        // ones. The order of the lines is not checked. As an expectation that does not stop the
        // test, it lets the remaining rows run.
        EXPECT_EQ(found.size(), c.expected.size()) << joined(found);
        for (const auto& e : c.expected) {
            std::string want = path + ": " + e;
            EXPECT_TRUE(
                std::any_of(found.begin(), found.end(), [&](const std::string& l) { return l.starts_with(want); }))
                << "missing: " << want << "\nfound:\n"
                << joined(found);
        }
    }
    // Only the file's own lookups reached the DNS server; localhost did not.
    auto asked = dns.askedNames();
    // One case above sets laddr to localhost:4000. Had that name gone through the configured DNS
    // server, it would stand in this list.
    EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](const std::string& n) { return n == "localhost"; }));
}

// One row per way a client and a server may not fit.
struct PairCase {
    std::string name;
    // Gets both texts and may change either one; a case can even replace a whole file, as "two
    // clients" does.
    std::function<void(std::string& client, std::string& server, const Keys& keys)> edit;
    std::vector<std::string> expected;  // "client: ..." or "server: ..." lines
};

TEST_F(CheckTest, PairsThatDoNotFit) {
    // Differs from keys_ in the shared key and in both pairs, so any value taken from it is
    // foreign to both files.
    Keys other;
    other.tKey = Bytes(32, 8);
    other.client = pairFrom(9);
    other.server = pairFrom(10);
    const std::vector<PairCase> cases = {
        {"fits", [](std::string&, std::string&, const Keys&) {}, {}},
        {"tKey differs",
         [&](std::string& c, std::string&, const Keys& k) { replaceAll(c, b64(k.tKey), b64(other.tKey)); },
         {"client: tKey: error: differs from server's tKey"}},
        {"client on a previous key of the server",
         [&](std::string& c, std::string& s, const Keys& k) {
             // The server moves on to a new tKey (32 bytes of 8) and the next line keeps the old
             // one (32 bytes of 7) as a previous key. The client text is untouched and still holds
             // the old key, which gives a warning, not an error.
             replaceAll(s, "tKey: !!binary " + b64(k.tKey), "tKey: !!binary " + b64(other.tKey));
             set(s, "options:\n", "options:\n  previousTKeys: [!!binary " + b64(k.tKey) + "]\n");
             (void)c;
         },
         {"client: tKey: warning: is one of server's options.previousTKeys, not its tKey"}},
        {"client trusts another server",
         [&](std::string& c, std::string&, const Keys& k) {
             // The key name is part of the search text, so the client's trusted key changes and
             // nothing else that might hold the same value.
             replaceAll(c, "remotePublicKey: !!binary " + b64(k.server.publicKey),
                        "remotePublicKey: !!binary " + b64(other.server.publicKey));
         },
         {"client: remotePublicKey: error: is not server's publicKey: the client refuses the server"}},
        {"server does not list the client",
         [&](std::string&, std::string& s, const Keys& k) {
             // This hits both the clients list and the allow-list entry, so the server file stays
             // consistent in itself and the one finding is about the pair.
             replaceAll(s, b64(k.client.publicKey), b64(other.client.publicKey));
         },
         {"server: clients: error: does not hold client's publicKey: the server refuses the client"}},
        {"destination missing on the server",
         [](std::string& c, std::string&, const Keys&) { set(c, "ssh: \"127.0.0.1:2222\"", "db: \"127.0.0.1:5432\""); },
         {"client: dsts.db: error: server has no destination db"}},
        {"destination not allowed for the client",
         [](std::string&, std::string& s, const Keys&) { set(s, "dsts: [web, ssh]", "dsts: [web]"); },
         {"client: dsts.ssh: error: server's options.allowList does not allow ssh for this client"}},
        {"allow list without an entry for the client",
         [&](std::string&, std::string& s, const Keys& k) {
             set(s, "  - !!binary " + b64(k.client.publicKey),
                 "  - !!binary " + b64(k.client.publicKey) + "\n  - !!binary " + b64(other.client.publicKey));
             set(s, "- publicKey: !!binary " + b64(k.client.publicKey),
                 "- publicKey: !!binary " + b64(other.client.publicKey));
         },
         {}},
        {"ports differ",
         [](std::string& c, std::string& s, const Keys&) {
             set(c, "\"203.0.113.7:4000\"", "\"203.0.113.7:4000,4002\"");
             set(s, "laddr: \":4000\"", "laddr: \":4000,4001\"");
         },
         {"client: raddr[0]: error: port 4002 is not one of server's laddr ports (4000,4001)"}},
        {"two clients",
         [&](std::string&, std::string& s, const Keys&) { s = example("client.yaml", other); },
         {"server: mode: error: a pair is one client and one server, this is a client like client"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string client = example("client.yaml", keys_);
        std::string server = example("server.yaml", keys_);
        c.edit(client, server, keys_);
        // Short names: the findings name the files as given.
        auto cwd = fs::current_path();
        // The working directory belongs to the whole process, so it is changed only around the
        // check and put back before the results are judged. write() uses the full path and does
        // not depend on it; the relative names given to checkTwo do.
        fs::current_path(dir_);
        write("client", client);
        write("server", server);
        auto found = checkTwo("client", "server");
        fs::current_path(cwd);
        EXPECT_EQ(found.size(), c.expected.size()) << joined(found);
        // The entries already begin with the file name, so no path is put in front as in the
        // single-file test.
        for (const auto& e : c.expected)
            EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& l) { return l.starts_with(e); }))
                << "missing: " << e << "\nfound:\n"
                << joined(found);
    }
}

// A key of a file: where its name stands in the text, and its path.
struct KeySite {
    std::string path;     // "options.allowList[0].dsts"
    std::string prefix;   // "options.allowList[0]."
    std::string name;     // "dsts"
    bool record = false;  // a field of a list record (found in any letter case)
    // The byte position of the name in the text, which lets a test change this one occurrence and
    // no other of the same name.
    std::size_t offset = 0;
};

// Tells whether any listed key lies below a prefix. The prefix must end in a dot, or "options"
// would also match a longer name that starts the same way.
bool listedBelow(const std::string& prefix) {
    return std::any_of(configKeys().begin(), configKeys().end(),
                       [&](const ConfigKey& k) { return k.path.starts_with(prefix); });
}

// Walks a map and records a site for each key, parents before their children. Two prefixes go
// along: `listed` has the form of the key list ("options.allowList[].") and `shown` the form of
// the findings ("options.allowList[0]."). `lineStarts` must come from the same text that was
// parsed, or the offsets point elsewhere.
void collectKeys(const YAML::Node& map, const std::string& listed, const std::string& shown,
                 const std::vector<std::size_t>& lineStarts, std::vector<KeySite>& out) {
    for (auto it = map.begin(); it != map.end(); ++it) {
        std::string name = it->first.as<std::string>();
        // yaml-cpp counts lines and columns from zero, so the line is an index into lineStarts as
        // it is, and adding the column gives the offset of the name.
        auto mark = it->first.Mark();
        // A listed prefix that ends in "[]." means that this map is an element of a list, hence a
        // record: true below "options.allowList[].", false below "options.".
        out.push_back({shown + name, shown, name, listed.ends_with("[]."),
                       lineStarts[static_cast<std::size_t>(mark.line)] + static_cast<std::size_t>(mark.column)});
        // A map with no listed keys below it is not entered. Its member names are not checked
        // against the key list, so misspelling them would give no suggestion.
        if (it->second.IsMap() && listedBelow(listed + name + "."))
            collectKeys(it->second, listed + name + ".", shown + name + ".", lineStarts, out);
        // Each element gets its own index in the shown path, while the listed path stays the same
        // for all of them.
        if (it->second.IsSequence() && listedBelow(listed + name + "[]."))
            for (std::size_t i = 0; i < it->second.size(); ++i)
                collectKeys(it->second[i], listed + name + "[].", shown + name + "[" + std::to_string(i) + "].",
                            lineStarts, out);
    }
}

// Misspellings a hand makes: another letter case, a letter left out, two
// letters swapped, a letter doubled.
std::vector<std::string> misspellings(const std::string& name, bool record) {
    // The name needs at least two letters: with one, mid is 0 and mid - 1 wraps round. For "dsts"
    // mid is 2, and the results are "dss" (left out), "dtss" (swapped) and "dstts" (doubled).
    std::vector<std::string> out;
    // A record's fields are read in any letter case, so another case is no mistake there and would
    // give no finding.
    if (!record) {
        std::string cased = name;
        // A name with capitals is put in lower case ("MTU" to "mtu"); one without gets a capital
        // first letter ("laddr" to "Laddr"). Either way the result differs from the name.
        bool hasUpper = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (hasUpper)
            std::transform(cased.begin(), cased.end(), cased.begin(),
                           [](char c) { return static_cast<char>(std::tolower(c)); });
        else
            cased[0] = static_cast<char>(std::toupper(cased[0]));
        out.push_back(cased);
    }
    std::size_t mid = name.size() / 2;
    out.push_back(name.substr(0, mid) + name.substr(mid + 1));
    std::string swapped = name;
    std::swap(swapped[mid - 1], swapped[mid]);
    // Swapping two equal letters gives the correct name back, which would not be reported.
    if (swapped != name) out.push_back(swapped);
    out.push_back(name.substr(0, mid) + name[mid] + name.substr(mid));
    return out;
}

TEST_F(CheckTest, EveryMisspeltKeyOfTheExamplesIsReportedWithASuggestion) {
    int checked = 0;
    for (const std::string file : {"client.yaml", "server.yaml"}) {
        const std::string text = example(file, keys_);
        // Entry n is the offset at which line n starts, counted from zero. "a: 1\nbc: 2\n" gives
        // 0, 5 and 11.
        std::vector<std::size_t> lineStarts{0};
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') lineStarts.push_back(i + 1);
        std::vector<KeySite> sites;
        collectKeys(YAML::Load(text), "", "", lineStarts, sites);
        // Stops the test if the walk found next to nothing, since the loops below would then pass
        // without checking much.
        ASSERT_GT(sites.size(), 10u);
        for (const auto& site : sites) {
            // Makes sure that the offset really points at the name before anything is overwritten
            // there; a wrong offset would damage some other part of the file.
            ASSERT_EQ(text.compare(site.offset, site.name.size(), site.name), 0) << site.path;
            for (const auto& wrong : misspellings(site.name, site.record)) {
                SCOPED_TRACE(file + ": " + site.path + " as " + wrong);
                std::string edited = text;
                // Works on a copy and at one place, so a name that occurs twice, such as
                // publicKey, is misspelt at this site alone.
                edited.replace(site.offset, site.name.size(), wrong);
                auto path = write(file, edited);
                auto found = checkOne(path);
                std::string want =
                    path + ": " + site.prefix + wrong + ": error: unknown key; did you mean " + site.path + "?";
                // Here the whole line must match, suggestion included. The number of findings is
                // left open, because a key that is gone under its right name may lead to further
                // ones.
                EXPECT_TRUE(std::find(found.begin(), found.end(), want) != found.end())
                    << "missing: " << want << "\nfound:\n"
                    << joined(found);
                ++checked;
            }
        }
    }
    // A lower bound on the misspellings tried over both files. It fails if the walk or
    // misspellings() starts to skip keys.
    EXPECT_GT(checked, 80);
}

struct Run {
    std::string out;
    // Stays -1 when the program could not be started or did not exit normally, a value that no
    // test expects.
    int status = -1;
};

// The arguments go through the shell unquoted, so they must hold no spaces or special characters;
// the paths made by write() are free of them. Standard error is joined to standard output, so
// `out` has both.
Run runCheck(const std::string& args) {
    Run r;
    std::FILE* p = ::popen((std::string(QEL_CHECK_BINARY) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    // pclose waits for the program and returns its wait status, from which the exit code still has
    // to be taken.
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(CheckTest, ProgramExitStatusAndVersion) {
    auto client = write("client.yaml", example("client.yaml", keys_));
    auto server = write("server.yaml", example("server.yaml", keys_));
    std::string misspelt = example("client.yaml", keys_);
    set(misspelt, "MTU: 1400", "mtu: 1200");
    auto wrong = write("wrong.yaml", misspelt);

    for (const char* option : {"--version", "-V"}) {
        auto version = runCheck(option);
        EXPECT_EQ(version.status, 0) << option;
        // versionLine runs in the test's own process, so this compares two separately linked
        // programs; the pattern below then checks the form of the line.
        EXPECT_EQ(version.out, versionLine("qel-check") + "\n") << option;
        // The commit part is optional as a whole, for a build outside a git checkout. If present,
        // it is at least four hex digits with an optional "-dirty".
        EXPECT_TRUE(std::regex_match(version.out, std::regex("qel-check " QEL_VERSION
                                                             R"(( \(commit [0-9a-f]{4,}(-dirty)?\))?\n)")))
            << version.out;
    }
    for (const char* option : {"--help", "-h"}) {
        auto help = runCheck(option);
        EXPECT_EQ(help.status, 0) << option;
        EXPECT_TRUE(help.out.starts_with("usage: qel-check FILE\n")) << help.out;
    }

    auto good = runCheck(client + " " + server);
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(good.out, "qel-check: no problems found\n");
    // The server file comes first here: the program has to tell the roles from the files, not from
    // the order of its arguments.
    auto swapped = runCheck(server + " " + client);
    EXPECT_EQ(swapped.status, 0) << swapped.out;

    auto bad = runCheck(wrong);
    // Status 1 stands for findings with an error, against 0 for no problems and 2 for a wrong
    // command line.
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, wrong + ": options.mtu: error: unknown key; did you mean options.MTU?\n" +
                           "qel-check: 1 error(s), 0 warning(s)\n");

    // Four wrong command lines: no file, an unknown option, --probe without a file and --probe
    // with two files.
    EXPECT_EQ(runCheck("").status, 2);
    EXPECT_EQ(runCheck("--verbose " + client).status, 2);
    EXPECT_EQ(runCheck("--probe").status, 2);
    EXPECT_EQ(runCheck("--probe " + client + " " + server).status, 2);

    // The probe meets servers as a client does: a server file is checked, not probed.
    auto notClient = runCheck("--probe " + server);
    // The file itself is valid, as the run above showed, so the status comes from asking to probe
    // a server file.
    EXPECT_EQ(notClient.status, 1);
    EXPECT_NE(notClient.out.find("not probed: the probe needs a client file, this one is a server file"),
              std::string::npos)
        << notClient.out;
}

}  // namespace
}  // namespace qel::check
