/*
 * Answers DNS questions from an in-memory table over UDP and TCP on one port, so tests can steer a
 * resolver and see what it asked. The constructor binds both sockets and starts one thread running
 * the coroutines; each question is parsed, noted, then answered unless the mode forbids it. Test
 * threads and the server thread meet in State, whose mutex covers the table and the counts. A
 * separate helper makes a TCP port that leaves connection attempts hanging.
 */
#include "dns_responder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qel::test {

namespace {

// Awaits return the error code as a value instead of throwing, so the serving loops can choose
// between retrying and ending.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

struct Question {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;  // lower case, no final dot
    std::uint16_t type = 0;
    // Echoed byte for byte in the reply, so the asker gets back its own letter case although name
    // is lowered for lookup.
    std::vector<std::uint8_t> section;  // the question as sent
};

// Returns nothing unless the message holds exactly one complete question. For "a.b" the labels
// start at byte 12, i stops on the zero byte at 16, type is bytes 17-18, class 19-20, and section
// is the 9 bytes 12 to 20.
std::optional<Question> parseQuestion(const std::uint8_t* p, std::size_t n) {
    if (n < 12 || ((p[4] << 8) | p[5]) != 1) return std::nullopt;
    Question q;
    q.id = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    q.flags = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    std::size_t i = 12;
    while (i < n && p[i] != 0) {
        std::size_t len = p[i];
        // A length above 63 is not a plain label, so compressed names are refused; the second test
        // keeps the copy below inside the message.
        if (len > 63 || i + 1 + len > n) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        for (std::size_t k = 0; k < len; ++k)
            q.name += static_cast<char>(std::tolower(static_cast<unsigned char>(p[i + 1 + k])));
        i += 1 + len;
    }
    // Also catches a name that ran to the end of the message without its zero byte.
    if (i + 5 > n) return std::nullopt;
    q.type = static_cast<std::uint16_t>((p[i + 1] << 8) | p[i + 2]);
    q.section.assign(p + 12, p + i + 5);
    return q;
}

// Appends the low 16 bits, high byte first as DNS wants: 0x1234 becomes 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

struct DnsResponder::State {
    Mode mode;
    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor tcp;
    std::optional<asio::ip::tcp::socket> filler;

    // Guards the members below, which test threads and the server thread both use.
    mutable std::mutex mutex;
    std::map<std::string, std::vector<asio::ip::address>> records;
    int udpQuestions = 0;
    int tcpQuestions = 0;
    std::vector<std::string> asked;

    State(asio::io_context& io, Mode m) : mode(m), udp(io), tcp(io) {}

    // Builds the whole message. A truncated reply carries no answers and no name error, even for
    // an unknown name; a known name without addresses of the asked type gets an empty answer that
    // is still a success.
    std::vector<std::uint8_t> reply(const Question& q, bool truncated) {
        std::vector<std::uint8_t> out;
        std::vector<asio::ip::address> found;
        bool known = false;
        {
            // The addresses are copied out so the lock is not held while the message is built.
            std::lock_guard lock(mutex);
            auto it = records.find(q.name);
            if (it != records.end()) {
                known = true;
                found = it->second;
            }
        }
        std::vector<asio::ip::address> answers;
        if (!truncated)
            for (const auto& a : found)
                if ((q.type == kTypeA && a.is_v4()) || (q.type == kTypeAAAA && a.is_v6())) answers.push_back(a);
        put16(out, q.id);
        // With recursion desired set, flags become 0x8180 for a known name, 0x8183 for an unknown
        // one and 0x8380 when truncated.
        unsigned flags = 0x8000 | (q.flags & 0x0100) | 0x0080;  // response, recursion desired as asked, available
        if (truncated) flags |= 0x0200;
        if (!known && !truncated) flags |= 3;  // no such name
        put16(out, flags);
        put16(out, 1);
        put16(out, static_cast<unsigned>(answers.size()));
        put16(out, 0);
        put16(out, 0);
        out.insert(out.end(), q.section.begin(), q.section.end());
        for (const auto& a : answers) {
            // A pointer to offset 12, which holds only because the question is written straight
            // after the 12-byte header.
            put16(out, 0xC00C);  // the name of the question
            put16(out, a.is_v4() ? kTypeA : kTypeAAAA);
            put16(out, 1);
            // This and the next value form one 32-bit lifetime of 60 seconds.
            put16(out, 0);
            put16(out, 60);
            if (a.is_v4()) {
                auto b = a.to_v4().to_bytes();
                put16(out, b.size());
                out.insert(out.end(), b.begin(), b.end());
            } else {
                auto b = a.to_v6().to_bytes();
                put16(out, b.size());
                out.insert(out.end(), b.begin(), b.end());
            }
        }
        return out;
    }

    void note(const Question& q, bool overTcp) {
        std::lock_guard lock(mutex);
        (overTcp ? tcpQuestions : udpQuestions)++;
        asked.push_back(q.name);
    }
};

namespace {

// Holding the shared_ptr by value keeps the sockets and table alive as long as the coroutine
// exists.
asio::awaitable<void> serveUdp(std::shared_ptr<DnsResponder::State> s) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await s->udp.async_receive_from(asio::buffer(buf), from, kTuple);
        if (ec == asio::error::operation_aborted || !s->udp.is_open()) co_return;
        if (ec) continue;
        auto q = parseQuestion(buf.data(), n);
        if (!q) continue;
        // Noted before the mode is checked, so silent mode still counts what it leaves unanswered.
        s->note(*q, false);
        if (s->mode == DnsResponder::Mode::silent) continue;
        // Both remaining modes truncate over UDP; they differ in whether TCP then answers.
        const bool truncated = s->mode != DnsResponder::Mode::answer;
        auto out = s->reply(*q, truncated);
        co_await s->udp.async_send_to(asio::buffer(out), from, kTuple);
    }
}

asio::awaitable<void> serveTcpConnection(std::shared_ptr<DnsResponder::State> s, asio::ip::tcp::socket conn) {
    // As large as the two-byte length prefix can express, so size never exceeds the buffer.
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
        std::uint8_t len[2];
        auto [ec, n] = co_await asio::async_read(conn, asio::buffer(len), kTuple);
        if (ec) co_return;
        std::size_t size = (len[0] << 8) | len[1];
        auto [ec2, n2] = co_await asio::async_read(conn, asio::buffer(buf.data(), size), kTuple);
        if (ec2) co_return;
        auto q = parseQuestion(buf.data(), size);
        // A malformed question ends the connection, whereas the UDP loop just waits for the next
        // datagram.
        if (!q) co_return;
        s->note(*q, true);
        auto out = s->reply(*q, false);
        std::vector<std::uint8_t> framed;
        put16(framed, static_cast<unsigned>(out.size()));
        framed.insert(framed.end(), out.begin(), out.end());
        auto [ec3, n3] = co_await asio::async_write(conn, asio::buffer(framed), kTuple);
        if (ec3) co_return;
    }
}

asio::awaitable<void> acceptTcp(std::shared_ptr<DnsResponder::State> s) {
    for (;;) {
        auto [ec, conn] = co_await s->tcp.async_accept(kTuple);
        if (ec == asio::error::operation_aborted || !s->tcp.is_open()) co_return;
        if (ec) continue;
        // A coroutine per connection keeps an idle client from holding up the accept loop.
        asio::co_spawn(s->tcp.get_executor(), serveTcpConnection(s, std::move(conn)), asio::detached);
    }
}

}  // namespace

DnsResponder::DnsResponder(asio::ip::address bind, Mode mode) : state_(std::make_shared<State>(io_, mode)) {
    const bool blackHole = mode == Mode::truncateUdpBlackHoleTcp;
    // UDP and TCP on one port number: take an ephemeral UDP port and try to get the
    // same TCP port; a few attempts cover the rare case that it is taken.
    for (int attempt = 0;; ++attempt) {
        state_->udp = asio::ip::udp::socket(io_, asio::ip::udp::endpoint(bind, 0));
        const auto port = state_->udp.local_endpoint().port();
        std::error_code ec;
        state_->tcp.open(bind.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (!ec) state_->tcp.bind(asio::ip::tcp::endpoint(bind, port), ec);
        if (!ec) state_->tcp.listen(blackHole ? 0 : asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
        // Both are closed so that the next attempt can open TCP again and draw a new UDP port.
        state_->tcp.close();
        state_->udp.close();
        // Attempts count from 0, so the 21st failure throws.
        if (attempt == 20) throw std::runtime_error("no port free for both UDP and TCP");
    }
    if (blackHole) {
        // With a backlog of 0 the one connection that is never accepted fills the
        // queue; the kernel then drops every later connection request.
        state_->filler.emplace(io_);
        // The kernel completes this connect without an accept, so it can block here before the
        // thread runs.
        state_->filler->connect(state_->tcp.local_endpoint());
    } else {
        asio::co_spawn(io_, acceptTcp(state_), asio::detached);
    }
    asio::co_spawn(io_, serveUdp(state_), asio::detached);
    // Started last: the sockets are ready, and the coroutines already spawned give run() work,
    // without which it would return at once.
    thread_ = std::thread([this] { io_.run(); });
}

// The thread must be joined before the members it uses are destroyed.
DnsResponder::~DnsResponder() {
    io_.stop();
    thread_.join();
}

// Replaces earlier addresses for the name. Keys are lowered to match parsed questions, which have
// no final dot, so name must not have one either. An empty list makes the name known but without
// addresses.
void DnsResponder::set(const std::string& name, std::vector<asio::ip::address> addresses) {
    std::string key;
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard lock(state_->mutex);
    state_->records[key] = std::move(addresses);
}

std::string DnsResponder::hostPort() const {
    auto ep = state_->udp.local_endpoint();
    auto host = ep.address().to_string();
    // Brackets keep the port apart from the address's own colons, as in [::1]:5353.
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

int DnsResponder::udpQuestions() const {
    std::lock_guard lock(state_->mutex);
    return state_->udpQuestions;
}

int DnsResponder::tcpQuestions() const {
    std::lock_guard lock(state_->mutex);
    return state_->tcpQuestions;
}

// A copy in order of arrival, UDP and TCP mixed, repeats included.
std::vector<std::string> DnsResponder::askedNames() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
}

// Its own filler connection takes the queue place that a backlog of 0 leaves, and nothing here
// accepts it. A port already taken makes bind throw.
BlackHolePort::BlackHolePort(asio::ip::address bind, unsigned short port) : acceptor_(io_), filler_(io_) {
    acceptor_.open(bind.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    acceptor_.bind(asio::ip::tcp::endpoint(bind, port));
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
}

bool ipv6LoopbackAvailable() {
    try {
        asio::io_context io;
        // Opening and binding a real socket is the test: the constructor throws when ::1 cannot be
        // used.
        asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qel::test
