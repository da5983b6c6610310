// Feeds frames built from arbitrary bytes, as if written by the peer, to a server session's
// receive loop over the memory pipe, with the application side accepting every
// stream, answering on it under an expired deadline, reading it and closing
// it. Streams with an odd id are held to their reported window after their
// first read, as the relay holds its streams, so that data past it closes
// them. Every input must end with the session closed and every task finished.
// The same bytes go to a frame reader on its own too, in one input and cut at
// points drawn from the input: both must give the same frames and the same end.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "mux/mux_frame_reader.h"
#include "mux/mux_session.h"
#include "util/bytes.h"
#include "util/memory_pipe.h"

namespace {

using namespace qel;

struct Server {
    std::shared_ptr<MuxSession> session;
    int active = 0;  // stream tasks still running
    AsyncEvent streamEnded;
    bool finished = false;
};

asio::awaitable<void> serveStream(Server& server, std::shared_ptr<MuxStream> stream) {
    // The peer's window reports are arbitrary: answer without ever waiting.
    stream->setDeadline(Clock::now());
    const std::uint8_t reply[300] = {};
    co_await stream->write(reply);
    stream->setDeadline(std::nullopt);
    std::uint8_t buf[97];
    std::size_t total = 0;
    for (;;) {
        auto [n, ec] = co_await stream->read(buf);
        if (ec) break;
        if (total == 0 && stream->id() % 2 == 1) stream->limitToReportedWindow();
        total += n;
        if (total > 5000) break;  // some streams are closed while data still comes
    }
    stream->close();
    --server.active;
    server.streamEnded.notifyAll();
}

asio::awaitable<void> serve(Server& server) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await server.session->accept();
        if (!accepted) break;
        ++server.active;
        asio::co_spawn(ex, serveStream(server, std::move(*accepted)), asio::detached);
    }
    // Reading has ended (the input is used up or broke a rule); the streams
    // drain what they buffered, then the session closes.
    while (server.active > 0) co_await server.streamEnded.wait(std::nullopt);
    server.session->close();
    server.finished = true;
}

void putFrame(Bytes& out, std::uint8_t version, std::uint8_t command, std::uint32_t id, ByteSpan payload) {
    std::uint8_t header[8] = {version, command};
    storeLe16(header + 2, static_cast<std::uint16_t>(payload.size()));
    storeLe32(header + 4, id);
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), payload.begin(), payload.end());
}

// Inputs starting with an even byte describe frames, so that most of them are
// well formed and reach deep; the others are passed on as they are.
Bytes peerBytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[0] % 2 == 1) return Bytes(data, data + size);
    Bytes out;
    std::size_t i = 1;
    auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        const std::uint8_t op = next();
        const std::uint32_t id = next() % 8;
        const std::uint8_t version = op == 0xff ? 1 : 2;
        const std::uint8_t command = op % 6;  // 5: an unknown command
        if (op >= 0xf0 && op != 0xff) {       // a stray payload byte where none belongs
            const std::uint8_t stray[1] = {next()};
            putFrame(out, version, command, id, stray);
            continue;
        }
        switch (command) {
        case 2: {
            // A length byte from 0xe0 up asks for a payload over the small
            // payload size (257 to 2496 bytes, one repeated byte), which is
            // queued as a chunk of its own rather than joining the last one.
            const std::uint8_t length = next();
            if (length >= 0xe0) {
                const std::size_t large = 257 + (length - 0xe0) * 64u + next();
                const Bytes payload(large, next());
                putFrame(out, version, command, id, payload);
                break;
            }
            Bytes payload(length);
            for (auto& byte : payload) byte = next();
            putFrame(out, version, command, id, payload);
            break;
        }
        case 4: {
            std::uint8_t update[8] = {};
            storeLe32(update, next() * 97u);
            storeLe32(update + 4, next() * 16u);
            putFrame(out, version, command, id, update);
            break;
        }
        default:
            putFrame(out, version, command, id, {});
        }
    }
    return out;
}

struct ReaderRun {
    Bytes frames;  // the frames handed out, encoded again
    std::error_code error;
};

// Feeds `bytes` whole (no `rng`) or in pieces of random lengths, each from a
// buffer of its own that is spoilt once the reader has used it up.
ReaderRun readInPieces(ByteSpan bytes, std::mt19937_64* rng) {
    MuxFrameReader reader(MuxConfig{}.protocolVersion);
    ReaderRun run;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t length = bytes.size() - at;
        if (rng) {
            const std::size_t most = (*rng)() % 2 ? 16 : 4096;  // short pieces cut headers often
            length = std::min<std::size_t>(length, 1 + (*rng)() % most);
        }
        Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        reader.feed(piece);
        for (;;) {
            auto next = reader.next();
            if (!next) {
                run.error = next.error();
                return run;
            }
            if (!*next) break;
            const MuxFrame& frame = **next;
            if (frame.payload.size() != frame.header.length) std::abort();
            const auto header = encodeMuxHeader(frame.header);
            run.frames.insert(run.frames.end(), header.begin(), header.end());
            run.frames.insert(run.frames.end(), frame.payload.begin(), frame.payload.end());
        }
        std::fill(piece.begin(), piece.end(), 0xee);
        at += length;
    }
    return run;
}

void checkReader(ByteSpan bytes) {
    const ReaderRun whole = readInPieces(bytes, nullptr);
    // The frames handed out are the input's own bytes, up to an incomplete
    // frame or the bad header.
    if (whole.frames.size() > bytes.size() || !std::equal(whole.frames.begin(), whole.frames.end(), bytes.begin()))
        std::abort();
    std::mt19937_64 rng(bytes.size());
    for (int round = 0; round < 3; ++round) {
        const ReaderRun cut = readInPieces(bytes, &rng);
        if (cut.frames != whole.frames || cut.error != whole.error) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto [a, b] = makeMemoryPipe();
    std::shared_ptr<MemoryPipeEnd> sessionEnd = std::move(a);
    MuxConfig config;
    config.keepAlive = false;  // the input's end, not a timer, ends the session
    config.sessionBudget = 600;  // small, so that reading pauses and resumes often
    config.streamWindow = 300;
    config.frameLimit = 100;
    auto created = MuxSession::create(io.get_executor(), MuxRole::server, sessionEnd, config);
    if (!created) std::abort();
    Server server;
    server.session = std::move(*created);
    const Bytes input = peerBytes(data, size);
    checkReader(input);
    sessionEnd->injectIncoming(input);
    sessionEnd->injectEndOfStream();
    asio::co_spawn(io, serve(server), asio::detached);
    io.run();  // returns once every task has ended
    if (!server.finished || !server.session->isClosed()) std::abort();
    return 0;
}
