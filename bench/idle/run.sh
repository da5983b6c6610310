#!/usr/bin/env bash
# shellcheck disable=SC2154  # <name>_srv, <name>_cli and <name>_port are set by start_pair (printf -v)
# Idle cost of qel on loopback (127.0.0.1, free ports, no namespaces):
#  (a) sessions: one client with options.dialersCount DIALERS to one server with
#      profile: turbo; once every session is connected (a "connected remote" line
#      per Dialer) and SETTLE seconds have passed, the CPU of each process over
#      WINDOW seconds, in % of one core (utime+stime from /proc/PID/stat), and
#      the resident memory of each;
#  (b) connections: a pair with one Dialer (same server profile); CONNS TCP
#      connections opened through the client's port to an echo destination (one
#      byte each way), then held idle HOLD_S seconds: resident memory that each
#      process gained (VmRSS after minus before), per connection.
# Everything started is ended by its PID on exit.
#
# Environment knobs (defaults in brackets):
#   DIALERS [1000]   Dialers (sessions) of the client in (a)
#   CONNS [1000]     idle connections in (b) (0: skip it)
#   WINDOW [20]      seconds of the CPU measurement
#   SETTLE [5]       seconds between the last session up and the measurement
#   HOLD_S [5]       seconds the connections stay idle before the memory is read
#   PROFILE [turbo]  profile the servers announce
#   NOTE [unset]     a line for the header (e.g. "smoke run")
#   SKIP_BUILD [0]   1: use the binary already in build-release
#   RESULTS [unset]  also write the summary to this file
#   KEEP [0]         1: keep the temporary directory (configurations, logs)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tools="$root/bench/tunnel/tcp_tools.py"

DIALERS="${DIALERS:-1000}"
CONNS="${CONNS:-1000}"
WINDOW="${WINDOW:-20}"
SETTLE="${SETTLE:-5}"
HOLD_S="${HOLD_S:-5}"
PROFILE="${PROFILE:-turbo}"
NOTE="${NOTE:-}"
SKIP_BUILD="${SKIP_BUILD:-0}"
KEEP="${KEEP:-0}"

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
die() { log "ERROR: $*"; exit 1; }
for v in DIALERS WINDOW; do [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number"; done
for v in CONNS SETTLE HOLD_S; do [[ "${!v}" =~ ^[0-9]+$ ]] || die "$v must be a whole number"; done

qel="$root/build-release/src/qel/qel"
if [ "$SKIP_BUILD" != 1 ]; then "$root/scripts/build.sh" Release --target qel -j2; fi
"$qel" 2>/dev/null | grep -q '^tKey:' || die "missing or broken $qel (build it or drop SKIP_BUILD)"
py="$(python3 -c 'import sys; print(sys.executable)')"
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -z "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ] || commit="$commit+local changes"
# A UDP socket per session and two TCP sockets per connection, on each side.
ulimit -n $((4 * (DIALERS > CONNS ? DIALERS : CONNS) + 1024)) || die "cannot raise the open-file limit"

work="$(mktemp -d /tmp/qel-idle-XXXXXX)"
pids=()
source "$root/bench/lib/qel_pair.sh"  # qel_keys, qel_*_yaml, wait_log, stop_pid
cleaned=0
cleanup() {
  [ "$cleaned" = 1 ] && return
  cleaned=1
  set +e
  local p
  for p in "${pids[@]}"; do stop_pid "$p" 5; done
  if [ "$KEEP" = 1 ]; then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

qel_keys
read -r echo_port < <($py "$tools" freeport 1)
$py "$tools" echo "$echo_port" >"$work/echo.log" 2>&1 &
pids+=($!)
$py "$tools" wait "$echo_port" 10

# start_pair NAME DIALERS -> sets <NAME>_srv, <NAME>_cli (pids), <NAME>_port (local echo port)
start_pair() {
  local name="$1" n="$2" udp local_echo i got
  read -r udp < <($py "$tools" freeudp 1)
  read -r local_echo < <($py "$tools" freeport 1)
  qel_server_yaml "$work/$name-server.yaml" "127.0.0.1:$udp" "  echo: \"127.0.0.1:$echo_port\"" "  profile: $PROFILE"
  qel_client_yaml "$work/$name-client.yaml" "127.0.0.1:$udp" "  echo: \"127.0.0.1:$local_echo\"" "  dialersCount: $n"
  "$qel" "$work/$name-server.yaml" 2>"$work/$name-server.log" >/dev/null &
  printf -v "${name}_srv" %s $!
  pids+=($!)
  wait_log "$work/$name-server.log" "server will be listening on" 20 || die "$name server did not start"
  "$qel" "$work/$name-client.yaml" 2>"$work/$name-client.log" >/dev/null &
  printf -v "${name}_cli" %s $!
  pids+=($!)
  printf -v "${name}_port" %s "$local_echo"
  # Every Dialer logs "connected remote" once its session is up; bounded wait.
  for ((i = 0; i < 10 * (60 + n / 10); i++)); do
    got="$(grep -c 'connected remote' "$work/$name-client.log" || true)"
    [ "$got" -ge "$n" ] && break
    sleep 0.1
  done
  [ "$got" -ge "$n" ] || die "$name: $got of $n sessions connected (see $work/$name-client.log)"
  log "$name: $n sessions connected"
}

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }

# ---- (a) CPU of idle sessions ----------------------------------------------------------
log "(a) $DIALERS sessions, server profile $PROFILE"
start_pair sess "$DIALERS"
sleep "$SETTLE"
j0="$($py "$tools" cpu "$sess_srv" "$sess_cli")"
t0="$(date +%s.%N)"
sleep "$WINDOW"
j1="$($py "$tools" cpu "$sess_srv" "$sess_cli")"
t1="$(date +%s.%N)"
read -r cpu_srv cpu_cli < <($py -c "
import json, sys
a, b, secs = json.loads(sys.argv[1]), json.loads(sys.argv[2]), float(sys.argv[5]) - float(sys.argv[4])
hz = a['clk_tck']
print(' '.join('%.2f' % (100 * (b[p] - a[p]) / hz / secs) for p in sys.argv[3].split()))" \
  "$j0" "$j1" "$sess_srv $sess_cli" "$t0" "$t1")
rss_srv="$(rss_kb "$sess_srv")"
rss_cli="$(rss_kb "$sess_cli")"
ups="$(grep -c 'connected remote' "$work/sess-client.log" || true)"
stop_pid "$sess_cli" 5
stop_pid "$sess_srv" 5

# ---- (b) memory of idle connections ----------------------------------------------------
mem_line="skipped (CONNS=0)"
if [ "$CONNS" -gt 0 ]; then
  log "(b) $CONNS idle connections through one session"
  start_pair conn 1
  j="$($py "$tools" idle "$conn_port" "$CONNS" "$HOLD_S" "$conn_srv" "$conn_cli")"
  mem_line="$($py -c "
import json, sys
j, srv, cli = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
n = max(1, j['open'])
g = {p: j['after_kb'][p] - j['before_kb'][p] for p in (srv, cli)}
print('server +%d kB (%.0f bytes per connection), client +%d kB (%.0f bytes per connection); '
      'RSS after: server %d kB, client %d kB; open %d, failed %d'
      % (g[srv], g[srv] * 1024 / n, g[cli], g[cli] * 1024 / n, j['after_kb'][srv], j['after_kb'][cli],
         j['open'], j['failed']))" "$j" "$conn_srv" "$conn_cli")"
  stop_pid "$conn_cli" 5
  stop_pid "$conn_srv" 5
fi

summary="$(cat <<TXT
qel idle benchmark  $(date -u +%Y-%m-%dT%H:%M:%SZ)  commit $commit${NOTE:+
NOTE: $NOTE}
loopback 127.0.0.1, server profile $PROFILE; $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg)

(a) $DIALERS idle sessions (one client, options.dialersCount $DIALERS), ${SETTLE}s after the last connected, over ${WINDOW}s:
    CPU in % of one core: server $cpu_srv %, client $cpu_cli %
    resident memory: server $rss_srv kB, client $rss_cli kB; sessions redialed during the run: $((ups - DIALERS))
(b) $CONNS idle tunnelled connections (one session, echo destination, ${HOLD_S}s idle), VmRSS after minus before:
    $mem_line
TXT
)"
echo "$summary"
if [ -n "${RESULTS:-}" ]; then echo "$summary" >"$RESULTS"; fi
