/*
 * Accepts KCP sessions on each listening port, authenticates each one and spawns a relay for every
 * stream it admits. Control passes from runServer, which binds the ports, to one servePort per
 * port, then to one acceptClient per session, which registers the session in ServerSessions and
 * takes streams from its multiplexer. All ports share that registry and one transport key ring.
 * Reloads arrive on another thread and are posted to the I/O executor, because the registry and
 * its counts have no lock.
 */
#include "server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <algorithm>
#include <chrono>
#include <vector>

#include "config/parse_addr.h"
#include "config/reload.h"
#include "config/settings.h"
#include "message/session_handshake.h"
#include "mux/mux_session.h"
#include "relay/relay.h"
#include "relay/session_runner.h"
#include "transport/datagram_cipher.h"
#include "transport/kcp_listener.h"
#include "transport/kcp_settings.h"
#include "transport/transport_keys.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/process_signals.h"
#include "util/stats.h"
#include "util/worker_pool.h"

namespace qel {
asio::awaitable<void> servePort(std::unique_ptr<KcpListener> listener, std::shared_ptr<ServerSessions> sessions,
                                SettingsSource source) {
    auto executor = co_await asio::this_coro::executor;
    auto pause = kRebindFirstPause;
    for (;;) {
        auto [session, ec] = co_await listener->accept();
        if (ec) {
            // Only a socket that is gone fails an accept here (nothing else closes
            // the listener). Its sessions have failed with it; they are closed
            // with it, and it is closed before a new socket is opened.
            listener->close();
            for (;;) {
                asio::steady_timer timer(executor, pause);
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                // The pause grows even when the reopen then succeeds, and only an accepted session
                // resets it. A socket that opens and fails again at once is therefore retried
                // after 100, 200, 400 ms and so on up to 5000, not in a tight loop.
                pause = std::min(pause * 2, kRebindMaxPause);
                auto [reopened, rec] = listener->reopen();
                if (!rec) {
                    listener = std::move(reopened);
                    break;
                }
            }
            continue;
        }
        pause = kRebindFirstPause;
        // Settings are read again for each session, so a reload reaches the socket buffers and the
        // new session without the port being bound anew.
        auto settings = source();
        listener->setSocketBuffers({settings->udpReceiveBuffer, settings->udpSendBuffer});
        std::shared_ptr<KcpSession> accepted = std::move(session);
        accepted->setMtu(settings->MTU);
        // The handshake runs under the normal profile, since the peer is not authenticated yet.
        // acceptClient passes the configured server profile to runSession only after the handshake
        // has succeeded.
        setKcpSettings(*accepted, settings->tuned(*lookupProfile("normal")));
        setSendingMode(*accepted, *settings);
        asio::co_spawn(executor, acceptClient(std::move(accepted), sessions, source), asio::detached);
    }
}

namespace {

asio::awaitable<void> runServer(std::string laddr) {
    logLine("starting server");
    auto parsed = parseAddr(laddr, true);
    if (parsed.ports.empty()) fatal("illegal laddr: " + laddr);
    logLine("server will be listening on " + laddr);
    auto executor = co_await asio::this_coro::executor;
    // Reloads run on the watch thread; the sessions are checked on this one.
    // The io_context of startServer lives as long as the process.
    auto sessions = std::make_shared<ServerSessions>();
    // Every port takes datagrams under tKey and the previous keys; a reload
    // puts the keys it names in force on all of them at once.
    auto keys = std::make_shared<TransportKeyRing>(serverKeys(*currentSettings()));
    addReloadObserver([executor, sessions, keys] {
        // The settings are read when the posted step runs, not when the observer fires, so after
        // two quick reloads neither step can put back the older record. Revoked clients are closed
        // before the transport keys change.
        asio::post(executor, [sessions, keys] {
            auto settings = currentSettings();
            sessions->closeRevoked(*settings);
            replaceServerKeys(*keys, *settings);
        });
    });
    // Ports are bound one after another, and each gets its own accept task as soon as it is bound.
    // A later port that fails still ends the whole process.
    for (auto port : parsed.ports) {
        std::string address = parsed.host + ":" + std::to_string(port);
        auto settings = currentSettings();
        auto [listener, ec] =
            co_await KcpListener::listen(address, keys, settings->dataShards, settings->parityShards,
                                         {settings->udpReceiveBuffer, settings->udpSendBuffer}, udpNetwork(),
                                         settings->dnsServer);
        if (ec) fatal("failed to bind " + address + ": " + ec.message());
        asio::co_spawn(executor, servePort(std::move(listener), sessions), asio::detached);
    }
}

}  // namespace

TransportKeysPtr serverKeys(const Settings& settings) {
    // The loader guarantees 32-byte keys, so this does not fail.
    auto keys = TransportKeys::create(settings.tKey, settings.previousTKeys);
    if (!keys) fatal("unusable transport keys");
    return keys;
}

bool replaceServerKeys(TransportKeyRing& ring, const Settings& settings) {
    // tKey alone, before and after: the keys bound at start stay (a new tKey
    // without previous keys takes effect at the next start).
    if (settings.previousTKeys.empty() && ring.keys()->ciphers().size() == 1) return false;
    auto next = serverKeys(settings);
    const auto& now = ring.keys()->ciphers();
    // Keys are compared by position, so the same keys in another order count as a change: the
    // first cipher is tKey and the rest are the previous keys. Going from A, B to B, A makes B the
    // current key.
    const bool same = now.size() == next->ciphers().size() &&
                      std::equal(now.begin(), now.end(), next->ciphers().begin(),
                                 [](const DatagramCipherPtr& a, const DatagramCipherPtr& b) { return a->sameKey(*b); });
    if (same) return false;
    // The log line is built before ring.replace, which takes next away. With tKey A and previous
    // keys B and C it names A as tKey, then B and C as previous, then each key that was in force
    // and is not in the new set.
    std::string line = "transport keys: tKey " + next->current()->fingerprint();
    for (std::size_t i = 1; i < next->ciphers().size(); ++i)
        line += (i == 1 ? ", previous " : " ") + next->ciphers()[i]->fingerprint();
    for (const auto& old : now)
        if (!next->find(*old)) line += "; sessions under " + old->fingerprint() + " end";
    logLine(line);
    ring.replace(std::move(next));
    return true;
}

// An empty client list matches no key, so every client counts as unlisted.
bool clientListed(const Settings& settings, const PeerKey& key) {
    for (const Bytes& client : settings.clients)
        if (keysEqual(key, client)) return true;
    return false;
}

// The handle is a list iterator, which stays valid while other sessions come and go. It ends with
// its own erase, so each handle may be removed only once.
ServerSessions::Handle ServerSessions::add(const PeerKey& key, std::shared_ptr<MuxSession> mux) {
    return entries_.insert(entries_.end(), Entry{key, std::move(mux)});
}

void ServerSessions::remove(Handle handle) { entries_.erase(handle); }

std::size_t ServerSessions::closeRevoked(const Settings& settings) {
    // Collected first: closing wakes the session tasks, which leave the list.
    std::vector<std::shared_ptr<MuxSession>> revoked;
    for (auto& entry : entries_) {
        // Sessions that have already closed by themselves are skipped, so they are neither marked
        // as revoked nor included in the returned number.
        if (entry.mux->isClosed() || clientListed(settings, entry.key)) continue;
        // The flag is set before the close, because the session task reads it after waking to tell
        // a revocation from an ordinary close.
        entry.revoked = true;
        revoked.push_back(entry.mux);
    }
    for (const auto& mux : revoked) mux->close();
    return revoked.size();
}

namespace {

// Takes one from a count of a session and of its client when destroyed.
struct CountHold {
    // Shared ownership keeps both counts alive until the last hold is gone, even when the
    // session's task has ended or the client's table entry has been erased.
    std::shared_ptr<StreamCounts> session, client;
    // The member pointer selects open or handshaking, so one type serves both kinds of hold.
    std::size_t StreamCounts::*field;
    CountHold(std::shared_ptr<StreamCounts> s, std::shared_ptr<StreamCounts> c, std::size_t StreamCounts::*f)
        : session(std::move(s)), client(std::move(c)), field(f) {
        ++(*session.*field);
        ++(*client.*field);
    }
    // A copy would lower the counts a second time for a single increase, and an unsigned count at
    // zero would wrap to a huge value and block every new stream.
    CountHold(const CountHold&) = delete;
    CountHold& operator=(const CountHold&) = delete;
    ~CountHold() {
        --(*session.*field);
        --(*client.*field);
    }
};

// Holds the stream's count while its relay runs.
asio::awaitable<void> relayCounted([[maybe_unused]] std::shared_ptr<void> openHold, asio::awaitable<void> relay) {
    // The hold is a coroutine parameter, so it lives in this frame and is released when the relay
    // returns or throws.
    co_await std::move(relay);
}

}  // namespace

std::optional<StreamAdmission> ServerSessions::admitStream(const std::shared_ptr<StreamCounts>& session,
                                                           const PeerKey& key) {
    std::shared_ptr<StreamCounts> client;
    auto it = clients_.find(key);
    // The table refers to the counts weakly and the holds own them. An expired entry means that no
    // stream of this client is left, so starting again from zero is correct.
    if (it != clients_.end()) client = it->second.lock();
    if (!client) {
        // Keys whose streams have all ended leave the table as new ones come.
        std::erase_if(clients_, [](const auto& entry) { return entry.second.expired(); });
        client = std::make_shared<StreamCounts>();
        clients_[key] = client;
    }
    // All four caps are checked before any hold is made, so a refusal leaves the counts unchanged.
    // With 4095 streams open on a session one more fits; at 4096 the next is refused. Nothing
    // suspends between check and increase, so two streams cannot both take the last place.
    if (session->open >= kMaxStreamsPerSession || client->open >= kMaxStreamsPerClient ||
        session->handshaking >= kMaxStreamHandshakesPerSession ||
        client->handshaking >= kMaxStreamHandshakesPerClient)
        return std::nullopt;
    return StreamAdmission{std::make_shared<CountHold>(session, client, &StreamCounts::open),
                           std::make_shared<CountHold>(session, client, &StreamCounts::handshaking)};
}

std::string endpointText(const asio::ip::udp::endpoint& endpoint) {
    auto address = endpoint.address();
    // A dual-stack socket reports an IPv4 peer as a v4-mapped IPv6 address. It is turned back into
    // plain IPv4 here, so that it is printed without brackets.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> acceptClient(std::shared_ptr<KcpSession> session, std::shared_ptr<ServerSessions> sessions,
                                   SettingsSource source) {
    const std::shared_ptr<const Settings> settings = source();
    const HandshakeKeys keys = serverHandshakeKeys(*settings);
    seqPair pair;
    HandshakeFailure failure;
    auto auth = co_await authServer(*session, pair, keys, settings->profile, &failure);
    if (!auth) {
        // The handshake's own warning names neither the key nor the peer.
        if (failure.keyRefused && failure.peerKey)
            logLine("warning: client key " + base64Encode(*failure.peerKey) + " from " +
                    endpointText(session->remoteEndpoint()) + " is not in clients");
        session->close();
        co_return;
    }
    session->markAuthenticated();
    std::optional<kcpProfile> tuning;
    // With the normal profile tuning stays empty, and runSession keeps what servePort set before
    // the handshake.
    if (settings->profile != "normal") tuning = settings->tuned(settings->serverProfile);
    const MuxConfig muxConfig = muxConfigFor(*settings);
    const int receiveWindowCap = kcpReceiveWindowCapFor(*settings);
    auto executor = co_await asio::this_coro::executor;
    // The lambda captures locals by reference, which holds because this frame stays suspended
    // until runSession has finished. The session itself is moved away and must not be used below.
    co_await runSession(
        std::move(session), MuxRole::server, muxConfig, tuning, receiveWindowCap,
        [&auth, &sessions, &keys, &source, executor](std::shared_ptr<MuxSession> mux) -> asio::awaitable<ServeEnd> {
            // The destructor takes the entry out of the list on every way out of the loop,
            // exceptions included.
            struct Registration {
                ServerSessions& sessions;
                ServerSessions::Handle handle;
                ~Registration() { sessions.remove(handle); }
            } registration{*sessions, sessions->add(auth->peerKey, mux)};
            // The handshake may have read `clients` before a reload that removed the
            // key, and that reload's check may have run before this session was listed.
            if (!clientListed(*source(), auth->peerKey)) {
                registration.handle->revoked = true;
                mux->close();
            }
            // One count object serves all streams of this session, while the client's count is
            // shared with its other sessions through admitStream.
            auto streamCounts = std::make_shared<StreamCounts>();
            while (!mux->isClosed()) {
                auto stream = co_await mux->accept();
                if (!stream) break;
                auto admitted = sessions->admitStream(streamCounts, auth->peerKey);
                if (!admitted) {
                    stats::add(stats::counters().streamsRefused, stats::StreamRefusal::limit);
                    (*stream)->close();
                    continue;
                }
                RelaySettings relaySettings = relaySettingsFor(keys.seal, source());
                // The relay runs detached and may outlast this frame, so it receives the nonce,
                // cipher and peer key by value. The open hold stays with relayCounted for the
                // whole relay; the handshake hold goes to qelMirror, which releases it earlier.
                asio::co_spawn(executor,
                               relayCounted(std::move(admitted->open),
                                            qelMirror(std::move(*stream), std::nullopt, auth->sessionNonce,
                                                      seqPair{}, auth->sessionCipher, std::nullopt, auth->peerKey,
                                                      std::move(relaySettings),
                                                      RelayOptions{std::move(admitted->handshake)})),
                               asio::detached);
            }
            co_return registration.handle->revoked ? ServeEnd::revoked : ServeEnd::closed;
        });
}

void startServer(const std::string& laddr) {
    asio::io_context io;
    handleSignals(io);
    // This only queues the coroutine; no port is bound until runEventLoop drives the context.
    asio::co_spawn(io, runServer(laddr), asio::detached);
    runEventLoop(io);
}

}  // namespace qel
