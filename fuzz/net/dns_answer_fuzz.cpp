// Answers of the configured DNS server. The `dnsServer` setting points at a UDP
// socket of this target on loopback; each input is one lookup of
// "fuzz.example" through the DNS client (dns::lookup, its resolver thread,
// c-ares and the client's socket functions), and each query that reaches the
// socket is answered with bytes of the input:
//
//   length of the A answer (2 bytes LE) | A answer | AAAA answer (the rest)
//
// The first two bytes of an answer are replaced by the query's id (anything
// else is dropped before it is parsed). After each answer goes a well-formed
// empty one, so that a lookup whose answer was refused ends at once instead of
// waiting for its query to time out. Answers that do not fit into one UDP
// datagram's worth of input are cut.
//
// Checks: the lookup ends within its limit; a success gives at least one
// address, none twice, and each of them appears in the input's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/dns_client.h"
#include "util/bytes.h"

namespace {

using namespace qel;
using namespace std::chrono_literals;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

struct Server {
    int fd = -1;
    std::string address;  // "127.0.0.1:port", the DNS server of every lookup

    Server() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // One short try: a query whose answers were all refused is not retried.
        dns::setQueryLimits(500ms, 1);
        dns::startClient();
    }

    static Server& instance() {
        static Server* s = new Server();
        return *s;
    }
};

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::vector<asio::ip::address> addresses;
    std::error_code error;
};

// The query type of a query, or none when it is not one.
std::optional<std::uint16_t> queryType(std::span<const std::uint8_t> q) {
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
        if (q[at] >= 64) return std::nullopt;
        at += 1 + q[at];
    }
    if (at + 5 > q.size()) return std::nullopt;
    return loadBe16(&q[at + 1]);
}

bool occursIn(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server& server = Server::instance();
    const ByteSpan input(data, size);
    std::size_t aLen = size >= 2 ? std::min<std::size_t>(loadLe16(data), size - 2) : 0;
    const ByteSpan answerA = size >= 2 ? input.subspan(2, aLen) : ByteSpan();
    const ByteSpan answerAaaa = size >= 2 ? input.subspan(2 + aLen) : ByteSpan();

    std::uint8_t buf[4096];
    while (::recv(server.fd, buf, sizeof buf, 0) > 0) {
    }  // queries of earlier lookups

    auto outcome = std::make_shared<Outcome>();
    dns::lookup("fuzz.example", server.address, Clock::now() + 2s,
                [outcome](std::vector<asio::ip::address> addresses, std::error_code ec) {
                    std::lock_guard lock(outcome->mutex);
                    ++outcome->calls;
                    outcome->addresses = std::move(addresses);
                    outcome->error = ec;
                    outcome->changed.notify_all();
                });

    const auto giveUp = Clock::now() + 5s;
    for (;;) {
        {
            std::unique_lock lock(outcome->mutex);
            if (outcome->calls > 0) break;
        }
        if (Clock::now() > giveUp) {
            std::fprintf(stderr, "dns_answer_fuzz: the lookup did not end within its limit\n");
            std::abort();
        }
        pollfd pfd{server.fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 12) continue;
        const ByteSpan query(buf, static_cast<std::size_t>(n));
        const auto type = queryType(query);
        if (!type) continue;
        auto send = [&](ByteSpan bytes) {
            ::sendto(server.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        };
        const ByteSpan chosen = *type == kTypeA ? answerA : *type == kTypeAaaa ? answerAaaa : ByteSpan();
        if (!chosen.empty()) {
            Bytes answer(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(chosen.size(), 65000)));
            if (answer.size() >= 2) std::copy_n(query.begin(), 2, answer.begin());
            send(answer);
        }
        // The query as an answer without records (response, recursion available).
        Bytes empty(query.begin(), query.end());
        empty[2] |= 0x80;
        empty[3] = 0x80;
        send(empty);
    }

    std::lock_guard lock(outcome->mutex);
    if (outcome->calls != 1) std::abort();
    if (!outcome->error) {
        if (outcome->addresses.empty()) std::abort();
        for (std::size_t i = 0; i < outcome->addresses.size(); ++i) {
            const auto& a = outcome->addresses[i];
            if (std::find(outcome->addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, outcome->addresses.end(), a) !=
                outcome->addresses.end())
                std::abort();
            if (a.is_v4()) {
                const auto bytes = a.to_v4().to_bytes();
                if (!occursIn(input, bytes)) std::abort();
            } else {
                const auto bytes = a.to_v6().to_bytes();
                if (!occursIn(input, bytes)) std::abort();
            }
        }
    } else if (!outcome->addresses.empty()) {
        std::abort();
    }
    return 0;
}
