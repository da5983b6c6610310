#!/usr/bin/env python3
"""What counting and the statistics endpoint cost the data path: the tunnel
benchmark (run.py, one round each) run side by side, interleaved, as
  base  a qel binary built without the counts (BASE, required),
  off   this tree's binary, endpoint off (the counts still run),
  on    this tree's binary, endpoint on and scraped once a second,
ROUNDS times, then the medians of each.

  BASE=/path/to/older/qel ROUNDS=3 bench/tunnel/stats_overhead.py

Environment: BASE (required), ROUNDS [3], DURATION [10] (seconds per iperf3
run), SKIP_BUILD [0], RESULTS [unset] (also write the summary there).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qelbench as qb  # noqa: E402

FIELDS = {
    "one stream Mbit/s": r"one stream  tunnel     : ([\d.]+)",
    "four streams Mbit/s": r"four streams tunnel    : ([\d.]+)",
    "us CPU per message": r"four streams cost      : ([\d.]+) us",
    "latency p50 us": r"latency 100 B tunnel   : p50 ([\d.]+)",
}


def main():
    rounds = qb.env_int("ROUNDS", 3, 1)
    duration = qb.env("DURATION", "10")
    base = qb.env("BASE")
    if not base or not os.access(base, os.X_OK):
        raise SystemExit("BASE must name an executable qel to compare with")
    if not qb.env_flag("SKIP_BUILD"):
        if subprocess.run([os.path.join(qb.ROOT, "scripts", "build.sh"), "Release", "--target", "qel",
                           "message_bench", "-j2"]).returncode:
            qb.die("the build failed")
    work = tempfile.mkdtemp(prefix="qel-stats-overhead-", dir="/tmp")
    try:
        values = {}
        for r in range(1, rounds + 1):
            qb.log("round %d/%d" % (r, rounds))
            for name, binary, stats in (("base", base, "0"), ("off", qb.QEL, "0"), ("on", qb.QEL, "1")):
                e = dict(os.environ, REPEATS="1", DURATION=duration, SKIP_BUILD="1", RTTS="500", CONNS="200",
                         QEL=binary, STATS=stats)
                e.pop("RESULTS", None)
                with open(os.path.join(work, "%s-%d.log" % (name, r)), "w") as err:
                    text = subprocess.run([qb.PY, os.path.join(qb.ROOT, "bench", "tunnel", "run.py")], env=e,
                                          stdout=subprocess.PIPE, stderr=err, text=True).stdout
                for field, pattern in FIELDS.items():
                    m = re.search(pattern, text)
                    values.setdefault((name, field), []).append(float(m.group(1)) if m else float("nan"))
        lines = ["statistics overhead: %d interleaved rounds of base / off / on, medians (runs)" % rounds]
        for field in FIELDS:
            med = {n: statistics.median(values[(n, field)]) for n in ("base", "off", "on")}
            runs = "; ".join("%s: " % n + " ".join("%g" % v for v in values[(n, field)]) for n in ("base", "off", "on"))
            lines.append("  %-20s base %8.1f  off %8.1f (%+.1f%%)  on %8.1f (%+.1f%%)   [%s]" % (
                field, med["base"], med["off"], (med["off"] / med["base"] - 1) * 100, med["on"],
                (med["on"] / med["base"] - 1) * 100, runs))
        summary = "\n".join(lines)
        qb.report(summary)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
