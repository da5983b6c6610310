#!/usr/bin/env bash
# The Debian package as an operator meets it: builds it (scripts/package.sh),
# installs it with dpkg -i, writes a client and a server configuration with the
# installed qel as the README's "Operating qel" does, checks them and the pair
# with the installed qel-check, verifies the installed unit with
# systemd-analyze, renders the man pages, then purges the package and checks
# that it is gone. Installs a package and creates the system user qel, so it
# needs root: skipped (status 77) otherwise. Build jobs: QEL_BUILD_JOBS (2).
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

deb="$("$root/scripts/package.sh" -j "${QEL_BUILD_JOBS:-2}" | tail -n 1)"
[ -f "$deb" ] || fail "no package built"
echo "package: $deb"
dpkg-deb --field "$deb"

work="$(mktemp -d)"
cleanup() {
  rm -f /etc/qel/server.yaml /etc/qel/client.yaml
  dpkg --purge qel >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb"

# What the package put in place.
for f in /usr/bin/qel /usr/bin/qel-check; do [ -x "$f" ] || fail "$f missing"; done
unit=/usr/lib/systemd/system/qel@.service
[ -f "$unit" ] || fail "$unit missing"
grep -qx 'ExecStart=/usr/bin/qel /etc/qel/%i.yaml' "$unit" || fail "the unit does not run /usr/bin/qel"
for f in client.yaml server.yaml 60-qel.conf; do [ -f "/usr/share/doc/qel/examples/$f" ] || fail "example $f missing"; done
getent passwd qel >/dev/null || fail "postinst did not create the user qel"
[ "$(stat -c '%U:%G %a' /etc/qel)" = "qel:qel 700" ] || fail "/etc/qel is $(stat -c '%U:%G %a' /etc/qel)"
version="$(dpkg-query -W -f='${Version}' qel)"
[ "$(qel-check --version)" = "qel-check $version" ] || fail "qel-check --version: $(qel-check --version)"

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

# Removal: purge takes the program, the unit, the directory and the user.
rm -f /etc/qel/server.yaml /etc/qel/client.yaml
dpkg --purge qel
for f in /usr/bin/qel /usr/bin/qel-check "$unit" /usr/share/doc/qel /etc/qel; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
! getent passwd qel >/dev/null || fail "the user qel left after purge"
! getent group qel >/dev/null || fail "the group qel left after purge"
echo "PASS: package built, installed, used and purged"
