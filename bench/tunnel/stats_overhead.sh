#!/usr/bin/env bash
# What counting and the statistics endpoint cost the data path: the tunnel
# benchmark (run.sh, one round each) run side by side, interleaved, as
#   base  a qel binary built without the counts (BASE, required),
#   off   this tree's binary, endpoint off (the counts still run),
#   on    this tree's binary, endpoint on and scraped once a second,
# ROUNDS times, then the medians of each.
#
#   BASE=/path/to/older/qel ROUNDS=3 bench/tunnel/stats_overhead.sh
#
# Environment: BASE (required), ROUNDS [3], DURATION [10] (seconds per iperf3
# run), SKIP_BUILD [0], RESULTS [unset] (also write the summary there).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-10}"
[ -x "${BASE:-}" ] || { echo "BASE must name an executable qel to compare with" >&2; exit 1; }
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  "$root/scripts/build.sh" Release --target qel message_bench -j2
fi
work="$(mktemp -d /tmp/qel-stats-overhead-XXXXXX)"
trap 'rm -rf "$work"' EXIT

run() {  # name qel stats round
  REPEATS=1 DURATION="$DURATION" SKIP_BUILD=1 RTTS=500 CONNS=200 QEL="$2" STATS="$3" \
    "$root/bench/tunnel/run.sh" >"$work/$1-$4.txt" 2>"$work/$1-$4.log"
}

for ((r = 1; r <= ROUNDS; r++)); do
  echo "[$(date -u +%H:%M:%S)] round $r/$ROUNDS" >&2
  run base "$BASE" 0 "$r"
  run off "$root/build-release/src/qel/qel" 0 "$r"
  run on "$root/build-release/src/qel/qel" 1 "$r"
done

python3 - "$work" "$ROUNDS" <<'PY' | tee "${RESULTS:-/dev/null}"
import re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
fields = {
    "one stream Mbit/s": r"one stream  tunnel     : ([\d.]+)",
    "four streams Mbit/s": r"four streams tunnel    : ([\d.]+)",
    "us CPU per message": r"four streams cost      : ([\d.]+) us",
    "latency p50 us": r"latency 100 B tunnel   : p50 ([\d.]+)",
}
values = {}
for name in ("base", "off", "on"):
    for r in range(1, rounds + 1):
        text = open(f"{work}/{name}-{r}.txt").read()
        for field, pattern in fields.items():
            m = re.search(pattern, text)
            values.setdefault((name, field), []).append(float(m.group(1)) if m else float("nan"))
print(f"statistics overhead: {rounds} interleaved rounds of base / off / on, medians (runs)")
for field in fields:
    med = {n: statistics.median(values[(n, field)]) for n in ("base", "off", "on")}
    runs = "; ".join(f"{n}: " + " ".join(f"{v:g}" for v in values[(n, field)]) for n in ("base", "off", "on"))
    print(f"  {field:20s} base {med['base']:8.1f}  off {med['off']:8.1f} ({(med['off'] / med['base'] - 1) * 100:+.1f}%)"
          f"  on {med['on']:8.1f} ({(med['on'] / med['base'] - 1) * 100:+.1f}%)   [{runs}]")
PY
