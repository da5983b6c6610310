#!/usr/bin/env bash
# The long-link options on loopback, where the CPU is the limit:
#  - one iperf3 stream through qel with the default relay message size (1500
#    bytes) and through qel with the largest one (options.messagePayload
#    64512), rounds interleaved, medians and their ratio;
#  - memory of idle streams: resident memory of both qel processes before and
#    after opening IDLE connections (one byte each way, then left idle), with
#    the defaults and with every long-link option.
# Each configuration runs its own qel server and client; everything started is
# ended by its PID on exit.
#
# Environment knobs (defaults in brackets):
#   REPEATS [3]     rounds of the throughput comparison
#   DURATION [10]   seconds of every iperf3 run
#   PROFILE [fast]  profile the servers announce
#   IDLE [1000]     idle connections per memory measurement (0: skip it)
#   SKIP_BUILD [0]  1: use the binary already in build-release
#   RESULTS [unset] also write the summary to this file
#   KEEP [0]        1: keep the temporary directory
#   LONG_OPTIONS    the long-link options (YAML lines under options), as in run.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tools="$root/bench/tunnel/tcp_tools.py"

REPEATS="${REPEATS:-3}"
DURATION="${DURATION:-10}"
PROFILE="${PROFILE:-fast}"
IDLE="${IDLE:-1000}"
SKIP_BUILD="${SKIP_BUILD:-0}"
KEEP="${KEEP:-0}"
LONG_OPTIONS="${LONG_OPTIONS:-$(printf '  %s\n' 'streamWindow: 4194304' 'kcpSendWindow: 2048' \
  'kcpReceiveWindow: 2048' 'udpReceiveBuffer: 8388608' 'udpSendBuffer: 8388608' 'messagePayload: 64512')}"

if [ "$SKIP_BUILD" != 1 ]; then "$root/scripts/build.sh" Release --target qel; fi
qel="$root/build-release/src/qel/qel"
[ -x "$qel" ] || { echo "missing $qel (build it or drop SKIP_BUILD)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is not installed" >&2; exit 1; }
py="$(python3 -c 'import sys; print(sys.executable)')"
ulimit -n 16384  # a thousand tunnelled connections on each side

work="$(mktemp -d /tmp/qel-loopback-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

source "$root/bench/lib/qel_pair.sh"
qel_keys
read -r iperf_port echo_port < <($py "$tools" freeport 2)
iperf3 -s -p "$iperf_port" >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
$py "$tools" echo "$echo_port" &
pids+=($!)
$py "$tools" wait "$iperf_port" 10
$py "$tools" wait "$echo_port" 10

# start_pair NAME OPTIONS -> sets <NAME>_iperf, <NAME>_echo (local ports), <NAME>_pids
start_pair() {
  local name="$1" options="$2" udp local_iperf local_echo
  read -r udp < <($py "$tools" freeudp 1)
  read -r local_iperf local_echo < <($py "$tools" freeport 2)
  qel_server_yaml "$work/$name-server.yaml" "127.0.0.1:$udp" \
    "  iperf: \"127.0.0.1:$iperf_port\""$'\n'"  echo: \"127.0.0.1:$echo_port\"" \
    "  profile: $PROFILE"$'\n'"$options"
  qel_client_yaml "$work/$name-client.yaml" "127.0.0.1:$udp" \
    "  iperf: \"127.0.0.1:$local_iperf\""$'\n'"  echo: \"127.0.0.1:$local_echo\"" \
    "  dialersCount: 1"$'\n'"$options"
  "$qel" "$work/$name-server.yaml" 2>"$work/$name-server.log" &
  local spid=$!
  pids+=($spid)
  wait_log "$work/$name-server.log" "server will be listening on" 20
  "$qel" "$work/$name-client.yaml" 2>"$work/$name-client.log" &
  local cpid=$!
  pids+=($cpid)
  wait_log "$work/$name-client.log" "connected remote" 20
  $py "$tools" wait "$local_iperf" 10
  printf -v "${name}_iperf" %s "$local_iperf"
  printf -v "${name}_echo" %s "$local_echo"
  printf -v "${name}_pids" %s "$spid $cpid"
}

stop_pair() {  # NAME
  local p pv="${1}_pids"
  for p in ${!pv}; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

iperf_mbs() {  # port name -> MB/s received (empty on failure)
  local out="$work/$2.json"
  if timeout $((DURATION + 30)) iperf3 -c 127.0.0.1 -p "$1" -t "$DURATION" -J >"$out" 2>&1; then
    $py -c "import json,sys; e=json.load(open(sys.argv[1]))['end']['sum_received']; print('%.1f' % (e['bytes']/e['seconds']/1e6))" "$out"
  else
    log "iperf3 $2 failed: $(head -c 300 "$out")"
  fi
  sleep 1
}
median() { $py -c "import statistics,sys; v=[float(x) for x in sys.argv[1:] if x]; print('%.1f' % statistics.median(v) if v else 'nan')" "$@"; }

# ---- throughput: 1500-byte messages against the largest -------------------------
start_pair small ""
start_pair large "  messagePayload: 64512"
declare -a small_runs=() large_runs=()
for ((r = 1; r <= REPEATS; r++)); do
  log "round $r/$REPEATS: one stream, 1500-byte and 64512-byte messages"
  small_runs+=("$(iperf_mbs "$small_iperf" "small-$r")")
  large_runs+=("$(iperf_mbs "$large_iperf" "large-$r")")
done
stop_pair small
stop_pair large
m_small="$(median "${small_runs[@]}")"
m_large="$(median "${large_runs[@]}")"

# ---- memory of idle streams ------------------------------------------------------
idle_measure() {  # name options -> writes "server_kb client_kb per_stream_bytes failed" to $work/idle-<name>.txt
  start_pair "$1" "$2"
  local pv="${1}_pids" ev="${1}_echo" j
  j="$($py "$tools" idle "${!ev}" "$IDLE" 3 ${!pv})"
  stop_pair "$1"
  $py - "$j" "$IDLE" >"$work/idle-$1.txt" <<'PY'
import json, sys
j, n = json.loads(sys.argv[1]), int(sys.argv[2])
grow = [j["after_kb"][p] - j["before_kb"][p] for p in j["before_kb"]]
print("%d %d %.0f %d" % (grow[0], grow[1], sum(grow) * 1024 / max(1, j["open"]), j["failed"]))
PY
}
idle_default="-" idle_long="-"
if [ "$IDLE" -gt 0 ]; then
  log "memory of $IDLE idle streams, defaults"
  idle_measure idledef ""
  idle_default="$(cat "$work/idle-idledef.txt")"
  log "memory of $IDLE idle streams, long-link options"
  idle_measure idlelong "$LONG_OPTIONS"
  idle_default="$(cat "$work/idle-idledef.txt")"
  idle_long="$(cat "$work/idle-idlelong.txt")"
fi
fmt_idle() {  # "server client per failed"
  [ "$1" = "-" ] && { echo "-"; return; }
  read -r s c p f <<<"$1"
  echo "server +$s kB, client +$c kB, $p bytes per stream (failed: $f)"
}

summary="$(cat <<TXT
qel loopback: message size and idle memory  $(date -u +%Y-%m-%dT%H:%M:%SZ)  commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet -- src || echo '+local changes')
profile $PROFILE, $REPEATS rounds (medians), iperf3 ${DURATION}s, $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg)

one stream, 1500-byte messages  : $m_small MB/s   (runs: ${small_runs[*]})
one stream, 64512-byte messages : $m_large MB/s   (runs: ${large_runs[*]})
ratio                           : $($py -c "print('%.2fx' % ($m_large/$m_small) if $m_small else 'n/a')")   (goal >= 3x)
$IDLE idle streams, defaults           : $(fmt_idle "$idle_default")
$IDLE idle streams, long-link options  : $(fmt_idle "$idle_long")
long-link options: $(tr -s ' \n' ' ' <<<"$LONG_OPTIONS")
TXT
)"
echo "$summary"
if [ -n "${RESULTS:-}" ]; then echo "$summary" >"$RESULTS"; fi
