#!/usr/bin/env python3
"""Helpers of the long-link benchmark (run.sh); every address is given, since the
services live in two network namespaces.

  longlink_tools.py echo HOST PORT               echo server (threads, TCP_NODELAY) until killed
  longlink_tools.py rtt HOST PORT COUNT SIZE     COUNT round trips of SIZE bytes on one
                                                 connection; JSON {p50_us, p99_us, ...}
  longlink_tools.py rttfor HOST PORT START SECONDS SIZE
                                                 after START s, round trips of SIZE bytes on one
                                                 connection, back to back, for SECONDS; same JSON
  longlink_tools.py wait HOST PORT SECONDS       wait until a TCP port accepts connections
  longlink_tools.py iperf JSONFILE               received MB/s (1e6 bytes/s) and bytes of an
                                                 iperf3 -J run; prints nothing when it failed
  longlink_tools.py ping OUTPUT                  average RTT in ms and reply count of ping
  longlink_tools.py scenario SC                  check a RATE[/BURST[/LIMIT]]:DELAY:LOSS scenario
                                                 (or DELAY:LOSS, no bottleneck); prints its label
                                                 and tbf arguments (see parse_scenario)
  longlink_tools.py qelconf EXAMPLE OUT SERVER_KEYS CLIENT_KEYS ADDR NAME=HOSTPORT... [-- KEY=VALUE...]
                                                 an examples/ configuration with its placeholders
                                                 replaced by the keys, its raddr or laddr by ADDR,
                                                 its dsts addresses by the NAME=HOSTPORT pairs, and
                                                 the KEY=VALUE pairs set under options:
  longlink_tools.py ssbytes                      bytes the sockets of ss -tinH (on stdin) handed to
                                                 their application: bytes_received - Recv-Q
  longlink_tools.py wiresample DEV PORT           (in the server namespace) bytes DEV received and
                                                 sent, and bytes its sockets on PORT have read
  longlink_tools.py tcdrops                      packets dropped by the root qdisc (tc -s -j on stdin)
  longlink_tools.py summary TSV HEADER [BURST QUEUE_MS PATHS]
                                                 tables of medians from the measurements
"""
import json
import os
import re
import socket
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
import tcp_tools  # noqa: E402
from tcp_tools import percentile, recv_exact  # noqa: E402


def echo_server(host, port):
    tcp_tools.echo_server(port, host)


def rtt(host, port, count, size):
    # Generous timeouts: a lost segment on a lossy long link costs seconds at worst.
    sock = socket.create_connection((host, port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = os.urandom(size)
    for _ in range(5):  # warm-up: the stream handshake is not counted
        sock.sendall(payload)
        recv_exact(sock, size)
    samples = []
    for _ in range(count):
        t0 = time.perf_counter()
        sock.sendall(payload)
        got = recv_exact(sock, size)
        samples.append((time.perf_counter() - t0) * 1e6)
        if got != payload:
            raise SystemExit("echo differs")
    sock.close()
    samples.sort()
    print(json.dumps({"p50_us": percentile(samples, 50), "p99_us": percentile(samples, 99),
                      "max_us": samples[-1], "count": count}))


def rtt_for(host, port, start, seconds, size):
    # Round trips on a second connection while a bulk transfer runs: the queueing
    # delay that the transfer adds to interactive traffic through the same path.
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
        t0 = time.perf_counter()
        sock.sendall(payload)
        got = recv_exact(sock, size)
        samples.append((time.perf_counter() - t0) * 1e6)
        if got != payload:
            raise SystemExit("echo differs")
    sock.close()
    samples.sort()
    print(json.dumps({"p50_us": percentile(samples, 50), "p99_us": percentile(samples, 99),
                      "max_us": samples[-1] if samples else float("nan"), "count": len(samples)}))


# ---- scenarios --------------------------------------------------------------------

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


def scenario_cmd(sc, burst, queue_ms):
    try:
        d = parse_scenario(sc, burst, float(queue_ms))
    except ValueError as e:
        raise SystemExit(str(e))
    # label rate_bps rate burst limit delay loss
    print(d["label"], "%d" % d["rate_bps"], d["rate"], d["burst"], d["limit"], d["delay"], d["loss"])


# ---- qel configurations from examples/ ----------------------------------------------

def read_keys(path):
    keys = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^(tKey|publicKey|privateKey): !!binary (\S+)$", line.strip())
            if m:
                keys[m.group(1)] = m.group(2)
    if len(keys) != 3:
        raise SystemExit("%s: expected tKey, publicKey and privateKey lines" % path)
    return keys


def qelconf(example, out, server_keys, client_keys, addr, dsts, options):
    """Copy an examples/ configuration, changing only keys, addresses and the
    options named; fail when the file no longer has the expected shape."""
    srv, cli = read_keys(server_keys), read_keys(client_keys)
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
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)  # holds private keys
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(result))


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
    print(total)


def wire_sample(dev, port):
    # Run in the server namespace: the frames its veth end received (what the
    # client side sent) and sent, and the bytes the sockets on PORT have read, taken
    # within a few milliseconds of each other.
    import subprocess
    stats = "/sys/class/net/%s/statistics/" % dev
    with open(stats + "rx_bytes") as f:
        came = int(f.read())
    with open(stats + "tx_bytes") as f:
        went = int(f.read())
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    sys.stdout.write("%d %d " % (came, went))
    ss_delivered(out)


def tc_drops(text):
    try:
        q = [x for x in json.loads(text) if x.get("root")]
        print(q[0]["drops"] if q else 0)
    except (ValueError, KeyError, IndexError, TypeError):
        print(0)


def wait_port(host, port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("%s:%d not accepting after %s s" % (host, port, seconds))


def iperf(path):
    try:
        with open(path) as f:
            s = json.load(f)["end"]["sum_received"]
        if s["seconds"] > 0 and s["bytes"] > 0:
            print("%.3f %d" % (s["bytes"] / s["seconds"] / 1e6, s["bytes"]))
    except (OSError, ValueError, KeyError, TypeError):
        pass


def ping(text):
    replies = len(re.findall(r"bytes from .*time=", text))
    m = re.search(r"= [\d.]+/([\d.]+)/", text)
    print("%s %d" % (m.group(1) if m else "nan", replies))


# ---- summary ------------------------------------------------------------------------

def fmt(v, digits=2):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.*f" % (digits, v)


def median(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def summary(tsv, header, burst="16kb", queue_ms="50", paths=""):
    # rows: scenario round path metric value   (value "-" when the measurement failed);
    # scenario "loopback" holds the loopback reference, path "-" per-scenario facts.
    data = {}
    order_sc, order_path = [], []
    with open(tsv) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            sc, _, path, metric, value = parts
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
    print("\n".join(out).rstrip())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "echo":
        echo_server(args[0], int(args[1]))
    elif cmd == "rtt":
        rtt(args[0], int(args[1]), int(args[2]), int(args[3]))
    elif cmd == "rttfor":
        rtt_for(args[0], int(args[1]), float(args[2]), float(args[3]), int(args[4]))
    elif cmd == "scenario":
        scenario_cmd(args[0], args[1] if len(args) > 1 else "16kb", args[2] if len(args) > 2 else "50")
    elif cmd == "qelconf":
        sep = args.index("--") if "--" in args else len(args)
        pairs = [a.split("=", 1) for a in args[5:sep]]
        opts = [a.split("=", 1) for a in args[sep + 1:]]
        if any(len(x) != 2 for x in pairs + opts):
            raise SystemExit("qelconf: NAME=VALUE expected")
        qelconf(args[0], args[1], args[2], args[3], args[4], dict(pairs), dict(opts))
    elif cmd == "wiresample":
        wire_sample(args[0], int(args[1]))
    elif cmd == "ssbytes":
        ss_delivered(sys.stdin.read())
    elif cmd == "tcdrops":
        tc_drops(sys.stdin.read())
    elif cmd == "wait":
        wait_port(args[0], int(args[1]), float(args[2]))
    elif cmd == "iperf":
        iperf(args[0])
    elif cmd == "ping":
        ping(sys.stdin.read() if not args else args[0])
    elif cmd == "summary":
        summary(*args[:5])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
