#!/usr/bin/env bash
# Installs the dependencies, builds qel and qel-check (Release, without tests
# and benchmarks) for the prefix /usr and makes the Debian package. Prints the
# package's path as its last line. The package's version is the project
# version with the Debian revision QEL_DEBIAN_REVISION (1) behind it.
# Usage: [QEL_DEBIAN_REVISION=N] scripts/package.sh [extra cmake --build args, e.g. -j2]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
dir="$root/build-package"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_DEBIAN_REVISION="${QEL_DEBIAN_REVISION:-1}" >/dev/null
cmake --build "$dir" "$@"
rm -f "$dir"/qel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/qel_*.deb
