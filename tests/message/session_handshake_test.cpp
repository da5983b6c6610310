// The session handshake end to end over the in-memory pipe: results, sequence
// counters, the announced profile, refusals, and the deadline on every way out.
#include "message/session_handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "message/framing.h"
#include "message_test_util.h"
#include "support/run_async.h"
#include "util/log.h"
#include "util/memory_pipe.h"
#include "util/stats.h"

namespace qel {
namespace {

using test::both;
using test::closingOnFailure;
using test::MessageTest;
using test::runAsync;

// Forwards to another stream and records every deadline set on it.
class DeadlineRecorder final : public ByteStream {
public:
    // Only a reference is kept, so the wrapped stream has to outlive the recorder.
    explicit DeadlineRecorder(ByteStream& inner) : inner_(inner) {}
    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
        co_return co_await inner_.read(into);
    }
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override {
        co_return co_await inner_.write(bytes);
    }
    void setDeadline(Deadline when) override {
        // Clearing calls are recorded too, as an empty optional, so the list shows both how often
        // the deadline was touched and in what state it was left.
        deadlines.push_back(when);
        inner_.setDeadline(when);
    }
    std::error_code close() override { return inner_.close(); }

    std::vector<Deadline> deadlines;

private:
    ByteStream& inner_;
};

class SessionHandshakeTest : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        // The sink captures the fixture, so TearDown has to take it out before the fixture is
        // destroyed. The mutex guards logLines_ should a line be logged from another thread.
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            logLines_.emplace_back(line);
        });
    }
    void TearDown() override {
        setLogSink({});
        MessageTest::TearDown();
    }

    // Runs both ends at once; a failing end closes its stream.
    void runBoth(DeadlineRecorder& clientStream, DeadlineRecorder& serverStream) {
        // Fresh pairs and failures let a test run several handshakes in a loop and still compare
        // absolute sequence numbers.
        clientPair_ = serverPair_ = seqPair{};
        clientFailure_ = serverFailure_ = HandshakeFailure{};
        start_ = Clock::now();
        runAsync([&]() -> asio::awaitable<void> {
            // An asio::awaitable does nothing until it is awaited, so both handshakes start only
            // inside both(). They have to run together, since each end waits for messages from the
            // other.
            auto c = authClient(clientStream, clientPair_, clientKeys_, &clientFailure_);
            auto s = authServer(serverStream, serverPair_, serverKeys_, settings_.profile, &serverFailure_);
            // Closing the stream ends the peer's pending read at once. Otherwise the peer would
            // sit there until its own deadline and report a timeout instead.
            auto cc = closingOnFailure(std::move(c), clientStream);
            auto sc = closingOnFailure(std::move(s), serverStream);
            std::tie(client_, server_) = co_await both(std::move(cc), std::move(sc));
        });
        end_ = Clock::now();
    }
    void runBoth() { runBoth(clientStream_, serverStream_); }

    // One setDeadline when starting, about four seconds ahead, and a clearing one last.
    void expectDeadlineSetThenCleared(const DeadlineRecorder& stream) {
        ASSERT_EQ(stream.deadlines.size(), 2u);
        ASSERT_TRUE(stream.deadlines.front().has_value());
        // The deadline was computed at some moment between start_ and end_, so those two plus the
        // timeout bound it however slow the machine is. Tests that bypass runBoth have to set both
        // times themselves.
        EXPECT_GE(*stream.deadlines.front(), start_ + kSessionHandshakeTimeout);
        EXPECT_LE(*stream.deadlines.front(), end_ + kSessionHandshakeTimeout);
        EXPECT_FALSE(stream.deadlines.back().has_value());
    }

    std::vector<std::string> logLines() {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }

    // pipe_ has to stay declared before the two recorders: members are built in order of
    // declaration, and the recorders bind to its ends.
    std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> pipe_ = makeMemoryPipe();
    DeadlineRecorder clientStream_{*pipe_.first};
    DeadlineRecorder serverStream_{*pipe_.second};
    seqPair clientPair_, serverPair_;
    HandshakeFailure clientFailure_, serverFailure_;
    std::optional<ClientSessionAuth> client_;
    std::optional<SessionAuth> server_;
    Clock::time_point start_, end_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

// Session handshake failures of one kind counted so far in this process.
std::uint64_t failures(stats::HandshakeFailure kind) {
    const auto& counts = stats::counters().handshakeFailures[static_cast<std::size_t>(stats::Handshake::session)];
    return counts[static_cast<std::size_t>(kind)].load();
}

TEST_F(SessionHandshakeTest, BothEndsAgreeAndTheClientGetsTheProfile) {
    for (const char* name : {"normal", "turbo"}) {
        SCOPED_TRACE(name);
        auto pipe = makeMemoryPipe();
        DeadlineRecorder c(*pipe.first), s(*pipe.second);
        editSettings([&](Settings& st) { st.profile = name; });
        runBoth(c, s);
        ASSERT_TRUE(client_.has_value());
        ASSERT_TRUE(server_.has_value());
        EXPECT_EQ(client_->profileName, name);
        EXPECT_EQ(client_->profile, lookupProfile(name).value());
        EXPECT_EQ(ByteSpan(client_->peerKey).size(), 32u);
        // Both ends use the fixture's one key set, so each is shown the same public key that it
        // holds itself.
        EXPECT_TRUE(std::equal(client_->peerKey.begin(), client_->peerKey.end(), keys_.publicKey.begin()));
        EXPECT_EQ(client_->peerKey, server_->peerKey);
        EXPECT_EQ(client_->sessionNonce, server_->sessionNonce);
        // Seq is the next number to send and Lseq the last one accepted. The client sent seven
        // messages, 0 to 6, and the server eight, 0 to 7, the eighth being the profile name.
        EXPECT_EQ(clientPair_.Seq, 7u);
        EXPECT_EQ(clientPair_.Lseq, 7u);
        EXPECT_EQ(serverPair_.Seq, 8u);
        EXPECT_EQ(serverPair_.Lseq, 6u);
        expectDeadlineSetThenCleared(c);
        expectDeadlineSetThenCleared(s);

        // The session ciphers understand each other.
        seqPair x, y;
        const Bytes hello = {'h', 'i'};
        // seal_ signs with the fixture's key, which is also the peer key the server learned, so
        // the signature verifies. New pairs are used because the handshake's own counters have
        // already moved on.
        const auto sealed = qelSeal(seal_, hello, client_->sessionNonce, x, client_->sessionCipher.get());
        qelPacket record;
        EXPECT_EQ(qelOpenInto(*sealed, record, server_->sessionNonce, y, server_->sessionCipher.get(),
                              server_->peerKey),
                  hello);
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(SessionHandshakeTest, ClientRefusesProfileNamesItCannotUse) {
    for (const char* name : {"1234567", "abcdef", "x", ""}) {
        SCOPED_TRACE(name);
        auto pipe = makeMemoryPipe();
        DeadlineRecorder c(*pipe.first), s(*pipe.second);
        // The name travels in the server's last message, so the server has finished before the
        // client judges it. An empty name also arrives as a valid message, since an empty payload
        // differs from an absent one.
        editSettings([&](Settings& st) { st.profile = name; });
        runBoth(c, s);
        EXPECT_FALSE(client_.has_value());
        EXPECT_TRUE(server_.has_value());  // the server's side had already succeeded
        EXPECT_EQ(clientPair_.Lseq, 7u);   // the name itself was a valid message
        expectDeadlineSetThenCleared(c);
        expectDeadlineSetThenCleared(s);
    }
}

TEST_F(SessionHandshakeTest, ServerRefusesAClientNotInItsList) {
    editSettings([](Settings& st) { st.clients = {Bytes(32, 0x11)}; });
    const auto refusedBefore = failures(stats::HandshakeFailure::keyRefused);
    runBoth();
    // Both ends fail but the count rises by one: only the server refused a key, while the client
    // merely met a closed stream.
    EXPECT_EQ(failures(stats::HandshakeFailure::keyRefused), refusedBefore + 1);
    EXPECT_FALSE(server_.has_value());
    EXPECT_FALSE(client_.has_value());
    expectDeadlineSetThenCleared(clientStream_);
    expectDeadlineSetThenCleared(serverStream_);
    const auto lines = logLines();
    // The single line is the server's warning; the client's failure that follows from it adds
    // none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning: remote public key validation failed"), std::string::npos);
}

TEST_F(SessionHandshakeTest, ClientRefusesAServerKeyItDoesNotExpect) {
    editSettings([](Settings& st) { st.remotePublicKey = Bytes(32, 0x22); });
    const auto refusedBefore = failures(stats::HandshakeFailure::keyRefused);
    runBoth();
    EXPECT_EQ(failures(stats::HandshakeFailure::keyRefused), refusedBefore + 1);
    EXPECT_FALSE(client_.has_value());
    EXPECT_FALSE(server_.has_value());
    expectDeadlineSetThenCleared(clientStream_);
    expectDeadlineSetThenCleared(serverStream_);
    EXPECT_EQ(logLines().size(), 1u);
}

// How far each end got, as its caller learns it: the peer's messages accepted,
// the refused key with the key shown, the refused profile name.
TEST_F(SessionHandshakeTest, AFailedEndSaysHowFarItGot) {
    // The key set holds its public key as Bytes, while HandshakeFailure reports a PeerKey, so the
    // bytes are copied over to make the two comparable.
    const PeerKey ownKey = [&] {
        PeerKey k;
        std::copy(keys_.publicKey.begin(), keys_.publicKey.end(), k.begin());
        return k;
    }();
    struct Case {
        const char* name;
        std::function<void(Settings&)> edit;
        bool clientFails, serverFails;
        // The initializers below give peerRows, timedOut, keyRefused, peerKey and profile, in that
        // order.
        HandshakeFailure client, server;  // compared when that end fails
    };
    // A key is judged after two messages from the peer, hence 2 on both sides, and keyRefused is
    // set only at the end that refused. An unusable profile shows up after all eight server
    // messages, with the name kept for the caller.
    const std::vector<Case> cases = {
        // The server refuses the key it was shown; the client had its key already, then
        // meets the closed stream (no deadline passes on the pipe).
        {"client not in clients", [](Settings& st) { st.clients = {Bytes(32, 0x11)}; }, true, true,
         {2, false, false, ownKey, std::nullopt}, {2, false, true, ownKey, std::nullopt}},
        {"server key not remotePublicKey", [](Settings& st) { st.remotePublicKey = Bytes(32, 0x22); }, true, true,
         {2, false, true, ownKey, std::nullopt}, {2, false, false, ownKey, std::nullopt}},
        {"profile unknown to the client", [](Settings& st) { st.profile = "abcdef"; }, true, false,
         {8, false, false, ownKey, std::string("abcdef")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = makeMemoryPipe();
        DeadlineRecorder cs(*pipe.first), ss(*pipe.second);
        // Settings persist from case to case, so every field a case may change is first put back
        // to a working value. The case's own edit has to come last.
        editSettings([&](Settings& st) {
            st.profile = "normal";
            st.clients = {keys_.publicKey};
            st.remotePublicKey = keys_.publicKey;
            c.edit(st);
        });
        runBoth(cs, ss);
        EXPECT_EQ(client_.has_value(), !c.clientFails);
        EXPECT_EQ(server_.has_value(), !c.serverFails);
        auto expectSame = [](const HandshakeFailure& got, const HandshakeFailure& want) {
            EXPECT_EQ(got.peerRows, want.peerRows);
            EXPECT_EQ(got.timedOut, want.timedOut);
            EXPECT_EQ(got.keyRefused, want.keyRefused);
            EXPECT_EQ(got.peerKey, want.peerKey);
            EXPECT_EQ(got.profile, want.profile);
        };
        // An end that succeeded is not compared; its expected value in the table is just a
        // placeholder.
        if (c.clientFails) expectSame(clientFailure_, c.client);
        if (c.serverFails) expectSame(serverFailure_, c.server);
    }
}

TEST_F(SessionHandshakeTest, FirstMessageUnderAnotherNonceFails) {
    const auto malformedBefore = failures(stats::HandshakeFailure::malformed);
    start_ = Clock::now();
    runAsync([&]() -> asio::awaitable<void> {
        seqPair peer;
        const Bytes wrongNonce(16, 0x00), random(16, 0x42);
        // The write completes before authServer is started, so the pipe has to hold the message
        // without a reader. It is signed and framed as usual, but under a nonce of sixteen zero
        // bytes.
        const bool sent = co_await qelWrite(clientStream_, seal_, random, wrongNonce, peer, nullptr);
        EXPECT_TRUE(sent);
        server_ = co_await authServer(serverStream_, serverPair_, serverKeys_, settings_.profile);
    });
    end_ = Clock::now();
    EXPECT_FALSE(server_.has_value());
    EXPECT_EQ(serverPair_.Seq, 1u);
    expectDeadlineSetThenCleared(serverStream_);
    // The failure has to be counted as malformed and not as a timeout: the server gives up on the
    // message itself, without waiting for another.
    EXPECT_EQ(failures(stats::HandshakeFailure::malformed), malformedBefore + 1);
}

TEST_F(SessionHandshakeTest, SilentPeerFailsAtTheDeadlineAndItIsCleared) {
    // The pipe honours deadlines; a peer that never answers ends the read there.
    const auto timeoutsBefore = failures(stats::HandshakeFailure::timeout);
    start_ = Clock::now();
    // The 30 seconds limit the test as a whole and must stay well above the handshake timeout, so
    // that the handshake's own deadline is what ends the read.
    runAsync(
        [&]() -> asio::awaitable<void> {
            client_ = co_await authClient(clientStream_, clientPair_, clientKeys_, &clientFailure_);
        },
        std::chrono::seconds(30));
    end_ = Clock::now();
    EXPECT_FALSE(client_.has_value());
    // One message went out before the client began to wait, and nothing came back, so no peer
    // message is counted and no peer key is known.
    EXPECT_EQ(clientPair_.Seq, 1u);
    EXPECT_TRUE(clientFailure_.timedOut);
    EXPECT_EQ(clientFailure_.peerRows, 0);
    EXPECT_FALSE(clientFailure_.peerKey.has_value());
    expectDeadlineSetThenCleared(clientStream_);
    EXPECT_EQ(failures(stats::HandshakeFailure::timeout), timeoutsBefore + 1);
}

}  // namespace
}  // namespace qel
