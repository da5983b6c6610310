// nfq_delay: holds every packet of one NFQUEUE for a fixed time, then accepts it.
//
//   nfq_delay --queue N --delay-ms D
//
// Packets leave in the order they arrived (a FIFO with release times), so a
// constant delay never reorders anything. One thread: ppoll() on the netlink
// socket with a timeout equal to the time until the next packet is due, then
// one batch verdict covering every due packet (packet ids rise within a queue).
// On SIGTERM or SIGINT it accepts whatever it still holds, prints its counts to
// stderr and exits. Prints "ready" to stderr once it is bound to the queue.
// <arpa/inet.h> before the netfilter headers: they pull in <linux/in.h> otherwise.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Held {
  std::uint32_t id;
  std::int64_t due;  // CLOCK_MONOTONIC ns
};

struct State {
  std::int64_t delayNs = 0;
  std::int64_t batchNow = 0;  // arrival time of the packets of one recv burst
  std::deque<Held> fifo;
  std::uint64_t queued = 0;
  std::uint64_t released = 0;
  std::uint64_t verdictErrors = 0;
  std::size_t maxHeld = 0;
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* st = static_cast<State*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return 0;
  st->fifo.push_back({ntohl(ph->packet_id), st->batchNow + st->delayNs});
  ++st->queued;
  if (st->fifo.size() > st->maxHeld) st->maxHeld = st->fifo.size();
  return 0;
}

// Accepts every held packet due at or before `now` with one batch verdict.
void releaseDue(nfq_q_handle* qh, State& st, std::int64_t now) {
  std::uint32_t last = 0;
  std::uint64_t n = 0;
  while (!st.fifo.empty() && st.fifo.front().due <= now) {
    last = st.fifo.front().id;
    st.fifo.pop_front();
    ++n;
  }
  if (n == 0) return;
  if (nfq_set_verdict_batch(qh, last, NF_ACCEPT) < 0) ++st.verdictErrors;
  st.released += n;
}

// Kernel-side counters of one queue: packets dropped because the queue was full,
// and messages the netlink socket could not take.
void kernelDrops(int queue, unsigned long& queueDropped, unsigned long& userDropped) {
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    unsigned long num = 0, portid = 0, total = 0, mode = 0, range = 0, qd = 0, ud = 0;
    if (f >> num >> portid >> total >> mode >> range >> qd >> ud && num == static_cast<unsigned long>(queue)) {
      queueDropped = qd;
      userDropped = ud;
    }
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: nfq_delay --queue N --delay-ms D\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int queue = -1;
  double delayMs = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--queue" && i + 1 < argc) {
      queue = std::atoi(argv[++i]);
    } else if (a == "--delay-ms" && i + 1 < argc) {
      delayMs = std::atof(argv[++i]);
    } else {
      usage();
    }
  }
  if (queue < 0 || queue > 65535 || delayMs < 0) usage();

  State st;
  st.delayNs = static_cast<std::int64_t>(delayMs * 1e6);

  // SIGTERM/SIGINT stay blocked except inside ppoll(), so a signal cannot slip in
  // between the check of g_stop and the wait.
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t blocked, waitMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);

  nfq_handle* h = nfq_open();
  if (h == nullptr) {
    std::perror("nfq_open");
    return 1;
  }
  nfq_unbind_pf(h, AF_INET);  // harmless on current kernels, needed on old ones
  if (nfq_bind_pf(h, AF_INET) < 0) {
    std::perror("nfq_bind_pf");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<std::uint16_t>(queue), &onPacket, &st);
  if (qh == nullptr) {
    std::perror("nfq_create_queue");
    return 1;
  }
  if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) {
    std::perror("nfq_set_mode");
    return 1;
  }
  if (nfq_set_queue_maxlen(qh, 100000) < 0) std::perror("nfq_set_queue_maxlen");

  int fd = nfq_fd(h);
  // Room for bursts: the kernel queues a message per packet on this socket.
  nfnl_rcvbufsiz(nfq_nfnlh(h), 64u << 20);
  int on = 1;
  if (setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) < 0) std::perror("NETLINK_NO_ENOBUFS");

  std::fprintf(stderr, "nfq_delay: ready, queue %d, delay %.3f ms\n", queue, delayMs);

  alignas(8) static char buf[1 << 16];
  while (!g_stop) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (!st.fifo.empty()) {
      std::int64_t wait = st.fifo.front().due - nowNs();
      if (wait < 0) wait = 0;
      ts.tv_sec = wait / 1'000'000'000;
      ts.tv_nsec = wait % 1'000'000'000;
      timeout = &ts;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ppoll(&p, 1, timeout, &waitMask);
    if (r < 0 && errno != EINTR) {
      std::perror("ppoll");
      break;
    }
    if (r > 0) {
      st.batchNow = nowNs();
      // Drain the socket; a bounded number of messages per wake-up so releases
      // are never starved by a flood.
      for (int i = 0; i < 4096; ++i) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) std::perror("recv");
          break;
        }
        nfq_handle_packet(h, buf, static_cast<int>(n));
      }
    }
    releaseDue(qh, st, nowNs());
  }

  // Let go of whatever is still held rather than dropping it.
  std::uint64_t leftover = st.fifo.size();
  releaseDue(qh, st, INT64_MAX);
  unsigned long queueDropped = 0, userDropped = 0;
  kernelDrops(queue, queueDropped, userDropped);
  std::fprintf(stderr,
               "nfq_delay: queue %d delay %.3f ms: queued %llu released %llu (at exit %llu) "
               "dropped: queue full %lu, socket full %lu; verdict errors %llu; most held %zu\n",
               queue, delayMs, static_cast<unsigned long long>(st.queued),
               static_cast<unsigned long long>(st.released), static_cast<unsigned long long>(leftover),
               queueDropped, userDropped, static_cast<unsigned long long>(st.verdictErrors), st.maxHeld);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
