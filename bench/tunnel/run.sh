#!/usr/bin/env bash
# End-to-end tunnel benchmark: a qel client and server on loopback in front of an
# iperf3 server and a small echo service. Measures bulk throughput (one and four
# streams) next to direct TCP and the per-core message-opening bound, CPU use of
# both qel processes, request/response latency and new tunnelled connections/s.
#
# Environment knobs (defaults in brackets):
#   REPEATS [3]      repetitions of every measurement; medians are reported
#   DURATION [10]    seconds of every iperf3 run
#   PROFILE [fast]   KCP profile the server announces
#   DIALERS [1]      options.dialersCount of the client
#   RTTS [2000]      round trips per latency run (100-byte request/response)
#   CONNS [1000]     connections per connection-rate run
#   CONN_PAR [4]     connections opened in parallel
#   SKIP_BUILD [0]   1: use the binaries already in build-release
#   RESULTS [unset]  also write the summary to this file
#   KEEP [0]         1: keep the temporary directory (configs, logs, raw JSON)
#   STATS [0]        1: both processes serve the statistics endpoint, scraped
#                    once a second while the benchmark runs
#   QEL [unset]      the qel binary to measure (default: build-release's)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/tunnel"
tools="$here/tcp_tools.py"

REPEATS="${REPEATS:-3}"
DURATION="${DURATION:-10}"
PROFILE="${PROFILE:-fast}"
DIALERS="${DIALERS:-1}"
RTTS="${RTTS:-2000}"
CONNS="${CONNS:-1000}"
CONN_PAR="${CONN_PAR:-4}"
SKIP_BUILD="${SKIP_BUILD:-0}"
KEEP="${KEEP:-0}"

if [ "$SKIP_BUILD" != 1 ]; then
  "$root/scripts/build.sh" Release --target qel message_bench -j2
fi
qel="${QEL:-$root/build-release/src/qel/qel}"
STATS="${STATS:-0}"
message_bench="$root/build-release/bench/message/message_bench"
for b in "$qel" "$message_bench"; do
  [ -x "$b" ] || { echo "missing $b (build it or drop SKIP_BUILD)" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed" >&2; exit 1; }
# The interpreter itself, resolved once: a version-manager shim costs a process tree per call.
py="$(python3 -c 'import sys; print(sys.executable)')"

work="$(mktemp -d /tmp/qel-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

# ---- the per-core crypto bound: opening one 1500-byte message -------------------
# Measured once per round, just before the one-stream run, so that the bound and
# the stream see the same machine (CPU speed here varies by a third over minutes).
open_bound() {  # -> "cpu_ns real_ns" of one qelOpenInto
  "$message_bench" --benchmark_filter='^BM_QelOpenRandom$' --benchmark_min_time=1 \
    --benchmark_format=json >"$work/open.json" 2>/dev/null
  $py - "$work/open.json" <<'PY'
import json, sys
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
b = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"][0]
print("%.0f %.0f" % (b["cpu_time"] * scale[b["time_unit"]], b["real_time"] * scale[b["time_unit"]]))
PY
}

# ---- keys, ports, configurations -----------------------------------------------
source "$root/bench/lib/qel_pair.sh"
qel_keys
read -r iperf_port echo_port local_iperf local_echo < <($py "$tools" freeport 4)
read -r udp_port < <($py "$tools" freeudp 1)
read -r server_stats client_stats < <($py "$tools" freeport 2)
stats_line() { [ "$STATS" = 1 ] && echo "  statsAddr: \"127.0.0.1:$1\"" || true; }

qel_server_yaml "$work/server.yaml" "127.0.0.1:$udp_port" \
  "  iperf: \"127.0.0.1:$iperf_port\""$'\n'"  echo: \"127.0.0.1:$echo_port\"" \
  "  profile: $PROFILE"$'\n'"$(stats_line "$server_stats")"
qel_client_yaml "$work/client.yaml" "127.0.0.1:$udp_port" \
  "  iperf: \"127.0.0.1:$local_iperf\""$'\n'"  echo: \"127.0.0.1:$local_echo\"" \
  "  dialersCount: $DIALERS"$'\n'"$(stats_line "$client_stats")"

# ---- destinations and the tunnel ------------------------------------------------
iperf3 -s -p "$iperf_port" >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
$py "$tools" echo "$echo_port" &
pids+=($!)
$py "$tools" wait "$iperf_port" 10
$py "$tools" wait "$echo_port" 10

"$qel" "$work/server.yaml" 2>"$work/server.log" &
server_pid=$!
pids+=($server_pid)
wait_log "$work/server.log" "server will be listening on" 20
"$qel" "$work/client.yaml" 2>"$work/client.log" &
client_pid=$!
pids+=($client_pid)
wait_log "$work/client.log" "connected remote" 20
$py "$tools" wait "$local_iperf" 10
$py "$tools" wait "$local_echo" 10
log "tunnel up: server pid $server_pid, client pid $client_pid, profile $PROFILE"
if [ "$STATS" = 1 ]; then
  # One scraper process for the whole run (a process per scrape would cost more than the scrapes).
  $py - "$server_stats" "$client_stats" <<'PY' &
import sys, time, urllib.request
while True:
    time.sleep(1)
    for port in sys.argv[1:]:
        try:
            urllib.request.urlopen("http://127.0.0.1:%s/metrics" % port, timeout=5).read()
        except Exception as e:
            print("scrape of port %s failed: %s" % (port, e), file=sys.stderr)
PY
  pids+=($!)
fi

# iperf3 run -> received Mbit/s on stdout (empty on failure); raw JSON kept in $work
iperf_run() {  # name port parallel
  local out="$work/$1.json"
  if iperf3 -c 127.0.0.1 -p "$2" -t "$DURATION" -P "$3" -J >"$out" 2>&1; then
    $py -c "import json,sys; print('%.1f' % (json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second']/1e6))" "$out"
  else
    log "iperf3 $1 failed: $(head -c 300 "$out")"
  fi
  sleep 1  # let the iperf3 server return to listening
}

median() { $py -c "import statistics,sys; v=[float(x) for x in sys.argv[1:] if x]; print('%.1f' % statistics.median(v) if v else 'nan')" "$@"; }

declare -a open_cpu=() open_real=() tun1=() direct1=() tun4=() direct4=() cpu_pct=() cpu_srv=() cpu_cli=()
declare -a rtt_t50=() rtt_t99=() rtt_d50=() rtt_d99=() conn_t=() conn_d=() conn_fail=()

for ((r = 1; r <= REPEATS; r++)); do
  log "round $r/$REPEATS: opening bound, one stream"
  read -r oc orl < <(open_bound)
  open_cpu+=("$oc"); open_real+=("$orl")
  tun1+=("$(iperf_run "tunnel1-$r" "$local_iperf" 1)")
  direct1+=("$(iperf_run "direct1-$r" "$iperf_port" 1)")

  log "round $r/$REPEATS: four streams"
  before="$($py "$tools" cpu "$server_pid" "$client_pid")"
  t0="$(date +%s.%N)"
  tun4+=("$(iperf_run "tunnel4-$r" "$local_iperf" 4)")
  t1="$(date +%s.%N)"
  after="$($py "$tools" cpu "$server_pid" "$client_pid")"
  # CPU of both processes over the wall time of the iperf3 run (the settle second excluded)
  read -r srv cli < <($py - "$before" "$after" "$t0" "$t1" "$server_pid" "$client_pid" "$DURATION" <<'PY'
import json, sys
b, a = json.loads(sys.argv[1]), json.loads(sys.argv[2])
wall = float(sys.argv[4]) - float(sys.argv[3]) - 1.0
tck = a["clk_tck"]
s, c = sys.argv[5], sys.argv[6]
print("%.1f %.1f" % ((a[s] - b[s]) / tck / wall * 100, (a[c] - b[c]) / tck / wall * 100))
PY
)
  cpu_srv+=("$srv"); cpu_cli+=("$cli")
  cpu_pct+=("$($py -c "print(($srv + $cli) / 2)")")
  direct4+=("$(iperf_run "direct4-$r" "$iperf_port" 4)")

  log "round $r/$REPEATS: latency"
  j="$($py "$tools" rtt "$local_echo" "$RTTS" 100)"
  rtt_t50+=("$($py -c "import json,sys; print('%.1f' % json.loads(sys.argv[1])['p50_us'])" "$j")")
  rtt_t99+=("$($py -c "import json,sys; print(json.loads(sys.argv[1])['p99_us'])" "$j")")
  j="$($py "$tools" rtt "$echo_port" "$RTTS" 100)"
  rtt_d50+=("$($py -c "import json,sys; print(json.loads(sys.argv[1])['p50_us'])" "$j")")
  rtt_d99+=("$($py -c "import json,sys; print(json.loads(sys.argv[1])['p99_us'])" "$j")")

  log "round $r/$REPEATS: connection rate"
  j="$($py "$tools" connrate "$local_echo" "$CONNS" "$CONN_PAR")"
  echo "$j" >"$work/connrate-tunnel-$r.json"
  conn_t+=("$($py -c "import json,sys; print('%.1f' % json.loads(sys.argv[1])['conn_per_s'])" "$j")")
  conn_fail+=("$($py -c "import json,sys; print(json.loads(sys.argv[1])['failed'])" "$j")")
  j="$($py "$tools" connrate "$echo_port" "$CONNS" "$CONN_PAR")"
  conn_d+=("$($py -c "import json,sys; print(json.loads(sys.argv[1])['conn_per_s'])" "$j")")
done

open_ns="$(median "${open_cpu[@]}")"; open_real_ns="$(median "${open_real[@]}")"
bound_mbps="$($py -c "print(1500*8/($open_ns)*1e3)")"   # Mbit/s
m_tun1="$(median "${tun1[@]}")"; m_direct1="$(median "${direct1[@]}")"
m_tun4="$(median "${tun4[@]}")"; m_direct4="$(median "${direct4[@]}")"
m_cpu="$(median "${cpu_pct[@]}")"; m_srv="$(median "${cpu_srv[@]}")"; m_cli="$(median "${cpu_cli[@]}")"
# What one 1500-byte message costs both processes together at four streams, and the
# most that two cores wholly given to qel could carry at that cost.
read -r msg_us carry_mbps < <($py -c "
us = ($m_srv + $m_cli) / 100 / ($m_tun4 * 1e6 / 12000) * 1e6 if $m_tun4 else float('nan')
print('%.1f %.1f' % (us, 2 * 12000 / us if us == us else float('nan')))")
m_t50="$(median "${rtt_t50[@]}")"; m_t99="$(median "${rtt_t99[@]}")"
m_d50="$(median "${rtt_d50[@]}")"; m_d99="$(median "${rtt_d99[@]}")"
m_ct="$(median "${conn_t[@]}")"; m_cd="$(median "${conn_d[@]}")"

verdict() { $py -c "import sys; print('PASS' if $1 else 'FAIL')"; }
# One stream against the bound of its own round (both saw the same CPU speed).
read -r share_runs share_median < <($py - "${#tun1[@]}" "${tun1[@]}" "${open_cpu[@]}" <<'PY'
import statistics, sys
n = int(sys.argv[1])
tun, ns = sys.argv[2:2 + n], sys.argv[2 + n:]
shares = [100 * float(t) / (12000 / float(o) * 1e3) for t, o in zip(tun, ns) if t and o]
print(",".join("%.0f%%" % x for x in shares) or "-", "%.0f" % statistics.median(shares) if shares else "nan")
PY
)
g1="$(verdict "$share_median >= 80")"
g2a="$(verdict "$m_cpu >= 85")"
g2b="$(verdict "$m_tun4 >= 1.3 * $m_tun1")"
g3="$(verdict "$m_t50 <= 10 * $m_d50")"
g4="$(verdict "$m_ct >= 500")"

summary="$(cat <<TXT
qel tunnel benchmark  $(date -u +%Y-%m-%dT%H:%M:%SZ)  commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet -- src || echo '+local changes')
profile $PROFILE, dialers $DIALERS, statistics endpoint $([ "$STATS" = 1 ] && echo "on, scraped every second" || echo off), $REPEATS runs each (medians), iperf3 ${DURATION}s, $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg)

message opening bound  : open 1500 B in $(printf %.0f "$open_ns") ns CPU ($(printf %.0f "$open_real_ns") ns wall) = $(printf %.1f "$bound_mbps") Mbit/s per core   (runs, ns: ${open_cpu[*]})
one stream  tunnel     : $m_tun1 Mbit/s   (runs: ${tun1[*]})
one stream  direct TCP : $m_direct1 Mbit/s   (runs: ${direct1[*]})
four streams tunnel    : $m_tun4 Mbit/s   (runs: ${tun4[*]})
four streams direct TCP: $m_direct4 Mbit/s
four streams qel CPU   : server $m_srv% + client $m_cli% of one core = $m_cpu% of two cores
four streams cost      : $msg_us us of qel CPU per 1500-byte message ($($py -c "print('%.2f' % ($msg_us/($open_ns/1000)))") x one opening); two cores carry at most $carry_mbps Mbit/s at that cost ($($py -c "print('%.2f' % ($carry_mbps/$bound_mbps))") x the bound)
latency 100 B tunnel   : p50 $m_t50 us, p99 $m_t99 us   ($RTTS round trips; p50 runs: ${rtt_t50[*]})
latency 100 B direct   : p50 $m_d50 us, p99 $m_d99 us
new connections tunnel : $m_ct /s   (runs: ${conn_t[*]}; $CONNS per run, $CONN_PAR parallel; failed: ${conn_fail[*]})
new connections direct : $m_cd /s

goals
  one stream >= 80% of the opening bound (median of rounds $share_median%; rounds ${share_runs//,/ }): $g1
  four streams: two cores >= 85% busy ($m_cpu%): $g2a
  four streams total >= 1.3 x one stream ($($py -c "print('%.2fx' % ($m_tun4/$m_tun1) if $m_tun1 else 'n/a')")): $g2b
  latency p50 <= 10 x direct p50 ($($py -c "print('%.1fx' % ($m_t50/$m_d50))")): $g3
  >= 500 new connections/s: $g4
TXT
)"
echo "$summary"
if [ -n "${RESULTS:-}" ]; then echo "$summary" >"$RESULTS"; fi
