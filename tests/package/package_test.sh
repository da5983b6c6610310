#!/usr/bin/env bash
# The Debian package as an operator meets it: builds it (scripts/package.sh),
# checks it with lintian (no error, no warning) and its programs with
# hardening-check, installs it with dpkg -i, writes a client and a server
# configuration with the installed qel as the README's "Operating qel" does,
# checks them and the pair with the installed qel-check, verifies the
# installed unit with systemd-analyze, renders the man pages, tries the bash
# completion, runs a server instance, upgrades to a package with a bumped
# version and checks that the running instance was restarted onto it, then
# purges the package and checks that it is gone. Installs a package and
# creates the system user qel, so it needs root: skipped (status 77)
# otherwise. Build jobs: QEL_BUILD_JOBS (2).
#
# Without systemd as the init system (a container), the instance runs under a
# stand-in: the maintainer scripts run, through the real deb-systemd-invoke,
# in a mount namespace of their own where /run/systemd/system exists, a
# policy-rc.d allows actions, and a `systemctl` ahead in PATH records each
# call and carries out start, stop and try-restart of qel@server on an
# instance started the way the unit starts it (as the user qel).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test installs a Debian package and creates a system user; run it as root"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
if dpkg-query -W -f='${Status}' qel 2>/dev/null | grep -q "install ok installed"; then
  fail "a qel package is already installed; this test would replace and then remove it"
fi
if getent passwd qel >/dev/null || [ -e /etc/qel ]; then
  fail "the user qel or /etc/qel exists already; this test would take them over and remove them"
fi

work="$(mktemp -d)"
cleanup() {
  if [ -s "$work/instance.pid" ]; then kill "$(cat "$work/instance.pid")" 2>/dev/null || true; fi
  rm -f /etc/qel/server.yaml /etc/qel/client.yaml
  dpkg --purge qel >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

deb="$(QEL_DEBIAN_REVISION=1 "$root/scripts/package.sh" -j "${QEL_BUILD_JOBS:-2}" | tail -n 1)"
[ -f "$deb" ] || fail "no package built"
cp "$deb" "$work/"
deb="$work/$(basename "$deb")"
echo "package: $deb"
dpkg-deb --field "$deb"

# Hygiene: lintian finds nothing to warn about, the programs carry Debian's
# hardening (fortify, stack protector, full RELRO, immediate binding, PIE).
# Control-flow protection is left out of the check: Debian 12's C start-up
# objects do not have it, so no program linked there can.
lintian_out="$(lintian --fail-on error,warning --display-level '>=warning' "$deb" 2>&1)" ||
  fail "lintian: $lintian_out"
echo "lintian: ${lintian_out:-no errors, no warnings}"
dpkg-deb -x "$deb" "$work/unpacked"
for f in qel qel-check; do
  out="$(hardening-check --nocfprotection "$work/unpacked/usr/bin/$f")" || fail "hardening-check $f: $out"
  echo "$out"
done

dpkg -i "$deb"

# What the package put in place.
for f in /usr/bin/qel /usr/bin/qel-check; do [ -x "$f" ] || fail "$f missing"; done
unit=/usr/lib/systemd/system/qel@.service
[ -f "$unit" ] || fail "$unit missing"
grep -qx 'ExecStart=/usr/bin/qel /etc/qel/%i.yaml' "$unit" || fail "the unit does not run /usr/bin/qel"
for f in client.yaml server.yaml 60-qel.conf; do [ -f "/usr/share/doc/qel/examples/$f" ] || fail "example $f missing"; done
getent passwd qel >/dev/null || fail "postinst did not create the user qel"
[ "$(stat -c '%U:%G %a' /etc/qel)" = "qel:qel 700" ] || fail "/etc/qel is $(stat -c '%U:%G %a' /etc/qel)"
# One version everywhere: the package's is the programs' with the Debian revision.
version="$(dpkg-query -W -f='${Version}' qel)"
upstream="${version%-*}"
[ "$version" = "$upstream-1" ] || fail "package version $version"
for program in qel qel-check; do
  out="$($program --version)"
  case "$out" in
    "$program $upstream" | "$program $upstream (commit "*")") ;;
    *) fail "$program --version: $out" ;;
  esac
  [[ "$($program --help)" == "usage: $program "* ]] || fail "$program --help: $($program --help)"
done
zcat /usr/share/doc/qel/changelog.Debian.gz | head -n 1 | grep -q "^qel ($version) " ||
  fail "changelog: $(zcat /usr/share/doc/qel/changelog.Debian.gz | head -n 1)"
grep -qx "License: Expat" /usr/share/doc/qel/copyright || fail "copyright: $(cat /usr/share/doc/qel/copyright)"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the unit has no ExecReload"
grep -qx 'Documentation=man:qel(1) man:qel.yaml(5)' "$unit" || fail "the unit has no Documentation"

# Bash completion, as bash-completion loads it.
complete_words() {
  bash -c 'source /usr/share/bash-completion/bash_completion
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           _completion_loader "$1"; $(complete -p "$1" | sed -n "s/.*-F \([^ ]*\).*/\1/p") "$1"
           printf "%s\n" "${COMPREPLY[@]}"' complete "$@"
}
[ "$(complete_words qel --ver)" = "--version" ] || fail "completion of qel --ver: $(complete_words qel --ver)"
(cd /usr/share/doc/qel/examples &&
  [ "$(complete_words qel-check client.yaml ser)" = "server.yaml" ]) || fail "completion of qel-check's second file"

# The examples as installed still hold placeholders: qel-check refuses them.
if qel-check /usr/share/doc/qel/examples/client.yaml >"$work/out"; then
  fail "qel-check accepted the unfilled example: $(cat "$work/out")"
fi

# The README's commands: a key set and the example in one file per host, made
# by the installed qel; then the edit (here with sed) that adds the other
# side's keys.
for side in server client; do
  (qel; grep -v PASTE_ "/usr/share/doc/qel/examples/$side.yaml") |
    install -m 600 -o qel -g qel /dev/stdin "/etc/qel/$side.yaml"
done
key() { sed -n "s/^$1: !!binary //p" "/etc/qel/$2.yaml"; }
[ "$(key tKey server | wc -c)" -eq 45 ] || fail "qel printed no tKey: $(head -3 /etc/qel/server.yaml)"
[ "$(key privateKey client | wc -c)" -eq 89 ] || fail "qel printed no privateKey"
sed -i "s|^clients:\$|clients:\n  - !!binary $(key publicKey client)|" /etc/qel/server.yaml
sed -i "s|^tKey: .*|tKey: !!binary $(key tKey server)|" /etc/qel/client.yaml
echo "remotePublicKey: !!binary $(key publicKey server)" >>/etc/qel/client.yaml

for args in /etc/qel/server.yaml /etc/qel/client.yaml "/etc/qel/client.yaml /etc/qel/server.yaml"; do
  # shellcheck disable=SC2086
  out="$(qel-check $args)" || fail "qel-check $args: $out"
  [ "$out" = "qel-check: no problems found" ] || fail "qel-check $args: $out"
done
runuser -u qel -- cat /etc/qel/server.yaml >/dev/null || fail "the user qel cannot read its configuration"
# A misspelt key is found in the installed setting too.
sed 's/^  dialersCount:/  dialerscount:/' /etc/qel/client.yaml | install -m 600 /dev/stdin "$work/typo.yaml"
if out="$(qel-check "$work/typo.yaml")"; then fail "qel-check missed a misspelt key: $out"; fi
grep -q "options.dialerscount: error: unknown key; did you mean options.dialersCount?" <<<"$out" ||
  fail "qel-check: $out"

# The unit, as an instance of the template.
systemd-analyze verify "qel@server.service" >"$work/verify" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify reported: $(cat "$work/verify")"

# The man pages: installed where man finds them, and free of groff warnings.
for page in qel.1 qel-check.1 qel.yaml.5; do
  name="${page%.*}"
  section="${page##*.}"
  found="$(man -w "$section" "$name")" || fail "man does not find $name($section)"
  [ "$found" = "/usr/share/man/man$section/$page.gz" ] || fail "man found $name($section) at $found"
  warnings="$(zcat "$found" | groff -man -Tutf8 -ww -z 2>&1)"
  [ -z "$warnings" ] || fail "groff warnings in $page: $warnings"
  man -l "$found" 2>&1 >/dev/null | { ! grep .; } || fail "man -l $page wrote errors"
done

# A running instance, upgraded: the server configured above on a loopback
# port, started as the unit starts it; then a package with the next Debian
# revision is installed over this one, and its postinst must restart the
# instance onto the new program.
port="$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
sed -i "s|^laddr: .*|laddr: \"127.0.0.1:$port\"|" /etc/qel/server.yaml
qel-check /etc/qel/server.yaml >/dev/null || fail "the server configuration with laddr 127.0.0.1:$port"
deb2="$(QEL_DEBIAN_REVISION=2 "$root/scripts/package.sh" -j "${QEL_BUILD_JOBS:-2}" | tail -n 1)"
[ -f "$deb2" ] || fail "no second package built"
cp "$deb2" "$work/"
deb2="$work/$(basename "$deb2")"
[ "$(dpkg-deb --field "$deb2" Version)" = "$upstream-2" ] || fail "second package: $(dpkg-deb --field "$deb2" Version)"
lintian_out="$(lintian --fail-on error,warning --display-level '>=warning' "$deb2" 2>&1)" ||
  fail "lintian (second package): $lintian_out"

# Waits (10 s at most) until the file $1 holds a line with $2.
wait_for_line() {
  for _ in $(seq 100); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
log="$work/instance.log"
state="$(systemctl is-system-running 2>/dev/null || true)"
if [ "$state" = running ] || [ "$state" = degraded ]; then
  echo "systemd runs ($state): the upgrade under systemd"
  main_pid() { systemctl show -p MainPID --value qel@server; }
  systemctl start qel@server
  before="$(main_pid)"
  [ "$before" -gt 0 ] || fail "qel@server did not start"
  systemctl reload qel@server
  reloaded=no
  for _ in $(seq 100); do  # 10 s at most
    journalctl -u qel@server --no-pager | grep -q "config was successfully reloaded" && { reloaded=yes; break; }
    sleep 0.1
  done
  [ "$reloaded" = yes ] || fail "systemctl reload did not reload"
  dpkg -i "$deb2"
  after="$(main_pid)"
  { [ "$after" -gt 0 ] && [ "$after" != "$before" ]; } || fail "qel@server not restarted by the upgrade ($before, $after)"
  systemctl is-active --quiet qel@server || fail "qel@server not active after the upgrade"
  rm -f /etc/qel/server.yaml /etc/qel/client.yaml
  dpkg --purge qel
  ! systemctl is-active --quiet qel@server || fail "qel@server runs on after removal"
else
  echo "systemd does not run here (${state:-no state}): the maintainer scripts run with a stand-in systemctl"
  stand_in="$root/tests/package/stand-in"
  # Runs "$@" where /run/systemd/system exists and policy-rc.d allows actions,
  # with the stand-in systemctl first in PATH; nothing outside the namespace
  # changes.
  as_under_systemd() {
    QEL_STAND_IN_STATE="$work" unshare --mount --propagation private -- bash -c '
      set -e
      mount -t tmpfs -o mode=755 tmpfs /run/systemd
      mkdir /run/systemd/system
      if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$0/policy-rc.d" /usr/sbin/policy-rc.d; fi
      PATH="$0:$PATH" "$@"' "$stand_in" "$@"
  }
  QEL_STAND_IN_STATE="$work" "$stand_in/start-instance"
  wait_for_line "$log" "server will be listening on" || fail "the instance did not start: $(cat "$log")"
  before="$(cat "$work/instance.pid")"
  # ExecReload, as the unit writes it.
  /bin/kill -HUP "$before"
  wait_for_line "$log" "config was successfully reloaded" || fail "ExecReload did not reload: $(cat "$log")"

  as_under_systemd dpkg -i "$deb2"
  grep -qx "systemctl --system daemon-reload" "$work/systemctl.calls" ||
    fail "postinst did not reload systemd: $(cat "$work/systemctl.calls")"
  grep -qxF "systemctl try-restart qel@*.service" "$work/systemctl.calls" ||
    fail "postinst did not try-restart the instances: $(cat "$work/systemctl.calls")"
  after="$(cat "$work/instance.pid")"
  { [ -n "$after" ] && [ "$after" != "$before" ]; } || fail "the instance was not restarted ($before, $after)"
  kill -0 "$after" 2>/dev/null || fail "the restarted instance is not running: $(cat "$log")"
  [ "$(grep -c "server will be listening on" "$log")" -ge 2 ] || fail "the restarted instance did not start: $(cat "$log")"
  [ "$(readlink "/proc/$after/exe")" = /usr/bin/qel ] || fail "the restarted instance runs $(readlink "/proc/$after/exe")"
  [ "$(dpkg-query -W -f='${Version}' qel)" = "$upstream-2" ] || fail "the upgrade did not install $upstream-2"
  # The old instance ended on SIGTERM with exit status 0.
  [ "$(cat "$work/instance.exit.$before")" = 0 ] || fail "the old instance exited with $(cat "$work/instance.exit.$before")"

  # Removal stops the instance (prerm), purge takes the rest.
  rm -f /etc/qel/server.yaml /etc/qel/client.yaml
  as_under_systemd dpkg --purge qel
  grep -qxF "systemctl stop qel@*.service" "$work/systemctl.calls" ||
    fail "prerm did not stop the instances: $(cat "$work/systemctl.calls")"
  ! kill -0 "$after" 2>/dev/null || fail "the instance runs on after removal"
  [ "$(cat "$work/instance.exit.$after")" = 0 ] || fail "the instance exited with $(cat "$work/instance.exit.$after")"
  echo "stand-in systemctl calls:"
  sed 's/^/  /' "$work/systemctl.calls"
fi

# Removal: purge took the program, the unit, the directory and the user.
for f in /usr/bin/qel /usr/bin/qel-check "$unit" /usr/share/doc/qel /etc/qel; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
! getent passwd qel >/dev/null || fail "the user qel left after purge"
! getent group qel >/dev/null || fail "the group qel left after purge"
echo "PASS: package built, installed, used and purged"
