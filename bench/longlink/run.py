#!/usr/bin/env python3
"""Long-link benchmark: qel next to direct TCP and an ssh -L forward over a link
with a bottleneck, delay and loss, made of two network namespaces joined by a
veth pair. Each veth end sends through a tbf qdisc (rate R, burst B, queue
limit L), each namespace delays what it receives on the veth by D ms
(nfq_delay on an NFQUEUE) and drops a share P of it at random (iptables
statistic): each direction sees the bottleneck, D ms and P loss once, RTT 2 x D.

Paths: direct TCP with bbr and with cubic, ssh -L, and qel pairs made from
examples/client.yaml and examples/server.yaml (keys and addresses filled in):
as shipped, with options.tuning: fixed, with options.messagePayload: 64512,
and with FEC off (options.fecShards: -1). Per scenario and round, paths side
by side: one iperf3 stream with echo round trips on a second connection of
the same path (queueing delay), idle echo round trips, and on a bottleneck the
share each side takes when a direct TCP flow (bbr, then cubic) runs with the
path's flow. Before the scenarios, a loopback reference: one stream through
each qel configuration on 127.0.0.1 (no namespaces).

Environment knobs (defaults in brackets):
  SCENARIOS [see DEFAULT_SCENARIOS]  RATE[/BURST[/LIMIT]]:DELAY:LOSS each; RATE a tc rate
                       (50mbit) or 0/none for no bottleneck, DELAY ms each way, LOSS % each
                       way; DELAY:LOSS alone means no bottleneck
  BURST [16kb]         tbf burst when the scenario names none
  QUEUE_MS [50]        tbf queue limit when the scenario names none: this many ms of the rate
  PATHS ["direct-bbr direct-cubic ssh qel qel-fixed qel-large qel-nofec"]  (also: qel-long)
  REPEATS [3]          rounds per scenario; medians are reported
  DURATION [10]        seconds of every one-stream iperf3 run
  SHARE [30]           seconds of every shared-bottleneck run (0: none)
  SHARE_CC ["bbr cubic"]  congestion controls of the competing direct flow (empty: none)
  RTTS [300; 200 when the delay is >= 50 ms]  idle echo round trips per run
  LOOPBACK [1]         0: no loopback reference
  LONG_OPTIONS         YAML lines set under options: of both qel-long ends (unset: the
                       long-link options; empty: none)
  TCP_CC [namespace's] congestion control on the link's route (ssh, echo connections)
  NOTE [unset]         a line for the header (e.g. "smoke run")
  SKIP_BUILD [0]       1: use the binaries already in build-release
  RESULTS [unset]      also write the summary to this file
  KEEP [0]             1: keep the temporary directory (configs, logs, raw JSON)
  HOLD [0]             1: set up the first scenario, print how to use it, wait
  HOLD_SECONDS [1800]  longest HOLD wait
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qelbench as qb  # noqa: E402

DEFAULT_SCENARIOS = "50mbit:20:0 50mbit:20:1 50mbit:20:5 10mbit:100:1 none:20:0 none:20:1 none:20:5 none:100:1"
DEFAULT_PATHS = "direct-bbr direct-cubic ssh qel qel-fixed qel-large qel-nofec"
NEED = ["libnetfilter-queue-dev", "openssh-server", "openssh-client", "iptables", "ethtool", "iperf3", "iproute2",
        "python3", "iputils-ping", "procps", "coreutils"]

IPERF_PORT = 5201  # the path's flow
RIVAL_PORT = 5202  # the competing direct TCP flow
ECHO_PORT = 7000
SSH_PORT = 2222
SSH_IPERF = 15201
SSH_ECHO = 17000


def install_missing():
    missing = []
    for p in NEED:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True)
        if "install ok installed" not in r.stdout:
            missing.append(p)
    if missing:
        qb.log("installing: %s" % " ".join(missing))
        e = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["timeout", "600", "apt-get", "update", "-qq"], env=e, check=True)
        subprocess.run(["timeout", "900", "apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                       env=e, check=True, stdout=subprocess.DEVNULL)


def cc_available(cc):
    with open("/proc/sys/net/ipv4/tcp_available_congestion_control") as f:
        return cc in f.read().split()


class LongLink:
    def __init__(self):
        self.scenarios_text = qb.env("SCENARIOS", DEFAULT_SCENARIOS)
        self.burst = qb.env("BURST", "16kb")
        self.queue_ms = qb.env("QUEUE_MS", "50")
        self.paths = qb.env("PATHS", DEFAULT_PATHS).split()
        self.repeats = qb.env_int("REPEATS", 3, 1)
        self.duration = qb.env_int("DURATION", 10, 3)
        self.share = qb.env_int("SHARE", 30)
        self.share_cc = qb.env("SHARE_CC", "bbr cubic", empty_is_default=False).split()
        self.rtts = qb.env("RTTS")
        self.loopback = qb.env("LOOPBACK", "1") == "1"
        self.tcp_cc = qb.env("TCP_CC")
        self.note = qb.env("NOTE")
        self.hold = qb.env_flag("HOLD")
        self.hold_seconds = qb.env_int("HOLD_SECONDS", 1800)
        # qel paths: the options each sets on both ends of the examples/ configuration.
        self.qel_opts = {"qel": {}, "qel-fixed": {"tuning": "fixed"}, "qel-large": {"messagePayload": "64512"},
                         "qel-nofec": {"fecShards": "-1"}, "qel-long": dict(qb.long_options())}
        for p in self.paths:
            if p not in ("direct-bbr", "direct-cubic", "ssh") and p not in self.qel_opts:
                qb.die("unknown path '%s' (direct-bbr direct-cubic ssh %s)" % (p, " ".join(self.qel_opts)))
        if os.geteuid() != 0:
            qb.die("needs root (network namespaces, iptables, tc)")
        install_missing()
        # Scenarios, checked before anything starts.
        self.scenarios = []
        for sc in self.scenarios_text.split():
            try:
                self.scenarios.append(qb.parse_scenario(sc, self.burst, float(self.queue_ms)))
            except ValueError:
                qb.die("scenario '%s' (RATE[/BURST[/LIMIT]]:DELAY_MS:LOSS_PERCENT, RATE like 50mbit or none)" % sc)
        if not self.scenarios:
            qb.die("no scenarios")
        # Congestion controls: the direct paths and the competing flows need theirs.
        self.cc_note = ""
        for cc in ("bbr", "cubic"):
            if "direct-" + cc not in self.paths and cc not in self.share_cc:
                continue
            if not cc_available(cc):
                subprocess.run(["modprobe", "tcp_" + cc], stderr=subprocess.DEVNULL)
            if not cc_available(cc):
                qb.log("WARNING: TCP congestion control %s is not available (no tcp_%s module): direct-%s and the %s"
                       " competitor are skipped" % (cc, cc, cc, cc))
                self.cc_note += " %s unavailable (skipped);" % cc
                self.paths = [p for p in self.paths if p != "direct-" + cc]
                self.share_cc = [c for c in self.share_cc if c != cc]
        for cc in self.share_cc:
            if not cc_available(cc):
                qb.die("SHARE_CC: congestion control '%s' is not available" % cc)
        self.rows = []
        self.pairs = {}
        self.local = {}  # qel path -> (local iperf port, local echo port)
        self.restarts = 0
        self.iperf_srv = {}

    def is_qel(self, p):
        return p in self.qel_opts

    def record(self, *row):
        self.rows.append(tuple(str(x) for x in row))
        with open(self.b.path("results.tsv"), "a") as f:
            f.write("\t".join(self.rows[-1]) + "\n")

    # ---- qel pairs ----------------------------------------------------------------------
    def qel_pair(self, name, path, server_addr, iperf_dst, echo_dst, local_iperf, local_echo, sns, cns):
        opts = self.qel_opts[path]
        for role in ("server", "client"):
            qb.example_config(os.path.join(qb.ROOT, "examples", role + ".yaml"), self.b.path("%s-%s.yaml" % (name, role)),
                              self.keys, server_addr, {"web": iperf_dst if role == "server" else local_iperf,
                                                       "ssh": echo_dst if role == "server" else local_echo}, opts)
        pair = qb.Pair(self.b, name, sns, cns, append_logs=True)
        self.pairs[name] = pair
        if not self.start_pair(name):
            qb.die("%s did not come up" % name)
        return pair

    def start_pair(self, name):
        pair = self.pairs[name]
        if not pair.start(client_wait=60):
            return False
        qb.log("%s up: server pid %d, client pid %d" % (name, pair.server.pid, pair.client.pid))
        return True

    def ensure(self, name):  # restart the pair when either process has gone
        pair = self.pairs[name]
        if not pair.alive():
            qb.log("WARNING: %s pair died (see %s/%s-*.log); restarting it" % (name, self.b.work, name))
            self.restarts += 1
            if not self.start_pair(name):
                qb.log("WARNING: %s did not come back" % name)

    def cpu(self, name):
        return qb.cpu_seconds(self.pairs[name].pids())

    @staticmethod
    def per_gb(c0, c1, nbytes):  # CPU seconds per 1e9 bytes, or -
        if c0 is not None and c1 is not None and nbytes:
            return "%.3f" % ((c1 - c0) / (nbytes / 1e9))
        return "-"

    @staticmethod
    def mbs(got):
        return ("%.3f" % (got[0] / 1e6), got[1]) if got else ("", None)

    # ---- loopback reference ---------------------------------------------------------------
    def loopback_reference(self):
        """The same binary and configurations on 127.0.0.1 in this namespace, free ports."""
        b = self.b
        lo_paths = [p for p in self.paths if self.is_qel(p)]
        if not lo_paths:
            return
        port, spare = qb.free_ports(2)
        lo_iperf = b.spawn(["iperf3", "-s", "-p", str(port)], out="iperf3-loopback.log", err="iperf3-loopback.log",
                           append=True)
        qb.wait_port("127.0.0.1", port, 10)
        lo_port = {}
        for p in lo_paths:
            udp, = qb.free_udp(1)
            li, le = qb.free_ports(2)
            self.qel_pair("lo-" + p, p, "127.0.0.1:%d" % udp, "127.0.0.1:%d" % port, "127.0.0.1:%d" % spare,
                          "127.0.0.1:%d" % li, "127.0.0.1:%d" % le, None, None)
            qb.wait_port("127.0.0.1", li, 20)
            lo_port[p] = li
        for r in range(1, self.repeats + 1):
            qb.log("loopback reference round %d/%d" % (r, self.repeats))
            for p in lo_paths:
                out = b.path("iperf-loopback-%d-%s.json" % (r, p))
                self.ensure("lo-" + p)
                c0 = self.cpu("lo-" + p)
                if not qb.iperf3(out, "127.0.0.1", lo_port[p], self.duration):
                    qb.log("iperf3 loopback %s failed" % p)
                c1 = self.cpu("lo-" + p)
                mbps, nbytes = self.mbs(qb.iperf_result(out))
                self.record("loopback", r, p, "mb", mbps or "-")
                self.record("loopback", r, p, "cpu", self.per_gb(c0, c1, nbytes))
                qb.log("  loopback %s: %s MB/s" % (p, mbps or "-"))
                time.sleep(1)
        for p in lo_paths:
            self.pairs["lo-" + p].stop()
        qb.stop(lo_iperf, 3)

    # ---- services in the server namespace ----------------------------------------------
    def start_iperf_server(self, port):
        qb.stop(self.iperf_srv.get(port), 3)
        self.iperf_srv[port] = self.b.spawn(["iperf3", "-s", "-p", str(port)], ns=self.link.S,
                                            out="iperf3-server-%d.log" % port, err="iperf3-server-%d.log" % port,
                                            append=True)
        self.b.helper_out(["wait", "127.0.0.1", port, 10], ns=self.link.S)

    def start_ssh(self):
        """sshd with its own configuration and keys, and one ssh -L in the client namespace."""
        b, link = self.b, self.link
        for k in ("ssh_host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", b.path(k)], stdout=subprocess.DEVNULL,
                           check=True)
        with open(b.path("client_key.pub")) as f, open(b.path("authorized_keys"), "w") as g:
            g.write(f.read())
        with open(b.path("sshd_config"), "w") as f:
            f.write("""Port {port}
ListenAddress {sa}
HostKey {w}/ssh_host_key
PidFile {w}/sshd.pid
AuthorizedKeysFile {w}/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
""".format(port=SSH_PORT, sa=link.SA, w=b.work))
        b.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", b.path("sshd_config")], ns=link.S, out="sshd.log", err="sshd.log")
        b.helper_out(["wait", link.SA, SSH_PORT, 20], ns=link.C)
        b.spawn(["ssh", "-N", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                 "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=30",
                 "-o", "ServerAliveInterval=30", "-i", b.path("client_key"), "-p", str(SSH_PORT),
                 "-L", "127.0.0.1:%d:127.0.0.1:%d" % (SSH_IPERF, IPERF_PORT),
                 "-L", "127.0.0.1:%d:127.0.0.1:%d" % (SSH_ECHO, ECHO_PORT), "root@" + link.SA],
                ns=link.C, out="ssh.log", err="ssh.log")
        if subprocess.run(qb.in_ns(link.C, [qb.PY, qb.LIB, "wait", "127.0.0.1", str(SSH_IPERF), "30"])).returncode:
            for name in ("ssh.log", "sshd.log"):
                sys.stderr.write(open(b.path(name), errors="replace").read())
            qb.die("ssh -L did not come up")
        b.helper_out(["wait", "127.0.0.1", SSH_ECHO, 10], ns=link.C)

    # ---- measurements ----------------------------------------------------------------------
    def target(self, path, kind):  # -> (host, port)
        if path.startswith("direct-"):
            return self.link.SA, IPERF_PORT if kind == "iperf" else ECHO_PORT
        if path == "ssh":
            return "127.0.0.1", SSH_IPERF if kind == "iperf" else SSH_ECHO
        return "127.0.0.1", self.local[path][0 if kind == "iperf" else 1]

    @staticmethod
    def cc_args(path):  # iperf3 arguments choosing its congestion control
        return ["-C", path[len("direct-"):]] if path.startswith("direct-") else []

    def iperf_client(self, out, host, port, seconds, args=()):
        return qb.iperf3(out, host, port, seconds, list(args), ns=self.link.C)

    def iperf_failed(self, out, what):  # log the error, restart the servers (they may think a test still runs)
        qb.log("iperf3 %s failed: %s" % (what, qb.iperf_error(out)))
        self.start_iperf_server(IPERF_PORT)
        self.start_iperf_server(RIVAL_PORT)

    @staticmethod
    def us_pair(text):  # rtt JSON -> (p50_us, p99_us) or ("-", "-")
        try:
            d = json.loads(text)
            return ("%.0f" % d["p50_us"], "%.0f" % d["p99_us"]) if d["count"] else ("-", "-")
        except (ValueError, KeyError, TypeError):
            return "-", "-"

    def stream_run(self, sc, r, path):
        """One stream: MB/s, wire bytes, CPU, and echo round trips on a second connection meanwhile."""
        b, d = self.b, self.duration
        host, port = self.target(path, "iperf")
        ehost, eport = self.target(path, "echo")
        tag = "%s-%d-%s" % (sc.replace(":", "_").replace("/", "_"), r, path)
        out, ej = b.path("iperf-%s.json" % tag), b.path("loaded-%s.json" % tag)
        c0 = c1 = None
        if self.is_qel(path):
            self.ensure(path)
            c0 = self.cpu(path)
        # The echo connection opens now and starts its round trips a second into the
        # transfer, and stops a second before its end. Wire bytes are counted over the
        # same window, against what the iperf3 server read meanwhile: data buffered in
        # a path at the start or the end of the run counts on neither side.
        with open(ej, "w") as fo, open(b.path("echo-errors.log"), "a") as fe:
            echo = subprocess.Popen(qb.in_ns(self.link.C, ["timeout", "-k", "5", str(d + 60), qb.PY, qb.LIB, "rttfor",
                                                           ehost, str(eport), "1", str(d - 2), "100"]),
                                    stdout=fo, stderr=fe)
        wire = [None, None]

        def sample():
            time.sleep(1)
            wire[0] = self.link.wire_sample(IPERF_PORT)
            time.sleep(d - 2)
            wire[1] = self.link.wire_sample(IPERF_PORT)

        sampler = threading.Thread(target=sample)
        sampler.start()
        if not self.iperf_client(out, host, port, d, self.cc_args(path)):
            self.iperf_failed(out, path)
        if self.is_qel(path):
            c1 = self.cpu(path)
        sampler.join()
        echo.wait()
        mbps, nbytes = self.mbs(qb.iperf_result(out))
        self.record(sc, r, path, "mb", mbps or "-")
        if mbps and wire[0] and wire[1] and wire[1][2] - wire[0][2] > 0:
            (tx0, rx0, d0), (tx1, rx1, d1) = wire
            self.record(sc, r, path, "wire", "%.4f" % ((tx1 - tx0) / (d1 - d0)))
            self.record(sc, r, path, "back", "%.4f" % ((rx1 - rx0) / (d1 - d0)))
        else:
            self.record(sc, r, path, "wire", "-")
            self.record(sc, r, path, "back", "-")
        if self.is_qel(path):
            self.record(sc, r, path, "cpu", self.per_gb(c0, c1, nbytes))
        p50, p99 = self.us_pair(open(ej).read())
        self.record(sc, r, path, "lp50", p50)
        self.record(sc, r, path, "lp99", p99)
        qb.log("  %s: %s MB/s, echo under load p50 %s us p99 %s us" % (path, mbps or "-", p50, p99))
        time.sleep(1)  # let the iperf3 server return to listening

    def echo_run(self, sc, r, path, count, delay):
        host, port = self.target(path, "echo")
        if self.is_qel(path):
            self.ensure(path)
        with open(self.b.path("echo-errors.log"), "a") as fe:
            j = subprocess.run(qb.in_ns(self.link.C, ["timeout", "-k", "5", str(int(60 + count * 2 * delay / 1000 * 4)),
                                                      qb.PY, qb.LIB, "rtt", host, str(port), str(count), "100"]),
                               stdout=subprocess.PIPE, stderr=fe, text=True).stdout
        p50, p99 = self.us_pair(j)
        self.record(sc, r, path, "p50", p50)
        self.record(sc, r, path, "p99", p99)
        qb.log("  %s idle echo: p50 %s us, p99 %s us" % (path, p50, p99))

    def share_run(self, sc, r, path, cc):
        """The path's flow and one direct TCP flow (congestion control cc) on the bottleneck together."""
        host, port = self.target(path, "iperf")
        tag = "%s-%d-%s-%s" % (sc.replace(":", "_").replace("/", "_"), r, path, cc)
        a, bb = self.b.path("share-%s-path.json" % tag), self.b.path("share-%s-tcp.json" % tag)
        if self.is_qel(path):
            self.ensure(path)
        ok = {}
        rival = threading.Thread(target=lambda: ok.update(
            rival=self.iperf_client(bb, self.link.SA, RIVAL_PORT, self.share, ["-C", cc])))
        rival.start()
        ok["path"] = self.iperf_client(a, host, port, self.share, self.cc_args(path))
        rival.join()
        if not ok["path"]:
            self.iperf_failed(a, "%s (sharing)" % path)
        if not ok.get("rival"):
            self.iperf_failed(bb, "direct %s (sharing)" % cc)
        m1, _ = self.mbs(qb.iperf_result(a))
        m2, _ = self.mbs(qb.iperf_result(bb))
        self.record(sc, r, path, "share_%s_path" % cc, m1 or "-")
        self.record(sc, r, path, "share_%s_tcp" % cc, m2 or "-")
        qb.log("  %s with direct %s: %s and %s MB/s" % (path, cc, m1 or "-", m2 or "-"))
        time.sleep(1)

    def hold_link(self, s):
        link, b = self.link, self.b
        lines = ["", "The link is up: %s (bottleneck %s, delay %s ms each way, loss %s%% each way)."
                 % (s["label"], s["rate"], s["delay"], s["loss"]),
                 "  server namespace %s (%s, %s), client namespace %s (%s, %s)" % (link.S, link.SA, link.VS, link.C,
                                                                                   link.CA, link.VC),
                 "  nfq_delay pids %s, NFQUEUE %d in both, rules: ip netns exec %s iptables-save"
                 % (" ".join(str(p) for p in link.nfq_pids()), link.QUEUE, link.S),
                 "  bottleneck: tc -n %s -s qdisc show dev %s" % (link.C, link.VC),
                 "  configs and logs: %s" % b.work,
                 "Measure from the client namespace, e.g.:",
                 "  ip netns exec %s iperf3 -c %s -p %d -C cubic       # direct (a competing flow: -p %d)"
                 % (link.C, link.SA, IPERF_PORT, RIVAL_PORT),
                 "  ip netns exec %s %s %s rtt %s %d 100 100       # direct echo" % (link.C, qb.PY, qb.LIB, link.SA,
                                                                                     ECHO_PORT)]
        if "ssh" in self.paths:
            lines.append("  ip netns exec %s iperf3 -c 127.0.0.1 -p %d           # ssh -L (echo on %d)"
                         % (link.C, SSH_IPERF, SSH_ECHO))
        for n in self.paths:
            if self.is_qel(n):
                p = self.pairs[n]
                lines.append("  ip netns exec %s iperf3 -c 127.0.0.1 -p %d           # %s (echo on %d; pids %d %d)"
                             % (link.C, self.local[n][0], n, self.local[n][1], p.server.pid, p.client.pid))
        lines.append("Holding for up to %d s; Ctrl-C, kill %d or 'touch %s/release' ends it and cleans up."
                     % (self.hold_seconds, os.getpid(), b.work))
        print("\n".join(lines), flush=True)
        for _ in range(self.hold_seconds):
            if os.path.exists(b.path("release")):
                break
            time.sleep(1)

    # ---- the run --------------------------------------------------------------------------
    def run(self):
        nfq = os.path.join(qb.ROOT, "build-release", "bench", "longlink", "nfq_delay")
        with qb.Bench("longlink", targets=("qel", "nfq_delay"), root=True) as b:
            self.b = b
            if not os.access(nfq, os.X_OK):
                qb.die("missing %s (build it or drop SKIP_BUILD)" % nfq)
            started = qb.utc()
            os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege-separation directory
            open(b.path("results.tsv"), "w").close()
            # One key set for every pair; the files hold private keys, so only root reads them.
            self.keys = qb.Keys(b.qel)
            if self.loopback and not self.hold:
                self.loopback_reference()

            self.link = link = qb.Link(b, nfq, self.tcp_cc)
            link.set_delay(self.scenarios[0]["delay"])
            self.start_iperf_server(IPERF_PORT)
            self.start_iperf_server(RIVAL_PORT)
            b.helper(["echo", "0.0.0.0", ECHO_PORT], ns=link.S, out="echo.log", err="echo.log")
            b.helper_out(["wait", "127.0.0.1", ECHO_PORT, 10], ns=link.S)
            if "ssh" in self.paths:
                self.start_ssh()
            k = 0
            for n in self.paths:
                if not self.is_qel(n):
                    continue
                self.local[n] = (25201 + 1000 * k, 27000 + 1000 * k)
                self.qel_pair(n, n, "%s:%d" % (link.SA, 4000 + k), "127.0.0.1:%d" % IPERF_PORT,
                              "127.0.0.1:%d" % ECHO_PORT, "127.0.0.1:%d" % self.local[n][0],
                              "127.0.0.1:%d" % self.local[n][1], link.S, link.C)
                k += 1
                for port in self.local[n]:
                    b.helper_out(["wait", "127.0.0.1", port, 20], ns=link.C)

            shared = set()  # rate:delay pairs whose sharing was measured
            for i, s in enumerate(self.scenarios):
                sc, delay, loss = s["label"], s["delay"], s["loss"]
                if link.delay != delay:
                    link.set_delay(delay)
                link.set_bottleneck(s["rate"], s["burst"], s["limit"])
                link.set_loss(0)
                p = link.ping()
                qb.log("scenario %s: ping RTT %s ms (expected %s ms)" % (sc, p, 2 * float(delay)))
                self.record(sc, 0, "-", "ping", p)
                link.set_loss(loss)
                link.reset_loss_counts()
                if self.hold:
                    self.hold_link(s)
                    return
                rtts = int(self.rtts) if self.rtts else (300 if float(delay) < 50 else 200)
                # Sharing: once per bottleneck and delay, at 0% loss (in the scenario with 0%
                # loss, or in the first one with that bottleneck and delay when none has it).
                key = sc.rsplit(":", 1)[0]
                do_share = bool(s["rate_bps"]) and self.share > 0 and bool(self.share_cc) and key not in shared
                if do_share:
                    for j, o in enumerate(self.scenarios):
                        if o["label"].rsplit(":", 1)[0] == key and float(o["loss"]) == 0 and j != i:
                            do_share = False
                n0 = qb.cpu_seconds(link.nfq_pids())
                d0, t0 = link.nfq_drops(), link.tbf_drops()
                for r in range(1, self.repeats + 1):
                    qb.log("scenario %s round %d/%d: one stream, echo on a second connection" % (sc, r, self.repeats))
                    for path in self.paths:
                        self.stream_run(sc, r, path)
                    qb.log("scenario %s round %d/%d: idle echo, %d round trips" % (sc, r, self.repeats, rtts))
                    for path in self.paths:
                        self.echo_run(sc, r, path, rtts, float(delay))
                    if do_share:
                        if float(loss) != 0:
                            link.take_loss_counts()
                            link.set_loss(0)
                        for cc in self.share_cc:
                            qb.log("scenario %s round %d/%d: sharing the bottleneck with direct %s, 0%% loss, %ds"
                                   % (sc, r, self.repeats, cc, self.share))
                            for path in self.paths:
                                self.share_run(sc, r, path, cc)
                        if float(loss) != 0:
                            link.set_loss(loss)
                if do_share:
                    shared.add(key)
                    self.record(sc, 0, "-", "share_seconds", self.share)
                n1 = qb.cpu_seconds(link.nfq_pids())
                if n0 is not None and n1 is not None:
                    self.record(sc, 0, "-", "nfq_cpu", "%.1f" % (n1 - n0))
                link.take_loss_counts()
                self.record(sc, 0, "-", "loss_srv", link.observed_loss(link.S))
                self.record(sc, 0, "-", "loss_cli", link.observed_loss(link.C))
                self.record(sc, 0, "-", "nfq_drop", link.nfq_drops() - d0)
                self.record(sc, 0, "-", "tbf_drop", link.tbf_drops() - t0)
                qb.log("scenario %s done" % sc)

            self.summary(started, b, link)

    def summary(self, started, b, link):
        opts_text = ""
        for n in self.paths:
            if self.is_qel(n):
                o = ", ".join("%s: %s" % kv for kv in self.qel_opts[n].items())
                opts_text += " %s {%s};" % (n, o or "as shipped")
        share_cc = " ".join(self.share_cc)
        header = (
            "qel bottleneck benchmark  started %s, ended %s  commit %s at the start, qel built %s%s\n"
            "scenarios %s (rate[/burst/limit]:delay ms each way:loss %% each way; tbf burst %s, limit %s ms of the"
            " rate unless named)\n"
            "%d rounds (medians), paths side by side in each; iperf3 one stream %ds; sharing %ds with direct %s;"
            " idle echo %s x 100 B\n"
            "qel: examples/client.yaml and examples/server.yaml, keys and addresses filled in, and under options: on"
            " both ends:%s\n"
            "TCP congestion control of ssh and echo connections %s;%s %d cores, load average at the end %s; qel"
            " restarts during the run: %d\n"
            "MB/s = 1e6 bytes/s received by iperf3; of link = MB/s x 8 / rate; of lo = MB/s / the same"
            " configuration's loopback MB/s;\n"
            "wire/B = bytes the client-side veth sent (Ethernet frames) per byte the iperf3 server read, both from"
            " 1 s after the start to 1 s before the end; back/B = bytes it received (the return direction:"
            " acknowledgements) per byte read;\n"
            "load p50/p99 = ms of 100-byte echo round trips on a second connection of the same path during the"
            " iperf3 run; idle p50/p99 = the same with nothing else running;\n"
            "CPU s/GB = utime+stime of both qel processes per 1e9 bytes received"
            % (started, qb.utc(), b.commit, b.qel_built, "\nNOTE: " + self.note if self.note else "",
               self.scenarios_text, self.burst, self.queue_ms, self.repeats, self.duration, self.share,
               share_cc or "nothing", self.rtts or "300 (200 at >= 50 ms)", opts_text, link.tcp_cc, self.cc_note,
               os.cpu_count(), qb.loadavg(), self.restarts))
        summary = qb.results_table(self.rows, header, self.burst, self.queue_ms, " ".join(self.paths))
        qb.report(summary)


if __name__ == "__main__":
    LongLink().run()
