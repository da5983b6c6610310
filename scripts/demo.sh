#!/usr/bin/env bash
# Demo: installs the dependencies, builds the release binary, prints a fresh key
# set, then writes a matching client and server configuration (their own keys,
# a shared tKey, one destination, loopback addresses) into a fresh directory
# under the build folder, prints both and checks that each passes start-up.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" Release --target qel
qel="$root/build-release/src/qel/qel"

echo "== a fresh key set: qel run without arguments"
"$qel"

mkdir -p "$root/build-release/demo"
dir="$(mktemp -d "$root/build-release/demo/run-XXXXXX")"

# One key set per side; the server's tKey is the shared one.
server_keys="$("$qel")"
client_keys="$("$qel")"
value() { sed -n "s/^$1: //p" <<<"$2"; }
tkey="$(value tKey "$server_keys")"
server_public="$(value publicKey "$server_keys")"
server_private="$(value privateKey "$server_keys")"
client_public="$(value publicKey "$client_keys")"
client_private="$(value privateKey "$client_keys")"

cat >"$dir/server.yaml" <<YAML
mode: server
tKey: $tkey
publicKey: $server_public
privateKey: $server_private
# UDP listen address and ports of the tunnel.
laddr: "127.0.0.1:29900,29901"
# Public keys of the clients allowed to connect.
clients:
  - $client_public
# Destination names and the TCP addresses they stand for.
dsts:
  web: "127.0.0.1:8080"
options:
  profile: normal
  fecShards: 8
  MTU: 1400
YAML

cat >"$dir/client.yaml" <<YAML
mode: client
tKey: $tkey
publicKey: $client_public
privateKey: $client_private
# The server's public key and its UDP addresses.
remotePublicKey: $server_public
raddr:
  - "127.0.0.1:29900,29901"
# Destination names and the local TCP addresses that lead to them.
dsts:
  web: "127.0.0.1:18080"
options:
  dialersCount: 2
  fecShards: 8
  MTU: 1400
YAML

for side in server client; do
  echo
  echo "== $dir/$side.yaml"
  cat "$dir/$side.yaml"
done

# Each configuration must pass every start-up check: a process that is still
# running after a moment has handed over to its side (a fatal stop exits 1).
echo
for side in server client; do
  status=0
  timeout 1 "$qel" "$dir/$side.yaml" 2>"$dir/$side.log" || status=$?
  if [ "$status" -ne 124 ]; then
    echo "the $side configuration was refused:" >&2
    cat "$dir/$side.log" >&2
    exit 1
  fi
  echo "$side configuration accepted: $qel $dir/$side.yaml"
done
