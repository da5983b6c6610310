#include "relay/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <span>
#include <vector>

#include "config/settings.h"
#include "message/framing.h"
#include "message/pipeline.h"
#include "net/resolver.h"
#include "util/async_event.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/stats.h"

namespace qel {
namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the relay and its two copy tasks share; the copy tasks may outlive the relay.
struct Relay {
    std::shared_ptr<MuxStream> stream;
    std::optional<asio::ip::tcp::socket> tcp;
    MessageNonce streamNonce{};
    CipherPtr streamCipher;
    seqPair pair;
    PeerKey verifyKey{};
    RelaySettings settings;
    qelPacket record;                   // for the handshake and the destination request
    // Not zeroed first: every byte used is read into it.
    std::unique_ptr<std::uint8_t[]> readBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    std::size_t chunkSize = kRelayChunkSize;  // payload of one message

    std::span<std::uint8_t> handshakeBuffer() { return std::span(readBuffer.get(), kReadBufferSize); }
    // How the two directions stand. A direction that ends cleanly (end of file
    // from TCP, the peer's StreamClose on the stream) is passed on as a
    // half-close and the other one goes on; a failure of either ends both.
    bool tcpEnded = false;              // TCP-to-stream: the TCP connection sent its end of file
    bool toStreamDone = false;          // ... and what it sent is written, StreamClose queued
    bool toTcpDone = false;             // stream-to-TCP: all written, the TCP connection shut down for sending
    bool failed = false;                // a copy task failed: the relay ends at once
    AsyncEvent changed;                 // one of the above was set
    std::uint64_t tcpWrites = 0;        // (partial) writes to the TCP connection
    bool closed = false;
    std::shared_ptr<SealPipeline> sealing;  // the two copy tasks' message pipelines
    std::shared_ptr<OpenPipeline> opening;

    bool over() const { return failed || (toStreamDone && toTcpDone); }

    // The TCP connection first, then the stream (its close sends StreamClose
    // unless the TCP-to-stream direction sent it already).
    void closeBoth() {
        if (closed) return;
        closed = true;
        if (sealing) sealing->stop();
        if (opening) opening->stop();
        if (tcp) {
            std::error_code ignored;
            tcp->close(ignored);
        }
        stream->close();
    }

    void copyTaskEnded(bool clean) {
        if (!clean) failed = true;
        changed.notifyAll();
    }
};

// Every chunkSize bytes read are one message; one read takes several chunks
// when the connection has them, so a busy connection costs one system call per
// several messages, and the messages are those that reads of one chunk each
// would give. A read that did not fill the buffer has emptied the socket, so
// the task waits next instead of reading again for nothing (a wait on a socket
// that has data meanwhile ends at once). Each read has a buffer of its own,
// which the pipeline keeps until the read's messages are sealed (the chunks
// are not copied); an idle connection waits without one. At the end of the
// connection every message read is written before the task ends.
asio::awaitable<void> tcpToStream(std::shared_ptr<Relay> r) {
    const std::size_t chunkSize = r->chunkSize;
    const std::size_t bufferSize = std::max(kRelayReadChunks * kRelayChunkSize, chunkSize);
    bool readable = false;
    bool clean = false;
    for (;;) {
        if (!readable) {
            auto [waitEc] = co_await r->tcp->async_wait(asio::ip::tcp::socket::wait_read, asTuple);
            if (waitEc) break;
            readable = true;
        }
        const std::shared_ptr<std::uint8_t[]> buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bufferSize);
        std::error_code ec;
        const std::size_t n = r->tcp->read_some(asio::buffer(buffer.get(), bufferSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            readable = false;
            continue;
        }
        if (ec == asio::error::eof) {
            // The TCP side has nothing more to send: what it sent is written,
            // then the stream is closed for writing (its StreamClose follows
            // that data) and the other direction goes on.
            r->tcpEnded = true;
            r->changed.notifyAll();
            const bool drained = co_await r->sealing->drain();
            if (drained && !r->closed && !r->stream->closeWrite()) {
                r->toStreamDone = true;
                clean = true;
            }
            break;
        }
        if (ec) break;  // a reset or another failure ends both directions
        stats::add(stats::counters().relayedBytes, stats::Direction::toTunnel, n);
        bool ok = true;
        const std::shared_ptr<const void> owner = buffer;
        for (std::size_t at = 0; at < n && ok; at += chunkSize) {
            const ByteSpan chunk(buffer.get() + at, std::min(chunkSize, n - at));
            ok = co_await r->sealing->push(owner, chunk);
        }
        if (!ok) break;
        if (n < bufferSize) readable = false;
    }
    r->copyTaskEnded(clean);
}

asio::awaitable<void> streamToTcp(std::shared_ptr<Relay> r) {
    std::vector<asio::const_buffer> buffers;
    bool clean = false;
    for (;;) {
        auto payloads = co_await r->opening->next();
        if (!payloads) {
            // The peer's StreamClose after whole messages: the TCP side gets
            // its end of file and may still send. Anything else is a failure.
            if (r->opening->endedCleanly() && !r->closed) {
                std::error_code ec;
                r->tcp->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
                clean = !ec;
                r->toTcpDone = clean;
            }
            break;
        }
        buffers.clear();
        for (const OpenedPayload& p : *payloads) buffers.push_back(asio::buffer(p.bytes.data(), p.bytes.size()));
        const std::size_t total = asio::buffer_size(buffers);
        // The socket usually takes it all at once: written here, the task goes
        // on without a turn of the event loop; what it does not take is written
        // as it drains. Every partial write counts as progress.
        std::error_code ec;
        std::size_t n = r->tcp->write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (n > 0) ++r->tcpWrites;
        if (!ec && n < total) {
            auto rest = buffers.begin();
            for (std::size_t skip = n; skip > 0;) {
                if (skip < rest->size()) {
                    *rest += skip;
                    break;
                }
                skip -= rest->size();
                ++rest;
            }
            buffers.erase(buffers.begin(), rest);
            auto progress = [r](const std::error_code& e, std::size_t) -> std::size_t {
                ++r->tcpWrites;
                return e ? 0 : std::size_t{65536};
            };
            auto [wec, m] = co_await asio::async_write(*r->tcp, buffers, progress, asTuple);
            ec = wec;
            n += m;
        }
        stats::add(stats::counters().relayedBytes, stats::Direction::fromTunnel, n);
        if (ec) break;
    }
    r->copyTaskEnded(clean);
}

// Until both directions have ended cleanly, or either has failed. Once one
// side has nothing more to send, the relay also ends when nothing is
// delivered either way for a while, so that it cannot be held for ever:
//  - draining: the ended side's last bytes are still on their way (written
//    to the stream before its StreamClose, or to the TCP connection before
//    its shutdown). Nothing delivered for `drainTimeout` ends the relay: a
//    destination or a peer that never takes what waits for it.
//  - half-closed: one direction is over and passed on, the other one still
//    runs (a reply, a download). Nothing delivered for `halfClosedTimeout`
//    ends the relay: a late reply or a reader that pauses goes on, a side
//    that never answers, never reads or has silently dropped the stream (a
//    peer cannot say so after its StreamClose) does not hold it for ever.
// Progress is looked at every `drainTimeout` (the peer's close is seen that
// way), so a stall is noticed one such period late at most.
asio::awaitable<void> waitForTheEnd(std::shared_ptr<Relay> r, Clock::duration drainTimeout,
                                    Clock::duration halfClosedTimeout) {
    const OneShotSignal& peerClosed = r->stream->peerClosedSignal();
    auto progress = [&] { return r->tcpWrites + r->sealing->writes(); };
    enum class Phase { copying, draining, halfClosed };
    auto phaseNow = [&] {
        if ((r->tcpEnded && !r->toStreamDone) || (peerClosed.fired() && !r->toTcpDone)) return Phase::draining;
        if (r->toStreamDone || r->toTcpDone) return Phase::halfClosed;
        return Phase::copying;
    };
    Phase phase = Phase::copying;
    std::uint64_t seen = progress();
    Clock::time_point still = Clock::now();  // since when the phase holds and nothing has moved
    while (!r->over()) {
        const Clock::time_point now = Clock::now();
        const Phase current = phaseNow();
        if (current != phase || progress() != seen) {
            phase = current;
            seen = progress();
            still = now;
        }
        Clock::time_point wake = now + drainTimeout;
        if (phase != Phase::copying) {
            const Clock::duration limit = phase == Phase::draining ? drainTimeout : halfClosedTimeout;
            if (now - still >= limit) break;
            wake = std::min(wake, still + limit);
        }
        co_await r->changed.wait(wake);
    }
}

// The server's line for a stream whose destination it refused or could not
// reach: the client's key in short form, the name as sent (made safe), why.
void logClosedStream(const PeerKey& client, const std::string& name, const std::string& why) {
    logLine("stream of client " + keyShortForm(client) + " to destination `" + logSafe(name) + "` closed: " + why);
}

// How the steps before the copy ended.
enum class Prepared { ready, handshakeFailed, refused, failed };

// Steps up to the copy: handshake, destination, connection. Counts a stream
// that does not get there by its reason.
asio::awaitable<Prepared> prepare(std::shared_ptr<Relay> r, const MessageNonce& sessionNonce,
                                  const CipherPtr& sessionCipher, const std::optional<std::string>& dst) {
    MuxStream& stream = *r->stream;
    ByteSpan verifyKey(r->verifyKey);
    const Clock::time_point deadline = Clock::now() + kStreamHandshakeTimeout;
    stream.setDeadline(deadline);
    auto handshakeFailed = [&] {
        if (stream.peerClosedSignal().fired()) {
            stats::add(stats::counters().streamsRefused, stats::StreamRefusal::peer);
            return Prepared::refused;
        }
        const auto kind = Clock::now() >= deadline ? stats::HandshakeFailure::timeout
                                                   : stats::HandshakeFailure::malformed;
        stats::countHandshakeFailure(stats::Handshake::stream, kind);
        return Prepared::handshakeFailed;
    };
    auto refused = [](stats::StreamRefusal reason) {
        stats::add(stats::counters().streamsRefused, reason);
        return Prepared::refused;
    };

    const SealParams& seal = r->settings.seal;
    auto agreed = co_await agreeKeyAndNonce(stream, seal, r->record, r->handshakeBuffer(), sessionNonce, r->pair,
                                            sessionCipher.get(), verifyKey);
    if (!agreed) co_return handshakeFailed();
    r->streamCipher = std::move(agreed->cipher);
    r->streamNonce = agreed->nonce;

    if (r->tcp) {
        bool sent = co_await qelWrite(stream, seal, asBytes(*dst), r->streamNonce, r->pair, r->streamCipher.get());
        if (!sent) co_return Prepared::failed;
    } else {
        auto name = co_await qelReadInto(stream, r->record, r->handshakeBuffer(), r->streamNonce, r->pair,
                                         r->streamCipher.get(), verifyKey);
        if (!name || name->empty() || name->size() > kMaxDestinationNameSize) co_return handshakeFailed();
        std::string dstName = asString(*name);
        const std::shared_ptr<const Settings>& snapshot = r->settings.snapshot;
        auto address = snapshot ? checkDestination(*snapshot, dstName, r->verifyKey)
                                : std::unexpected(DestinationRefusal::notInDsts);
        if (!address) {
            logClosedStream(r->verifyKey, dstName,
                            address.error() == DestinationRefusal::notInDsts ? "not in dsts" : "refused by allowList");
            co_return refused(stats::StreamRefusal::destination);
        }
        auto [socket, ec] = co_await tcpConnect(*address, kDestinationConnectTimeout, snapshot->dnsServer);
        if (ec) {
            logLine("failed to dial destination `" + dstName + "` (" + *address + "): " + ec.message());
            logClosedStream(r->verifyKey, dstName, "connect failed: " + ec.message());
            co_return refused(stats::StreamRefusal::connect);
        }
        r->tcp.emplace(std::move(socket));
    }
    stream.setDeadline(std::nullopt);
    // The peer has seen this side's window by now: it sent its last message
    // of the exchange after reading one that followed this side's report.
    stream.limitToReportedWindow();
    r->readBuffer.reset();  // the copy tasks read into buffers of their own
    std::error_code ec;
    r->tcp->non_blocking(true, ec);  // the TCP reads below never block the thread
    co_return ec ? Prepared::failed : Prepared::ready;
}

}  // namespace

RelaySettings relaySettingsFor(SealParams seal, std::shared_ptr<const Settings> snapshot) {
    RelaySettings out;
    out.seal = std::move(seal);
    if (snapshot) out.messagePayload = static_cast<std::size_t>(std::max(snapshot->messagePayload, 1));
    out.snapshot = std::move(snapshot);
    return out;
}

MuxConfig muxConfigFor(const Settings& settings) {
    MuxConfig config;
    if (settings.tuning == Tuning::fixed) {
        config.streamWindow = settings.streamWindow;
    } else {
        config.streamWindowCap = settings.streamWindowGiven ? settings.streamWindow : kDefaultStreamWindowCap;
        config.streamWindow = std::min(kDefaultStreamWindow, config.streamWindowCap);
    }
    config.sessionBudget = std::max(config.sessionBudget, kBudgetWindows * config.streamWindow);
    return config;
}

int kcpReceiveWindowCapFor(const Settings& settings) {
    if (settings.tuning == Tuning::fixed) return 0;
    return settings.kcpReceiveWindow > 0 ? settings.kcpReceiveWindow : kDefaultKcpReceiveWindowCap;
}

std::expected<std::string, DestinationRefusal> checkDestination(const Settings& settings, const std::string& name,
                                                                const PeerKey& client) {
    auto it = settings.dsts.find(name);
    if (it == settings.dsts.end()) return std::unexpected(DestinationRefusal::notInDsts);
    if (settings.allowList) {
        auto entry = settings.allowList->find(Bytes(client.begin(), client.end()));
        if (entry != settings.allowList->end()) {
            bool listed = false;
            for (const auto& allowed : entry->second)
                if (allowed == name) listed = true;
            if (!listed) return std::unexpected(DestinationRefusal::notAllowed);
        }
    }
    return it->second;
}

std::optional<std::string> destinationFor(const Settings& settings, const std::string& name, const PeerKey& client) {
    auto checked = checkDestination(settings, name, client);
    if (!checked) return std::nullopt;
    return std::move(*checked);
}

asio::awaitable<void> qelMirror(std::shared_ptr<MuxStream> stream, std::optional<asio::ip::tcp::socket> conn,
                                MessageNonce sessionNonce, seqPair pair, CipherPtr sessionCipher,
                                std::optional<std::string> dst, PeerKey verifyKey, RelaySettings settings,
                                RelayOptions options) {
    auto r = std::make_shared<Relay>();
    r->stream = std::move(stream);
    r->tcp = std::move(conn);
    r->pair = pair;
    r->verifyKey = verifyKey;
    r->chunkSize = std::max<std::size_t>(settings.messagePayload, 1);
    r->settings = std::move(settings);

    const bool ready = co_await prepare(r, sessionNonce, sessionCipher, dst) == Prepared::ready;
    options.handshakeHold.reset();
    if (ready) {
        stats::add(stats::counters().streamsOpened);
        stats::LevelHold current(stats::counters().streams);
        auto executor = co_await asio::this_coro::executor;
        // About as many bytes in flight as 32 messages of 1500 bytes, and at
        // least a few messages whatever their size.
        const std::size_t sealDepth =
            std::clamp<std::size_t>(kPipelineDepth * kRelayChunkSize / r->chunkSize, 4, kPipelineDepth);
        const std::size_t readAhead = std::max(kPipelineReadAheadBytes, 4 * r->chunkSize);
        r->sealing =
            SealPipeline::start(executor, r->stream, r->settings.seal, r->streamNonce, r->pair.Seq, r->streamCipher,
                                sealDepth);
        r->opening = OpenPipeline::start(executor, r->stream, r->streamNonce, r->pair.Lseq, r->streamCipher,
                                         r->verifyKey, kPipelineDepth, readAhead);
        asio::co_spawn(executor, tcpToStream(r), asio::detached);
        asio::co_spawn(executor, streamToTcp(r), asio::detached);
        co_await waitForTheEnd(r, options.endedWriteTimeout, options.halfClosedTimeout);
    }
    r->closeBoth();
}

}  // namespace qel
