#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running qel need.
# Idempotent and quiet when everything is already present.
# Usage: scripts/install-deps.sh [--fuzz]
#   --fuzz  also installs clang 19 and its libFuzzer runtime (scripts/fuzz.sh);
#           the normal build and CI do not need them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libssl-dev libsodium-dev libzstd-dev libyaml-cpp-dev
  libc-ares-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  iperf3 python3 procps
  dpkg-dev systemd man-db groff-base lintian devscripts bash-completion
  prometheus-cpp-dev prometheus
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
