// A UDP relay between one client and one target that impairs the link: seeded
// random loss, duplication, reordering, added delay and a bottleneck, set per
// direction (LinkFaults).
// The client is whoever last sent to the proxy's own address; the target's
// datagrams go back to that client. Runs on a thread of its own, so tests can
// put it between two endpoints in-process; lossy_udp_proxy (the program) wraps
// it for use by hand and from scripts. Loopback or any address; test tool only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "transport/bottleneck.h"
#include "transport/link_faults.h"

namespace qel::test {

struct LossyUdpProxyConfig {
    asio::ip::udp::endpoint listen{asio::ip::address_v4::loopback(), 0};  // port 0: ephemeral
    asio::ip::udp::endpoint target;
    LinkFaults toTarget;  // client -> target
    LinkFaults toClient;  // target -> client
    std::uint64_t seed = 1;
    int socketBuffer = 0;  // SO_RCVBUF and SO_SNDBUF of both sockets; 0: the system's
};

class LossyUdpProxy {
public:
    // Counts per direction, readable from any thread.
    struct Counters {
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> duplicated{0};
        std::atomic<std::uint64_t> reordered{0};
        std::atomic<std::uint64_t> sent{0};  // copies handed to the socket
    };

    explicit LossyUdpProxy(LossyUdpProxyConfig config);
    ~LossyUdpProxy();  // stops
    LossyUdpProxy(const LossyUdpProxy&) = delete;
    LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

    // Binds both sockets and starts relaying on the proxy's thread.
    std::error_code start();
    // Stops relaying and joins the thread; datagrams still waiting are dropped.
    // Safe to call more than once.
    void stop();

    // Where the client sends (the bound address, with the real port).
    asio::ip::udp::endpoint endpoint() const { return endpoint_; }

    const Counters& toTarget() const { return counters_[0]; }
    const Counters& toClient() const { return counters_[1]; }

private:
    void receiveFromClient();
    void receiveFromTarget();
    void relay(int direction, std::shared_ptr<std::vector<std::uint8_t>> datagram);

    LossyUdpProxyConfig config_;
    asio::io_context io_;
    asio::ip::udp::socket clientSide_;
    asio::ip::udp::socket targetSide_;
    asio::ip::udp::endpoint endpoint_;
    asio::ip::udp::endpoint client_;  // last sender to the proxy (proxy thread only)
    bool haveClient_ = false;
    asio::ip::udp::endpoint clientFrom_;
    asio::ip::udp::endpoint targetFrom_;
    bool stopping_ = false;                           // proxy thread only
    std::unordered_set<asio::steady_timer*> timers_;  // delayed copies, proxy thread only
    std::vector<std::uint8_t> clientBuffer_;
    std::vector<std::uint8_t> targetBuffer_;
    std::mt19937_64 rng_;
    Counters counters_[2];
    Bottleneck bottlenecks_[2];
    std::thread thread_;
};

}  // namespace qel::test
