#!/usr/bin/env python3
"""Soak benchmark: a qel client and server on loopback with the project's lossy
UDP proxy between them (loss, duplication, reordering), STREAMS tunnelled
connections moving random data both ways at all times for DURATION seconds,
the server killed with SIGKILL and started again every RESTART_EVERY seconds
and both configuration files rewritten every RELOAD_EVERY seconds. Checks that
every byte that arrives is the expected one (compared as it arrives, and
SHA-256 per connection and direction), that no connection outlives its
deadline, and that the file descriptors and resident memory of both qel
processes return to their starting level once the load has stopped. Not part
of CI.

Environment knobs (defaults in brackets):
  DURATION [600]        seconds of load
  STREAMS [200]         connections open at all times
  SIZE_MIN [65536]      bytes each way per connection, drawn uniformly
  SIZE_MAX [524288]       between SIZE_MIN and SIZE_MAX for each direction
  DEADLINE [120]        seconds a connection may take, from connect to the last byte
  LOSS [5]              % of datagrams the proxy drops, each direction
  DUP [1]               % of datagrams it sends twice
  REORDER [2]           % of datagrams it holds back for HOLD_MS [2-10] ms (A-B: uniform
                        between A and B; A: exactly A)
  RESTART_EVERY [120]   seconds between server SIGKILLs (0: never)
  RELOAD_EVERY [30]     seconds between configuration rewrites (0: never)
  WARMUP [30]           seconds of the same load (without restarts or rewrites) before
                        the starting levels are taken, SETTLE seconds after it
  SETTLE [60]           seconds between the end of a load and a measurement of the levels
  PROFILE [fast]        profile the server announces
  FD_TOLERANCE [2] RSS_PERCENT [10] RSS_MB [5]
                        a process is back at its starting level when its fds differ
                        by at most FD_TOLERANCE and its RSS grew by at most
                        RSS_PERCENT % or RSS_MB MB, whichever is larger
  MEMCHECK [1]          1: also take glibc malloc's counts (mallinfo2 through gdb) at the
                        starting and end levels, and at the end call malloc_trim(0) and
                        take VmRSS again: in-use bytes against free bytes the allocator
                        keeps (needs gdb and ptrace rights; 0: skip)
  SKIP_BUILD [0]        1: use the binaries already in build-release
  RESULTS [unset]       also write the summary to this file
  KEEP [0]              1: keep the temporary directory (configurations, logs)
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
sys.path.insert(0, here)
import qelbench as qb  # noqa: E402
import soak  # noqa: E402

SOAK = os.path.join(here, "soak.py")
PROXY = os.path.join(qb.ROOT, "build-release", "tests", "tools", "lossy_udp_proxy")


def udp_rcvbuf_errors():
    """The machine's count of UDP datagrams dropped for a full receive buffer."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def proxy_counts(text):
    """The counters of the proxy's last line: {up|down: {arrived, dropped, duplicated, held}}."""
    out = {}
    for d in ("up", "down"):
        m = re.search(r"\b%s (\d+) received, (\d+) dropped, (\d+) duplicated, (\d+) reordered" % d, text)
        if m:
            out[d] = dict(zip(("arrived", "dropped", "duplicated", "held"), (int(x) for x in m.groups())))
    return out if len(out) == 2 else {}


def main():
    duration = qb.env_int("DURATION", 600, 1)
    streams = qb.env_int("STREAMS", 200, 1)
    size_min, size_max = qb.env_int("SIZE_MIN", 65536), qb.env_int("SIZE_MAX", 524288)
    deadline = qb.env_int("DEADLINE", 120, 1)
    loss, dup, reorder = (float(qb.env(k, d)) for k, d in (("LOSS", "5"), ("DUP", "1"), ("REORDER", "2")))
    hold_ms = qb.env("HOLD_MS", "2-10")
    m = re.fullmatch(r"([0-9.]+)(?:-([0-9.]+))?", hold_ms)
    if not m or float(m.group(2) or m.group(1)) < float(m.group(1)):
        qb.die("HOLD_MS must be A-B (ms, A <= B) or A")
    hold_lo, hold_hi = float(m.group(1)), float(m.group(2) or m.group(1))
    restart_every, reload_every = qb.env_int("RESTART_EVERY", 120), qb.env_int("RELOAD_EVERY", 30)
    settle, warmup = qb.env_int("SETTLE", 60), qb.env_int("WARMUP", 30)
    profile = qb.env("PROFILE", "fast")
    fd_tolerance, rss_percent, rss_mb = qb.env_int("FD_TOLERANCE", 2), qb.env("RSS_PERCENT", "10"), qb.env("RSS_MB", "5")
    memcheck = qb.env("MEMCHECK", "1") == "1"
    if memcheck and not shutil.which("gdb"):
        qb.log("WARNING: no gdb, no malloc counts (MEMCHECK=0)")
        memcheck = False

    with qb.Bench("soak", targets=("qel", "lossy_udp_proxy")) as b:
        if not os.access(PROXY, os.X_OK):
            qb.die("missing %s (build it or drop SKIP_BUILD)" % PROXY)
        os.mkdir(b.path("server"))  # one directory per host, as on two machines
        os.mkdir(b.path("client"))
        dest_port, local_port = qb.free_ports(2)
        relay_port, udp_port = qb.free_udp(2)
        seed = os.urandom(8).hex()
        keys = qb.Keys(b.qel)
        rewrites = 0

        def write_configs():  # the same settings each time; a comment and options.dnsServer at its default toggle
            extra = ["  # rewrite %d" % rewrites] + (['  dnsServer: "1.1.1.1:53"'] if rewrites % 2 == 1 else [])
            srv, cli = b.path("server/server.yaml"), b.path("client/client.yaml")
            qb.server_yaml(srv + ".new", keys, "127.0.0.1:%d" % udp_port, [("soak", "127.0.0.1:%d" % dest_port)],
                           [("profile", profile)] + extra)
            qb.client_yaml(cli + ".new", keys, "127.0.0.1:%d" % relay_port, [("soak", "127.0.0.1:%d" % local_port)],
                           [("dialersCount", 1)] + extra)
            # Put in place by rename, as an editor or install(1) does
            os.replace(srv + ".new", srv)
            os.replace(cli + ".new", cli)

        write_configs()

        # ---- destination, lossy proxy, tunnel --------------------------------------------
        b.spawn([qb.PY, SOAK, "dest", str(dest_port), "--seed", seed, "--deadline", str(deadline), "--log",
                 b.path("dest.jsonl"), "--stats", b.path("dest-stats.json")], err="dest.err")
        proxy = b.spawn([PROXY, "--listen", "127.0.0.1:%d" % relay_port, "--target", "127.0.0.1:%d" % udp_port,
                         "--seed", str(int(seed, 16)), "--loss", str(loss / 100), "--duplicate", str(dup / 100),
                         "--reorder", str(reorder / 100), "--reorder-delay", str(hold_lo),
                         "--reorder-spread", str(hold_hi - hold_lo), "--buffer", str(4 << 20)],
                        out="relay.out", err="relay.err")
        if not qb.wait_log(b.path("relay.out"), "listening on", 10):
            qb.die("the lossy proxy did not start")
        qb.wait_port("127.0.0.1", dest_port, 10)

        server = {"proc": None, "instance": 0}

        def start_server():
            server["instance"] += 1
            log = "server-%d.log" % server["instance"]
            server["proc"] = b.spawn([b.qel, b.path("server/server.yaml")], err=log)
            if not qb.wait_log(b.path(log), "server will be listening on", 20):
                qb.die("server did not start")

        start_server()
        client = b.spawn([b.qel, b.path("client/client.yaml")], err="client.log")
        if not qb.wait_log(b.path("client.log"), "connected remote", 30):
            qb.die("client did not connect")
        qb.wait_port("127.0.0.1", local_port, 10)
        qb.log("tunnel up through the proxy (loss %g%%, dup %g%%, reorder %g%% by %s ms): server pid %d, client pid %d"
               % (loss, dup, reorder, hold_ms, server["proc"].pid, client.pid))

        def load_argv(log, seconds, first_cid=None):
            return [qb.PY, SOAK, "load", str(local_port), "--seed", seed, "--streams", str(streams), "--duration",
                    str(seconds), "--min", str(size_min), "--max", str(size_max), "--deadline", str(deadline),
                    "--log", b.path(log)] + (["--first-cid", str(first_cid)] if first_cid else [])

        # ---- warm-up, then the starting levels ---------------------------------------------
        # The same load for WARMUP seconds (no restarts, no rewrites), then SETTLE seconds of
        # rest: the starting level is that of processes that have seen the load once, measured
        # the way the end level is.
        qb.log("warm-up: %d s of the same load" % warmup)
        subprocess.run(load_argv("warmup.jsonl", warmup, 1000000000), stderr=subprocess.DEVNULL)
        warm = soak.read_lines(b.path("warmup.jsonl"))
        warm_bad = [w for w in warm if w.get("status") != "full"]
        if warm_bad:
            qb.die("warm-up: %d connections did not complete: %s" % (len(warm_bad), " ".join(
                json.dumps(w) for w in warm_bad[:3])))
        qb.log("warm-up done (%d connections, all complete); settling for %d s" % (len(warm), settle))
        time.sleep(settle)
        client_start = qb.procstat(client.pid)
        server_first = qb.procstat(server["proc"].pid)
        server_last_exec = server_first
        qb.log("starting levels: client %s, server %s" % (json.dumps(client_start), json.dumps(server_first)))
        # malloc's counts at the starting level (a gdb attach stops the process for a second or
        # two, before the load starts); at the end the same, then malloc_trim(0) and VmRSS again.
        client_mem_start = soak.memstat(client.pid, False) if memcheck else None
        server_mem_first = soak.memstat(server["proc"].pid, False) if memcheck else None
        if memcheck:
            qb.log("malloc at the starting levels: client %s, server %s" % (json.dumps(client_mem_start),
                                                                            json.dumps(server_mem_first)))

        # ---- the load, with restarts and rewrites --------------------------------------------
        events = b.path("events")
        open(events, "w").close()
        samples = b.path("samples.json")
        udp_drops0 = udp_rcvbuf_errors()
        t_load = time.time()
        load = b.spawn(load_argv("load.jsonl", duration))
        next_reload = reload_every // 2 if reload_every > 0 else duration + 1  # half a period off the restarts
        next_kill = restart_every if restart_every > 0 else duration + 1
        next_sample = 0

        def sample():
            soak.sample(samples, t_load, ["client=%d" % client.pid, "server=%d" % server["proc"].pid,
                                          "relay=%d" % proxy.pid])

        while load.poll() is None:
            el = int(time.time() - t_load)
            if el >= next_sample:
                sample()
                next_sample += 10
            if el >= next_reload and el < duration:
                rewrites += 1
                write_configs()
                next_reload += reload_every
            if el >= next_kill and el < duration:
                next_kill += restart_every
                connected = qb.count_lines(b.path("client.log"), "connected remote")
                sample()  # the instance's last socket counters
                with open(events, "a") as f:  # taken before the signal: connections end after it
                    f.write("kill %.9f\n" % time.time())
                server["proc"].send_signal(signal.SIGKILL)
                server["proc"].wait()
                start_server()
                server_last_exec = qb.procstat(server["proc"].pid)
                qb.log("server killed at %ds and started again (pid %d)" % (el, server["proc"].pid))
                back = False
                for _ in range(1200):  # the client's session back (bounded: 120 s)
                    if qb.count_lines(b.path("client.log"), "connected remote") > connected:
                        back = True
                        break
                    time.sleep(0.1)
                if back:
                    with open(events, "a") as f:
                        f.write("reconnected %.9f\n" % time.time())
                else:
                    qb.log("WARNING: the client did not connect again within 120 s")
            time.sleep(0.5)
        if load.wait() != 0:
            qb.die("the load generator failed")
        t_load_end = time.time()
        udp_drops = udp_rcvbuf_errors() - udp_drops0
        qb.log("load done; settling for %d s" % settle)
        sample()
        time.sleep(settle)
        sample()

        # ---- the end levels and the summary -----------------------------------------------
        client_end = qb.procstat(client.pid)
        server_end = qb.procstat(server["proc"].pid)
        # After the end levels, so that the trim does not change them
        client_mem_end = soak.memstat(client.pid, True) if memcheck else None
        server_mem_end = soak.memstat(server["proc"].pid, True) if memcheck else None
        server_logs = [b.path("server-%d.log" % i) for i in range(1, server["instance"] + 1)]
        c_ok = qb.count_lines(b.path("client.log"), "config was successfully reloaded")
        s_ok = qb.count_lines(server_logs, "config was successfully reloaded")
        c_err = qb.count_lines(b.path("client.log"), "error reloading config")
        s_err = qb.count_lines(server_logs, "error reloading config")
        lost = qb.count_lines(b.path("client.log"), "lost remote")
        qb.stop(proxy, 5)  # its counters are its last line
        relay = proxy_counts(open(b.path("relay.err"), errors="replace").read())
        with open(b.path("resources.json"), "w") as f:
            json.dump({
                "t_load": t_load, "t_load_end": t_load_end, "settle": settle,
                "client_start": client_start, "client_end": client_end,
                "server_first": server_first, "server_last_exec": server_last_exec, "server_end": server_end,
                "mem": {"client_start": client_mem_start, "client_end": client_mem_end,
                        "server_first": server_mem_first, "server_end": server_mem_end},
                "reload": {"client": {"rewrites": rewrites, "ok": c_ok, "errors": c_err},
                           "server": {"rewrites": rewrites, "ok": s_ok, "errors": s_err}},
                "dest_open": json.load(open(b.path("dest-stats.json")))["open"],
                "relay": relay, "udp_rcvbuf_errors": udp_drops,
            }, f)

        header = ("qel soak  %s  commit %s, qel built %s\n"
                  "%ds of load, %d connections open at all times, %d..%d bytes each way per connection, deadline %ds\n"
                  "relay: loss %s%%, duplicate %s%%, hold back %s%% for %s ms, each direction; server SIGKILL + start"
                  " every %ds, both configurations rewritten every %ds; server profile %s, dialersCount 1\n"
                  "%d cores, load average at the end %s; client sessions lost (log 'lost remote'): %d"
                  % (qb.utc(), b.commit, b.qel_built, duration, streams, size_min, size_max, deadline,
                     qb.env("LOSS", "5"), qb.env("DUP", "1"), qb.env("REORDER", "2"), hold_ms, restart_every,
                     reload_every, profile, os.cpu_count(), qb.loadavg(), lost))
        args = argparse.Namespace(load_log=b.path("load.jsonl"), dest_log=b.path("dest.jsonl"), events=events,
                                  resources=b.path("resources.json"), deadline=float(deadline), margin=5.0,
                                  fd_tolerance=fd_tolerance, samples=samples, sample_every=10,
                                  rss_percent=float(rss_percent), rss_mb=float(rss_mb))
        real_stdout = sys.stdout
        body_file = b.path("summary-body.txt")
        with open(body_file, "w") as sys.stdout:
            rc = soak.summary(args)
        sys.stdout = real_stdout
        summary = header + "\n\n" + open(body_file).read().rstrip("\n")
        qb.report(summary)
    return rc


if __name__ == "__main__":
    sys.exit(main())
