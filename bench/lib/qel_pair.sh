# Shared pieces of the benchmark scripts that run a qel client and server:
# key sets, the two configuration files, waiting for a log line, stopping a
# process by its PID. Source it after setting `qel` (the binary).
#
#   qel_keys                          generate a server and a client key set
#   qel_server_yaml FILE LADDR DSTS [OPTIONS]
#   qel_client_yaml FILE RADDR DSTS [OPTIONS]
#                                     write a configuration; DSTS and OPTIONS are
#                                     YAML lines ("  name: \"host:port\"") placed
#                                     under dsts: and options:
#   wait_log FILE TEXT SECONDS        wait until TEXT appears in FILE (prints it on timeout)
#   stop_pid PID [SECONDS]            TERM, bounded wait, then KILL

key_value() { sed -n "s/^$1: !!binary //p" <<<"$2"; }

qel_keys() {
  qel_server_keys="$("$qel")"
  qel_client_keys="$("$qel")"
}

qel_server_yaml() {  # file laddr dsts [options]
  {
    cat <<YAML
mode: server
tKey: !!binary $(key_value tKey "$qel_server_keys")
publicKey: !!binary $(key_value publicKey "$qel_server_keys")
privateKey: !!binary $(key_value privateKey "$qel_server_keys")
laddr: "$2"
clients:
  - !!binary $(key_value publicKey "$qel_client_keys")
dsts:
$3
YAML
    if [ -n "${4:-}" ]; then printf 'options:\n%s\n' "$4"; fi
  } >"$1"
}

qel_client_yaml() {  # file raddr dsts [options]
  {
    cat <<YAML
mode: client
tKey: !!binary $(key_value tKey "$qel_server_keys")
publicKey: !!binary $(key_value publicKey "$qel_client_keys")
privateKey: !!binary $(key_value privateKey "$qel_client_keys")
remotePublicKey: !!binary $(key_value publicKey "$qel_server_keys")
raddr:
  - "$2"
dsts:
$3
YAML
    if [ -n "${4:-}" ]; then printf 'options:\n%s\n' "$4"; fi
  } >"$1"
}

wait_log() {  # file, text, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

stop_pid() {  # pid [seconds]: TERM, bounded wait, then KILL
  local p="$1" t="${2:-5}" i
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null || true
  for ((i = 0; i < t * 10; i++)); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
