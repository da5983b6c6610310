#!/usr/bin/env python3
"""Small TCP helpers for the tunnel benchmark.

  tcp_tools.py freeport [N]            print N free loopback TCP ports
  tcp_tools.py freeudp [N]             print N free loopback UDP ports
  tcp_tools.py echo PORT               echo server (threads, TCP_NODELAY) until killed
  tcp_tools.py rtt PORT COUNT SIZE     COUNT request/response round trips of SIZE bytes
                                       on one connection; prints JSON {p50_us, p99_us, ...}
  tcp_tools.py connrate PORT COUNT PAR open, exchange 1 byte, close COUNT connections with
                                       PAR in parallel; prints JSON {conn_per_s, failed, ...}
  tcp_tools.py cpu PID...              print utime+stime clock ticks of each pid, and CLK_TCK
  tcp_tools.py idle PORT COUNT SECS PID...
                                       resident memory of each pid before and after opening
                                       COUNT connections (one 1-byte round trip each) and
                                       leaving them idle SECS seconds; prints JSON
  tcp_tools.py wait PORT SECONDS       wait until a TCP port accepts connections
"""
import json
import os
import socket
import sys
import threading
import time


def free_ports(kind, n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("peer closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def echo_server(port, host="127.0.0.1"):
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


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def rtt(port, count, size):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = os.urandom(size)
    # A few warm-up exchanges so the stream handshake is not counted.
    for _ in range(5):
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


def connrate(port, count, parallel):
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
    print(json.dumps({"conn_per_s": state["ok"] / elapsed, "ok": state["ok"],
                      "failed": state["failed"], "seconds": elapsed}))


def cpu_ticks(pids):
    out = {}
    for pid in pids:
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # after the command name: state is fields[0]; utime and stime are stat fields 14, 15
        out[pid] = int(fields[11]) + int(fields[12])
    out["clk_tck"] = os.sysconf("SC_CLK_TCK")
    print(json.dumps(out))


def resident_kb(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle(port, count, seconds, pids):
    before = {pid: resident_kb(pid) for pid in pids}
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
    after = {pid: resident_kb(pid) for pid in pids}
    for s in socks:
        s.close()
    print(json.dumps({"before_kb": before, "after_kb": after, "open": len(socks), "failed": failed}))


def wait_port(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("port %d not accepting after %s s" % (port, seconds))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "freeport":
        print(" ".join(map(str, free_ports(socket.SOCK_STREAM, int(args[0]) if args else 1))))
    elif cmd == "freeudp":
        print(" ".join(map(str, free_ports(socket.SOCK_DGRAM, int(args[0]) if args else 1))))
    elif cmd == "echo":
        echo_server(int(args[0]))
    elif cmd == "rtt":
        rtt(int(args[0]), int(args[1]), int(args[2]))
    elif cmd == "connrate":
        connrate(int(args[0]), int(args[1]), int(args[2]))
    elif cmd == "cpu":
        cpu_ticks(args)
    elif cmd == "idle":
        idle(int(args[0]), int(args[1]), float(args[2]), args[3:])
    elif cmd == "wait":
        wait_port(int(args[0]), float(args[1]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
