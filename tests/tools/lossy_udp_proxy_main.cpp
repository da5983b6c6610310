// lossy_udp_proxy: relays UDP between one client and one target with seeded
// random loss, duplication, reordering and delay. Prints the address to send
// to on its first line of standard output and runs until SIGINT or SIGTERM.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/lossy_udp_proxy.h"

namespace {

using qel::LinkFaults;

// Goes to standard error, because scripts read the listening address from standard output.
void usage() {
    std::cerr <<
        "usage: lossy_udp_proxy --target HOST:PORT [--listen HOST:PORT] [--seed N]\n"
        "                       [--loss P] [--duplicate P] [--reorder P]\n"
        "                       [--delay MS] [--jitter MS] [--reorder-delay MS]\n"
        "                       [--reorder-spread MS] [--buffer BYTES]\n"
        "Probabilities are 0..1, times in milliseconds. A reordered datagram is held\n"
        "back --reorder-delay (20 unless given) plus a uniform 0..--reorder-spread (0).\n"
        "An impairment option sets both directions; prefix it with up- (client to\n"
        "target) or down- (target to client), as in --up-loss 0.1, to set one.\n"
        "--buffer sets the socket buffers of both sides. The listen address defaults\n"
        "to 127.0.0.1:0.\n";
}

// Reads HOST:PORT, where the host may be a name, an IPv4 address or an IPv6 address in brackets.
// `out` is written only on success, so a default already there survives a bad value.
bool parseEndpoint(std::string_view text, asio::ip::udp::endpoint& out) {
    // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:9000"
    // gives "[::1]" and "9000".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(text.substr(0, colon));
    // The resolver wants the bare address, "::1" rather than "[::1]".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto portText = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text must be used up, so "80x" fails, as do an empty port and 65536.
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return false;
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    std::error_code rec;
    // An empty host, as in ":9000", stands for every IPv4 interface. The lookup blocks, which is
    // fine before the proxy runs.
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(port), rec);
    if (rec || results.empty()) return false;
    out = *results.begin();
    return true;
}

// Accepts a non-negative number that fills the whole text. "5ms" fails because stod stops after
// one character; NaN fails the comparison with 0.
bool parseNumber(std::string_view text, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(std::string(text), &used);
        return used == text.size() && out >= 0;
    } catch (...) {
        return false;
    }
}

// Applies one impairment option to a link; false when the name is unknown or the value bad.
bool setImpairment(LinkFaults& link, std::string_view name, double value) {
    // These three are probabilities, so more than 1 is refused; the remaining names are times.
    if (name == "loss" || name == "duplicate" || name == "reorder") {
        if (value > 1) return false;
        (name == "loss" ? link.loss : name == "duplicate" ? link.duplicate : link.reorder) = value;
        return true;
    }
    // This bound also turns away infinity, which stod accepts, before it reaches the conversion to
    // an integer.
    if (value > 86'400'000) return false;  // longer than a day: a mistake
    // Milliseconds become whole microseconds, so fractions count: 1.5 gives 1500.
    const std::chrono::microseconds us(std::llround(value * 1000));
    if (name == "delay") link.delay = us;
    else if (name == "jitter") link.jitter = us;
    else if (name == "reorder-delay") link.reorderDelay = us;
    else if (name == "reorder-spread") link.reorderSpread = us;
    else return false;
    return true;
}

}  // namespace

// Exits with 0 after a stop signal or for help, 1 when the proxy cannot start and 2 for a bad
// command line.
int main(int argc, char** argv) {
    qel::test::LossyUdpProxyConfig config;
    // Set before the options are read, so that --reorder-delay or its prefixed forms can override
    // it.
    config.toTarget.reorderDelay = config.toClient.reorderDelay = std::chrono::milliseconds(20);
    bool haveTarget = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        }
        // Apart from help, each option takes a value, so a name in last place is an error.
        if (arg.substr(0, 2) != "--" || i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string_view name = arg.substr(2);
        std::string_view value = argv[++i];
        bool ok = false;
        if (name == "target") {
            // Both flags take the result of this parse, so a target counts as given only when it
            // was understood.
            ok = haveTarget = parseEndpoint(value, config.target);
        } else if (name == "listen") {
            ok = parseEndpoint(value, config.listen);
        } else if (name == "buffer") {
            // 0 is refused here: leaving the option out is the way to keep the system's buffer
            // size.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), config.socketBuffer);
            ok = ec == std::errc() && end == value.data() + value.size() && config.socketBuffer > 0;
        } else if (name == "seed") {
            // The seed is unsigned, so a minus sign or a value beyond 64 bits fails the parse.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), config.seed);
            ok = ec == std::errc() && end == value.data() + value.size();
        } else {
            double number = 0;
            if (parseNumber(value, number)) {
                // Later options overwrite earlier ones: "--loss 0.1 --up-loss 0.3" gives 0.3
                // towards the target and 0.1 back, while the opposite order gives 0.1 both ways.
                if (name.substr(0, 3) == "up-") ok = setImpairment(config.toTarget, name.substr(3), number);
                else if (name.substr(0, 5) == "down-") ok = setImpairment(config.toClient, name.substr(5), number);
                else ok = setImpairment(config.toTarget, name, number) && setImpairment(config.toClient, name, number);
            }
        }
        if (!ok) {
            std::cerr << "lossy_udp_proxy: bad option --" << name << " " << value << "\n";
            usage();
            return 2;
        }
    }
    if (!haveTarget) {
        usage();
        return 2;
    }

    // Block the stop signals before the proxy's thread starts, so that only the
    // main thread receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qel::test::LossyUdpProxy proxy(config);
    if (auto ec = proxy.start()) {
        std::cerr << "lossy_udp_proxy: cannot start: " << ec.message() << "\n";
        return 1;
    }
    auto ep = proxy.endpoint();
    // std::endl flushes, so a script reading through a pipe gets the address at once.
    std::cout << "listening on " << ep.address().to_string() << ":" << ep.port() << std::endl;

    int signal = 0;
    // Sleeps until one of the blocked signals is pending and takes it, so no signal handler is
    // needed and what follows is ordinary code.
    sigwait(&stopSignals, &signal);
    // Joins the proxy's thread first, so the totals printed below no longer change.
    proxy.stop();
    const auto& up = proxy.toTarget();
    const auto& down = proxy.toClient();
    std::cerr << "lossy_udp_proxy: up " << up.received << " received, " << up.dropped << " dropped, "
              << up.duplicated << " duplicated, " << up.reordered << " reordered; down " << down.received
              << " received, " << down.dropped << " dropped, " << down.duplicated << " duplicated, "
              << down.reordered << " reordered\n";
    return 0;
}
