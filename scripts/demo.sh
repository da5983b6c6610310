#!/usr/bin/env bash
# Live loopback demo. Installs the dependencies, builds the release binary,
# generates keys, writes a matching client and server configuration into a
# fresh directory under build-release/demo/, starts a small TCP echo service,
# the server and the client on loopback, sends traffic through the tunnel and
# checks what comes back, shows the log lines of both sides, then stops
# everything it started. Exits 0 when every byte came back intact.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" Release --target qel
qel="$root/build-release/src/qel/qel"

mkdir -p "$root/build-release/demo"
dir="$(mktemp -d "$root/build-release/demo/run-XXXXXX")"

# Everything started below is stopped on every way out: TERM first, KILL for
# whatever is still running two seconds later.
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 20); do
      kill -0 "${pids[@]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo failed: $*" >&2
  for f in server client echo; do
    [ -s "$dir/$f.log" ] && { echo "-- $f log (last lines):" >&2; tail -n 20 "$dir/$f.log" >&2; }
  done
  exit 1
}

# Waits up to $2 seconds for the text $3 in the file $1 while process $4 lives.
wait_for_line() {
  local file="$1" limit="$2" text="$3" pid="$4" i
  for i in $(seq $((limit * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

echo "== a fresh key set: $qel (no arguments)"
"$qel"

# One key set per side; the server's tKey is the shared one.
server_keys="$("$qel")"
client_keys="$("$qel")"
value() { sed -n "s/^$1: //p" <<<"$2"; }
tkey="$(value tKey "$server_keys")"
server_public="$(value publicKey "$server_keys")"
server_private="$(value privateKey "$server_keys")"
client_public="$(value publicKey "$client_keys")"
client_private="$(value privateKey "$client_keys")"

# Free loopback ports: the echo service, the client's local listener and two
# UDP ports of the server. All are held at once so that they differ.
read -r echo_port local_port udp_a udp_b < <(python3 - <<'PY'
import socket
held = []
for kind in (socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
)
[ -n "${udp_b:-}" ] || fail "no free loopback ports"

cat >"$dir/server.yaml" <<YAML
mode: server
tKey: $tkey
publicKey: $server_public
privateKey: $server_private
# UDP listen address and ports of the tunnel.
laddr: "127.0.0.1:$udp_a,$udp_b"
# Public keys of the clients allowed to connect.
clients:
  - $client_public
# Destination names and the TCP addresses they stand for.
dsts:
  echo: "127.0.0.1:$echo_port"
options:
  profile: fast
YAML

cat >"$dir/client.yaml" <<YAML
mode: client
tKey: $tkey
publicKey: $client_public
privateKey: $client_private
# The server's public key and its UDP addresses (one port picked per attempt).
remotePublicKey: $server_public
raddr:
  - "127.0.0.1:$udp_a,$udp_b"
# Destination names and the local TCP addresses that lead to them.
dsts:
  echo: "127.0.0.1:$local_port"
options:
  dialersCount: 2
YAML

for side in server client; do
  echo
  echo "== $dir/$side.yaml"
  cat "$dir/$side.yaml"
done

# The destination: a TCP echo service on loopback.
cat >"$dir/echo.py" <<'PY'
import socketserver, sys

class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)

class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

with Server(("127.0.0.1", int(sys.argv[1])), Echo) as server:
    print(f"echo service listening on 127.0.0.1:{sys.argv[1]}", flush=True)
    server.serve_forever()
PY

echo
echo "== starting the echo service, the server and the client"
python3 "$dir/echo.py" "$echo_port" >"$dir/echo.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/echo.log" 10 "listening" "${pids[-1]}" || fail "the echo service did not start"
cat "$dir/echo.log"

"$qel" "$dir/server.yaml" 2>"$dir/server.log" &
pids+=($!)
wait_for_line "$dir/server.log" 10 "server will be listening" "${pids[-1]}" || fail "the server did not start"
echo "server: $qel $dir/server.yaml (pid ${pids[-1]})"

"$qel" "$dir/client.yaml" 2>"$dir/client.log" &
pids+=($!)
wait_for_line "$dir/client.log" 15 "connected remote" "${pids[-1]}" \
  || fail "the client did not connect to the server"
echo "client: $qel $dir/client.yaml (pid ${pids[-1]})"

echo
echo "== traffic through the tunnel: 127.0.0.1:$local_port -> client -> UDP -> server -> 127.0.0.1:$echo_port"
python3 - "$local_port" <<'PY' || fail "traffic through the tunnel did not come back intact"
import hashlib, os, socket, sys, threading, time

port = int(sys.argv[1])
LIMIT = 20  # seconds for any one connection

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def recv_exactly(s, n):
    parts, got = [], 0
    while got < n:
        chunk = s.recv(min(65536, n - got))
        if not chunk:
            raise RuntimeError(f"connection closed after {got} of {n} bytes")
        parts.append(chunk)
        got += len(chunk)
    return b"".join(parts)

# 1. A few lines, one at a time.
with connect() as s:
    for line in (b"hello through the tunnel\n", b"second line\n", b"bye\n"):
        s.sendall(line)
        back = recv_exactly(s, len(line))
        print(f"sent {line!r:30} received {back!r}")
        if back != line:
            raise SystemExit("line came back changed")

# 2. One bulk transfer, sent and read at the same time.
def round_trip(size):
    data = os.urandom(size)
    with connect() as s:
        sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        sender.start()
        back = recv_exactly(s, size)
        sender.join(LIMIT)
    return hashlib.sha256(data).hexdigest(), hashlib.sha256(back).hexdigest()

size = 8 << 20
start = time.monotonic()
sent, got = round_trip(size)
elapsed = time.monotonic() - start
print(f"bulk: {size >> 20} MiB out and back in {elapsed:.2f} s, sha256 {'match' if sent == got else 'MISMATCH'}")
if sent != got:
    raise SystemExit("bulk data came back changed")

# 3. Several connections at once (spread over the client's sessions).
results = []
def worker():
    try:
        results.append(round_trip(256 << 10))
    except Exception as e:
        results.append(("error", str(e)))
threads = [threading.Thread(target=worker, daemon=True) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join(2 * LIMIT)
ok = sum(1 for a, b in results if a == b)
print(f"parallel: {ok} of {len(threads)} connections echoed 256 KiB intact")
if ok != len(threads):
    raise SystemExit("a parallel connection failed")
PY

# Both log files, as the two processes wrote them.
echo
for side in server client; do
  echo "== $side log ($dir/$side.log)"
  cat "$dir/$side.log"
done

echo
echo "demo passed: the configurations and logs stay in $dir"
echo "run them yourself: $qel $dir/server.yaml   and   $qel $dir/client.yaml"
