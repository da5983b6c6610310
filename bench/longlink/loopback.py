#!/usr/bin/env python3
"""The long-link options on loopback, where the CPU is the limit:
 - one iperf3 stream through qel with the default relay message size (1500
   bytes) and through qel with the largest one (options.messagePayload
   64512), rounds interleaved, medians and their ratio;
 - memory of idle streams: resident memory of both qel processes before and
   after opening IDLE connections (one byte each way, then left idle), with
   the defaults and with every long-link option.
Each configuration runs its own qel server and client; everything started is
ended on exit.

Environment knobs (defaults in brackets):
  REPEATS [3]     rounds of the throughput comparison
  DURATION [10]   seconds of every iperf3 run
  PROFILE [fast]  profile the servers announce
  IDLE [1000]     idle connections per memory measurement (0: skip it)
  SKIP_BUILD [0]  1: use the binary already in build-release
  RESULTS [unset] also write the summary to this file
  KEEP [0]        1: keep the temporary directory
  LONG_OPTIONS    the long-link options (YAML lines under options), as in run.py
"""
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qelbench as qb  # noqa: E402


def main():
    repeats = qb.env_int("REPEATS", 3, 1)
    duration = qb.env_int("DURATION", 10, 1)
    profile = qb.env("PROFILE", "fast")
    idle = qb.env_int("IDLE", 1000)
    long_options = qb.long_options()
    if not shutil.which("iperf3"):
        qb.die("iperf3 is not installed")
    with qb.Bench("loopback") as b:  # a thousand tunnelled connections on each side
        keys = qb.Keys(b.qel)
        dst = qb.Destinations(b)

        def start_pair(name, options):
            udp, = qb.free_udp(1)
            local_iperf, local_echo = qb.free_ports(2)
            qb.server_yaml(b.path(name + "-server.yaml"), keys, "127.0.0.1:%d" % udp,
                           [("iperf", "127.0.0.1:%d" % dst.iperf_port), ("echo", "127.0.0.1:%d" % dst.echo_port)],
                           [("profile", profile)] + options)
            qb.client_yaml(b.path(name + "-client.yaml"), keys, "127.0.0.1:%d" % udp,
                           [("iperf", "127.0.0.1:%d" % local_iperf), ("echo", "127.0.0.1:%d" % local_echo)],
                           [("dialersCount", 1)] + options)
            pair = qb.Pair(b, name)
            if not pair.start(client_wait=20):
                qb.die("%s did not come up" % name)
            qb.wait_port("127.0.0.1", local_iperf, 10)
            return pair, local_iperf, local_echo

        def iperf_mbs(port, name):  # -> MB/s received, "" on failure
            out = b.path(name + ".json")
            got = qb.iperf_result(out) if qb.iperf3(out, "127.0.0.1", port, duration, connect_timeout=False) else None
            if got is None:
                qb.log("iperf3 %s failed: %s" % (name, open(out, errors="replace").read()[:300]))
            time.sleep(1)
            return "%.1f" % (got[0] / 1e6) if got else ""

        def med(runs):
            m = qb.median([float(x) for x in runs if x])
            return "%.1f" % m if m is not None else "nan"

        # ---- throughput: 1500-byte messages against the largest ---------------------
        small, small_iperf, _ = start_pair("small", [])
        large, large_iperf, _ = start_pair("large", [("messagePayload", "64512")])
        small_runs, large_runs = [], []
        for r in range(1, repeats + 1):
            qb.log("round %d/%d: one stream, 1500-byte and 64512-byte messages" % (r, repeats))
            small_runs.append(iperf_mbs(small_iperf, "small-%d" % r))
            large_runs.append(iperf_mbs(large_iperf, "large-%d" % r))
        small.stop()
        large.stop()
        m_small, m_large = med(small_runs), med(large_runs)

        # ---- memory of idle streams ----------------------------------------------------
        def idle_measure(name, options):  # -> "server +S kB, client +C kB, P bytes per stream (failed: F)"
            pair, _, echo = start_pair(name, options)
            j = qb.idle_connections(echo, idle, 3, pair.pids())
            pair.stop()
            grow = [j["after_kb"][p] - j["before_kb"][p] for p in j["before_kb"]]
            return "server +%d kB, client +%d kB, %.0f bytes per stream (failed: %d)" % (
                grow[0], grow[1], sum(grow) * 1024 / max(1, j["open"]), j["failed"])

        idle_default = idle_long = "-"
        if idle > 0:
            qb.log("memory of %d idle streams, defaults" % idle)
            idle_default = idle_measure("idledef", [])
            qb.log("memory of %d idle streams, long-link options" % idle)
            idle_long = idle_measure("idlelong", long_options)

        ratio = "%.2fx" % (float(m_large) / float(m_small)) if float(m_small) else "n/a"
        summary = """qel loopback: message size and idle memory  {date}  commit {commit}
profile {profile}, {repeats} rounds (medians), iperf3 {duration}s, {cores} cores, load average at the end {load}

one stream, 1500-byte messages  : {m_small} MB/s   (runs: {small_runs})
one stream, 64512-byte messages : {m_large} MB/s   (runs: {large_runs})
ratio                           : {ratio}   (goal >= 3x)
{idle} idle streams, defaults           : {idle_default}
{idle} idle streams, long-link options  : {idle_long}
long-link options:  {options} """.format(
            date=qb.utc(), commit=b.commit, profile=profile, repeats=repeats, duration=duration, cores=os.cpu_count(),
            load=qb.loadavg(), m_small=m_small, small_runs=" ".join(small_runs), m_large=m_large,
            large_runs=" ".join(large_runs), ratio=ratio, idle=idle, idle_default=idle_default, idle_long=idle_long,
            options=" ".join("%s: %s" % kv for kv in long_options))
        qb.report(summary)


if __name__ == "__main__":
    main()
