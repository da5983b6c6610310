#!/usr/bin/env python3
"""What the qel benchmarks share: the knobs, building and finding the binary,
key sets and configuration files, starting and stopping processes (here or in
a network namespace), the long-link options, a link of two namespaces with a
bottleneck, a delay and loss, sampling CPU and memory, the iperf3 and echo
runners, medians and the results table of the long-link benchmark.

Python 3 of Debian 12, standard library only. The benchmarks import it; the
helpers that must run inside a namespace are also its commands:

  qelbench.py echo HOST PORT                echo server (threads, TCP_NODELAY) until killed
  qelbench.py rtt HOST PORT COUNT SIZE      COUNT round trips of SIZE bytes on one connection;
                                            JSON {p50_us, p99_us, max_us, count}
  qelbench.py rttfor HOST PORT START SECONDS SIZE
                                            after START s, round trips of SIZE bytes on one
                                            connection, back to back, for SECONDS; same JSON
  qelbench.py wait HOST PORT SECONDS        wait until a TCP port accepts connections
  qelbench.py wiresample DEV PORT           bytes DEV received and sent, and bytes its sockets
                                            on PORT have read (ss -tinH)
  qelbench.py scrape PORT...                fetch http://127.0.0.1:PORT/metrics of each, once a
                                            second, until killed
"""
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

LIB = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(LIB)))
PY = sys.executable
QEL = os.path.join(ROOT, "build-release", "src", "qel", "qel")

# The long-link options: what a link of hundreds of milliseconds wants on both
# ends (YAML keys under options:). LONG_OPTIONS (YAML lines) replaces them.
DEFAULT_LONG_OPTIONS = (("streamWindow", "4194304"), ("kcpSendWindow", "2048"), ("kcpReceiveWindow", "2048"),
                        ("udpReceiveBuffer", "8388608"), ("udpSendBuffer", "8388608"), ("messagePayload", "64512"))


# ---- messages and knobs -------------------------------------------------------------

def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S", time.gmtime()), msg), file=sys.stderr, flush=True)


def die(msg):
    log("ERROR: " + msg)
    raise SystemExit(1)


def env(name, default="", empty_is_default=True):
    """An environment knob: its value, or the default when it is unset (or empty,
    unless empty_is_default is false)."""
    v = os.environ.get(name)
    if v is None or (v == "" and empty_is_default):
        return default
    return v


def env_int(name, default, minimum=0):
    v = env(name, str(default))
    if not re.fullmatch(r"[0-9]+", v) or int(v) < minimum:
        die("%s must be a whole number%s" % (name, ", at least %d" % minimum if minimum else ""))
    return int(v)


def env_flag(name):
    return env(name, "0") == "1"


def long_options():
    """The long-link options as (key, value) pairs: LONG_OPTIONS when set, YAML
    lines 'key: value', else the defaults."""
    text = os.environ.get("LONG_OPTIONS")
    if text is None:
        return list(DEFAULT_LONG_OPTIONS)
    out = []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        m = re.fullmatch(r"([A-Za-z]+):\s*(.+)", line)
        if not m:
            die("LONG_OPTIONS: '%s' is not 'key: value'" % line)
        out.append((m.group(1), m.group(2)))
    return out


def yaml_options(pairs):
    """Option lines for a configuration file: ("key", "value") pairs or ready lines."""
    return ["  %s: %s" % p if isinstance(p, tuple) else p for p in pairs]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def utc(t=None):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def median(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


# ---- processes ------------------------------------------------------------------------

def in_ns(ns, argv):
    return list(argv) if ns is None else ["ip", "netns", "exec", ns] + list(argv)


def run(argv, ns=None, check=True, timeout=None, **kw):
    """Runs a command to its end (in a namespace when ns is given); its stdout."""
    r = subprocess.run(in_ns(ns, argv), stdout=subprocess.PIPE, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        die("%s failed (exit %d)" % (" ".join(in_ns(ns, argv)), r.returncode))
    return r.stdout


def stop(proc, seconds=5):
    """TERM, a bounded wait, then KILL."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.terminate()
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except ProcessLookupError:
        pass


def stop_pid(pid, seconds=5):
    """The same for a process that is not our child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def wait_log(path, text, seconds):
    """Waits until text appears in the file; prints the file and returns False on timeout."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    log("timed out waiting for '%s' in %s:" % (text, path))
    try:
        with open(path, errors="replace") as f:
            sys.stderr.write(f.read())
    except OSError:
        pass
    return False


def count_lines(paths, text):
    n = 0
    for p in paths if isinstance(paths, (list, tuple)) else [paths]:
        try:
            with open(p, errors="replace") as f:
                n += sum(1 for line in f if text in line)
        except OSError:
            pass
    return n


def free_ports(n=1, kind=socket.SOCK_STREAM):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def free_udp(n=1):
    return free_ports(n, socket.SOCK_DGRAM)


def wait_port(host, port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("%s:%d not accepting after %s s" % (host, port, seconds))


class Bench:
    """One benchmark run: builds (unless SKIP_BUILD=1) and checks the binary,
    holds the temporary directory (kept with KEEP=1), the processes started and
    the namespaces made, and ends them all on exit, on SIGINT and on SIGTERM."""

    def __init__(self, name, targets=("qel",), root=False, nofile=16384, qel=None):
        self.name = name
        self.keep = env_flag("KEEP")
        self.procs = []
        self.namespaces = []
        self.work = None
        if root and os.geteuid() != 0:
            die("needs root (network namespaces, iptables, tc)")
        signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        if not env_flag("SKIP_BUILD"):
            r = subprocess.run([os.path.join(ROOT, "scripts", "build.sh"), "Release", "--target", *targets, "-j2"])
            if r.returncode != 0:
                die("the build failed")
        self.qel = qel or QEL
        self._wait_binary()
        self.commit = commit()
        self.qel_built = utc(os.stat(self.qel).st_mtime)
        if nofile:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, max(nofile, resource.getrlimit(
                    resource.RLIMIT_NOFILE)[1])))
            except (ValueError, OSError):
                die("cannot raise the open-file limit to %d" % nofile)
        self.work = tempfile.mkdtemp(prefix="qel-%s-" % name, dir="/tmp")

    def _runs(self):
        try:
            r = subprocess.run([self.qel], capture_output=True, text=True, timeout=30)
            return any(line.startswith("tKey:") for line in r.stdout.splitlines())
        except (OSError, subprocess.TimeoutExpired):
            return False

    def _wait_binary(self):
        # The binary may be relinked by a build running next to this one: wait
        # (bounded) until it exists, has not changed for two seconds and runs.
        for i in range(300):
            if os.access(self.qel, os.X_OK) and time.time() - os.stat(self.qel).st_mtime >= 2 and self._runs():
                return
            if i == 0:
                log("waiting for %s" % self.qel)
            time.sleep(1)
        die("missing or broken %s (build it or drop SKIP_BUILD)" % self.qel)

    def path(self, name):
        return os.path.join(self.work, name)

    def spawn(self, argv, ns=None, out=None, err=None, append=False):
        """Starts a process (in namespace ns when given) that the run ends on exit;
        out and err name files in the work directory (None: discarded)."""
        mode = "a" if append else "w"
        fo = open(self.path(out), mode) if out else subprocess.DEVNULL
        fe = (fo if err == out else open(self.path(err), mode)) if err else subprocess.DEVNULL
        try:
            p = subprocess.Popen(in_ns(ns, argv), stdout=fo, stderr=fe, stdin=subprocess.DEVNULL)
        finally:
            for f in {fo, fe}:
                if f is not subprocess.DEVNULL:
                    f.close()
        self.procs.append(p)
        return p

    def helper(self, args, ns=None, **kw):
        """One of this library's commands as a process of the run."""
        return self.spawn([PY, LIB] + [str(a) for a in args], ns=ns, **kw)

    def helper_out(self, args, ns=None, timeout=None, check=True):
        """One of this library's commands run to its end; its stdout."""
        return run([PY, LIB] + [str(a) for a in args], ns=ns, timeout=timeout, check=check)

    def add_namespace(self, ns):
        run(["ip", "netns", "add", ns])
        self.namespaces.append(ns)

    def close(self):
        for p in self.procs:
            stop(p, 5)
        for ns in self.namespaces:
            # Anything else still running inside our namespaces (started by the above).
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in pids:
                stop_pid(int(pid), 2)
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.namespaces = []
        if self.work:
            if self.keep:
                log("kept %s" % self.work)
            else:
                shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        self.close()
        return False


def commit(paths=("src", "examples")):
    """The tree measured: the short commit, with '+local changes' when src or
    examples differ from it."""
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    c = r.stdout.strip() if r.returncode == 0 else "unknown"
    r = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", *paths], capture_output=True, text=True)
    return c + "+local changes" if r.stdout.strip() else c


# ---- keys and configurations -----------------------------------------------------------

def parse_keys(text, where="qel"):
    keys = {}
    for line in text.splitlines():
        m = re.match(r"^(tKey|publicKey|privateKey): !!binary (\S+)$", line.strip())
        if m:
            keys[m.group(1)] = m.group(2)
    if len(keys) != 3:
        raise SystemExit("%s: expected tKey, publicKey and privateKey lines" % where)
    return keys


class Keys:
    """A server and a client key set, made by the qel binary."""

    def __init__(self, qel):
        self.server = parse_keys(run([qel], stderr=subprocess.DEVNULL))
        self.client = parse_keys(run([qel], stderr=subprocess.DEVNULL))


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)  # holds private keys
    with os.fdopen(fd, "w") as f:
        f.write(text)


def _options_block(options):
    lines = [x for x in yaml_options(options) if x]
    return "options:\n%s\n" % "\n".join(lines) if lines else ""


def _dsts_block(dsts):
    return "\n".join('  %s: "%s"' % d for d in dsts)


def server_yaml(path, keys, laddr, dsts, options=()):
    """A server configuration: dsts are (name, "host:port") pairs, options pairs or lines."""
    write_private(path, """mode: server
tKey: !!binary %s
publicKey: !!binary %s
privateKey: !!binary %s
laddr: "%s"
clients:
  - !!binary %s
dsts:
%s
%s""" % (keys.server["tKey"], keys.server["publicKey"], keys.server["privateKey"], laddr, keys.client["publicKey"],
         _dsts_block(dsts), _options_block(options)))


def client_yaml(path, keys, raddr, dsts, options=()):
    write_private(path, """mode: client
tKey: !!binary %s
publicKey: !!binary %s
privateKey: !!binary %s
remotePublicKey: !!binary %s
raddr:
  - "%s"
dsts:
%s
%s""" % (keys.server["tKey"], keys.client["publicKey"], keys.client["privateKey"], keys.server["publicKey"], raddr,
         _dsts_block(dsts), _options_block(options)))


def example_config(example, out, keys, addr, dsts, options):
    """Copies an examples/ configuration, changing only keys, addresses and the
    options named (dict); fails when the file no longer has the expected shape."""
    srv, cli = keys.server, keys.client
    paste = {"PASTE_tKey": srv["tKey"], "PASTE_SERVER_publicKey": srv["publicKey"],
             "PASTE_SERVER_privateKey": srv["privateKey"], "PASTE_CLIENT_publicKey": cli["publicKey"],
             "PASTE_CLIENT_privateKey": cli["privateKey"]}
    with open(example) as f:
        lines = f.read().split("\n")
    result, block, seen_dsts, set_opts = [], None, set(), set()
    addr_done = False
    options_end = None
    for line in lines:
        for k in sorted(paste, key=len, reverse=True):
            line = line.replace(k, paste[k])
        top = re.match(r"^([A-Za-z]\w*):", line)
        if top:
            block = top.group(1)
        if top and block == "laddr":
            line, addr_done = 'laddr: "%s"' % addr, True
        elif block == "raddr" and re.match(r"^\s+- ", line):
            if addr_done:
                continue  # one server address
            line, addr_done = '  - "%s"' % addr, True
        elif block == "dsts" and not top:
            m = re.match(r"^(\s+)([^#\s][^:]*):\s", line)
            if m:
                name = m.group(2)
                if name not in dsts:
                    raise SystemExit("%s: no address given for destination '%s'" % (example, name))
                line = '%s%s: "%s"' % (m.group(1), name, dsts[name])
                seen_dsts.add(name)
        elif block == "options" and not top:
            m = re.match(r"^(\s+)(\w+):", line)
            if m and m.group(2) in options:
                line = "%s%s: %s" % (m.group(1), m.group(2), options[m.group(2)])
                set_opts.add(m.group(2))
        result.append(line)
        if block == "options" and line.strip():
            options_end = len(result)
    if not addr_done:
        raise SystemExit("%s: no laddr or raddr entry to fill in" % example)
    if seen_dsts != set(dsts):
        raise SystemExit("%s: destinations %s not found" % (example, sorted(set(dsts) - seen_dsts)))
    rest = [k for k in options if k not in set_opts]
    if rest:
        if options_end is None:
            result += ["options:"]
            options_end = len(result)
        result[options_end:options_end] = ["  %s: %s" % (k, options[k]) for k in rest]
    for line in result:
        if "PASTE_" in line.split("#", 1)[0]:
            raise SystemExit("%s: placeholder left: %s" % (example, line.strip()))
    write_private(out, "\n".join(result))


class Pair:
    """A qel server and client of one run, from two configuration files in the
    work directory (NAME-server.yaml, NAME-client.yaml), each optionally in a
    namespace; start() (re)starts both and waits until the client is connected."""

    def __init__(self, bench, name, server_ns=None, client_ns=None, append_logs=False):
        self.bench, self.name = bench, name
        self.server_ns, self.client_ns = server_ns, client_ns
        self.append = append_logs
        self.server = self.client = None

    def start(self, client_wait=60, connected=1):
        self.stop()
        b, n = self.bench, self.name
        self.server = b.spawn([b.qel, b.path(n + "-server.yaml")], ns=self.server_ns, err=n + "-server.log",
                              append=self.append)
        if not wait_log(b.path(n + "-server.log"), "server will be listening on", 20):
            return False
        self.client = b.spawn([b.qel, b.path(n + "-client.yaml")], ns=self.client_ns, err=n + "-client.log",
                              append=self.append)
        if connected == 1:
            return wait_log(b.path(n + "-client.log"), "connected remote", client_wait)
        # Every Dialer logs "connected remote" once its session is up; bounded wait.
        deadline = time.monotonic() + client_wait
        while time.monotonic() < deadline:
            if count_lines(b.path(n + "-client.log"), "connected remote") >= connected:
                return True
            time.sleep(0.1)
        return False

    def alive(self):
        return all(p is not None and p.poll() is None for p in (self.server, self.client))

    def pids(self):
        return [self.server.pid, self.client.pid]

    def stop(self):
        stop(self.client, 5)
        stop(self.server, 5)


# ---- CPU and memory ------------------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks."""
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # after the command name: state is fields[0]; utime and stime are stat fields 14, 15
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pids):
    """utime + stime of the processes together, in seconds; None when one has gone."""
    try:
        return sum(cpu_ticks(p) for p in pids) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def procstat(pid):
    """Open file descriptors, resident memory and its peak (kB) of a process."""
    out = {"fds": len(os.listdir("/proc/%s/fd" % pid))}
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out["rss_kb" if line.startswith("VmRSS") else "hwm_kb"] = int(line.split()[1])
    return out


def rss_kb(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---- traffic: iperf3 and echo ----------------------------------------------------------

def iperf3(out, host, port, seconds, args=(), ns=None, timeout_extra=30, connect_timeout=True):
    """One iperf3 client run, its JSON in the file out; True when it succeeded."""
    argv = ["timeout", "-k", "5", str(seconds + timeout_extra), "iperf3", "-c", host, "-p", str(port),
            "-t", str(seconds), "-J"] + (["--connect-timeout", "10000"] if connect_timeout else []) + list(args)
    with open(out, "w") as f:
        return subprocess.run(in_ns(ns, argv), stdout=f, stderr=subprocess.STDOUT).returncode == 0


def iperf_result(path):
    """(bytes per second, bytes) received in an iperf3 -J run, or None when it failed."""
    try:
        with open(path) as f:
            s = json.load(f)["end"]["sum_received"]
        if s["seconds"] > 0 and s["bytes"] > 0:
            return s["bytes"] / s["seconds"], s["bytes"]
    except (OSError, ValueError, KeyError, TypeError):
        pass
    return None


def iperf_error(path):
    try:
        with open(path, errors="replace") as f:
            text = f.read().replace("\n", "")
    except OSError:
        return ""
    m = re.search(r'"error":[^}]*', text)
    return (m.group(0) if m else text)[:200]


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("peer closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def echo_server(host, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(1024)

    def serve(conn):
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def report(summary):
    """A bench's summary: printed, and written to the file RESULTS names, if any."""
    print(summary)
    if os.environ.get("RESULTS"):
        with open(os.environ["RESULTS"], "w") as f:
            f.write(summary + "\n")


def _echo_once(sock, payload):
    """One round trip of PAYLOAD; its time in µs."""
    t0 = time.perf_counter()
    sock.sendall(payload)
    got = recv_exact(sock, len(payload))
    elapsed = (time.perf_counter() - t0) * 1e6
    if got != payload:
        raise SystemExit("echo differs")
    return elapsed


def _rtt_result(samples, count):
    samples.sort()
    return {"p50_us": percentile(samples, 50), "p99_us": percentile(samples, 99),
            "max_us": samples[-1] if samples else float("nan"), "count": count}


def rtt(host, port, count, size, timeout=30, warmup=5):
    """COUNT round trips of SIZE bytes on one connection, after a few not counted
    (the stream handshake); {p50_us, p99_us, max_us, count}."""
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = os.urandom(size)
    for _ in range(warmup):
        sock.sendall(payload)
        recv_exact(sock, size)
    samples = [_echo_once(sock, payload) for _ in range(count)]
    sock.close()
    return _rtt_result(samples, count)


def rtt_for(host, port, start, seconds, size):
    """Round trips on a second connection while a bulk transfer runs: the queueing
    delay that the transfer adds to interactive traffic through the same path."""
    sock = socket.create_connection((host, port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = os.urandom(size)
    for _ in range(3):  # the stream handshake is not counted
        sock.sendall(payload)
        recv_exact(sock, size)
    time.sleep(start)
    samples = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        samples.append(_echo_once(sock, payload))
    sock.close()
    return _rtt_result(samples, len(samples))


def connrate(port, count, parallel):
    """Opens, exchanges one byte on and closes COUNT connections, PAR at a time."""
    lock = threading.Lock()
    state = {"next": 0, "ok": 0, "failed": 0}

    def worker():
        while True:
            with lock:
                if state["next"] >= count:
                    return
                state["next"] += 1
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(b"x")
                ok = recv_exact(s, 1) == b"x"
                s.close()
            except OSError:
                ok = False
            with lock:
                state["ok" if ok else "failed"] += 1

    t0 = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    return {"conn_per_s": state["ok"] / elapsed, "ok": state["ok"], "failed": state["failed"], "seconds": elapsed}


def idle_connections(port, count, seconds, pids):
    """Resident memory of each pid before and after opening COUNT connections (one
    1-byte round trip each) and leaving them idle SECONDS."""
    before = {pid: rss_kb(pid) for pid in pids}
    socks, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"x")
            if recv_exact(s, 1) != b"x":
                raise OSError("echo differs")
            socks.append(s)
        except OSError:
            failed += 1
    time.sleep(seconds)
    after = {pid: rss_kb(pid) for pid in pids}
    for s in socks:
        s.close()
    return {"before_kb": before, "after_kb": after, "open": len(socks), "failed": failed}


class Destinations:
    """An iperf3 server and an echo service on loopback, free ports."""

    def __init__(self, bench, iperf=True):
        self.iperf_port, self.echo_port = free_ports(2)
        if iperf:
            bench.spawn(["iperf3", "-s", "-p", str(self.iperf_port)], out="iperf3-server.log", err="iperf3-server.log")
            wait_port("127.0.0.1", self.iperf_port, 10)
        bench.helper(["echo", "127.0.0.1", self.echo_port], err="echo.log")
        wait_port("127.0.0.1", self.echo_port, 10)


# ---- the link: two namespaces with a bottleneck, a delay and loss ------------------------

RATE_UNITS = {"bit": 1, "kbit": 1e3, "mbit": 1e6, "gbit": 1e9}
SIZE_UNITS = {"": 1, "b": 1, "k": 1024, "kb": 1024, "m": 1024 ** 2, "mb": 1024 ** 2}
NUMBER = r"[0-9]+(?:\.[0-9]+)?"


def parse_scenario(sc, burst="16kb", queue_ms=50.0):
    """RATE[/BURST[/LIMIT]]:DELAY:LOSS, or DELAY:LOSS for no bottleneck.

    RATE is a tc rate in bit, kbit, mbit or gbit (50mbit), or 0 / none for no
    bottleneck; BURST a tc size (16kb); LIMIT the queue in bytes, by default
    queue_ms of the rate. Returns a dict, or raises ValueError.
    """
    parts = sc.split(":")
    if len(parts) == 2:
        parts = ["none"] + parts
    if len(parts) != 3:
        raise ValueError("bad scenario '%s' (RATE[/BURST[/LIMIT]]:DELAY_MS:LOSS_PERCENT)" % sc)
    link, delay, loss = parts
    if not re.fullmatch(NUMBER, delay) or not re.fullmatch(NUMBER, loss) or float(loss) >= 100:
        raise ValueError("bad delay or loss in scenario '%s'" % sc)
    fields = link.lower().split("/")
    out = {"delay": delay, "loss": loss, "rate_bps": 0, "rate": "none", "burst": "-", "limit": 0}
    if fields[0] in ("0", "none"):
        if len(fields) > 1:
            raise ValueError("scenario '%s': burst and limit need a rate" % sc)
    else:
        m = re.fullmatch("(%s)(%s)" % (NUMBER, "|".join(RATE_UNITS)), fields[0])
        if not m or float(m.group(1)) <= 0:
            raise ValueError("scenario '%s': rate '%s' is not NUMBER followed by bit, kbit, mbit or gbit"
                             % (sc, fields[0]))
        rate_bps = float(m.group(1)) * RATE_UNITS[m.group(2)]
        b = fields[1] if len(fields) > 1 and fields[1] else burst.lower()
        mb = re.fullmatch("([0-9]+)(%s)" % "|".join(k for k in SIZE_UNITS if k), b) or re.fullmatch("([0-9]+)()", b)
        if not mb:
            raise ValueError("scenario '%s': burst '%s' is not a size (16kb, 20000)" % (sc, b))
        if len(fields) > 2 and fields[2]:
            if not re.fullmatch("[0-9]+", fields[2]):
                raise ValueError("scenario '%s': limit '%s' is not a number of bytes" % (sc, fields[2]))
            limit = int(fields[2])
        else:
            limit = int(rate_bps * queue_ms / 1000 / 8)
        if len(fields) > 3 or limit < 1500 or int(mb.group(1)) * SIZE_UNITS[mb.group(2)] < 1514:
            raise ValueError("scenario '%s': burst and limit must each hold a full frame" % sc)
        out.update(rate_bps=rate_bps, rate=fields[0], burst=b, limit=limit)
    # The label names burst and limit only when they were given in the scenario.
    name = "none"
    if out["rate_bps"]:
        name = out["rate"] if len(fields) == 1 else "%s/%s/%d" % (out["rate"], out["burst"], out["limit"])
    out["label"] = "%s:%s:%s" % (name, delay, loss)
    return out


class Link:
    """Two network namespaces, server (10.77.0.1) and client (10.77.0.2), joined
    by a veth pair without offloads. Each veth end sends through a tbf qdisc
    (the bottleneck), each namespace delays what it receives on the veth by D ms
    (nfq_delay on NFQUEUE 1) and drops a share of it at random (iptables
    statistic), after a rule that counts what arrives."""

    SA, CA = "10.77.0.1", "10.77.0.2"
    QUEUE = 1

    def __init__(self, bench, nfq, tcp_cc=""):
        sfx = os.getpid()
        self.bench, self.nfq = bench, nfq
        self.S, self.C = "qelb-srv-%d" % sfx, "qelb-cli-%d" % sfx
        self.VS, self.VC = "qbs%d" % sfx, "qbc%d" % sfx
        self.dev = {self.S: self.VS, self.C: self.VC}
        self.nfq_proc = {}
        self.delay = None
        log("namespaces %s (%s) and %s (%s)" % (self.S, self.SA, self.C, self.CA))
        bench.add_namespace(self.S)
        bench.add_namespace(self.C)
        run(["ip", "link", "add", self.VS, "type", "veth", "peer", "name", self.VC])
        run(["ip", "link", "set", self.VS, "netns", self.S])
        run(["ip", "link", "set", self.VC, "netns", self.C])
        run(["ip", "addr", "add", self.SA + "/24", "dev", self.VS], ns=self.S)
        run(["ip", "addr", "add", self.CA + "/24", "dev", self.VC], ns=self.C)
        for ns in (self.S, self.C):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "link", "set", self.dev[ns], "mtu", "1500", "up"], ns=ns)
            # No segmentation offloads: one dropped packet is one datagram or one
            # segment, and tbf meters frames as they go on the wire.
            run(["ethtool", "-K", self.dev[ns], "tso", "off", "gso", "off", "gro", "off", "tx", "off", "rx", "off"],
                ns=ns, check=False, stderr=subprocess.DEVNULL)
        # TCP congestion control of the connections that do not choose one: the
        # namespace's default, or tcp_cc set on the link's route.
        self.tcp_cc = run(["sysctl", "-n", "net.ipv4.tcp_congestion_control"], ns=self.S).strip()
        if tcp_cc:
            for ns, addr in ((self.S, self.SA), (self.C, self.CA)):
                run(["ip", "route", "replace", "10.77.0.0/24", "dev", self.dev[ns], "proto", "kernel", "scope", "link",
                     "src", addr, "congctl", tcp_cc], ns=ns)
            self.tcp_cc = tcp_cc
        # Delay on the receiving side of each namespace. (On egress the held packets
        # would still be charged to their sending sockets, and TCP small queues would
        # then stall the sender after a few packets; veth orphans them on the way across.)
        for ns in (self.S, self.C):
            run(["iptables", "-t", "mangle", "-A", "PREROUTING", "-i", self.dev[ns], "-j", "NFQUEUE",
                 "--queue-num", str(self.QUEUE)], ns=ns)
        self.arrived = {self.S: 0, self.C: 0}
        self.dropped = {self.S: 0, self.C: 0}

    def set_delay(self, ms):
        for key, ns in (("S", self.S), ("C", self.C)):
            if key in self.nfq_proc:
                stop(self.nfq_proc[key], 5)
                lines = [line for line in open(self.bench.path("nfq-%s.log" % key), errors="replace")
                         if "dropped" in line]
                with open(self.bench.path("nfq-history.log"), "a") as f:
                    f.writelines(lines)
            self.nfq_proc[key] = self.bench.spawn([self.nfq, "--queue", str(self.QUEUE), "--delay-ms", str(ms)], ns=ns,
                                                  out="nfq-%s.log" % key, err="nfq-%s.log" % key)
        for key in ("S", "C"):
            if not wait_log(self.bench.path("nfq-%s.log" % key), "ready", 10):
                die("nfq_delay did not start")
        self.delay = ms

    def nfq_pids(self):
        return [p.pid for p in self.nfq_proc.values()]

    def set_bottleneck(self, rate, burst, limit):
        """tbf at the root of both veth ends (their egress); rate none: no qdisc."""
        for ns in (self.S, self.C):
            if rate == "none":
                run(["tc", "-n", ns, "qdisc", "del", "dev", self.dev[ns], "root"], check=False,
                    stderr=subprocess.DEVNULL)
            else:
                run(["tc", "-n", ns, "qdisc", "replace", "dev", self.dev[ns], "root", "tbf", "rate", rate, "burst",
                     burst, "limit", str(limit)])

    def tbf_drops(self):
        """Packets both tbf qdiscs dropped so far."""
        total = 0
        for ns in (self.S, self.C):
            r = subprocess.run(["tc", "-n", ns, "-s", "-j", "qdisc", "show", "dev", self.dev[ns]], capture_output=True,
                               text=True)
            try:
                q = [x for x in json.loads(r.stdout) if x.get("root")]
                total += q[0]["drops"] if q else 0
            except (ValueError, KeyError, IndexError, TypeError):
                pass
        return total

    def set_loss(self, percent):
        for ns in (self.S, self.C):
            run(["iptables", "-F", "INPUT"], ns=ns)
            # The first rule only counts what arrives, for the observed loss.
            run(["iptables", "-A", "INPUT", "-i", self.dev[ns]], ns=ns)
            if float(percent) != 0:
                run(["iptables", "-A", "INPUT", "-i", self.dev[ns], "-m", "statistic", "--mode", "random",
                     "--probability", str(float(percent) / 100), "-j", "DROP"], ns=ns)

    def nfq_drops(self):
        """Packets the kernel dropped for our queues (full queue or full socket), both namespaces."""
        total = 0
        for ns in (self.S, self.C):
            r = subprocess.run(in_ns(ns, ["cat", "/proc/net/netfilter/nfnetlink_queue"]), capture_output=True,
                               text=True)
            for line in r.stdout.splitlines():
                f = line.split()
                if f and f[0] == str(self.QUEUE):
                    total += int(f[5]) + int(f[6])
        return total

    # Observed loss: the rule counters, added up over the parts of a scenario that
    # ran at its loss (call take_loss_counts before set_loss flushes them).
    def reset_loss_counts(self):
        self.arrived = {self.S: 0, self.C: 0}
        self.dropped = {self.S: 0, self.C: 0}

    def take_loss_counts(self):
        for ns in (self.S, self.C):
            rows = [line.split() for line in run(["iptables", "-nvxL", "INPUT"], ns=ns).splitlines()]
            rows = [r for r in rows if r and r[0].isdigit()]
            if rows:
                self.arrived[ns] += int(rows[0][0])
                self.dropped[ns] += sum(int(r[0]) for r in rows[1:] if len(r) > 2 and r[2] == "DROP")

    def observed_loss(self, ns):
        a, d = self.arrived[ns], self.dropped[ns]
        return "%.3f" % (100 * d / a) if a else "-"

    def ping(self):
        """The average RTT across the link in ms; dies unless it is about 2 x the delay.
        (ping -U takes the time in user space: the kernel's receive timestamp is set
        before the delay queue.)"""
        r = subprocess.run(in_ns(self.C, ["timeout", "30", "ping", "-U", "-n", "-q", "-c", "10", "-i", "0.2", "-W", "5",
                                          self.SA]), capture_output=True, text=True)
        out = r.stdout + r.stderr
        m = re.search(r"= [\d.]+/([\d.]+)/", out)
        n = re.search(r" (\d+) received", out)
        d = float(self.delay)
        if not n or int(n.group(1)) < 5 or not m:
            sys.stderr.write(out)
            die("ping across the link failed")
        avg = float(m.group(1))
        if not 2 * d - 0.5 <= avg <= 2 * d + max(3, 0.15 * 2 * d):
            sys.stderr.write(out)
            die("ping RTT %s ms, expected about %g ms" % (m.group(1), 2 * d))
        return m.group(1)

    def wire_sample(self, port):
        """(tx, rx, delivered): bytes the client side sent and received (as the
        server-side veth end counts them, the same frames) and bytes the sockets on
        port in the server namespace have read; None when it failed."""
        r = subprocess.run(in_ns(self.S, [PY, LIB, "wiresample", self.VS, str(port)]), capture_output=True, text=True,
                           timeout=30)
        f = r.stdout.split()
        return tuple(int(x) for x in f) if len(f) == 3 else None


def ss_delivered(text):
    # ss -tinH lines: "RECVQ SENDQ LOCAL PEER" then an indented line of tcp_info;
    # bytes handed to the application = bytes_received - what still waits in Recv-Q.
    total, recvq = 0, 0
    for line in text.splitlines():
        if line and not line[0].isspace():
            fields = line.split()
            recvq = int(fields[0]) if fields and fields[0].isdigit() else 0
        else:
            m = re.search(r"\bbytes_received:(\d+)", line)
            if m:
                total += int(m.group(1)) - recvq
                recvq = 0
    return total


def wire_sample(dev, port):
    # Run in the server namespace: the frames its veth end received (what the
    # client side sent) and sent, and the bytes the sockets on PORT have read,
    # taken within a few milliseconds of each other.
    stats = "/sys/class/net/%s/statistics/" % dev
    with open(stats + "rx_bytes") as f:
        came = int(f.read())
    with open(stats + "tx_bytes") as f:
        went = int(f.read())
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return came, went, ss_delivered(out)


# ---- the long-link results table ------------------------------------------------------------------------

def fmt(v, digits=2):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.*f" % (digits, v)


def results_table(rows, header, burst="16kb", queue_ms="50", paths=""):
    """The long-link benchmark's tables of medians. rows: (scenario, round, path,
    metric, value) with value "-" when the measurement failed; scenario
    "loopback" holds the loopback reference, path "-" per-scenario facts."""
    data = {}
    order_sc, order_path = [], []
    for parts in rows:
        if len(parts) == 5:
            sc, _, path, metric, value = (str(x) for x in parts)
            if sc not in order_sc and sc != "loopback":
                order_sc.append(sc)
            if path not in order_path and path != "-":
                order_path.append(path)
            v = None if value in ("", "-", "nan") else float(value)
            data.setdefault((sc, path, metric), []).append(v)
    # Paths in the order asked for, then any others in the order measured.
    order_path = [p for p in paths.split() if p in order_path] + [p for p in order_path if p not in paths.split()]

    def med(sc, path, metric):
        return median(data.get((sc, path, metric), []))

    def has(sc, path, metric):
        return (sc, path, metric) in data

    def runs(sc, path, metric, scale=1.0):
        return " ".join(fmt(v * scale if v is not None else None)
                        for v in data.get((sc, path, metric), [])) or "-"

    def last(sc, key):
        v = data.get((sc, "-", key))
        return v[-1] if v else None

    def pct(v):
        if v is None:
            return "-"
        return "%.1f%%" % v if v < 10 else "%.0f%%" % v

    out = [header, ""]

    if any(sc == "loopback" for sc, _, _ in data):
        out.append("loopback reference: the same binary and configurations on 127.0.0.1, no namespaces, one stream")
        out.append("  %-12s%10s%11s   %s" % ("path", "MB/s", "CPU s/GB", "runs MB/s"))
        for path in order_path:
            if has("loopback", path, "mb"):
                out.append("  %-12s%10s%11s   [%s]" % (path, fmt(med("loopback", path, "mb")),
                                                     fmt(med("loopback", path, "cpu")), runs("loopback", path, "mb")))
        out.append("")

    f_vals = [sc for sc in order_sc if sc == "none:20:0" and has(sc, "qel-nofec", "wire")]
    if f_vals:
        out.append("F, the message format's floor: wire bytes per delivered byte of qel-nofec at 20 ms each way,"
                   " no bottleneck, 0%% loss = %s  (runs %s)" % (fmt(med("none:20:0", "qel-nofec", "wire"), 3),
                                                                runs("none:20:0", "qel-nofec", "wire")))
    else:
        out.append("F: not measured (needs scenario none:20:0 and path qel-nofec)")
    out.append("")

    cols = [("MB/s", "mb", 1.0, 2), ("of link", "oflink", 1.0, 0), ("of lo", "oflo", 1.0, 0),
            ("wire/B", "wire", 1.0, 3), ("back/B", "back", 1.0, 3),
            ("load p50", "lp50", 1e-3, 1), ("load p99", "lp99", 1e-3, 1),
            ("idle p50", "p50", 1e-3, 1), ("idle p99", "p99", 1e-3, 1), ("CPU s/GB", "cpu", 1.0, 1)]
    for sc in order_sc:
        d = parse_scenario(sc, burst, float(queue_ms))
        rtt_ms = 2 * float(d["delay"])
        link_mbs = d["rate_bps"] / 8e6
        if d["rate_bps"]:
            link = ("tbf rate %s (%s MB/s) burst %s limit %d B (%.0f ms) on both veth egresses"
                    % (d["rate"], fmt(link_mbs), d["burst"], d["limit"], d["limit"] * 8e3 / d["rate_bps"]))
        else:
            link = "no bottleneck"
        out.append("scenario %s: %s; %s ms each way (RTT %g ms); %s%% loss each way"
                   % (sc, link, d["delay"], rtt_ms, d["loss"]))
        out.append("  %-12s" % "path" + "".join("%10s" % c[0] for c in cols))
        paths = [p for p in order_path if has(sc, p, "mb")]
        for path in paths:
            row = "  %-12s" % path
            for _, key, scale, digits in cols:
                if key == "oflink":
                    m = med(sc, path, "mb")
                    row += "%10s" % (pct(100 * m / link_mbs) if m is not None and link_mbs else "-")
                elif key == "oflo":
                    m, lo = med(sc, path, "mb"), med("loopback", path, "mb")
                    row += "%10s" % (pct(100 * m / lo) if m is not None and lo else "-")
                else:
                    m = med(sc, path, key)
                    row += "%10s" % (fmt(m * scale if m is not None else None, digits) if m is not None else "-")
            out.append(row)
        share_paths = [p for p in paths if any(has(sc, p, "share_%s_path" % cc) for cc in ("bbr", "cubic"))]
        if share_paths:
            out.append("  sharing the bottleneck with one direct TCP flow started with it, 0%% loss,"
                       " %s s: MB/s of each and share of the link" % fmt(last(sc, "share_seconds"), 0))
            out.append("  %-12s%16s%8s%8s%8s%18s%8s%8s%8s" % ("path", "+bbr: path", "tcp", "path%", "tcp%",
                                                           "+cubic: path", "tcp", "path%", "tcp%"))
            for path in share_paths:
                row = "  %-12s" % path
                for cc, w in (("bbr", 16), ("cubic", 18)):
                    a, b = med(sc, path, "share_%s_path" % cc), med(sc, path, "share_%s_tcp" % cc)
                    row += "%*s%8s" % (w, fmt(a), fmt(b))
                    row += "%8s%8s" % (pct(100 * a / link_mbs) if a is not None else "-",
                                       pct(100 * b / link_mbs) if b is not None else "-")
                out.append(row)
        out.append("  runs (per round):")
        for path in paths:
            extra = ""
            if has(sc, path, "cpu"):
                extra += "  CPU s/GB [%s]" % runs(sc, path, "cpu")
            for cc in ("bbr", "cubic"):
                if has(sc, path, "share_%s_path" % cc):
                    extra += "  +%s [%s / %s]" % (cc, runs(sc, path, "share_%s_path" % cc),
                                                  runs(sc, path, "share_%s_tcp" % cc))
            out.append("    %-12s MB/s [%s]  wire/B [%s]  load p99 ms [%s]  idle p99 ms [%s]%s" % (
                path, runs(sc, path, "mb"), runs(sc, path, "wire"), runs(sc, path, "lp99", 1e-3),
                runs(sc, path, "p99", 1e-3), extra))
        facts = []
        ls, lc = last(sc, "loss_srv"), last(sc, "loss_cli")
        if ls is not None or lc is not None:
            facts.append("observed loss: server ns input %s%%, client ns input %s%%" % (fmt(ls), fmt(lc)))
        if last(sc, "ping") is not None:
            facts.append("ping RTT %s ms" % fmt(last(sc, "ping")))
        if d["rate_bps"] and last(sc, "tbf_drop") is not None:
            facts.append("tbf drops %d (both ends)" % last(sc, "tbf_drop"))
        if last(sc, "nfq_cpu") is not None:
            facts.append("nfq_delay CPU %s s (both)" % fmt(last(sc, "nfq_cpu")))
        if last(sc, "nfq_drop") is not None:
            facts.append("packets the delay queues dropped: %d" % last(sc, "nfq_drop"))
        if facts:
            out.append("  " + "; ".join(facts))
        out.append("")
    return "\n".join(out).rstrip()



# ---- the commands run inside namespaces ------------------------------------------------

def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "echo":
        echo_server(a[0], int(a[1]))
    elif cmd == "rtt":
        print(json.dumps(rtt(a[0], int(a[1]), int(a[2]), int(a[3]))))
    elif cmd == "rttfor":
        print(json.dumps(rtt_for(a[0], int(a[1]), float(a[2]), float(a[3]), int(a[4]))))
    elif cmd == "wait":
        wait_port(a[0], int(a[1]), float(a[2]))
    elif cmd == "wiresample":
        print("%d %d %d" % wire_sample(a[0], int(a[1])))
    elif cmd == "scrape":
        import urllib.request
        while True:
            time.sleep(1)
            for port in a:
                try:
                    urllib.request.urlopen("http://127.0.0.1:%s/metrics" % port, timeout=5).read()
                except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                    print("scrape of port %s failed: %s" % (port, e), file=sys.stderr, flush=True)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
