#!/usr/bin/env bash
# Soak benchmark: a qel client and server on loopback with a lossy UDP relay
# between them (loss, duplication, reordering), STREAMS tunnelled connections
# moving random data both ways at all times for DURATION seconds, the server
# killed with SIGKILL and started again every RESTART_EVERY seconds and both
# configuration files rewritten every RELOAD_EVERY seconds. Checks that every
# byte that arrives is the expected one (compared as it arrives, and SHA-256
# per connection and direction), that no connection outlives its deadline, and
# that the file descriptors and resident memory of both qel processes return
# to their starting level once the load has stopped. Not part of CI.
#
# Environment knobs (defaults in brackets):
#   DURATION [600]        seconds of load
#   STREAMS [200]         connections open at all times
#   SIZE_MIN [65536]      bytes each way per connection, drawn uniformly
#   SIZE_MAX [524288]       between SIZE_MIN and SIZE_MAX for each direction
#   DEADLINE [120]        seconds a connection may take, from connect to the last byte
#   LOSS [5]              % of datagrams the relay drops, each direction
#   DUP [1]               % of datagrams it sends twice
#   REORDER [2]           % of datagrams it holds back for HOLD_MS [2-10] ms
#   RESTART_EVERY [120]   seconds between server SIGKILLs (0: never)
#   RELOAD_EVERY [30]     seconds between configuration rewrites (0: never)
#   WARMUP [30]           seconds of the same load (without restarts or rewrites) before
#                         the starting levels are taken, SETTLE seconds after it
#   SETTLE [60]           seconds between the end of a load and a measurement of the levels
#   PROFILE [fast]        profile the server announces
#   FD_TOLERANCE [2] RSS_PERCENT [10] RSS_MB [5]
#                         a process is back at its starting level when its fds differ
#                         by at most FD_TOLERANCE and its RSS grew by at most
#                         RSS_PERCENT % or RSS_MB MB, whichever is larger
#   MEMCHECK [1]          1: also take glibc malloc's counts (mallinfo2 through gdb) at the
#                         starting and end levels, and at the end call malloc_trim(0) and
#                         take VmRSS again: in-use bytes against free bytes the allocator
#                         keeps (needs gdb and ptrace rights; 0: skip)
#   SKIP_BUILD [0]        1: use the binary already in build-release
#   RESULTS [unset]       also write the summary to this file
#   KEEP [0]              1: keep the temporary directory (configurations, logs)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
soak="$root/bench/soak/soak.py"
tools="$root/bench/tunnel/tcp_tools.py"

DURATION="${DURATION:-600}"
STREAMS="${STREAMS:-200}"
SIZE_MIN="${SIZE_MIN:-65536}"
SIZE_MAX="${SIZE_MAX:-524288}"
DEADLINE="${DEADLINE:-120}"
LOSS="${LOSS:-5}"
DUP="${DUP:-1}"
REORDER="${REORDER:-2}"
HOLD_MS="${HOLD_MS:-2-10}"
RESTART_EVERY="${RESTART_EVERY:-120}"
RELOAD_EVERY="${RELOAD_EVERY:-30}"
SETTLE="${SETTLE:-60}"
WARMUP="${WARMUP:-30}"
PROFILE="${PROFILE:-fast}"
FD_TOLERANCE="${FD_TOLERANCE:-2}"
RSS_PERCENT="${RSS_PERCENT:-10}"
RSS_MB="${RSS_MB:-5}"
MEMCHECK="${MEMCHECK:-1}"
SKIP_BUILD="${SKIP_BUILD:-0}"
KEEP="${KEEP:-0}"

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
die() { log "ERROR: $*"; exit 1; }

if [ "$SKIP_BUILD" != 1 ]; then "$root/scripts/build.sh" Release --target qel -j2; fi
qel="$root/build-release/src/qel/qel"
"$qel" 2>/dev/null | grep -q '^tKey:' || die "missing or broken $qel (build it or drop SKIP_BUILD)"
commit="$(git -C "$root" rev-parse --short HEAD)"
[ -z "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ] || commit="$commit+local changes"
# shellcheck source=../lib/qel_pair.sh
. "$root/bench/lib/qel_pair.sh"
py="$(python3 -c 'import sys; print(sys.executable)')"
if [ "$MEMCHECK" = 1 ] && ! command -v gdb >/dev/null; then
  log "WARNING: no gdb, no malloc counts (MEMCHECK=0)"
  MEMCHECK=0
fi
ulimit -n 16384

work="$(mktemp -d /tmp/qel-soak-XXXXXX)"
mkdir "$work/server" "$work/client"  # one directory per host, as on two machines
pids=()
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && stop_pid "$server_pid" 5
  for p in "${pids[@]}"; do stop_pid "$p" 5; done
  if [ "$KEEP" = 1 ]; then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- ports, keys, configurations --------------------------------------------------
read -r dest_port local_port < <($py "$tools" freeport 2)
read -r relay_port udp_port < <($py "$tools" freeudp 2)
seed="$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
qel_keys

rewrites=0
write_configs() {  # the same settings each time; a comment and options.dnsServer at its default toggle
  local extra="  # rewrite $rewrites"
  [ $((rewrites % 2)) = 1 ] && extra="$extra"$'\n''  dnsServer: "1.1.1.1:53"'
  qel_server_yaml "$work/server/server.yaml.new" "127.0.0.1:$udp_port" "  soak: \"127.0.0.1:$dest_port\"" \
    "  profile: $PROFILE"$'\n'"$extra"
  qel_client_yaml "$work/client/client.yaml.new" "127.0.0.1:$relay_port" "  soak: \"127.0.0.1:$local_port\"" \
    "  dialersCount: 1"$'\n'"$extra"
  # Put in place by rename, as an editor or install(1) does
  mv "$work/server/server.yaml.new" "$work/server/server.yaml"
  mv "$work/client/client.yaml.new" "$work/client/client.yaml"
}
write_configs

# ---- destination, relay, tunnel -----------------------------------------------------
$py "$soak" dest "$dest_port" --seed "$seed" --deadline "$DEADLINE" --log "$work/dest.jsonl" \
  --stats "$work/dest-stats.json" 2>"$work/dest.err" &
pids+=($!)
$py "$soak" relay "$relay_port" "$udp_port" --loss "$LOSS" --dup "$DUP" --reorder "$REORDER" \
  --hold-ms "$HOLD_MS" --stats "$work/relay-stats.json" 2>"$work/relay.err" &
relay_pid=$!
pids+=($relay_pid)
$py "$tools" wait "$dest_port" 10

instance=0
start_server() {
  instance=$((instance + 1))
  "$qel" "$work/server/server.yaml" 2>"$work/server-$instance.log" >/dev/null &
  server_pid=$!
  wait_log "$work/server-$instance.log" "server will be listening on" 20 || die "server did not start"
}
start_server
"$qel" "$work/client/client.yaml" 2>"$work/client.log" >/dev/null &
client_pid=$!
pids+=($client_pid)
wait_log "$work/client.log" "connected remote" 30 || die "client did not connect"
$py "$tools" wait "$local_port" 10
log "tunnel up through the relay (loss $LOSS%, dup $DUP%, reorder $REORDER% by $HOLD_MS ms): server pid $server_pid, client pid $client_pid"

# ---- warm-up, then the starting levels ------------------------------------------------
# The same load for WARMUP seconds (no restarts, no rewrites), then SETTLE seconds of
# rest: the starting level is that of processes that have seen the load once, measured
# the way the end level is.
log "warm-up: $WARMUP s of the same load"
$py "$soak" load "$local_port" --seed "$seed" --first-cid 1000000000 --streams "$STREAMS" --duration "$WARMUP" \
  --min "$SIZE_MIN" --max "$SIZE_MAX" --deadline "$DEADLINE" --log "$work/warmup.jsonl" 2>/dev/null
warm_bad="$(grep -vc '"status": "full"' "$work/warmup.jsonl" || true)"
[ "$warm_bad" = 0 ] || die "warm-up: $warm_bad connections did not complete: $(grep -v '"status": "full"' "$work/warmup.jsonl" | head -3)"
log "warm-up done ($(wc -l <"$work/warmup.jsonl") connections, all complete); settling for $SETTLE s"
sleep "$SETTLE"
client_start="$($py "$soak" procstat "$client_pid")"
server_first="$($py "$soak" procstat "$server_pid")"
server_last_exec="$server_first"
log "starting levels: client $client_start, server $server_first"
# malloc's counts at the starting level (a gdb attach stops the process for a second or two,
# before the load starts); at the end the same, then malloc_trim(0) and VmRSS again.
memstat() { if [ "$MEMCHECK" = 1 ]; then $py "$soak" memstat "$@"; else echo None; fi; }  # None: Python, below
client_mem_start="$(memstat "$client_pid")"
server_mem_first="$(memstat "$server_pid")"
if [ "$MEMCHECK" = 1 ]; then log "malloc at the starting levels: client $client_mem_start, server $server_mem_first"; fi

# ---- the load, with restarts and rewrites ---------------------------------------------
udp_rcvbuf_errors() {  # the machine's count of UDP datagrams dropped for a full receive buffer
  awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp
}
: >"$work/events"
udp_drops0="$(udp_rcvbuf_errors)"
t_load="$(date +%s.%N)"
$py "$soak" load "$local_port" --seed "$seed" --streams "$STREAMS" --duration "$DURATION" \
  --min "$SIZE_MIN" --max "$SIZE_MAX" --deadline "$DEADLINE" --log "$work/load.jsonl" &
load_pid=$!
pids+=($load_pid)
next_reload=$((RELOAD_EVERY > 0 ? RELOAD_EVERY / 2 : DURATION + 1))  # half a period off the restarts
next_kill=$((RESTART_EVERY > 0 ? RESTART_EVERY : DURATION + 1))
next_sample=0
sample() { $py "$soak" sample "$work/samples.json" "$t_load" client="$client_pid" server="$server_pid" relay="$relay_pid"; }
while kill -0 "$load_pid" 2>/dev/null; do
  el="$($py -c "import time; print(int(time.time() - $t_load))")"
  if [ "$el" -ge "$next_sample" ]; then
    sample
    next_sample=$((next_sample + 10))
  fi
  if [ "$el" -ge "$next_reload" ] && [ "$el" -lt "$DURATION" ]; then
    rewrites=$((rewrites + 1))
    write_configs
    next_reload=$((next_reload + RELOAD_EVERY))
  fi
  if [ "$el" -ge "$next_kill" ] && [ "$el" -lt "$DURATION" ]; then
    next_kill=$((next_kill + RESTART_EVERY))
    connected="$(grep -c "connected remote" "$work/client.log" || true)"
    sample  # the instance's last socket counters
    echo "kill $(date +%s.%N)" >>"$work/events"  # taken before the signal: connections end after it
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    start_server
    server_last_exec="$($py "$soak" procstat "$server_pid")"
    log "server killed at ${el}s and started again (pid $server_pid)"
    for ((i = 0; i < 1200; i++)); do  # the client's session back (bounded: 120 s)
      [ "$(grep -c "connected remote" "$work/client.log" || true)" -gt "$connected" ] && break
      sleep 0.1
    done
    if [ "$(grep -c "connected remote" "$work/client.log" || true)" -gt "$connected" ]; then
      echo "reconnected $(date +%s.%N)" >>"$work/events"
    else
      log "WARNING: the client did not connect again within 120 s"
    fi
  fi
  sleep 0.5
done
wait "$load_pid" || die "the load generator failed"
t_load_end="$(date +%s.%N)"
udp_drops="$(($(udp_rcvbuf_errors) - udp_drops0))"
log "load done; settling for $SETTLE s"
sample
sleep "$SETTLE"
sample

# ---- the end levels and the summary -----------------------------------------------
client_end="$($py "$soak" procstat "$client_pid")"
server_end="$($py "$soak" procstat "$server_pid")"
# After the end levels, so that the trim does not change them
client_mem_end="$(memstat --trim "$client_pid")"
server_mem_end="$(memstat --trim "$server_pid")"
count() { cat "$@" 2>/dev/null | grep -c "$pat" || true; }
pat="config was successfully reloaded"; c_ok="$(count "$work/client.log")"; s_ok="$(count "$work"/server-*.log)"
pat="error reloading config"; c_err="$(count "$work/client.log")"; s_err="$(count "$work"/server-*.log)"
pat="lost remote"; lost="$(count "$work/client.log")"
$py - "$work/resources.json" <<PY
import json, sys
json.dump({
    "t_load": $t_load, "t_load_end": $t_load_end, "settle": $SETTLE,
    "client_start": $client_start, "client_end": $client_end,
    "server_first": $server_first, "server_last_exec": $server_last_exec, "server_end": $server_end,
    "mem": {"client_start": $client_mem_start, "client_end": $client_mem_end,
            "server_first": $server_mem_first, "server_end": $server_mem_end},
    "reload": {"client": {"rewrites": $rewrites, "ok": $c_ok, "errors": $c_err},
               "server": {"rewrites": $rewrites, "ok": $s_ok, "errors": $s_err}},
    "dest_open": json.load(open("$work/dest-stats.json"))["open"],
    "relay": json.load(open("$work/relay-stats.json")), "udp_rcvbuf_errors": $udp_drops,
}, open(sys.argv[1], "w"))
PY

header="qel soak  $(date -u +%Y-%m-%dT%H:%M:%SZ)  commit $commit, qel built $(date -u -r "$qel" +%Y-%m-%dT%H:%M:%SZ)
${DURATION}s of load, $STREAMS connections open at all times, $SIZE_MIN..$SIZE_MAX bytes each way per connection, deadline ${DEADLINE}s
relay: loss $LOSS%, duplicate $DUP%, hold back $REORDER% for $HOLD_MS ms, each direction; server SIGKILL + start every ${RESTART_EVERY}s, both configurations rewritten every ${RELOAD_EVERY}s; server profile $PROFILE, dialersCount 1
$(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg); client sessions lost (log 'lost remote'): $lost"
set +e
body="$($py "$soak" summary --load-log "$work/load.jsonl" --dest-log "$work/dest.jsonl" --events "$work/events" \
  --resources "$work/resources.json" --deadline "$DEADLINE" --fd-tolerance "$FD_TOLERANCE" \
  --rss-percent "$RSS_PERCENT" --rss-mb "$RSS_MB" --samples "$work/samples.json")"
rc=$?
set -e
summary="$header

$body"
echo "$summary"
if [ -n "${RESULTS:-}" ]; then echo "$summary" >"$RESULTS"; fi
exit "$rc"
