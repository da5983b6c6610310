#!/usr/bin/env python3
"""Helpers of the long-link benchmark (run.sh); every address is given, since the
services live in two network namespaces.

  longlink_tools.py echo HOST PORT               echo server (threads, TCP_NODELAY) until killed
  longlink_tools.py rtt HOST PORT COUNT SIZE     COUNT round trips of SIZE bytes on one
                                                 connection; JSON {p50_us, p99_us, ...}
  longlink_tools.py wait HOST PORT SECONDS       wait until a TCP port accepts connections
  longlink_tools.py iperf JSONFILE               received MB/s (1e6 bytes/s) and bytes of an
                                                 iperf3 -J run; prints nothing when it failed
  longlink_tools.py ping OUTPUT                  average RTT in ms and reply count of ping
  longlink_tools.py summary TSV HEADER           tables of medians from the measurements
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


def summary(tsv, header):
    # rows: scenario round path metric value   (value "-" when the measurement failed)
    data = {}
    order_sc, order_path = [], []
    with open(tsv) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            sc, _, path, metric, value = parts
            if sc not in order_sc:
                order_sc.append(sc)
            if path not in order_path and path != "-":
                order_path.append(path)
            v = None if value in ("", "-", "nan") else float(value)
            data.setdefault((sc, path, metric), []).append(v)

    def med(sc, path, metric):
        return median(data.get((sc, path, metric), []))

    def runs(sc, path, metric, scale=1.0):
        return " ".join(fmt(v * scale if v is not None else None) for v in data.get((sc, path, metric), [])) or "-"

    cols = [("1-stream MB/s", "mb1", 1.0), ("4-stream MB/s", "mb4", 1.0),
            ("echo p50 ms", "p50", 1e-3), ("echo p99 ms", "p99", 1e-3),
            ("CPU s/GB 1s", "cpu1", 1.0), ("CPU s/GB 4s", "cpu4", 1.0)]
    out = [header, ""]
    for sc in order_sc:
        delay, loss = sc.split(":")
        rtt_s = 2 * float(delay) / 1000
        out.append("scenario %s ms each way (RTT %g ms), %s%% loss each way" % (delay, rtt_s * 1000, loss))
        out.append("  %-9s" % "path" + "".join("%15s" % c[0] for c in cols))
        for path in order_path:
            if not any((sc, path, c[1]) in data for c in cols):
                continue
            row = "  %-9s" % path
            for _, key, scale in cols:
                m = med(sc, path, key)
                row += "%15s" % fmt(m * scale if m is not None else None)
            out.append(row)
        out.append("  runs (per round):")
        for path in order_path:
            if not any((sc, path, c[1]) in data for c in cols):
                continue
            out.append("    %-9s 1s MB/s [%s]  4s MB/s [%s]  p50 ms [%s]  p99 ms [%s]%s" % (
                path, runs(sc, path, "mb1"), runs(sc, path, "mb4"), runs(sc, path, "p50", 1e-3),
                runs(sc, path, "p99", 1e-3),
                ("  CPU s/GB 1s [%s] 4s [%s]" % (runs(sc, path, "cpu1"), runs(sc, path, "cpu4")))
                if (sc, path, "cpu1") in data else ""))
        # ratios
        q1, s1, l1 = med(sc, "qel", "mb1"), med(sc, "ssh", "mb1"), med(sc, "qel-long", "mb1")
        ceiling = 65536 * 0.815 / rtt_s / 1e6 if rtt_s > 0 else None
        if l1 is not None and s1:
            out.append("  qel-long / ssh, 1 stream: %.2fx" % (l1 / s1))
        if q1 is not None and ceiling:
            out.append("  qel 1 stream vs the default window ceiling 65536 B x 0.815 / RTT = %.3f MB/s: %.0f%%"
                       % (ceiling, 100 * q1 / ceiling))
        if loss != "0":
            base = "%s:0" % delay
            b1 = med(base, "qel-long", "mb1")
            if l1 is not None and b1:
                out.append("  qel-long 1 stream %s%% / 0%% loss: %.2f" % (loss, l1 / b1))
        ls, lc = data.get((sc, "-", "loss_srv")), data.get((sc, "-", "loss_cli"))
        if ls or lc:
            out.append("  observed loss: server ns input %s%%, client ns input %s%%"
                       % (fmt(ls[-1]) if ls else "-", fmt(lc[-1]) if lc else "-"))
        extra = []
        for key, label, f in (("ping", "ping RTT %s ms", fmt), ("nfq_cpu", "nfq_delay CPU %s s (both)", fmt),
                              ("nfq_drop", "packets the delay queues dropped: %s",
                               lambda x: "-" if x is None else "%d" % x)):
            v = data.get((sc, "-", key))
            if v:
                extra.append(label % f(v[-1]))
        if extra:
            out.append("  " + "; ".join(extra))
        out.append("")
    print("\n".join(out).rstrip())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "echo":
        echo_server(args[0], int(args[1]))
    elif cmd == "rtt":
        rtt(args[0], int(args[1]), int(args[2]), int(args[3]))
    elif cmd == "wait":
        wait_port(args[0], int(args[1]), float(args[2]))
    elif cmd == "iperf":
        iperf(args[0])
    elif cmd == "ping":
        ping(sys.stdin.read() if not args else args[0])
    elif cmd == "summary":
        summary(args[0], args[1])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
