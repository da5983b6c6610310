#!/usr/bin/env python3
"""End-to-end tunnel benchmark: a qel client and server on loopback in front of an
iperf3 server and a small echo service. Measures bulk throughput (one and four
streams) next to direct TCP and the per-core message-opening bound, CPU use of
both qel processes, request/response latency and new tunnelled connections/s.

Environment knobs (defaults in brackets):
  REPEATS [3]      repetitions of every measurement; medians are reported
  DURATION [10]    seconds of every iperf3 run
  PROFILE [fast]   KCP profile the server announces
  DIALERS [1]      options.dialersCount of the client
  RTTS [2000]      round trips per latency run (100-byte request/response)
  CONNS [1000]     connections per connection-rate run
  CONN_PAR [4]     connections opened in parallel
  SKIP_BUILD [0]   1: use the binaries already in build-release
  RESULTS [unset]  also write the summary to this file
  KEEP [0]         1: keep the temporary directory (configs, logs, raw JSON)
  STATS [0]        1: both processes serve the statistics endpoint, scraped
                   once a second while the benchmark runs
  QEL [unset]      the qel binary to measure (default: build-release's)
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qelbench as qb  # noqa: E402

NAN = float("nan")


def med(values):
    v = qb.median([float(x) for x in values if x not in ("", None)])
    return NAN if v is None else v


def f1(v):
    return "%.1f" % v


def main():
    repeats = qb.env_int("REPEATS", 3, 1)
    duration = qb.env_int("DURATION", 10, 1)
    profile = qb.env("PROFILE", "fast")
    dialers = qb.env_int("DIALERS", 1, 1)
    rtts = qb.env_int("RTTS", 2000, 1)
    conns = qb.env_int("CONNS", 1000, 1)
    conn_par = qb.env_int("CONN_PAR", 4, 1)
    stats = qb.env_flag("STATS")
    if not shutil.which("iperf3"):
        qb.die("iperf3 is not installed")
    with qb.Bench("bench", targets=("qel", "message_bench"), qel=qb.env("QEL", "") or None, nofile=0) as b:
        message_bench = os.path.join(qb.ROOT, "build-release", "bench", "message", "message_bench")
        if not os.access(message_bench, os.X_OK):
            qb.die("missing %s (build it or drop SKIP_BUILD)" % message_bench)

        # ---- the per-core crypto bound: opening one 1500-byte message ---------------
        # Measured once per round, just before the one-stream run, so that the bound
        # and the stream see the same machine (CPU speed here varies by a third over minutes).
        def open_bound():
            out = b.path("open.json")
            with open(out, "w") as f:
                subprocess.run([message_bench, "--benchmark_filter=^BM_QelOpenRandom$", "--benchmark_min_time=1",
                                "--benchmark_format=json"], stdout=f, stderr=subprocess.DEVNULL)
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
            r = [x for x in json.load(open(out))["benchmarks"] if x.get("run_type") == "iteration"][0]
            return "%.0f" % (r["cpu_time"] * scale[r["time_unit"]]), "%.0f" % (r["real_time"] * scale[r["time_unit"]])

        # ---- keys, ports, configurations, destinations, the tunnel -------------------
        keys = qb.Keys(b.qel)
        dst = qb.Destinations(b)
        local_iperf, local_echo = qb.free_ports(2)
        udp_port, = qb.free_udp(1)
        server_stats, client_stats = qb.free_ports(2)

        def stats_line(port):
            return '  statsAddr: "127.0.0.1:%d"' % port if stats else ""

        qb.server_yaml(b.path("t-server.yaml"), keys, "127.0.0.1:%d" % udp_port,
                       [("iperf", "127.0.0.1:%d" % dst.iperf_port), ("echo", "127.0.0.1:%d" % dst.echo_port)],
                       [("profile", profile), stats_line(server_stats)])
        qb.client_yaml(b.path("t-client.yaml"), keys, "127.0.0.1:%d" % udp_port,
                       [("iperf", "127.0.0.1:%d" % local_iperf), ("echo", "127.0.0.1:%d" % local_echo)],
                       [("dialersCount", dialers), stats_line(client_stats)])
        pair = qb.Pair(b, "t")
        if not pair.start(client_wait=20):
            qb.die("the tunnel did not come up")
        qb.wait_port("127.0.0.1", local_iperf, 10)
        qb.wait_port("127.0.0.1", local_echo, 10)
        server_pid, client_pid = pair.pids()
        qb.log("tunnel up: server pid %d, client pid %d, profile %s" % (server_pid, client_pid, profile))
        if stats:
            # One scraper process for the whole run (a process per scrape would cost more than the scrapes).
            b.helper(["scrape", server_stats, client_stats], err="scrape.log")

        def iperf_run(name, port, parallel):  # -> received Mbit/s, "" on failure
            out = b.path(name + ".json")
            ok = qb.iperf3(out, "127.0.0.1", port, duration, ["-P", str(parallel)], connect_timeout=False)
            try:
                mbps = f1(json.load(open(out))["end"]["sum_received"]["bits_per_second"] / 1e6) if ok else ""
            except (ValueError, KeyError, TypeError):
                mbps = ""
            if not mbps:
                qb.log("iperf3 %s failed: %s" % (name, open(out, errors="replace").read()[:300]))
            time.sleep(1)  # let the iperf3 server return to listening
            return mbps

        open_cpu, open_real, tun1, direct1, tun4, direct4 = [], [], [], [], [], []
        cpu_pct, cpu_srv, cpu_cli = [], [], []
        rtt_t50, rtt_t99, rtt_d50, rtt_d99, conn_t, conn_d, conn_fail = [], [], [], [], [], [], []
        for r in range(1, repeats + 1):
            qb.log("round %d/%d: opening bound, one stream" % (r, repeats))
            oc, orl = open_bound()
            open_cpu.append(oc)
            open_real.append(orl)
            tun1.append(iperf_run("tunnel1-%d" % r, local_iperf, 1))
            direct1.append(iperf_run("direct1-%d" % r, dst.iperf_port, 1))

            qb.log("round %d/%d: four streams" % (r, repeats))
            before = {p: qb.cpu_ticks(p) for p in (server_pid, client_pid)}
            t0 = time.time()
            tun4.append(iperf_run("tunnel4-%d" % r, local_iperf, 4))
            t1 = time.time()
            after = {p: qb.cpu_ticks(p) for p in (server_pid, client_pid)}
            # CPU of both processes over the wall time of the iperf3 run (the settle second excluded)
            wall = t1 - t0 - 1.0
            srv = (after[server_pid] - before[server_pid]) / qb.CLK_TCK / wall * 100
            cli = (after[client_pid] - before[client_pid]) / qb.CLK_TCK / wall * 100
            cpu_srv.append(f1(srv))
            cpu_cli.append(f1(cli))
            cpu_pct.append((float(f1(srv)) + float(f1(cli))) / 2)
            direct4.append(iperf_run("direct4-%d" % r, dst.iperf_port, 4))

            qb.log("round %d/%d: latency" % (r, repeats))
            j = qb.rtt("127.0.0.1", local_echo, rtts, 100, timeout=10)
            rtt_t50.append(f1(j["p50_us"]))
            rtt_t99.append(j["p99_us"])
            j = qb.rtt("127.0.0.1", dst.echo_port, rtts, 100, timeout=10)
            rtt_d50.append(j["p50_us"])
            rtt_d99.append(j["p99_us"])

            qb.log("round %d/%d: connection rate" % (r, repeats))
            j = qb.connrate(local_echo, conns, conn_par)
            with open(b.path("connrate-tunnel-%d.json" % r), "w") as f:
                json.dump(j, f)
            conn_t.append(f1(j["conn_per_s"]))
            conn_fail.append(str(j["failed"]))
            conn_d.append(qb.connrate(dst.echo_port, conns, conn_par)["conn_per_s"])

        open_ns, open_real_ns = med(open_cpu), med(open_real)
        bound_mbps = 1500 * 8 / open_ns * 1e3  # Mbit/s
        m_tun1, m_direct1, m_tun4, m_direct4 = med(tun1), med(direct1), med(tun4), med(direct4)
        m_cpu, m_srv, m_cli = med(cpu_pct), med(cpu_srv), med(cpu_cli)
        # What one 1500-byte message costs both processes together at four streams, and
        # the most that two cores wholly given to qel could carry at that cost.
        m_srv1, m_cli1, m_tun41 = float(f1(m_srv)), float(f1(m_cli)), float(f1(m_tun4))
        msg_us = (m_srv1 + m_cli1) / 100 / (m_tun41 * 1e6 / 12000) * 1e6 if m_tun41 else NAN
        carry_mbps = 2 * 12000 / msg_us if msg_us == msg_us else NAN
        m_t50, m_t99, m_d50, m_d99 = med(rtt_t50), med(rtt_t99), med(rtt_d50), med(rtt_d99)
        m_ct, m_cd = med(conn_t), med(conn_d)

        # One stream against the bound of its own round (both saw the same CPU speed).
        shares = [100 * float(t) / (12000 / float(o) * 1e3) for t, o in zip(tun1, open_cpu) if t and o]
        share_runs = " ".join("%.0f%%" % x for x in shares) or "-"
        share_median = float("%.0f" % qb.median(shares)) if shares else NAN

        def verdict(ok):
            return "PASS" if ok else "FAIL"

        g1 = verdict(share_median >= 80)
        g2a = verdict(float(f1(m_cpu)) >= 85)
        g2b = verdict(float(f1(m_tun4)) >= 1.3 * float(f1(m_tun1)))
        g3 = verdict(float(f1(m_t50)) <= 10 * float(f1(m_d50)))
        g4 = verdict(float(f1(m_ct)) >= 500)
        m_tun11, m_t501, m_d501 = float(f1(m_tun1)), float(f1(m_t50)), float(f1(m_d50))
        summary = """qel tunnel benchmark  {date}  commit {commit}
profile {profile}, dialers {dialers}, statistics endpoint {stats}, {repeats} runs each (medians), iperf3 {duration}s, {cores} cores, load average at the end {load}

message opening bound  : open 1500 B in {open_ns:.0f} ns CPU ({open_real_ns:.0f} ns wall) = {bound:.1f} Mbit/s per core   (runs, ns: {open_runs})
one stream  tunnel     : {tun1:.1f} Mbit/s   (runs: {tun1_runs})
one stream  direct TCP : {direct1:.1f} Mbit/s   (runs: {direct1_runs})
four streams tunnel    : {tun4:.1f} Mbit/s   (runs: {tun4_runs})
four streams direct TCP: {direct4:.1f} Mbit/s
four streams qel CPU   : server {srv:.1f}% + client {cli:.1f}% of one core = {cpu:.1f}% of two cores
four streams cost      : {msg_us:.1f} us of qel CPU per 1500-byte message ({msg_x:.2f} x one opening); two cores carry at most {carry:.1f} Mbit/s at that cost ({carry_x:.2f} x the bound)
latency 100 B tunnel   : p50 {t50:.1f} us, p99 {t99:.1f} us   ({rtts} round trips; p50 runs: {t50_runs})
latency 100 B direct   : p50 {d50:.1f} us, p99 {d99:.1f} us
new connections tunnel : {ct:.1f} /s   (runs: {ct_runs}; {conns} per run, {conn_par} parallel; failed: {fails})
new connections direct : {cd:.1f} /s

goals
  one stream >= 80% of the opening bound (median of rounds {share_median:.0f}%; rounds {share_runs}): {g1}
  four streams: two cores >= 85% busy ({cpu:.1f}%): {g2a}
  four streams total >= 1.3 x one stream ({ratio4}): {g2b}
  latency p50 <= 10 x direct p50 ({ratio_lat}): {g3}
  >= 500 new connections/s: {g4}""".format(
            date=qb.utc(), commit=b.commit, profile=profile, dialers=dialers,
            stats="on, scraped every second" if stats else "off", repeats=repeats, duration=duration,
            cores=os.cpu_count(), load=qb.loadavg(), open_ns=open_ns, open_real_ns=open_real_ns, bound=bound_mbps,
            open_runs=" ".join(open_cpu), tun1=m_tun1, tun1_runs=" ".join(tun1), direct1=m_direct1,
            direct1_runs=" ".join(direct1), tun4=m_tun4, tun4_runs=" ".join(tun4), direct4=m_direct4, srv=m_srv,
            cli=m_cli, cpu=m_cpu, msg_us=msg_us, msg_x=msg_us / (float("%.1f" % open_ns) / 1000),
            carry=carry_mbps, carry_x=carry_mbps / bound_mbps, t50=m_t50, t99=m_t99, rtts=rtts,
            t50_runs=" ".join(rtt_t50), d50=m_d50, d99=m_d99, ct=m_ct, ct_runs=" ".join(conn_t), conns=conns,
            conn_par=conn_par, fails=" ".join(conn_fail), cd=m_cd, share_median=share_median, share_runs=share_runs,
            g1=g1, g2a=g2a, g2b=g2b, g3=g3, g4=g4,
            ratio4="%.2fx" % (float(f1(m_tun4)) / m_tun11) if m_tun11 else "n/a",
            ratio_lat="%.1fx" % (m_t501 / m_d501) if m_d501 else "n/a")
        qb.report(summary)


if __name__ == "__main__":
    main()
