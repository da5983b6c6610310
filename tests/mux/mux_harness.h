// Test fixtures for the multiplexer: a session over one end of a memory pipe
// (optionally behind a gate that holds its writes), and the other end driven
// frame by frame by the test as a raw peer.
#pragma once

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "mux/mux_session.h"
#include "support/run_async.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/memory_pipe.h"

namespace qel::test {

using namespace std::chrono_literals;

// Lets every other task run as far as it can.
inline asio::awaitable<void> settle() { co_await quiesce(); }

// Holds the session's writes while closed, or fails them; reads pass through.
class GatedStream final : public ByteStream {
public:
    explicit GatedStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::pair<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
        co_return co_await inner_->read(into);
    }
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) override {
        const std::array<ByteSpan, 1> parts{bytes};
        co_return co_await writeGathered(parts);
    }
    asio::awaitable<std::error_code> writeGathered(std::span<const std::span<const std::uint8_t>> parts) override {
        while (!open_ && !closed_) {
            blocked_ = true;
            co_await changed_.wait(std::nullopt);
        }
        blocked_ = false;
        if (failWith_) co_return failWith_;
        co_return co_await inner_->writeGathered(parts);
    }
    void setDeadline(Deadline when) override { inner_->setDeadline(when); }
    std::error_code close() override {
        closed_ = true;
        changed_.notifyAll();
        return inner_->close();
    }
    Clock::duration roundTripTime() const override { return rtt_; }

    void setRoundTripTime(Clock::duration rtt) { rtt_ = rtt; }
    void hold() { open_ = false; }
    void release() {
        open_ = true;
        changed_.notifyAll();
    }
    bool blocked() const { return blocked_; }
    void failWritesWith(std::error_code ec) { failWith_ = ec; }

private:
    std::shared_ptr<ByteStream> inner_;
    bool open_ = true;
    bool closed_ = false;
    bool blocked_ = false;
    std::error_code failWith_;
    Clock::duration rtt_{};
    AsyncEvent changed_;
};

// Raw frame bytes, assembled by hand.
inline Bytes rawFrame(std::uint8_t command, std::uint32_t id, ByteSpan payload = {}, std::uint8_t version = 2) {
    Bytes out(8);
    out[0] = version;
    out[1] = command;
    storeLe16(out.data() + 2, static_cast<std::uint16_t>(payload.size()));
    storeLe32(out.data() + 4, id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
inline Bytes rawOpen(std::uint32_t id) { return rawFrame(0, id); }
inline Bytes rawClose(std::uint32_t id) { return rawFrame(1, id); }
inline Bytes rawData(std::uint32_t id, ByteSpan payload) { return rawFrame(2, id, payload); }
inline Bytes rawUpdate(std::uint32_t id, std::uint32_t consumed, std::uint32_t window) {
    std::uint8_t p[8];
    storeLe32(p, consumed);
    storeLe32(p + 4, window);
    return rawFrame(4, id, p);
}

// A recognisable byte pattern.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

struct WireFrame {
    std::uint8_t version = 0;
    std::uint8_t command = 0xff;  // 0xff: nothing arrived
    std::uint32_t id = 0;
    Bytes payload;
};

// The tests' defaults: the fixed record without keep-alive, so that no NoOp
// frame shows up between the frames a test expects.
inline MuxConfig quietConfig() {
    MuxConfig c;
    c.keepAlive = false;
    return c;
}

struct Harness {
    std::shared_ptr<MemoryPipeEnd> sessionEnd;  // read and written by the session
    std::unique_ptr<MemoryPipeEnd> peerEnd;     // the raw peer's end
    std::shared_ptr<GatedStream> gate;          // between session and sessionEnd, if asked for
    std::unique_ptr<MuxSession> session;

    // Bytes as if the peer had written them.
    void send(const Bytes& bytes) { sessionEnd->injectIncoming(bytes); }

    // The next frame that the session wrote (command 0xff if none within 5 s).
    asio::awaitable<WireFrame> next() {
        WireFrame f;
        peerEnd->setDeadline(Clock::now() + 5s);
        std::array<std::uint8_t, 8> header{};
        const std::error_code ec = co_await readFull(*peerEnd, header);
        if (ec) co_return f;
        f.version = header[0];
        f.id = loadLe32(header.data() + 4);
        f.payload.resize(loadLe16(header.data() + 2));
        const std::error_code pec = co_await readFull(*peerEnd, f.payload);
        if (!pec) f.command = header[1];
        co_return f;
    }

    // Frames the session has handed to the byte stream so far.
    std::size_t framesWritten() const { return sessionEnd->writeCalls(); }
};

inline Harness makeHarness(asio::any_io_executor ex, MuxRole role, const MuxConfig& config = quietConfig(),
                           bool gated = false) {
    auto [a, b] = makeMemoryPipe();
    Harness h;
    h.sessionEnd = std::move(a);
    h.peerEnd = std::move(b);
    std::shared_ptr<ByteStream> transport = h.sessionEnd;
    if (gated) {
        h.gate = std::make_shared<GatedStream>(h.sessionEnd);
        transport = h.gate;
    }
    auto created = MuxSession::create(ex, role, transport, config);
    EXPECT_TRUE(created.has_value());
    if (created) h.session = std::move(*created);
    return h;
}

// Exactly n bytes from a stream (empty on failure).
inline asio::awaitable<Bytes> readExactly(ByteStream& s, std::size_t n) {
    Bytes out(n);
    const std::error_code ec = co_await readFull(s, out);
    if (ec) {
        ADD_FAILURE() << "read failed: " << ec.message();
        out.clear();
    }
    co_return out;
}

using StreamPtr = std::shared_ptr<MuxStream>;

// The next accepted stream (null on failure).
inline asio::awaitable<StreamPtr> acceptOne(MuxSession& session) {
    auto accepted = co_await session.accept();
    if (!accepted) {
        ADD_FAILURE() << "accept failed: " << accepted.error().message();
        co_return nullptr;
    }
    co_return *accepted;
}

inline asio::awaitable<StreamPtr> openOne(MuxSession& session) {
    auto opened = co_await session.open();
    if (!opened) {
        ADD_FAILURE() << "open failed: " << opened.error().message();
        co_return nullptr;
    }
    co_return *opened;
}

}  // namespace qel::test
