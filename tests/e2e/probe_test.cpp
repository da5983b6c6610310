// qel-check --probe against real qel servers on loopback: for each way a
// tunnel fails, the probe names the step and the cause, and the server's log
// says what it refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tunnel_fixture.h"

namespace qel::e2e {
namespace {

// Replaces the value of a top-level `key: !!binary ...` line of a file's text.
std::string withBinary(std::string yaml, const std::string& key, const std::string& value) {
    const std::string head = key + ": !!binary ";
    // The leading newline ties the match to the start of a line, so indented keys and longer names
    // ending in `key` are passed over. A key on the very first line is not found and throws.
    const auto at = yaml.find("\n" + head);
    if (at == std::string::npos) throw std::runtime_error("no " + key + " line");
    const auto from = at + 1 + head.size();
    // For tKey the head is 15 characters, so a newline at 40 puts the value at 56. When no newline
    // follows, the count is huge and replace stops at the end of the text.
    yaml.replace(from, yaml.find('\n', from) - from, value);
    return yaml;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// One way to set up a tunnel and what must be seen of it. An empty function means no change, or
// for serverSays no check of the log. `options` runs before the Tunnel exists; the others take the
// Tunnel because they need its keys.
struct ProbeCase {
    std::string name;
    std::function<void(TunnelOptions&)> options;
    // Changes made once the keys are known: the client's file text, the server's options lines.
    std::function<std::string(const Tunnel&)> clientYaml;
    // Unlike clientYaml, which returns the whole file, this returns just the text that replaces
    // options.serverOptions, so it must hold every option the case needs.
    std::function<std::string(const Tunnel&)> serverOptions;
    bool serverRuns = true;
    // The exit status expected of the probe: 0 when all steps pass, 1 when one fails.
    int status = 1;
    // Lines the probe prints and lines the server logs (substrings), given the tunnel.
    std::function<std::vector<std::string>(const Tunnel&)> probeSays;
    std::function<std::vector<std::string>(const Tunnel&)> serverSays;
};

TEST(ProbeTest, NamesTheCauseOfEachFailure) {
    // Outlives all cases, so the port keeps refusing while a server dials it.
    const RefusingTcpPort dead;
    const std::vector<ProbeCase> cases = {
        {"everything passes", nullptr, nullptr, nullptr, true, 0,
         [](const Tunnel& t) {
             const std::string at = "probe 127.0.0.1:" + t.portList() + ": ";
             return std::vector<std::string>{at + "datagrams: ok", at + "server key: ok", at + "client key: ok",
                                             at + "key agreement: ok", at + "profile: ok: the server announced "
                                                                            "profile normal",
                                             at + "destination echo: ok: opened", "the probe passed"};
         },
         nullptr},
        {"wrong tKey", nullptr,
         [](const Tunnel& t) { return withBinary(t.clientYaml(), "tKey", t.clientKeys.tKey); }, nullptr, true, 1,
         [](const Tunnel&) {
             // The wrong key is met with silence, so the probe reports that nothing answered and
             // offers the key as a cause.
             return std::vector<std::string>{"datagrams: error: no datagram answered", "tKey differs"};
         },
         nullptr},
        {"server down", nullptr, nullptr, nullptr, false, 1,
         [](const Tunnel&) {
             // Loopback reports a UDP port without a socket as unreachable, which lets this case
             // be told apart from the silence of a wrong tKey.
             return std::vector<std::string>{"datagrams: error: nothing listens on this UDP port"};
         },
         nullptr},
        {"wrong remotePublicKey", [](TunnelOptions& o) { o.serverKeyKnown = false; }, nullptr, nullptr, true, 1,
         [](const Tunnel& t) {
             return std::vector<std::string>{"server key: error: the server's publicKey is " + t.serverKeys.publicKey +
                                             ", not remotePublicKey " + t.clientKeys.publicKey};
         },
         nullptr},
        {"client key not in clients", [](TunnelOptions& o) { o.clientTrusted = false; }, nullptr, nullptr, true, 1,
         [](const Tunnel&) {
             // The passed server key step is expected as well, which pins the failure to the step
             // after it.
             return std::vector<std::string>{"server key: ok",
                                             "client key: error: the server stopped after it received this "
                                             "client's publicKey: the key is probably not in the server's clients"};
         },
         [](const Tunnel& t) {
             // The text stops at the colon because the client's source port is not known
             // beforehand.
             return std::vector<std::string>{"warning: remote public key validation failed",
                                             "warning: client key " + t.clientKeys.publicKey +
                                                 " from 127.0.0.1:"};
         }},
        {"privateKey not the pair of publicKey", nullptr,
         [](const Tunnel& t) {
             // A well-formed key of the wrong pair. publicKey stays as it was, so the server still
             // accepts it and the failure comes one step later.
             return withBinary(t.clientYaml(), "privateKey", t.serverKeys.privateKey);
         },
         nullptr, true, 1,
         [](const Tunnel&) {
             return std::vector<std::string>{"client key: error: the server accepted this client's publicKey, then "
                                             "stopped",
                                             "privateKey: error: its public half is not publicKey"};
         },
         nullptr},
        {"destination not in dsts", [](TunnelOptions& o) { o.clientNames = {"echo", "nosuch"}; }, nullptr, nullptr,
         true, 1,
         [](const Tunnel&) {
             // One good and one unknown name: the good one must still open, yet the probe as a
             // whole exits with 1.
             return std::vector<std::string>{"destination echo: ok: opened",
                                             "destination nosuch: error: closed by the server before any data"};
         },
         [](const Tunnel& t) {
             return std::vector<std::string>{"stream of client " + t.clientKeys.publicKey.substr(0, 8) +
                                             " to destination `nosuch` closed: not in dsts"};
         }},
        {"destination refused by allowList",
         [](TunnelOptions& o) {
             o.clientNames = {"other"};
             // Both names are in dsts, so only the allowList, which grants this client just
             // "echo", can be the reason for the refusal.
             o.serverDsts = {{"echo", "127.0.0.1:1"}, {"other", "127.0.0.1:1"}};
         },
         nullptr,
         [](const Tunnel& t) {
             return "  fecShards: 8\n  allowList:\n    - publicKey: !!binary " + t.clientKeys.publicKey +
                    "\n      dsts: [\"echo\"]\n";
         },
         true, 1,
         [](const Tunnel&) {
             // The probe sees the same close as for an unknown or unreachable destination; the
             // reason is told apart in the server's log.
             return std::vector<std::string>{"destination other: error: closed by the server before any data"};
         },
         [](const Tunnel& t) {
             return std::vector<std::string>{"stream of client " + t.clientKeys.publicKey.substr(0, 8) +
                                             " to destination `other` closed: refused by allowList"};
         }},
        {"destination unreachable",
         [&dead](TunnelOptions& o) {
             o.clientNames = {"dead"};
             o.serverDsts = {{"dead", dead.address()}};
         },
         nullptr, nullptr, true, 1,
         [](const Tunnel&) {
             return std::vector<std::string>{"destination dead: error: closed by the server before any data"};
         },
         [](const Tunnel& t) {
             // Both texts end before the system's own error message, which is left unmatched.
             return std::vector<std::string>{"failed to dial destination `dead` (" + t.options.serverDsts.at("dead") +
                                                 "): ",
                                             "stream of client " + t.clientKeys.publicKey.substr(0, 8) +
                                                 " to destination `dead` closed: connect failed: "};
         }},
    };

    for (const auto& c : cases) {
        // Adds the case name to any failure reported below, since all cases share these lines.
        SCOPED_TRACE(c.name);
        TunnelOptions options;
        if (c.options) c.options(options);
        Tunnel t(options);
        if (c.serverOptions) {
            // The keys exist once the Tunnel is built, so these options come in afterwards and the
            // file is written again, before the server starts.
            t.options.serverOptions = c.serverOptions(t);
            t.rewriteServerConfig(t.serverYaml());
        }
        if (c.clientYaml) t.dir.write("client.yaml", c.clientYaml(t));
        ::chmod(t.clientConfigPath.c_str(), 0600);  // a readable private key is a finding of its own
        if (c.serverRuns) t.startServer();

        QelProcess check({"--probe", t.clientConfigPath}, false, QEL_CHECK_BINARY);
        // A timeout gives -1, which matches neither expected status, so a hanging probe fails the
        // case.
        const int status = check.waitExit(std::chrono::seconds(60));
        const std::string out = joined(check.lines());
        EXPECT_EQ(status, c.status) << out;
        // Looks for substrings in the whole output: other lines may be present and the order is
        // not checked.
        for (const auto& line : c.probeSays(t)) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        if (!c.serverSays) continue;
        for (const auto& line : c.serverSays(t)) {
            // The server may log its reason after the probe has exited, hence the wait; lines
            // logged earlier count too.
            EXPECT_TRUE(t.server->waitForLine(line, std::chrono::seconds(5)))
                << line << "\n" << joined(t.server->lines());
        }
    }
}

}  // namespace
}  // namespace qel::e2e
