#!/usr/bin/env bash
# Installs the dependencies, builds qel and qel-check (Release, without tests
# and benchmarks) for the prefix /usr and makes the Debian package. Prints the
# package's path as its last line. The package's version is the project
# version with the Debian revision QEL_DEBIAN_REVISION (1) behind it.
# QEL_PACKAGE_BUILD_DIR names a Release build directory to make the package
# from instead of build-package (the test run packages its build-release, so
# the programs are not compiled twice); it is set to the prefix /usr and
# built only as far as the package needs.
# Usage: [QEL_DEBIAN_REVISION=N] [QEL_PACKAGE_BUILD_DIR=DIR] scripts/package.sh [extra cmake --build args, e.g. -j2]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
revision="${QEL_DEBIAN_REVISION:-1}"
if [ -n "${QEL_PACKAGE_BUILD_DIR:-}" ]; then
  dir="$QEL_PACKAGE_BUILD_DIR"
  if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt" 2>/dev/null; then
    echo "package.sh: $dir is not a configured Release build directory" >&2
    exit 1
  fi
  cmake -S "$root" -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DQEL_DEBIAN_REVISION="$revision" >/dev/null
else
  dir="$root/build-package"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF \
    -DQEL_DEBIAN_REVISION="$revision" >/dev/null
fi
cmake --build "$dir" --target qel_package_files "$@"
rm -f "$dir"/qel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/qel_*.deb
