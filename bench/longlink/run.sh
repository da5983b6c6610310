#!/usr/bin/env bash
# Long-link benchmark: qel next to direct TCP and an ssh -L forward over a link
# with delay and loss, made of two network namespaces joined by a veth pair.
# Each namespace delays what it receives on the veth by D ms (nfq_delay on an
# NFQUEUE) and drops a share P of it at random (iptables statistic), so each
# direction sees D ms and P loss once: RTT = 2 x D.
#
# Paths: direct (TCP to the server namespace's address), ssh (ssh -L), qel (the
# defaults: only the server's profile set), qel-long (the long-link options on
# both ends). Per scenario and round, every path runs iperf3 with one stream,
# iperf3 with four streams and a 100-byte echo test, interleaved.
#
# Environment knobs (defaults in brackets):
#   SCENARIOS ["20:0 20:1 20:5 100:1"]  delay ms each way : loss % each way
#   PATHS ["direct ssh qel qel-long"]
#   REPEATS [3]          rounds per scenario; medians are reported
#   DURATION [10]        seconds of every iperf3 run
#   RTTS [300; 200 when the delay is >= 50 ms]  echo round trips per run
#   PROFILE [fast]       profile the qel server announces
#   LONG_PROFILE [$PROFILE]  profile of the qel-long server
#   LONG_OPTIONS         YAML lines added under options: of both qel-long ends
#   TCP_CC [system's]    TCP congestion control in both namespaces (bbr, cubic, ...)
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

SCENARIOS="${SCENARIOS:-20:0 20:1 20:5 100:1}"
PATHS="${PATHS:-direct ssh qel qel-long}"
REPEATS="${REPEATS:-3}"
DURATION="${DURATION:-10}"
RTTS="${RTTS:-}"
PROFILE="${PROFILE:-fast}"
LONG_PROFILE="${LONG_PROFILE:-$PROFILE}"
DEFAULT_LONG_OPTIONS='  streamWindow: 4194304
  kcpSendWindow: 2048
  kcpReceiveWindow: 2048
  udpReceiveBuffer: 8388608
  udpSendBuffer: 8388608
  messagePayload: 64512'
LONG_OPTIONS="${LONG_OPTIONS-$DEFAULT_LONG_OPTIONS}"
TCP_CC="${TCP_CC:-}"
SKIP_BUILD="${SKIP_BUILD:-0}"
KEEP="${KEEP:-0}"
HOLD="${HOLD:-0}"
HOLD_SECONDS="${HOLD_SECONDS:-1800}"

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
die() { log "ERROR: $*"; exit 1; }

for p in $PATHS; do
  case "$p" in direct | ssh | qel | qel-long) ;; *) die "unknown path '$p' (direct ssh qel qel-long)" ;; esac
done
for sc in $SCENARIOS; do
  [[ "$sc" =~ ^[0-9]+(\.[0-9]+)?:[0-9]+(\.[0-9]+)?$ ]] || die "bad scenario '$sc' (DELAY_MS:LOSS_PERCENT)"
done
[ "$(id -u)" = 0 ] || die "needs root (network namespaces, iptables)"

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
[ -z "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ] || commit="$commit+local changes"
qel_built="$(date -u -r "$qel" +%Y-%m-%dT%H:%M:%SZ)"
# The interpreter itself, resolved once: a version-manager shim costs a process tree per call.
py="$(python3 -c 'import sys; print(sys.executable)')"
mkdir -p /run/sshd  # sshd's privilege-separation directory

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
declare -A nfq_pid=() qel_srv=() qel_cli=()

source "$root/bench/lib/qel_pair.sh"  # qel_keys, qel_*_yaml, wait_log, stop_pid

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
# No segmentation offloads: one dropped packet is one datagram or one segment.
ins ethtool -K "$VS" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
inc ethtool -K "$VC" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
# TCP congestion control across the link: the host's default, or TCP_CC set on
# the link's route (a namespace may only pick from the host's allowed list as its
# default; a route may name any available one).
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
    die "ping RTT $avg ms, expected about $(($1 * 2)) ms"
  fi
  echo "$avg"
}

set_loss() {  # percent
  local ns
  for ns in "$S" "$C"; do
    ip netns exec "$ns" iptables -F INPUT
    # The first rule only counts what arrives, for the observed loss.
    ip netns exec "$ns" iptables -A INPUT -i "$([ "$ns" = "$S" ] && echo "$VS" || echo "$VC")"
    if [ "$1" != 0 ]; then
      ip netns exec "$ns" iptables -A INPUT -i "$([ "$ns" = "$S" ] && echo "$VS" || echo "$VC")" \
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

observed_loss() {  # ns -> dropped / arrived in % (from the rule counters)
  ip netns exec "$1" iptables -nvxL INPUT | awk '
    $1 ~ /^[0-9]+$/ { if (n == 0) all = $1; else if ($3 == "DROP") drop = $1; n++ }
    END { if (all > 0) printf "%.3f\n", 100 * drop / all; else print "-" }'
}

# ---- services in the server namespace --------------------------------------------
IPERF_PORT=5201
ECHO_PORT=7000
SSH_PORT=2222
iperf_pid=""
start_iperf_server() {
  [ -n "$iperf_pid" ] && stop_pid "$iperf_pid" 3
  ip netns exec "$S" iperf3 -s -p "$IPERF_PORT" >>"$work/iperf3-server.log" 2>&1 &
  iperf_pid=$!
  pids+=($!)
  ins "$py" "$tools" wait 127.0.0.1 "$IPERF_PORT" 10
}

first_sc="${SCENARIOS%% *}"
start_delay "${first_sc%%:*}"

start_iperf_server
ip netns exec "$S" "$py" "$tools" echo 0.0.0.0 "$ECHO_PORT" >"$work/echo.log" 2>&1 &
pids+=($!)
ins "$py" "$tools" wait 127.0.0.1 "$ECHO_PORT" 10

# sshd with its own configuration and keys, and one ssh -L in the client namespace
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
SSH_IPERF=15201
SSH_ECHO=17000
if [[ " $PATHS " == *" ssh "* ]]; then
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

# ---- qel: one server and client pair per qel path ---------------------------------
qel_keys
# LONG_OPTIONS lines, each indented by two spaces under options:
long_opts="$(printf '%s\n' "$LONG_OPTIONS" | sed -e '/^[[:space:]]*$/d' -e 's/^[[:space:]]*/  /')"
declare -A UDP_PORT=([qel]=4000 [qel-long]=4001)
declare -A LOCAL_IPERF=([qel]=25201 [qel-long]=35201)
declare -A LOCAL_ECHO=([qel]=27000 [qel-long]=37000)

write_qel_configs() {  # name
  local n="$1" sopts="" copts=""
  if [ "$n" = qel-long ]; then
    sopts="  profile: $LONG_PROFILE"$'\n'"$long_opts"
    copts="$long_opts"
  else
    sopts="  profile: $PROFILE"
  fi
  qel_server_yaml "$work/$n-server.yaml" "$SA:${UDP_PORT[$n]}" \
    "  iperf: \"127.0.0.1:$IPERF_PORT\""$'\n'"  echo: \"127.0.0.1:$ECHO_PORT\"" "$sopts"
  qel_client_yaml "$work/$n-client.yaml" "$SA:${UDP_PORT[$n]}" \
    "  iperf: \"127.0.0.1:${LOCAL_IPERF[$n]}\""$'\n'"  echo: \"127.0.0.1:${LOCAL_ECHO[$n]}\"" "$copts"
}

qel_restarts=0
start_qel() {  # name
  local n="$1"
  [ -n "${qel_cli[$n]:-}" ] && stop_pid "${qel_cli[$n]}" 5
  [ -n "${qel_srv[$n]:-}" ] && stop_pid "${qel_srv[$n]}" 5
  ip netns exec "$S" "$qel" "$work/$n-server.yaml" 2>>"$work/$n-server.log" >/dev/null &
  qel_srv[$n]=$!
  pids+=($!)
  wait_log "$work/$n-server.log" "server will be listening on" 20 || return 1
  ip netns exec "$C" "$qel" "$work/$n-client.yaml" 2>>"$work/$n-client.log" >/dev/null &
  qel_cli[$n]=$!
  pids+=($!)
  wait_log "$work/$n-client.log" "connected remote" 60 || return 1
  inc "$py" "$tools" wait 127.0.0.1 "${LOCAL_IPERF[$n]}" 20 || return 1
  inc "$py" "$tools" wait 127.0.0.1 "${LOCAL_ECHO[$n]}" 20 || return 1
  log "$n up: server pid ${qel_srv[$n]}, client pid ${qel_cli[$n]}"
}

ensure_qel() {  # name: restart the pair when either process has gone
  local n="$1"
  if ! kill -0 "${qel_srv[$n]}" 2>/dev/null || ! kill -0 "${qel_cli[$n]}" 2>/dev/null; then
    log "WARNING: $n pair died (see $work/$n-*.log); restarting it"
    qel_restarts=$((qel_restarts + 1))
    start_qel "$n" || log "WARNING: $n did not come back"
  fi
}

for n in qel qel-long; do
  if [[ " $PATHS " == *" $n "* ]]; then
    write_qel_configs "$n"
    start_qel "$n" || die "$n did not come up"
  fi
done

# ---- measurements -------------------------------------------------------------------
target() {  # path kind(iperf|echo) -> "host port"
  case "$1:$2" in
    direct:iperf) echo "$SA $IPERF_PORT" ;;
    direct:echo) echo "$SA $ECHO_PORT" ;;
    ssh:iperf) echo "127.0.0.1 $SSH_IPERF" ;;
    ssh:echo) echo "127.0.0.1 $SSH_ECHO" ;;
    *:iperf) echo "127.0.0.1 ${LOCAL_IPERF[$1]}" ;;
    *:echo) echo "127.0.0.1 ${LOCAL_ECHO[$1]}" ;;
  esac
}

tsv="$work/results.tsv"
: >"$tsv"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$tsv"; }

cpu_ticks() {  # pids -> total utime+stime in seconds
  "$py" "$cputool" cpu "$@" 2>/dev/null | $py -c "
import json, sys
d = json.load(sys.stdin); t = d.pop('clk_tck'); print(sum(d.values()) / t)" 2>/dev/null || echo ""
}

iperf_run() {  # sc round path streams
  local sc="$1" r="$2" path="$3" par="$4" host port out mbps bytes c0="" c1="" key="mb$4"
  read -r host port < <(target "$path" iperf)
  out="$work/iperf-$sc-$r-$path-P$par.json"
  out="${out//:/_}"
  [[ "$path" == qel* ]] && ensure_qel "$path" && c0="$(cpu_ticks "${qel_srv[$path]}" "${qel_cli[$path]}")"
  if ! inc timeout --foreground -k 5 $((DURATION + 30)) iperf3 -c "$host" -p "$port" -t "$DURATION" -P "$par" -J \
    --connect-timeout 10000 >"$out" 2>&1; then
    log "iperf3 $path -P $par failed: $(tr -d '\n' <"$out" | grep -o '"error":[^}]*' | head -c 200)"
    start_iperf_server  # it may still think a test is running
  fi
  [[ "$path" == qel* ]] && c1="$(cpu_ticks "${qel_srv[$path]}" "${qel_cli[$path]}")"
  read -r mbps bytes < <($py "$tools" iperf "$out"; echo)
  record "$sc" "$r" "$path" "$key" "${mbps:--}"
  if [[ "$path" == qel* ]]; then
    if [ -n "$mbps" ] && [ -n "$c0" ] && [ -n "$c1" ]; then
      record "$sc" "$r" "$path" "cpu$par" "$($py -c "print('%.3f' % (($c1 - $c0) / ($bytes / 1e9)))")"
    else
      record "$sc" "$r" "$path" "cpu$par" -
    fi
  fi
  log "  $path -P $par: ${mbps:--} MB/s"
  sleep 1  # let the iperf3 server return to listening
}

echo_run() {  # sc round path count delay
  local sc="$1" r="$2" path="$3" host port j p50 p99
  read -r host port < <(target "$path" echo)
  [[ "$path" == qel* ]] && ensure_qel "$path"
  j="$(inc timeout --foreground -k 5 "$($py -c "print(int(60 + $4 * 2 * $5 / 1000 * 4))")" \
    "$py" "$tools" rtt "$host" "$port" "$4" 100 2>>"$work/echo-errors.log" || true)"
  read -r p50 p99 < <($py -c "
import json, sys
try:
    d = json.loads(sys.argv[1]); print('%.0f %.0f' % (d['p50_us'], d['p99_us']))
except Exception:
    print('- -')" "$j")
  record "$sc" "$r" "$path" p50 "$p50"
  record "$sc" "$r" "$path" p99 "$p99"
  log "  $path echo: p50 $p50 us, p99 $p99 us"
}

hold() {  # first scenario's delay and loss
  cat <<TXT

The link is up: delay $1 ms each way, loss $2% each way.
  server namespace $S ($SA, $VS), client namespace $C ($CA, $VC)
  nfq_delay pids ${nfq_pid[S]} ${nfq_pid[C]}, NFQUEUE $QUEUE in both, rules: ip netns exec $S iptables-save
  configs and logs: $work
Measure from the client namespace, e.g.:
  ip netns exec $C iperf3 -c $SA -p $IPERF_PORT                 # direct
  ip netns exec $C $py $tools rtt $SA $ECHO_PORT 100 100       # direct echo
TXT
  [[ " $PATHS " == *" ssh "* ]] && echo "  ip netns exec $C iperf3 -c 127.0.0.1 -p $SSH_IPERF           # ssh -L (echo on $SSH_ECHO)"
  for n in qel qel-long; do
    [[ " $PATHS " == *" $n "* ]] && echo "  ip netns exec $C iperf3 -c 127.0.0.1 -p ${LOCAL_IPERF[$n]}           # $n (echo on ${LOCAL_ECHO[$n]}; pids ${qel_srv[$n]} ${qel_cli[$n]})"
  done
  cat <<TXT
Change the loss: ip netns exec $C iptables -R INPUT 2 -i $VC -m statistic --mode random --probability 0.05 -j DROP
  (same in $S with $VS; with 0% loss there is no rule 2: use -A instead of -R 2)
Holding for up to $HOLD_SECONDS s; Ctrl-C, kill $$ or 'touch $work/release' ends it and cleans up.
TXT
  local i
  for ((i = 0; i < HOLD_SECONDS; i++)); do
    [ -e "$work/release" ] && break
    sleep 1
  done
}

for sc in $SCENARIOS; do
  delay="${sc%%:*}"
  loss="${sc##*:}"
  [ "$cur_delay" = "$delay" ] || start_delay "$delay"
  set_loss 0
  p="$(check_ping "$delay")"
  log "scenario $sc: ping RTT $p ms (expected $($py -c "print(2 * $delay)") ms)"
  record "$sc" 0 - ping "$p"
  set_loss "$loss"
  if [ "$HOLD" = 1 ]; then
    hold "$delay" "$loss"
    exit 0
  fi
  rtts="$RTTS"
  [ -z "$rtts" ] && rtts="$($py -c "print(300 if $delay < 50 else 200)")"
  n0="$(cpu_ticks "${nfq_pid[S]}" "${nfq_pid[C]}")"
  d0="$(nfq_drops)"
  for ((r = 1; r <= REPEATS; r++)); do
    log "scenario $sc round $r/$REPEATS: one stream"
    for path in $PATHS; do iperf_run "$sc" "$r" "$path" 1; done
    log "scenario $sc round $r/$REPEATS: four streams"
    for path in $PATHS; do iperf_run "$sc" "$r" "$path" 4; done
    log "scenario $sc round $r/$REPEATS: echo, $rtts round trips"
    for path in $PATHS; do echo_run "$sc" "$r" "$path" "$rtts" "$delay"; done
  done
  n1="$(cpu_ticks "${nfq_pid[S]}" "${nfq_pid[C]}")"
  [ -n "$n0" ] && [ -n "$n1" ] && record "$sc" 0 - nfq_cpu "$($py -c "print('%.1f' % ($n1 - $n0))")"
  record "$sc" 0 - loss_srv "$(observed_loss "$S")"
  record "$sc" 0 - loss_cli "$(observed_loss "$C")"
  record "$sc" 0 - nfq_drop "$(($(nfq_drops) - d0))"
  log "scenario $sc done"
done

# ---- summary --------------------------------------------------------------------------
header="qel long-link benchmark  $(date -u +%Y-%m-%dT%H:%M:%SZ)  commit $commit at the start, qel built $qel_built
scenarios $SCENARIOS (delay ms each way : loss % each way); $REPEATS rounds (medians), iperf3 ${DURATION}s, echo ${RTTS:-300 (200 at >= 50 ms)} x 100 B
profile $PROFILE; qel-long: profile $LONG_PROFILE, options $(printf '%s' "$long_opts" | sed 's/^ *//' | paste -sd, | sed 's/,/, /g')
TCP congestion control across the link $tcp_cc; $(nproc) cores, load average at the end $(cut -d' ' -f1-3 /proc/loadavg); qel restarts during the run: $qel_restarts
MB/s = 1e6 bytes/s received; CPU s/GB = utime+stime of both qel processes per 1e9 bytes received"
summary="$($py "$tools" summary "$tsv" "$header")"
echo "$summary"
if [ -n "${RESULTS:-}" ]; then echo "$summary" >"$RESULTS"; fi
