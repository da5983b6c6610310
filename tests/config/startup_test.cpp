// Start-up of the real qel binary: key generation and the fatal stops before
// the hand-over to the client or server side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "crypto/ed25519.h"
#include "util/base64.h"

namespace qel {
namespace {

// A default-constructed result, as returned when the pipes cannot be made, has two empty strings
// and no status.
struct RunResult {
    std::string out;
    std::string err;
    // A process ended by a signal leaves this empty too, since only a normal exit fills it.
    std::optional<int> exitStatus;  // none: still running at the limit (then killed)
};

// Runs the binary with the arguments, collecting both outputs until it ends or
// the limit passes.
RunResult runQel(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Close-on-exec keeps these four descriptors out of the new program. The dup2 copies made in
    // the child do not inherit the flag, so it holds the write ends only as its stdout and stderr.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    // Owns the argument strings that argv points into. It must be complete before the pointers are
    // taken, because growing it could move them.
    std::vector<std::string> argvStore{QEL_BINARY};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The argument array is built before the fork, so the child has nothing to allocate. If execv
    // returns, _exit ends the child without flushing the test program's copied buffers. The parent
    // must close its write ends, or its reads would never see end of file.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    RunResult result;
    // One deadline for the whole run: each poll gets only the time left, so steady output cannot
    // extend the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the outputs that have not reached end of file; the loop ends at 0 or at the deadline.
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed write end may be reported as
            // POLLHUP alone, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and the final clean-up skips them, so this
                // one is not closed twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Waiting after the kill reaps the child, so no zombie is left behind.
    if (open > 0) {  // still running: stop it
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else {
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    return result;
}

// The message of a single log line, after its "YYYY/MM/DD HH:MM:SS " stamp.
std::string onlyLogMessage(const std::string& err) {
    // The message part excludes newlines and the whole text must match, so a second line, a
    // missing final newline or empty output fails the test and gives an empty string.
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
    std::smatch m;
    if (!std::regex_match(err, m, line)) {
        ADD_FAILURE() << "not exactly one log line: [" << err << "]";
        return {};
    }
    return m[1];
}

class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qel_startup_XXXXXX";
        // mkdtemp writes the final name over the X's, which is why the template is a writable
        // array.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Files go first because rmdir removes only empty directories. Removing "sub" simply fails
        // in tests that never made it, and the result is ignored.
        for (const auto& f : files_) ::unlink(f.c_str());
        ::rmdir((dir_ + "/sub").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before a test starts the binary.
        std::ofstream(path, std::ios::trunc) << text;
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

struct KeyLines {
    Bytes tKey, publicKey, privateKey;
};

// Accepts exactly these three lines in this order. Padded base64 turns 32 bytes into 11 groups of
// 4, or 44 characters, and 64 bytes into 22 groups, or 88. Text that fails to decode becomes an
// empty value, which the callers' size or inequality checks can catch.
KeyLines parseKeyLines(const std::string& out) {
    static const std::regex form(
        "^tKey: !!binary ([A-Za-z0-9+/=]{44})\n"
        "publicKey: !!binary ([A-Za-z0-9+/=]{44})\n"
        "privateKey: !!binary ([A-Za-z0-9+/=]{88})\n$");
    std::smatch m;
    if (!std::regex_match(out, m, form)) {
        ADD_FAILURE() << "unexpected key output: [" << out << "]";
        return {};
    }
    return {base64Decode(m[1].str()).value_or(Bytes{}), base64Decode(m[2].str()).value_or(Bytes{}),
            base64Decode(m[3].str()).value_or(Bytes{})};
}

TEST_F(StartupTest, KeyGenerationPrintsAWorkingKeySet) {
    RunResult first = runQel({});
    ASSERT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.err, "");
    KeyLines keys = parseKeyLines(first.out);
    ASSERT_EQ(keys.tKey.size(), 32u);
    ASSERT_EQ(keys.publicKey.size(), 32u);
    ASSERT_EQ(keys.privateKey.size(), 64u);
    // The second half of the private key repeats the public key. The size assertions above keep
    // this iterator range valid.
    EXPECT_EQ(Bytes(keys.privateKey.begin() + 32, keys.privateKey.end()), keys.publicKey);

    const Bytes message{'q', 'e', 'l'};
    std::array<std::uint8_t, kEd25519SignatureSize> sig{};
    // Signing with one key and verifying with the other shows that they belong together, which
    // sizes alone would not.
    ASSERT_TRUE(ed25519Sign(keys.privateKey, message, sig));
    EXPECT_TRUE(ed25519Verify(keys.publicKey, message, sig));

    // The lines are configuration lines giving the same bytes.
    ConfigStore store;
    // loadText gives a false value on success.
    ASSERT_FALSE(store.loadText(first.out));
    EXPECT_EQ(store.getBytes("tKey"), keys.tKey);
    EXPECT_EQ(store.getBytes("publicKey"), keys.publicKey);
    EXPECT_EQ(store.getBytes("privateKey"), keys.privateKey);

    // A fixed built-in key set would pass everything above; a second run must differ in all three
    // values.
    RunResult second = runQel({});
    ASSERT_EQ(second.exitStatus, 0);
    KeyLines other = parseKeyLines(second.out);
    EXPECT_NE(other.tKey, keys.tKey);
    EXPECT_NE(other.publicKey, keys.publicKey);
    EXPECT_NE(other.privateKey, keys.privateKey);
}

// Holds the settings for both modes, so one text serves client and server. The keys have the right
// lengths but are filler bytes, not a generated pair.
std::string validConfig(const std::string& mode) {
    std::string key = "!!binary " + base64Encode(Bytes(32, 1));
    std::string common = "tKey: " + key + "\npublicKey: " + key + "\nprivateKey: !!binary " +
                         base64Encode(Bytes(64, 2)) + "\ndsts: {web: \"127.0.0.1:0\"}\n";
    return "mode: " + mode + "\n" + common + "remotePublicKey: " + key + "\nraddr: [\"127.0.0.1:9\"]\n";
}

TEST_F(StartupTest, FatalStopsBeforeTheHandOver) {
    ::mkdir((dir_ + "/sub").c_str(), 0700);
    std::string empty = write("empty.yaml", "");
    std::string client = write("Client.yaml", validConfig("Client"));
    std::string upper = write("upper.yaml", validConfig("CLIENT"));
    std::string invalid = write("invalid.yaml", "mode: [\n");
    std::string badBase64 = write("b64.yaml", "tKey: !!binary '***'\n");
    std::string list = write("list.yaml", "- mode\n- client\n");
    // The alias is the eighth character of the first line, hence column 8 in the expected message.
    // The rest is a valid client configuration, leaving the alias as the only reason to stop.
    std::string alias = write("alias.yaml", "x: &x [*x]\n" + validConfig("client"));
    // The padding is a YAML comment as long as the limit itself, so the file exceeds it whatever
    // the configuration's length, and only its size is wrong.
    std::string large = write("large.yaml", validConfig("client") + "#" + std::string(kMaxConfigFileSize, 'x'));
    // Messages show the path cleaned: "//sub/.././missing.yaml" is reported as "/missing.yaml". In
    // the cases with two paths only the first one decides the outcome.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{dir_ + "/missing.yaml"}, "error loading config: open " + dir_ + "/missing.yaml: no such file or directory"},
        {{dir_ + "/missing.yaml", empty}, "error loading config: open " + dir_ + "/missing.yaml: no such file or directory"},
        {{dir_ + "//sub/.././missing.yaml"},
         "error loading config: open " + dir_ + "/missing.yaml: no such file or directory"},
        {{dir_ + "/sub"}, "error loading config: read " + dir_ + "/sub: is a directory"},
        {{dir_ + "/./sub//"}, "error loading config: read " + dir_ + "/sub: is a directory"},
        {{empty}, "tKey length should be exactly 32 bytes"},
        {{empty, client}, "tKey length should be exactly 32 bytes"},
        {{client}, "invalid mode: Client"},
        {{upper}, "invalid mode: CLIENT"},
        {{invalid}, "error loading config: yaml: line 2, column 1: end of sequence flow not found"},
        {{badBase64}, "error loading config: yaml: line 1, column 7: !!binary value is not valid base64"},
        {{list}, "error loading config: yaml: the top level is a sequence, not a mapping"},
        {{alias}, "error loading config: yaml: line 1, column 8: aliases are not allowed"},
        {{large}, "error loading config: read " + large + ": file is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = runQel(c.args);
        // An empty status compares unequal to 1, so a run that hangs until the limit fails here as
        // well.
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(onlyLogMessage(r.err), c.message);
        EXPECT_EQ(r.out, "");
    }
}

// The options are taken only as the first argument; the other forms stay as
// they were (no argument: key generation; a path: configuration mode).
TEST_F(StartupTest, HelpAndVersionOptions) {
    // The commit part is optional as a whole: the version may stand alone or be followed by, for
    // example, " (commit 1a2b-dirty)", with at least four hex digits.
    const std::regex versionLine("qel " QEL_VERSION R"(( \(commit [0-9a-f]{4,}(-dirty)?\))?\n)");
    struct Case {
        std::vector<std::string> args;
        bool version;  // else the usage
    } cases[] = {
        {{"--version"}, true}, {{"-V"}, true}, {{"--version", "ignored.yaml"}, true},
        {{"--help"}, false},   {{"-h"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = runQel(c.args);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        if (c.version)
            EXPECT_TRUE(std::regex_match(r.out, versionLine)) << r.out;
        else
            EXPECT_TRUE(r.out.starts_with("usage: qel ")) << r.out;
    }
    // Any other first argument is a configuration path, options-like or not.
    RunResult r = runQel({"--verbose"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(onlyLogMessage(r.err), "error loading config: open --verbose: no such file or directory");
}

TEST_F(StartupTest, ValidConfigurationRunsUntilKilled) {
    for (const std::string mode : {"client", "server"}) {
        // Port 0 lets the system pick a free port, so the test does not depend on a particular one
        // being unused.
        std::string text = validConfig(mode) + "laddr: \"127.0.0.1:0\"\n";
        std::string path = write(mode + ".yaml", text);
        // Success means using up the whole limit, so each mode adds 1.5 seconds to the test. An
        // early exit yields a status, and the failure message then shows what the binary logged.
        RunResult r = runQel({path}, std::chrono::milliseconds(1500));
        EXPECT_FALSE(r.exitStatus.has_value()) << mode << " stopped: " << r.err;
    }
}

}  // namespace
}  // namespace qel
