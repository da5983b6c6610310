#!/usr/bin/env python3
"""Idle cost of qel on loopback (127.0.0.1, free ports, no namespaces):
 (a) sessions: one client with options.dialersCount DIALERS to one server with
     profile: turbo; once every session is connected (a "connected remote" line
     per Dialer) and SETTLE seconds have passed, the CPU of each process over
     WINDOW seconds, in % of one core (utime+stime from /proc/PID/stat), and
     the resident memory of each;
 (b) connections: a pair with one Dialer (same server profile); CONNS TCP
     connections opened through the client's port to an echo destination (one
     byte each way), then held idle HOLD_S seconds: resident memory that each
     process gained (VmRSS after minus before), per connection.
Everything started is ended on exit.

Environment knobs (defaults in brackets):
  DIALERS [1000]   Dialers (sessions) of the client in (a)
  CONNS [1000]     idle connections in (b) (0: skip it)
  WINDOW [20]      seconds of the CPU measurement
  SETTLE [5]       seconds between the last session up and the measurement
  HOLD_S [5]       seconds the connections stay idle before the memory is read
  PROFILE [turbo]  profile the servers announce
  NOTE [unset]     a line for the header (e.g. "smoke run")
  SKIP_BUILD [0]   1: use the binary already in build-release
  RESULTS [unset]  also write the summary to this file
  KEEP [0]         1: keep the temporary directory (configurations, logs)
"""
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qelbench as qb  # noqa: E402


def main():
    dialers = qb.env_int("DIALERS", 1000, 1)
    conns = qb.env_int("CONNS", 1000)
    window = qb.env_int("WINDOW", 20, 1)
    settle = qb.env_int("SETTLE", 5)
    hold = qb.env_int("HOLD_S", 5)
    profile = qb.env("PROFILE", "turbo")
    note = qb.env("NOTE")
    # A UDP socket per session and two TCP sockets per connection, on each side.
    with qb.Bench("idle", nofile=4 * max(dialers, conns) + 1024) as b:
        keys = qb.Keys(b.qel)
        dst = qb.Destinations(b, iperf=False)

        def start_pair(name, n):
            udp, = qb.free_udp(1)
            local_echo, = qb.free_ports(1)
            qb.server_yaml(b.path(name + "-server.yaml"), keys, "127.0.0.1:%d" % udp,
                           [("echo", "127.0.0.1:%d" % dst.echo_port)], [("profile", profile)])
            qb.client_yaml(b.path(name + "-client.yaml"), keys, "127.0.0.1:%d" % udp,
                           [("echo", "127.0.0.1:%d" % local_echo)], [("dialersCount", n)])
            pair = qb.Pair(b, name)
            if not pair.start(client_wait=60 + n // 10, connected=n):
                got = qb.count_lines(b.path(name + "-client.log"), "connected remote")
                qb.die("%s: %d of %d sessions connected (see %s)" % (name, got, n, b.path(name + "-client.log")))
            qb.log("%s: %d sessions connected" % (name, n))
            return pair, local_echo

        # ---- (a) CPU of idle sessions ----------------------------------------------------
        qb.log("(a) %d sessions, server profile %s" % (dialers, profile))
        sess, _ = start_pair("sess", dialers)
        time.sleep(settle)
        srv, cli = sess.pids()
        a = {p: qb.cpu_ticks(p) for p in (srv, cli)}
        t0 = time.time()
        time.sleep(window)
        z = {p: qb.cpu_ticks(p) for p in (srv, cli)}
        t1 = time.time()
        cpu_srv, cpu_cli = ("%.2f" % (100 * (z[p] - a[p]) / qb.CLK_TCK / (t1 - t0)) for p in (srv, cli))
        rss_srv, rss_cli = qb.rss_kb(srv), qb.rss_kb(cli)
        ups = qb.count_lines(b.path("sess-client.log"), "connected remote")
        sess.stop()

        # ---- (b) memory of idle connections ----------------------------------------------
        mem_line = "skipped (CONNS=0)"
        if conns > 0:
            qb.log("(b) %d idle connections through one session" % conns)
            conn, port = start_pair("conn", 1)
            s, c = conn.pids()
            j = qb.idle_connections(port, conns, hold, [s, c])
            n = max(1, j["open"])
            g = {p: j["after_kb"][p] - j["before_kb"][p] for p in (s, c)}
            mem_line = ("server +%d kB (%.0f bytes per connection), client +%d kB (%.0f bytes per connection); "
                        "RSS after: server %d kB, client %d kB; open %d, failed %d"
                        % (g[s], g[s] * 1024 / n, g[c], g[c] * 1024 / n, j["after_kb"][s], j["after_kb"][c],
                           j["open"], j["failed"]))
            conn.stop()

        summary = """qel idle benchmark  {date}  commit {commit}{note}
loopback 127.0.0.1, server profile {profile}; {cores} cores, load average at the end {load}

(a) {dialers} idle sessions (one client, options.dialersCount {dialers}), {settle}s after the last connected, over {window}s:
    CPU in % of one core: server {cpu_srv} %, client {cpu_cli} %
    resident memory: server {rss_srv} kB, client {rss_cli} kB; sessions redialed during the run: {redialed}
(b) {conns} idle tunnelled connections (one session, echo destination, {hold}s idle), VmRSS after minus before:
    {mem_line}""".format(date=qb.utc(), commit=b.commit, note="\nNOTE: " + note if note else "", profile=profile,
                         cores=os.cpu_count(), load=qb.loadavg(), dialers=dialers, settle=settle, window=window,
                         cpu_srv=cpu_srv, cpu_cli=cpu_cli, rss_srv=rss_srv, rss_cli=rss_cli,
                         redialed=ups - dialers, conns=conns, hold=hold, mem_line=mem_line)
        qb.report(summary)


if __name__ == "__main__":
    main()
