#!/usr/bin/env bash
# Long-link benchmark: qel next to direct TCP and an ssh -L forward over a link
# with a bottleneck, delay and loss, made of two network namespaces joined by a
# veth pair. Each veth end sends through a tbf qdisc (rate R, burst B, queue
# limit L), each namespace delays what it receives on the veth by D ms
# (nfq_delay on an NFQUEUE) and drops a share P of it at random (iptables
# statistic): each direction sees the bottleneck, D ms and P loss once, RTT 2 x D.
#
# Paths: direct TCP with bbr and with cubic, ssh -L, and qel pairs made from
# examples/client.yaml and examples/server.yaml (keys and addresses filled in):
# as shipped, with options.tuning: fixed, with options.messagePayload: 64512,
# and with FEC off (options.fecShards: -1). Per scenario and round, paths side
# by side: one iperf3 stream with echo round trips on a second connection of
# the same path (queueing delay), idle echo round trips, and on a bottleneck the
# share each side takes when a direct TCP flow (bbr, then cubic) runs with the
# path's flow. Before the scenarios, a loopback reference: one stream through
# each qel configuration on 127.0.0.1 (no namespaces).
#
# Environment knobs (defaults in brackets):
#   SCENARIOS [see DEFAULT_SCENARIOS]  RATE[/BURST[/LIMIT]]:DELAY:LOSS each; RATE a tc rate
#                        (50mbit) or 0/none for no bottleneck, DELAY ms each way, LOSS % each
#                        way; DELAY:LOSS alone means no bottleneck
#   BURST [16kb]         tbf burst when the scenario names none
#   QUEUE_MS [50]        tbf queue limit when the scenario names none: this many ms of the rate
#   PATHS ["direct-bbr direct-cubic ssh qel qel-fixed qel-large qel-nofec"]  (also: qel-long)
#   REPEATS [3]          rounds per scenario; medians are reported
#   DURATION [10]        seconds of every one-stream iperf3 run
#   SHARE [30]           seconds of every shared-bottleneck run (0: none)
#   SHARE_CC ["bbr cubic"]  congestion controls of the competing direct flow
#   RTTS [300; 200 when the delay is >= 50 ms]  idle echo round trips per run
#   LOOPBACK [1]         0: no loopback reference
#   LONG_OPTIONS         YAML lines set under options: of both qel-long ends
#   TCP_CC [namespace's] congestion control on the link's route (ssh, echo connections)
#   NOTE [unset]         a line for the header (e.g. "smoke run")
#   SKIP_BUILD [0]       1: use the binaries already in build-release
#   RESULTS [unset]      also write the summary to this file
#   KEEP [0]             1: keep the temporary directory (configs, logs, raw JSON)
#   HOLD [0]             1: set up the first scenario, print how to use it, wait
#   HOLD_SECONDS [1800]  longest HOLD wait
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/longlink"
tools="$here/longlink_tools.py"
cputool="$root/bench/tunnel/tcp_tools.py"

DEFAULT_SCENARIOS="50mbit:20:0 50mbit:20:1 50mbit:20:5 10mbit:100:1 none:20:0 none:20:1 none:20:5 none:100:1"
SCENARIOS="${SCENARIOS:-$DEFAULT_SCENARIOS}"
BURST="${BURST:-16kb}"
QUEUE_MS="${QUEUE_MS:-50}"
PATHS="${PATHS:-direct-bbr direct-cubic ssh qel qel-fixed qel-large qel-nofec}"
REPEATS="${REPEATS:-3}"
DURATION="${DURATION:-10}"
SHARE="${SHARE:-30}"
SHARE_CC="${SHARE_CC-bbr cubic}"
RTTS="${RTTS:-}"
LOOPBACK="${LOOPBACK:-1}"
DEFAULT_LONG_OPTIONS='  streamWindow: 4194304
  kcpSendWindow: 2048
  kcpReceiveWindow: 2048
  udpReceiveBuffer: 8388608
  udpSendBuffer: 8388608
  messagePayload: 64512'
LONG_OPTIONS="${LONG_OPTIONS-$DEFAULT_LONG_OPTIONS}"
TCP_CC="${TCP_CC:-}"
NOTE="${NOTE:-}"
SKIP_BUILD="${SKIP_BUILD:-0}"
KEEP="${KEEP:-0}"
HOLD="${HOLD:-0}"
HOLD_SECONDS="${HOLD_SECONDS:-1800}"

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
die() { log "ERROR: $*"; exit 1; }

# qel paths: the options each sets on both ends of the examples/ configuration.
declare -A QEL_OPTS=([qel]="" [qel-fixed]="tuning=fixed" [qel-large]="messagePayload=64512"
                     [qel-nofec]="fecShards=-1" [qel-long]="")
while IFS= read -r line; do
  line="$(sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' <<<"$line")"
  [ -z "$line" ] && continue
  [[ "$line" =~ ^([A-Za-z]+):[[:space:]]*(.+)$ ]] || die "LONG_OPTIONS: '$line' is not 'key: value'"
  QEL_OPTS[qel-long]+=" ${BASH_REMATCH[1]}=${BASH_REMATCH[2]}"
done <<<"$LONG_OPTIONS"
is_qel() { [ -n "${QEL_OPTS[$1]+set}" ]; }

for p in $PATHS; do
  case "$p" in direct-bbr | direct-cubic | ssh) ;; *) is_qel "$p" || die "unknown path '$p' (direct-bbr direct-cubic ssh ${!QEL_OPTS[*]})" ;; esac
done
{ [[ "$DURATION" =~ ^[0-9]+$ ]] && [ "$DURATION" -ge 3 ]; } || die "DURATION must be a whole number of seconds, at least 3"
[[ "$SHARE" =~ ^[0-9]+$ ]] || die "SHARE must be a whole number of seconds"
[[ "$REPEATS" =~ ^[1-9][0-9]*$ ]] || die "REPEATS must be at least 1"
[ "$(id -u)" = 0 ] || die "needs root (network namespaces, iptables, tc)"

# ---- tools ------------------------------------------------------------------------
need=(libnetfilter-queue-dev openssh-server openssh-client iptables ethtool iperf3 iproute2
      python3 iputils-ping procps coreutils)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  timeout 600 apt-get update -qq
  timeout 900 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The interpreter itself, resolved once: a version-manager shim costs a process tree per call.
py="$(python3 -c 'import sys; print(sys.executable)')"

# Scenarios, checked before anything starts: label rate_bps rate burst limit delay loss
declare -a SC_LABEL=() SC_BPS=() SC_RATE=() SC_BURST=() SC_LIMIT=() SC_DELAY=() SC_LOSS=()
for sc in $SCENARIOS; do
  read -r l b r bu li d lo < <($py "$tools" scenario "$sc" "$BURST" "$QUEUE_MS" || echo ERROR)
  [ "$l" = ERROR ] && die "scenario '$sc' (RATE[/BURST[/LIMIT]]:DELAY_MS:LOSS_PERCENT, RATE like 50mbit or none)"
  SC_LABEL+=("$l") SC_BPS+=("$b") SC_RATE+=("$r") SC_BURST+=("$bu") SC_LIMIT+=("$li") SC_DELAY+=("$d") SC_LOSS+=("$lo")
done
[ ${#SC_LABEL[@]} -gt 0 ] || die "no scenarios"

# Congestion controls: the direct paths and the competing flows need theirs.
cc_available() { grep -qw "$1" /proc/sys/net/ipv4/tcp_available_congestion_control; }
cc_note=""
for cc in bbr cubic; do
  wanted=0
  [[ " $PATHS " == *" direct-$cc "* ]] && wanted=1
  [[ " $SHARE_CC " == *" $cc "* ]] && wanted=1
  [ "$wanted" = 1 ] || continue
  if ! cc_available "$cc" && command -v modprobe >/dev/null; then
    modprobe "tcp_$cc" 2>/dev/null || true
  fi
  if ! cc_available "$cc"; then
    log "WARNING: TCP congestion control $cc is not available (no tcp_$cc module): direct-$cc and the $cc competitor are skipped"
    cc_note+=" $cc unavailable (skipped);"
    PATHS="${PATHS//direct-$cc/}"
    SHARE_CC="${SHARE_CC//$cc/}"
  fi
done
for cc in $SHARE_CC; do cc_available "$cc" || die "SHARE_CC: congestion control '$cc' is not available"; done

qel="$root/build-release/src/qel/qel"
nfq="$root/build-release/bench/longlink/nfq_delay"
if [ "$SKIP_BUILD" != 1 ]; then
  "$root/scripts/build.sh" Release --target qel nfq_delay -j2
fi
# The binary may be relinked by a build running next to this one: wait (bounded)
# until it exists, has not changed for two seconds and runs.
for ((i = 0; i < 300; i++)); do
  if [ -x "$qel" ] && [ $(($(date +%s) - $(stat -c %Y "$qel"))) -ge 2 ] && "$qel" 2>/dev/null | grep -q '^tKey:'; then
    break
  fi
  [ "$i" = 0 ] && log "waiting for $qel"
  sleep 1
done
"$qel" 2>/dev/null | grep -q '^tKey:' || die "missing or broken $qel (build it or drop SKIP_BUILD)"
[ -x "$nfq" ] || die "missing $nfq (build it or drop SKIP_BUILD)"
# The tree and binary measured (read now: the tree may change while this runs)
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -z "$(git -C "$root" status --porcelain -- src examples 2>/dev/null)" ] || commit="$commit+local changes"
qel_built="$(date -u -r "$qel" +%Y-%m-%dT%H:%M:%SZ)"
started="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
mkdir -p /run/sshd  # sshd's privilege-separation directory
ulimit -n 16384

# ---- state and cleanup --------------------------------------------------------------
work="$(mktemp -d /tmp/qel-longlink-XXXXXX)"
sfx=$$
S="qelb-srv-$sfx"
C="qelb-cli-$sfx"
VS="qbs$sfx"
VC="qbc$sfx"
SA=10.77.0.1
CA=10.77.0.2
QUEUE=1
pids=()
declare -A nfq_pid=() qel_srv=() qel_cli=() qel_where=()

source "$root/bench/lib/qel_pair.sh"  # wait_log, stop_pid

cleaned=0
cleanup() {
  [ "$cleaned" = 1 ] && return
  cleaned=1
  set +e
  local p ns
  for p in "${pids[@]}"; do stop_pid "$p" 5; done
  # Anything else still running inside our namespaces (started by the above).
  for ns in "$S" "$C"; do
    if ip netns list 2>/dev/null | grep -qw "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$p" 2; done
      ip netns del "$ns" 2>/dev/null
    fi
  done
  if [ "$KEEP" = 1 ]; then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ins() { ip netns exec "$S" "$@"; }
inc() { ip netns exec "$C" "$@"; }
exec_in() {  # NS|- command...: become the command, in a namespace or here for -. Run it
  # with & so that $! is the command's own PID (a function run with & is a subshell).
  local ns="$1"
  shift
  if [ "$ns" = - ]; then exec "$@"; else exec ip netns exec "$ns" "$@"; fi
}

tsv="$work/results.tsv"
: >"$tsv"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$tsv"; }

cpu_ticks() {  # pids -> total utime+stime in seconds
  "$py" "$cputool" cpu "$@" 2>/dev/null | $py -c "
import json, sys
d = json.load(sys.stdin); t = d.pop('clk_tck'); print(sum(d.values()) / t)" 2>/dev/null || echo ""
}

iperf_mbs() {  # json -> "MB/s bytes" (nothing when the run failed)
  $py "$tools" iperf "$1"
}

per_gb() {  # cpu0 cpu1 bytes -> CPU seconds per 1e9 bytes, or -
  if [ -n "$1" ] && [ -n "$2" ] && [ -n "$3" ]; then
    $py -c "import sys; print('%.3f' % ((float(sys.argv[2]) - float(sys.argv[1])) / (int(sys.argv[3]) / 1e9)))" "$1" "$2" "$3"
  else
    echo -
  fi
}

# ---- qel pairs ------------------------------------------------------------------------
# One key set for every pair; the files hold private keys, so only root reads them.
"$qel" >"$work/keys-server.txt" 2>/dev/null
"$qel" >"$work/keys-client.txt" 2>/dev/null
chmod 600 "$work/keys-server.txt" "$work/keys-client.txt"

qel_configs() {  # name path server-addr iperf-dst echo-dst local-iperf local-echo
  local n="$1" path="$2" opt opts=()
  for opt in ${QEL_OPTS[$path]}; do opts+=("$opt"); done
  $py "$tools" qelconf "$root/examples/server.yaml" "$work/$n-server.yaml" \
    "$work/keys-server.txt" "$work/keys-client.txt" "$3" "web=$4" "ssh=$5" -- "${opts[@]}"
  $py "$tools" qelconf "$root/examples/client.yaml" "$work/$n-client.yaml" \
    "$work/keys-server.txt" "$work/keys-client.txt" "$3" "web=$6" "ssh=$7" -- "${opts[@]}"
}

start_qel() {  # name [server-ns client-ns, remembered]: (re)start a pair, wait until it serves
  local n="$1" sns cns
  [ $# -ge 3 ] && qel_where[$n]="$2 $3"
  read -r sns cns <<<"${qel_where[$n]}"
  [ -n "${qel_cli[$n]:-}" ] && stop_pid "${qel_cli[$n]}" 5
  [ -n "${qel_srv[$n]:-}" ] && stop_pid "${qel_srv[$n]}" 5
  exec_in "$sns" "$qel" "$work/$n-server.yaml" 2>>"$work/$n-server.log" >/dev/null &
  qel_srv[$n]=$!
  pids+=($!)
  wait_log "$work/$n-server.log" "server will be listening on" 20 || return 1
  exec_in "$cns" "$qel" "$work/$n-client.yaml" 2>>"$work/$n-client.log" >/dev/null &
  qel_cli[$n]=$!
  pids+=($!)
  wait_log "$work/$n-client.log" "connected remote" 60 || return 1
  log "$n up: server pid ${qel_srv[$n]}, client pid ${qel_cli[$n]}"
}

stop_qel() {  # name
  stop_pid "${qel_cli[$1]}" 5
  stop_pid "${qel_srv[$1]}" 5
}

qel_restarts=0
ensure_qel() {  # name: restart the pair when either process has gone
  local n="$1"
  if ! kill -0 "${qel_srv[$n]}" 2>/dev/null || ! kill -0 "${qel_cli[$n]}" 2>/dev/null; then
    log "WARNING: $n pair died (see $work/$n-*.log); restarting it"
    qel_restarts=$((qel_restarts + 1))
    start_qel "$n" || log "WARNING: $n did not come back"
  fi
}

# ---- loopback reference ------------------------------------------------------------
# The same binary and configurations on 127.0.0.1 in this namespace, free ports.
loopback_reference() {
  local lo_paths=() p r port spare udp li le out mbps bytes c0 c1 lo_iperf
  for p in $PATHS; do is_qel "$p" && lo_paths+=("$p"); done
  [ ${#lo_paths[@]} -gt 0 ] || return 0
  read -r port spare < <($py "$cputool" freeport 2)
  iperf3 -s -p "$port" >>"$work/iperf3-loopback.log" 2>&1 &
  lo_iperf=$!
  pids+=($!)
  $py "$cputool" wait "$port" 10
  for p in "${lo_paths[@]}"; do
    read -r udp < <($py "$cputool" freeudp 1)
    read -r li le < <($py "$cputool" freeport 2)
    qel_configs "lo-$p" "$p" "127.0.0.1:$udp" "127.0.0.1:$port" "127.0.0.1:$spare" "127.0.0.1:$li" "127.0.0.1:$le"
    start_qel "lo-$p" - - || die "loopback pair for $p did not come up"
    $py "$cputool" wait "$li" 20
    declare -g "lo_port_${p//-/_}=$li"
  done
  for ((r = 1; r <= REPEATS; r++)); do
    log "loopback reference round $r/$REPEATS"
    for p in "${lo_paths[@]}"; do
      local pv="lo_port_${p//-/_}"
      out="$work/iperf-loopback-$r-$p.json"
      ensure_qel "lo-$p"
      c0="$(cpu_ticks "${qel_srv[lo-$p]}" "${qel_cli[lo-$p]}")"
      timeout -k 5 $((DURATION + 30)) iperf3 -c 127.0.0.1 -p "${!pv}" -t "$DURATION" -J \
        --connect-timeout 10000 >"$out" 2>&1 || log "iperf3 loopback $p failed"
      c1="$(cpu_ticks "${qel_srv[lo-$p]}" "${qel_cli[lo-$p]}")"
      read -r mbps bytes < <(iperf_mbs "$out"; echo)
      record loopback "$r" "$p" mb "${mbps:--}"
      record loopback "$r" "$p" cpu "$(per_gb "$c0" "$c1" "$bytes")"
      log "  loopback $p: ${mbps:--} MB/s"
      sleep 1
    done
  done
  for p in "${lo_paths[@]}"; do stop_qel "lo-$p"; done
  stop_pid "$lo_iperf" 3
}
[ "$LOOPBACK" = 1 ] && [ "$HOLD" != 1 ] && loopback_reference

# ---- the link -------------------------------------------------------------------------
log "namespaces $S ($SA) and $C ($CA)"
ip netns add "$S"
ip netns add "$C"
ip link add "$VS" type veth peer name "$VC"
ip link set "$VS" netns "$S"
ip link set "$VC" netns "$C"
ins ip addr add "$SA/24" dev "$VS"
inc ip addr add "$CA/24" dev "$VC"
for ns in "$S" "$C"; do ip -n "$ns" link set lo up; done
ins ip link set "$VS" mtu 1500 up
inc ip link set "$VC" mtu 1500 up
# No segmentation offloads: one dropped packet is one datagram or one segment, and
# tbf meters frames as they go on the wire.
ins ethtool -K "$VS" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
inc ethtool -K "$VC" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
# TCP congestion control of the ssh and echo connections: the namespace's default,
# or TCP_CC set on the link's route (a route may name any available one). The
# direct paths and competing flows choose theirs with iperf3 -C.
tcp_cc="$(ins sysctl -n net.ipv4.tcp_congestion_control)"
if [ -n "$TCP_CC" ]; then
  ins ip route replace 10.77.0.0/24 dev "$VS" proto kernel scope link src "$SA" congctl "$TCP_CC"
  inc ip route replace 10.77.0.0/24 dev "$VC" proto kernel scope link src "$CA" congctl "$TCP_CC"
  tcp_cc="$TCP_CC"
fi
# Delay on the receiving side of each namespace. (On egress the held packets would
# still be charged to their sending sockets, and TCP small queues would then stall
# the sender after a few packets; veth orphans them on the way across.)
ins iptables -t mangle -A PREROUTING -i "$VS" -j NFQUEUE --queue-num "$QUEUE"
inc iptables -t mangle -A PREROUTING -i "$VC" -j NFQUEUE --queue-num "$QUEUE"

cur_delay=""
start_delay() {  # ms
  local ns key
  for key in S C; do
    ns="${!key}"
    if [ -n "${nfq_pid[$key]:-}" ]; then
      stop_pid "${nfq_pid[$key]}" 5
      grep 'dropped' "$work/nfq-$key.log" >>"$work/nfq-history.log" 2>/dev/null || true
    fi
    ip netns exec "$ns" "$nfq" --queue "$QUEUE" --delay-ms "$1" >"$work/nfq-$key.log" 2>&1 &
    nfq_pid[$key]=$!
    pids+=($!)
  done
  wait_log "$work/nfq-S.log" ready 10 || die "nfq_delay did not start"
  wait_log "$work/nfq-C.log" ready 10 || die "nfq_delay did not start"
  cur_delay="$1"
}

# The bottleneck: tbf at the root of both veth ends (their egress), or none.
set_bottleneck() {  # rate burst limit (rate none: no qdisc)
  local ns dev
  for ns in "$S" "$C"; do
    dev="$([ "$ns" = "$S" ] && echo "$VS" || echo "$VC")"
    if [ "$1" = none ]; then
      tc -n "$ns" qdisc del dev "$dev" root 2>/dev/null || true
    else
      tc -n "$ns" qdisc replace dev "$dev" root tbf rate "$1" burst "$2" limit "$3"
    fi
  done
}

tbf_drops() {  # packets both tbf qdiscs dropped so far
  local s=0 d ns dev
  for ns in "$S" "$C"; do
    dev="$([ "$ns" = "$S" ] && echo "$VS" || echo "$VC")"
    d="$(tc -n "$ns" -s -j qdisc show dev "$dev" 2>/dev/null | $py "$tools" tcdrops)"
    s=$((s + ${d:-0}))
  done
  echo "$s"
}

check_ping() {  # delay ms -> prints the average RTT; dies when it is off
  local out avg n
  out="$(inc timeout 30 ping -U -n -q -c 10 -i 0.2 -W 5 "$SA" 2>&1 || true)"
  read -r avg n < <(echo "$out" | $py "$tools" ping)
  # -q prints only the summary; count replies from it
  n="$(echo "$out" | sed -n 's/.* \([0-9]\+\) received.*/\1/p')"
  if [ -z "$n" ] || [ "$n" -lt 5 ] || [ "$avg" = nan ]; then
    echo "$out" >&2
    die "ping across the link failed"
  fi
  if ! $py -c "import sys; a, d = float(sys.argv[1]), float(sys.argv[2]); sys.exit(0 if 2*d - 0.5 <= a <= 2*d + max(3, 0.15*2*d) else 1)" "$avg" "$1"; then
    echo "$out" >&2
    die "ping RTT $avg ms, expected about $($py -c "print(2 * $1)") ms"
  fi
  echo "$avg"
}

set_loss() {  # percent
  local ns dev
  for ns in "$S" "$C"; do
    dev="$([ "$ns" = "$S" ] && echo "$VS" || echo "$VC")"
    ip netns exec "$ns" iptables -F INPUT
    # The first rule only counts what arrives, for the observed loss.
    ip netns exec "$ns" iptables -A INPUT -i "$dev"
    if [ "$1" != 0 ]; then
      ip netns exec "$ns" iptables -A INPUT -i "$dev" \
        -m statistic --mode random --probability "$($py -c "print($1 / 100)")" -j DROP
    fi
  done
}

nfq_drops() {  # packets the kernel dropped for our queues (full queue or full socket), both namespaces
  local ns s=0 d
  for ns in "$S" "$C"; do
    d="$(ip netns exec "$ns" cat /proc/net/netfilter/nfnetlink_queue 2>/dev/null | awk -v q="$QUEUE" '$1 == q {print $6 + $7}')"
    s=$((s + ${d:-0}))
  done
  echo "$s"
}

# Observed loss: the rule counters, added up over the parts of a scenario that ran
# at its loss (the sharing runs at 0% flush them and are not counted).
declare -A arrived=() dropped=()
reset_loss_counts() { arrived=([S]=0 [C]=0) dropped=([S]=0 [C]=0); }
take_loss_counts() {  # add the counters to the sums (call before set_loss flushes them)
  local key all drop
  for key in S C; do
    read -r all drop < <(ip netns exec "${!key}" iptables -nvxL INPUT | awk '
      $1 ~ /^[0-9]+$/ { if (n == 0) all = $1; else if ($3 == "DROP") drop = $1; n++ }
      END { print all + 0, drop + 0 }')
    arrived[$key]=$((arrived[$key] + all))
    dropped[$key]=$((dropped[$key] + drop))
  done
}
observed_loss() {  # S|C -> dropped / arrived in % over the sums
  $py -c "import sys; a, d = int(sys.argv[1]), int(sys.argv[2]); print('%.3f' % (100 * d / a) if a else '-')" \
    "${arrived[$1]}" "${dropped[$1]}"
}

wire_sample() {  # -> "tx rx delivered": bytes the client side sent and received (as the
  # server-side veth end counts them, the same frames) and bytes the iperf3 server has read
  ins "$py" "$tools" wiresample "$VS" "$IPERF_PORT"
}

# ---- services in the server namespace --------------------------------------------
IPERF_PORT=5201   # the path's flow
RIVAL_PORT=5202   # the competing direct TCP flow
ECHO_PORT=7000
SSH_PORT=2222
declare -A iperf_srv=()
start_iperf_server() {  # port
  [ -n "${iperf_srv[$1]:-}" ] && stop_pid "${iperf_srv[$1]}" 3
  ip netns exec "$S" iperf3 -s -p "$1" >>"$work/iperf3-server-$1.log" 2>&1 &
  iperf_srv[$1]=$!
  pids+=($!)
  ins "$py" "$tools" wait 127.0.0.1 "$1" 10
}

start_delay "${SC_DELAY[0]}"

start_iperf_server "$IPERF_PORT"
start_iperf_server "$RIVAL_PORT"
ip netns exec "$S" "$py" "$tools" echo 0.0.0.0 "$ECHO_PORT" >"$work/echo.log" 2>&1 &
pids+=($!)
ins "$py" "$tools" wait 127.0.0.1 "$ECHO_PORT" 10

# sshd with its own configuration and keys, and one ssh -L in the client namespace
SSH_IPERF=15201
SSH_ECHO=17000
if [[ " $PATHS " == *" ssh "* ]]; then
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh_host_key" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_key" >/dev/null
  cp "$work/client_key.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<CFG
Port $SSH_PORT
ListenAddress $SA
HostKey $work/ssh_host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
CFG
  ip netns exec "$S" /usr/sbin/sshd -D -e -f "$work/sshd_config" >"$work/sshd.log" 2>&1 &
  pids+=($!)
  inc "$py" "$tools" wait "$SA" "$SSH_PORT" 20
  ip netns exec "$C" ssh -N -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o ExitOnForwardFailure=yes -o ConnectTimeout=30 -o ServerAliveInterval=30 \
    -i "$work/client_key" -p "$SSH_PORT" \
    -L "127.0.0.1:$SSH_IPERF:127.0.0.1:$IPERF_PORT" -L "127.0.0.1:$SSH_ECHO:127.0.0.1:$ECHO_PORT" \
    "root@$SA" >"$work/ssh.log" 2>&1 &
  pids+=($!)
  inc "$py" "$tools" wait 127.0.0.1 "$SSH_IPERF" 30 || { cat "$work/ssh.log" "$work/sshd.log" >&2; die "ssh -L did not come up"; }
  inc "$py" "$tools" wait 127.0.0.1 "$SSH_ECHO" 10
fi

# ---- qel pairs across the link ---------------------------------------------------------
declare -A UDP_PORT=() LOCAL_IPERF=() LOCAL_ECHO=()
k=0
for n in $PATHS; do
  is_qel "$n" || continue
  UDP_PORT[$n]=$((4000 + k))
  LOCAL_IPERF[$n]=$((25201 + 1000 * k))
  LOCAL_ECHO[$n]=$((27000 + 1000 * k))
  k=$((k + 1))
  qel_configs "$n" "$n" "$SA:${UDP_PORT[$n]}" "127.0.0.1:$IPERF_PORT" "127.0.0.1:$ECHO_PORT" \
    "127.0.0.1:${LOCAL_IPERF[$n]}" "127.0.0.1:${LOCAL_ECHO[$n]}"
  start_qel "$n" "$S" "$C" || die "$n did not come up"
  inc "$py" "$tools" wait 127.0.0.1 "${LOCAL_IPERF[$n]}" 20
  inc "$py" "$tools" wait 127.0.0.1 "${LOCAL_ECHO[$n]}" 20
done

# ---- measurements -------------------------------------------------------------------
target() {  # path kind(iperf|echo) -> "host port"
  case "$1:$2" in
    direct-*:iperf) echo "$SA $IPERF_PORT" ;;
    direct-*:echo) echo "$SA $ECHO_PORT" ;;
    ssh:iperf) echo "127.0.0.1 $SSH_IPERF" ;;
    ssh:echo) echo "127.0.0.1 $SSH_ECHO" ;;
    *:iperf) echo "127.0.0.1 ${LOCAL_IPERF[$1]}" ;;
    *:echo) echo "127.0.0.1 ${LOCAL_ECHO[$1]}" ;;
  esac
}
cc_args() {  # path -> iperf3 arguments choosing its congestion control
  case "$1" in direct-*) echo "-C ${1#direct-}" ;; esac
}

iperf_client() {  # out host port seconds [args]: one iperf3 client in the client namespace
  local out="$1" host="$2" port="$3" secs="$4"
  shift 4
  inc timeout -k 5 $((secs + 30)) iperf3 -c "$host" -p "$port" -t "$secs" -J --connect-timeout 10000 "$@" \
    >"$out" 2>&1
}

iperf_failed() {  # out path: log the error, restart the servers (they may think a test still runs)
  log "iperf3 $2 failed: $(tr -d '\n' <"$1" | grep -o '"error":[^}]*' | head -c 200)"
  start_iperf_server "$IPERF_PORT"
  start_iperf_server "$RIVAL_PORT"
}

us_pair() {  # rtt JSON -> "p50_us p99_us" or "- -"
  $py -c "
import json, sys
try:
    d = json.loads(sys.argv[1]); print('%.0f %.0f' % (d['p50_us'], d['p99_us']) if d['count'] else '- -')
except Exception:
    print('- -')" "$1"
}

# One stream: MB/s, wire bytes, CPU, and echo round trips on a second connection meanwhile.
stream_run() {  # label round path
  local sc="$1" r="$2" path="$3" host port ehost eport out ej wa wb mbps bytes c0="" c1="" epid spid p50 p99
  local tx0 rx0 d0 tx1 rx1 d1
  read -r host port < <(target "$path" iperf)
  read -r ehost eport < <(target "$path" echo)
  out="$work/iperf-${sc//[:\/]/_}-$r-$path.json"
  ej="$work/loaded-${sc//[:\/]/_}-$r-$path.json"
  wa="$work/wire-${sc//[:\/]/_}-$r-$path-a.txt"
  wb="$work/wire-${sc//[:\/]/_}-$r-$path-b.txt"
  rm -f "$wa" "$wb"
  is_qel "$path" && ensure_qel "$path" && c0="$(cpu_ticks "${qel_srv[$path]}" "${qel_cli[$path]}")"
  # The echo connection opens now and starts its round trips a second into the
  # transfer, and stops a second before its end. Wire bytes are counted over the
  # same window, against what the iperf3 server read meanwhile: data buffered in
  # a path at the start or the end of the run counts on neither side.
  inc timeout -k 5 $((DURATION + 60)) "$py" "$tools" rttfor "$ehost" "$eport" 1 $((DURATION - 2)) 100 \
    >"$ej" 2>>"$work/echo-errors.log" &
  epid=$!
  { sleep 1; wire_sample >"$wa"; sleep $((DURATION - 2)); wire_sample >"$wb"; } &
  spid=$!
  # shellcheck disable=SC2046
  iperf_client "$out" "$host" "$port" "$DURATION" $(cc_args "$path") || iperf_failed "$out" "$path"
  is_qel "$path" && c1="$(cpu_ticks "${qel_srv[$path]}" "${qel_cli[$path]}")"
  wait "$spid" || true
  wait "$epid" || true
  read -r mbps bytes < <(iperf_mbs "$out"; echo)
  record "$sc" "$r" "$path" mb "${mbps:--}"
  read -r tx0 rx0 d0 <"$wa" || true
  read -r tx1 rx1 d1 <"$wb" || true
  if [ -n "$mbps" ] && [ -n "${d1:-}" ] && [ -n "${d0:-}" ] && [ $((d1 - d0)) -gt 0 ]; then
    record "$sc" "$r" "$path" wire "$($py -c "print('%.4f' % (($tx1 - $tx0) / ($d1 - $d0)))")"
    record "$sc" "$r" "$path" back "$($py -c "print('%.4f' % (($rx1 - $rx0) / ($d1 - $d0)))")"
  else
    record "$sc" "$r" "$path" wire -
    record "$sc" "$r" "$path" back -
  fi
  is_qel "$path" && record "$sc" "$r" "$path" cpu "$(per_gb "$c0" "$c1" "$bytes")"
  read -r p50 p99 < <(us_pair "$(cat "$ej" 2>/dev/null)")
  record "$sc" "$r" "$path" lp50 "$p50"
  record "$sc" "$r" "$path" lp99 "$p99"
  log "  $path: ${mbps:--} MB/s, echo under load p50 $p50 us p99 $p99 us"
  sleep 1  # let the iperf3 server return to listening
}

echo_run() {  # label round path count delay
  local sc="$1" r="$2" path="$3" host port j p50 p99
  read -r host port < <(target "$path" echo)
  is_qel "$path" && ensure_qel "$path"
  j="$(inc timeout -k 5 "$($py -c "print(int(60 + $4 * 2 * $5 / 1000 * 4))")" \
    "$py" "$tools" rtt "$host" "$port" "$4" 100 2>>"$work/echo-errors.log" || true)"
  read -r p50 p99 < <(us_pair "$j")
  record "$sc" "$r" "$path" p50 "$p50"
  record "$sc" "$r" "$path" p99 "$p99"
  log "  $path idle echo: p50 $p50 us, p99 $p99 us"
}

# The path's flow and one direct TCP flow (congestion control cc) on the bottleneck together.
share_run() {  # label round path cc
  local sc="$1" r="$2" path="$3" cc="$4" host port a b pa pb mbps rest
  read -r host port < <(target "$path" iperf)
  a="$work/share-${sc//[:\/]/_}-$r-$path-$cc-path.json"
  b="$work/share-${sc//[:\/]/_}-$r-$path-$cc-tcp.json"
  is_qel "$path" && ensure_qel "$path"
  iperf_client "$b" "$SA" "$RIVAL_PORT" "$SHARE" -C "$cc" &
  pb=$!
  # shellcheck disable=SC2046
  iperf_client "$a" "$host" "$port" "$SHARE" $(cc_args "$path") &
  pa=$!
  wait "$pa" || iperf_failed "$a" "$path (sharing)"
  wait "$pb" || iperf_failed "$b" "direct $cc (sharing)"
  read -r mbps rest < <(iperf_mbs "$a"; echo)
  record "$sc" "$r" "$path" "share_${cc}_path" "${mbps:--}"
  local m2
  read -r m2 rest < <(iperf_mbs "$b"; echo)
  record "$sc" "$r" "$path" "share_${cc}_tcp" "${m2:--}"
  log "  $path with direct $cc: ${mbps:--} and ${m2:--} MB/s"
  sleep 1
}

hold() {  # index of the first scenario
  cat <<TXT

The link is up: ${SC_LABEL[$1]} (bottleneck ${SC_RATE[$1]}, delay ${SC_DELAY[$1]} ms each way, loss ${SC_LOSS[$1]}% each way).
  server namespace $S ($SA, $VS), client namespace $C ($CA, $VC)
  nfq_delay pids ${nfq_pid[S]} ${nfq_pid[C]}, NFQUEUE $QUEUE in both, rules: ip netns exec $S iptables-save
  bottleneck: tc -n $C -s qdisc show dev $VC
  configs and logs: $work
Measure from the client namespace, e.g.:
  ip netns exec $C iperf3 -c $SA -p $IPERF_PORT -C cubic       # direct (a competing flow: -p $RIVAL_PORT)
  ip netns exec $C $py $tools rtt $SA $ECHO_PORT 100 100       # direct echo
TXT
  [[ " $PATHS " == *" ssh "* ]] && echo "  ip netns exec $C iperf3 -c 127.0.0.1 -p $SSH_IPERF           # ssh -L (echo on $SSH_ECHO)"
  for n in $PATHS; do
    is_qel "$n" && echo "  ip netns exec $C iperf3 -c 127.0.0.1 -p ${LOCAL_IPERF[$n]}           # $n (echo on ${LOCAL_ECHO[$n]}; pids ${qel_srv[$n]} ${qel_cli[$n]})"
  done
  cat <<TXT
Holding for up to $HOLD_SECONDS s; Ctrl-C, kill $$ or 'touch $work/release' ends it and cleans up.
TXT
  local i
  for ((i = 0; i < HOLD_SECONDS; i++)); do
    [ -e "$work/release" ] && break
    sleep 1
  done
}

declare -A shared=()  # rate:delay pairs whose sharing was measured
for i in "${!SC_LABEL[@]}"; do
  sc="${SC_LABEL[$i]}"
  delay="${SC_DELAY[$i]}"
  loss="${SC_LOSS[$i]}"
  [ "$cur_delay" = "$delay" ] || start_delay "$delay"
  set_bottleneck "${SC_RATE[$i]}" "${SC_BURST[$i]}" "${SC_LIMIT[$i]}"
  set_loss 0
  p="$(check_ping "$delay")"
  log "scenario $sc: ping RTT $p ms (expected $($py -c "print(2 * $delay)") ms)"
  record "$sc" 0 - ping "$p"
  set_loss "$loss"
  reset_loss_counts
  if [ "$HOLD" = 1 ]; then
    hold "$i"
    exit 0
  fi
  rtts="$RTTS"
  [ -z "$rtts" ] && rtts="$($py -c "print(300 if $delay < 50 else 200)")"
  # Sharing: once per bottleneck and delay, at 0% loss (in the scenario with 0%
  # loss, or in the first one with that bottleneck and delay when none has it).
  do_share=0
  key="${SC_LABEL[$i]%:*}"
  if [ "${SC_BPS[$i]}" != 0 ] && [ "$SHARE" -gt 0 ] && [ -n "${SHARE_CC// /}" ] && [ -z "${shared[$key]:-}" ]; then
    do_share=1
    for j in "${!SC_LABEL[@]}"; do
      [ "${SC_LABEL[$j]%:*}" = "$key" ] && [ "${SC_LOSS[$j]}" = 0 ] && [ "$j" != "$i" ] && do_share=0
    done
  fi
  n0="$(cpu_ticks "${nfq_pid[S]}" "${nfq_pid[C]}")"
  d0="$(nfq_drops)"
  t0="$(tbf_drops)"
  for ((r = 1; r <= REPEATS; r++)); do
    log "scenario $sc round $r/$REPEATS: one stream, echo on a second connection"
    for path in $PATHS; do stream_run "$sc" "$r" "$path"; done
    log "scenario $sc round $r/$REPEATS: idle echo, $rtts round trips"
    for path in $PATHS; do echo_run "$sc" "$r" "$path" "$rtts" "$delay"; done
    if [ "$do_share" = 1 ]; then
      [ "$loss" = 0 ] || { take_loss_counts; set_loss 0; }
      for cc in $SHARE_CC; do
        log "scenario $sc round $r/$REPEATS: sharing the bottleneck with direct $cc, 0% loss, ${SHARE}s"
        for path in $PATHS; do share_run "$sc" "$r" "$path" "$cc"; done
      done
      [ "$loss" = 0 ] || set_loss "$loss"
    fi
  done
  [ "$do_share" = 1 ] && { shared[$key]=1; record "$sc" 0 - share_seconds "$SHARE"; }
  n1="$(cpu_ticks "${nfq_pid[S]}" "${nfq_pid[C]}")"
  [ -n "$n0" ] && [ -n "$n1" ] && record "$sc" 0 - nfq_cpu "$($py -c "print('%.1f' % ($n1 - $n0))")"
  take_loss_counts
  record "$sc" 0 - loss_srv "$(observed_loss S)"
  record "$sc" 0 - loss_cli "$(observed_loss C)"
  record "$sc" 0 - nfq_drop "$(($(nfq_drops) - d0))"
  record "$sc" 0 - tbf_drop "$(($(tbf_drops) - t0))"
  log "scenario $sc done"
done

# ---- summary --------------------------------------------------------------------------
opts_text=""
for n in $PATHS; do
  if is_qel "$n"; then
    o="$(sed -e 's/^ *//' -e 's/=/: /g' -e 's/ \([A-Za-z]*:\)/, \1/g' <<<"${QEL_OPTS[$n]}")"
    opts_text+=" $n {${o:-as shipped}};"
  fi
done
header="qel bottleneck benchmark  started $started, ended $(date -u +%Y-%m-%dT%H:%M:%SZ)  commit $commit at the start, qel built $qel_built${NOTE:+
NOTE: $NOTE}
scenarios $SCENARIOS (rate[/burst/limit]:delay ms each way:loss % each way; tbf burst $BURST, limit $QUEUE_MS ms of the rate unless named)
$REPEATS rounds (medians), paths side by side in each; iperf3 one stream ${DURATION}s; sharing ${SHARE}s with direct ${SHARE_CC:-nothing}; idle echo ${RTTS:-300 (200 at >= 50 ms)} x 100 B
qel: examples/client.yaml and examples/server.yaml, keys and addresses filled in, and under options: on both ends:$opts_text
TCP congestion control of ssh and echo connections $tcp_cc;${cc_note} $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg); qel restarts during the run: $qel_restarts
MB/s = 1e6 bytes/s received by iperf3; of link = MB/s x 8 / rate; of lo = MB/s / the same configuration's loopback MB/s;
wire/B = bytes the client-side veth sent (Ethernet frames) per byte the iperf3 server read, both from 1 s after the start to 1 s before the end; back/B = bytes it received (the return direction: acknowledgements) per byte read;
load p50/p99 = ms of 100-byte echo round trips on a second connection of the same path during the iperf3 run; idle p50/p99 = the same with nothing else running;
CPU s/GB = utime+stime of both qel processes per 1e9 bytes received"
summary="$($py "$tools" summary "$tsv" "$header" "$BURST" "$QUEUE_MS" "$PATHS")"
echo "$summary"
if [ -n "${RESULTS:-}" ]; then echo "$summary" >"$RESULTS"; fi
