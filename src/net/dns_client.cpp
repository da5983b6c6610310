/*
 * Runs name lookups through c-ares on one detached thread. A request is queued under a mutex and
 * the thread, woken through an eventfd, gives it a c-ares channel and polls the sockets c-ares
 * opens through the hooks here. The hooks send connections meant for a placeholder server to the
 * lookup's own DNS server and keep c-ares from noticing. The c-ares callback only records the
 * outcome; the loop later destroys the channel and then calls the caller back. Sockets and running
 * lookups are touched by that thread alone, so they need no lock.
 */
#include "net/dns_client.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/resolver.h"
#include "util/errors.h"

namespace qel::dns {
namespace {

// c-ares is given this one server and never reaches it: every connection it opens
// to it goes to the `dnsServer` setting instead. An address from the documentation
// range with the DNS port, so that it cannot be mistaken for c-ares' own probes of
// resolved addresses (made with port 0).
constexpr const char* kPlaceholderServer = "192.0.2.53";
constexpr std::uint16_t kDnsPort = 53;

// Relaxed atomics are enough, as each value stands alone and orders no other data. New query
// limits apply to channels started afterwards, a new connect limit to TCP connections begun
// afterwards.
std::atomic<std::int64_t> gConnectLimitMs{kDnsConnectLimit.count()};
std::atomic<int> gQueryTryMs{static_cast<int>(kDefaultQueryTry.count())};
std::atomic<int> gQueryTries{kDefaultQueryTries};
std::atomic<std::uint64_t> gServerConnections{0};
std::atomic<std::uint64_t> gConnectTimeouts{0};

// One request from submission to delivery. A unique_ptr in incoming_, then in active_, owns it, so
// its address stays the same while c-ares and the Socket entries hold raw pointers to it.
struct Lookup {
    std::string name;
    std::string dnsServer;  // where every exchange of the lookup goes
    Deadline until;
    LookupDone done;
    ares_channel channel = nullptr;
    // Set by lookupDone, or by start() when no channel could be made. The loop then passes the
    // channel no more events and delivers the lookup before its next poll.
    bool finished = false;
    bool deadlinePassed = false;
    bool connectTimedOut = false;
    std::error_code serverError;  // the `dnsServer` setting could not be used
    std::vector<asio::ip::address> addresses;
    std::error_code error;
};

// A socket that c-ares opened through our socket functions.
struct Socket {
    // Valid as long as the entry exists: ares_destroy closes the channel's sockets, which erases
    // their entries, before the Lookup is freed.
    Lookup* lookup = nullptr;
    // Tells this socket from a later one that was given the same descriptor number.
    std::uint64_t generation = 0;
    bool tcp = false;
    bool toServer = false;  // connected to the DNS server (not a probe)
    sockaddr_storage claimed{};  // the address c-ares believes it is connected to
    socklen_t claimedLen = 0;
    // Set only while a TCP connection to the DNS server is being established; cleared by the first
    // writable or error event, or when the limit passes.
    std::optional<Clock::time_point> connectDeadline;
    bool timedOut = false;
    bool wantRead = false;
    bool wantWrite = false;
};

// Takes only an IP literal with a nonzero port, so that reaching the DNS server needs no lookup
// itself: "[::1]:53" is accepted, "localhost:53" and "[::1]:0" are not. The type is UDP, but its
// raw address serves TCP connects too.
std::optional<asio::ip::udp::endpoint> serverEndpoint(const std::string& text) {
    auto [hp, ec] = splitHostPort(text);
    if (ec || hp.port == 0) return std::nullopt;
    std::error_code aec;
    auto addr = asio::ip::make_address(hp.host, aec);
    if (aec) return std::nullopt;
    return asio::ip::udp::endpoint(addr, hp.port);
}

bool isPlaceholder(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return false;
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    in_addr placeholder{};
    inet_pton(AF_INET, kPlaceholderServer, &placeholder);
    return in.sin_addr.s_addr == placeholder.s_addr && in.sin_port == htons(kDnsPort);
}

int msUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

class Client {
public:
    static Client& instance() {
        // Never destroyed: the thread serves until the process ends, and no exit-time
        // destructor can race with a lookup still in flight.
        static Client* client = new Client();
        return *client;
    }

    void submit(std::unique_ptr<Lookup> lookup) {
        // Without the eventfd the constructor started no thread, so a queued lookup would never
        // end.
        if (wakeFd_ < 0) {
            lookup->done({}, std::make_error_code(std::errc::resource_unavailable_try_again));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(lookup));
        }
        wake();
    }

    // --- socket functions, called by c-ares on the resolver thread ---
    static ares_socket_t openSocket(int domain, int type, int protocol, void* data);
    static int closeSocket(ares_socket_t fd, void* data);
    static int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* data);
    static ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                                ares_socklen_t* fromLen, void* data);
    static ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void* data);
    static void socketState(void* data, ares_socket_t fd, int readable, int writable);
    static void lookupDone(void* arg, int status, int timeouts, ares_addrinfo* result);

private:
    Client() {
        ares_library_init(ARES_LIB_INIT_ALL);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Last, because run() polls the eventfd from its first round.
        if (wakeFd_ >= 0) std::thread([this] { run(); }).detach();
    }

    // Several wakes before the next poll add up to one readable event. None is lost, since the
    // loop takes the whole queue each time.
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    // The pointer holds only until the entry is erased. c-ares may close sockets inside
    // ares_process_fd, so the descriptor must be looked up again after such a call.
    Socket* find(int fd) {
        auto it = sockets_.find(fd);
        return it == sockets_.end() ? nullptr : &it->second;
    }

    void run();
    void start(Lookup& lookup);
    void finish(Lookup& lookup);

    std::mutex mutex_;
    // Guarded by mutex_. run() swaps it out whole, so the lock is not held while c-ares or a
    // callback runs.
    std::vector<std::unique_ptr<Lookup>> incoming_;
    int wakeFd_ = -1;
    // Resolver thread only.
    std::vector<std::unique_ptr<Lookup>> active_;
    std::unordered_map<int, Socket> sockets_;
    std::uint64_t nextGeneration_ = 1;
};

const ares_socket_functions kSocketFunctions = {
    &Client::openSocket, &Client::closeSocket, &Client::connectSocket, &Client::receive, &Client::sendVector,
};

ares_socket_t Client::openSocket(int domain, int type, int protocol, void* data) {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return ARES_SOCKET_BAD;
    Client& self = instance();
    Socket s;
    s.lookup = static_cast<Lookup*>(data);
    s.generation = self.nextGeneration_++;
    // The type may carry flags such as SOCK_NONBLOCK above its low four bits.
    s.tcp = (type & 0xf) == SOCK_STREAM;
    self.sockets_[fd] = s;
    return fd;
}

int Client::closeSocket(ares_socket_t fd, void*) {
    instance().sockets_.erase(fd);
    return ::close(fd);
}

// Sends a connection meant for the placeholder to the lookup's DNS server. The descriptor number
// must stay the same, since c-ares already holds it, and the address it asked for is kept for
// receive to report. The result is that of connect(), with errno telling a connection in progress
// from a failed one.
int Client::connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
    Client& self = instance();
    Socket* s = self.find(fd);
    // Anything but the DNS server (c-ares probing routes to resolved addresses with
    // connected UDP sockets, which sends nothing) connects where it asked.
    if (s == nullptr || !isPlaceholder(addr, len)) return ::connect(fd, addr, len);

    s->toServer = true;
    s->claimedLen = std::min<socklen_t>(len, sizeof s->claimed);
    std::memcpy(&s->claimed, addr, s->claimedLen);
    auto target = serverEndpoint(s->lookup->dnsServer);
    if (!target) {
        // c-ares passes on only its own status, so the real cause is kept here for lookupDone.
        s->lookup->serverError = AddrErrc::badDnsServer;
        errno = EINVAL;
        return -1;
    }
    gServerConnections.fetch_add(1, std::memory_order_relaxed);

    const int family = target->address().is_v6() ? AF_INET6 : AF_INET;
    int domain = 0;
    socklen_t domainLen = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) != 0) return -1;
    if (domain != family) {
        // c-ares made the socket for the placeholder's family; put one of the
        // server's family in its place under the same descriptor.
        int replacement = ::socket(family, (s->tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (replacement < 0) return -1;
        // Closes the old socket and puts the new one under its number in one step. errno is saved
        // because closing the spare descriptor may change it.
        int rc = ::dup3(replacement, fd, O_CLOEXEC);
        int saved = errno;
        ::close(replacement);
        if (rc < 0) {
            errno = saved;
            return -1;
        }
        // The replacement starts with default options; without this, small DNS messages could be
        // held back until earlier data is acknowledged.
        if (s->tcp) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }
    // One thread serves every lookup, so a blocking connect or read would hold up all the others.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;

    if (::connect(fd, target->data(), static_cast<socklen_t>(target->size())) == 0) return 0;
    // A UDP connect only fixes the peer and ends at once, so just TCP gets a limit. errno is set
    // again because the calls in between may change it and c-ares reads it.
    if (errno == EINPROGRESS && s->tcp) {
        s->connectDeadline = Clock::now() + connectLimit();
        errno = EINPROGRESS;
    }
    return -1;
}

ares_ssize_t Client::receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                             ares_socklen_t* fromLen, void*) {
    Socket* s = instance().find(fd);
    // Failing here and in sendVector is how c-ares learns that the loop gave the connection up.
    if (s && s->timedOut) {
        errno = ETIMEDOUT;
        return -1;
    }
    ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromLen);
    // The socket is connected, so only the DNS server can have sent this; report it
    // as coming from the address c-ares sent to, which it checks.
    if (n >= 0 && s && s->toServer && from && fromLen) {
        std::memcpy(from, &s->claimed, std::min<socklen_t>(*fromLen, s->claimedLen));
        *fromLen = s->claimedLen;
    }
    return n;
}

ares_ssize_t Client::sendVector(ares_socket_t fd, const iovec* iov, int count, void*) {
    Socket* s = instance().find(fd);
    if (s && s->timedOut) {
        errno = ETIMEDOUT;
        return -1;
    }
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with EPIPE instead of
    // raising SIGPIPE, which by default ends the process.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

void Client::socketState(void*, ares_socket_t fd, int readable, int writable) {
    if (Socket* s = instance().find(fd)) {
        s->wantRead = readable != 0;
        s->wantWrite = writable != 0;
    }
}

// Takes the final outcome from c-ares, perhaps already inside start(), as for a name in the hosts
// file. It must not destroy the channel or call the caller back, because c-ares is still working
// on that channel further up the stack. Repeated addresses are dropped and the order of the rest
// is kept.
void Client::lookupDone(void* arg, int status, int, ares_addrinfo* result) {
    auto* lookup = static_cast<Lookup*>(arg);
    if (lookup->finished) {
        if (result) ares_freeaddrinfo(result);
        return;
    }
    lookup->finished = true;
    if (status == ARES_SUCCESS && result) {
        for (auto* node = result->nodes; node; node = node->ai_next) {
            asio::ip::address addr;
            if (node->ai_family == AF_INET && node->ai_addr) {
                sockaddr_in in{};
                std::memcpy(&in, node->ai_addr, sizeof in);
                addr = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
            } else if (node->ai_family == AF_INET6 && node->ai_addr) {
                sockaddr_in6 in6{};
                std::memcpy(&in6, node->ai_addr, sizeof in6);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                addr = asio::ip::address_v6(bytes, in6.sin6_scope_id);
            } else {
                continue;
            }
            if (std::find(lookup->addresses.begin(), lookup->addresses.end(), addr) == lookup->addresses.end())
                lookup->addresses.push_back(addr);
        }
        if (lookup->addresses.empty()) lookup->error = {ARES_ENODATA, resolverCategory()};
    } else if (lookup->deadlinePassed) {
        // The causes recorded in the Lookup are tested before the plain status, because c-ares
        // would report only their effect: after ares_cancel, for example, the status says
        // cancelled, not timed out.
        lookup->error = Errc::timeout;
    } else if (lookup->serverError) {
        lookup->error = lookup->serverError;
    } else if (status == ARES_ECONNREFUSED && lookup->connectTimedOut) {
        lookup->error = {ARES_ETIMEOUT, resolverCategory()};
    } else {
        // Success without a result becomes "no data", so an empty list never comes without an
        // error.
        lookup->error = {status == ARES_SUCCESS ? ARES_ENODATA : status, resolverCategory()};
    }
    if (result) ares_freeaddrinfo(result);
}

// Makes the channel and starts its query. Each option needs its bit in the mask, or c-ares ignores
// the field. A failed init marks the lookup finished, so run() delivers that error like any other
// outcome.
void Client::start(Lookup& lookup) {
    ares_options opts{};
    int mask = 0;
    opts.flags = 0;
    mask |= ARES_OPT_FLAGS;
    opts.timeout = gQueryTryMs.load(std::memory_order_relaxed);
    mask |= ARES_OPT_TIMEOUTMS;
    opts.tries = gQueryTries.load(std::memory_order_relaxed);
    mask |= ARES_OPT_TRIES;
    opts.ndots = 1;
    mask |= ARES_OPT_NDOTS;
    in_addr placeholder{};
    inet_pton(AF_INET, kPlaceholderServer, &placeholder);
    opts.servers = &placeholder;
    opts.nservers = 1;
    mask |= ARES_OPT_SERVERS;
    opts.udp_port = kDnsPort;
    opts.tcp_port = kDnsPort;
    mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    opts.domains = nullptr;  // no search domains: names are asked as written
    opts.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
    char lookups[] = "fb";  // hosts file, then DNS
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
    opts.sortlist = nullptr;
    opts.nsort = 0;
    mask |= ARES_OPT_SORTLIST;
    mask |= ARES_OPT_NOROTATE;
    opts.sock_state_cb = &Client::socketState;
    opts.sock_state_cb_data = &lookup;
    mask |= ARES_OPT_SOCK_STATE_CB;

    int status = ares_init_options(&lookup.channel, &opts, mask);
    if (status != ARES_SUCCESS) {
        lookup.channel = nullptr;
        lookup.finished = true;
        lookup.error = {status, resolverCategory()};
        return;
    }
    // Must come before the query, which may open its first socket inside ares_getaddrinfo.
    ares_set_socket_functions(lookup.channel, &kSocketFunctions, &lookup);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(lookup.channel, lookup.name.c_str(), nullptr, &hints, &Client::lookupDone, &lookup);
}

// Destroys the channel first, so that no socket or hook refers to the Lookup when the callback
// runs. The callback runs on the resolver thread and holds up every other lookup until it returns.
void Client::finish(Lookup& lookup) {
    if (lookup.channel) {
        ares_destroy(lookup.channel);  // closes its sockets through closeSocket
        lookup.channel = nullptr;
    }
    lookup.done(std::move(lookup.addresses), lookup.error);
}

// Each round starts new lookups, delivers finished ones, polls, hands socket events to c-ares,
// fails connections over their limit, and last checks query timeouts and callers' deadlines. A
// lookup that finishes anywhere in a round is delivered at the top of the next, before poll can
// block.
void Client::run() {
    std::vector<pollfd> fds;
    struct Ready {
        int fd;
        std::uint64_t generation;
        short revents;
    };
    std::vector<Ready> ready;
    for (;;) {
        {
            std::vector<std::unique_ptr<Lookup>> fresh;
            {
                std::lock_guard lock(mutex_);
                fresh.swap(incoming_);
            }
            for (auto& lookup : fresh) {
                start(*lookup);
                active_.push_back(std::move(lookup));
            }
        }

        // Deliver and forget finished lookups.
        for (auto it = active_.begin(); it != active_.end();) {
            if ((*it)->finished) {
                finish(**it);
                it = active_.erase(it);
            } else {
                ++it;
            }
        }

        const auto now = Clock::now();
        int timeout = -1;
        auto consider = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
        for (auto& lookup : active_) {
            timeval tv{};
            // Null when the channel has no timer running. Microseconds are rounded up: 1 s and 1
            // us gives 1001 ms.
            if (ares_timeout(lookup->channel, nullptr, &tv))
                consider(static_cast<int>(std::min<long>(tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000, 60'000)));
            if (lookup->until) consider(msUntil(*lookup->until, now));
        }
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        // Parallel to fds; the 0 belongs to the eventfd, as socket generations start at 1.
        std::vector<std::uint64_t> generations{0};
        for (auto& [fd, s] : sockets_) {
            short events = 0;
            if (s.wantRead) events |= POLLIN;
            // A socket turns writable when its connect ends, so a pending connect is watched even
            // if c-ares did not ask for it.
            if (s.wantWrite || s.connectDeadline) events |= POLLOUT;
            if (s.connectDeadline) consider(msUntil(*s.connectDeadline, now));
            if (events == 0) continue;
            fds.push_back({fd, events, 0});
            generations.push_back(s.generation);
        }

        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) n = 0;

        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
        }
        ready.clear();
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) ready.push_back({fds[i].fd, generations[i], fds[i].revents});
        // c-ares may close and reopen descriptors while processing one of them, so
        // each is checked again (same descriptor, same socket) before it is handed over.
        for (const auto& r : ready) {
            Socket* s = find(r.fd);
            if (!s || s->generation != r.generation || s->lookup->finished) continue;
            // An error or hang-up counts as both readable and writable, so that c-ares uses the
            // socket and meets the error itself.
            const bool failed = r.revents & (POLLERR | POLLHUP);
            if (s->connectDeadline && (failed || (r.revents & POLLOUT))) s->connectDeadline.reset();
            const bool readable = (r.revents & POLLIN) || failed;
            const bool writable = (r.revents & POLLOUT) || failed;
            ares_process_fd(s->lookup->channel, readable ? r.fd : ARES_SOCKET_BAD, writable ? r.fd : ARES_SOCKET_BAD);
        }

        // TCP connections to the DNS server that are still not established at their
        // limit: from now on every read and write on them fails, which makes c-ares
        // drop the connection and go on with its next try.
        const auto later = Clock::now();
        // Collected first, because ares_process_fd may add or erase entries, which would upset a
        // walk over sockets_.
        ready.clear();
        for (auto& [fd, s] : sockets_)
            if (s.connectDeadline && *s.connectDeadline <= later) ready.push_back({fd, s.generation, 0});
        for (const auto& r : ready) {
            Socket* s = find(r.fd);
            if (!s || s->generation != r.generation) continue;
            s->connectDeadline.reset();
            // Set before c-ares is called, as its reads and writes must already fail then.
            s->timedOut = true;
            s->lookup->connectTimedOut = true;
            gConnectTimeouts.fetch_add(1, std::memory_order_relaxed);
            if (!s->lookup->finished) ares_process_fd(s->lookup->channel, r.fd, r.fd);
        }

        // Query timeouts, and lookups whose caller's deadline passed.
        for (auto& lookup : active_) {
            if (lookup->finished) continue;
            // With no descriptor given, c-ares only looks at its timers and retries or ends the
            // queries that are due.
            ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            if (!lookup->finished && lookup->until && Clock::now() >= *lookup->until) {
                // Set before the cancel, because ares_cancel calls lookupDone from within.
                lookup->deadlinePassed = true;
                ares_cancel(lookup->channel);
            }
        }
    }
}

}  // namespace

void startClient() { Client::instance(); }

void lookup(std::string name, std::string dnsServer, Deadline until, LookupDone done) {
    auto l = std::make_unique<Lookup>();
    l->name = std::move(name);
    l->dnsServer = std::move(dnsServer);
    l->until = until;
    l->done = std::move(done);
    Client::instance().submit(std::move(l));
}

std::chrono::milliseconds connectLimit() {
    return std::chrono::milliseconds(gConnectLimitMs.load(std::memory_order_relaxed));
}

void setConnectLimit(std::chrono::milliseconds limit) {
    gConnectLimitMs.store(limit.count(), std::memory_order_relaxed);
}

void setQueryLimits(std::chrono::milliseconds firstTry, int tries) {
    gQueryTryMs.store(static_cast<int>(firstTry.count()), std::memory_order_relaxed);
    gQueryTries.store(tries, std::memory_order_relaxed);
}

// The two values are read one after the other, so they need not belong to the same instant.
Counters counters() {
    return {gServerConnections.load(std::memory_order_relaxed), gConnectTimeouts.load(std::memory_order_relaxed)};
}

}  // namespace qel::dns
