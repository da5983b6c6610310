#!/usr/bin/env bash
# Installs the dependencies, builds the whole project under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the concurrency
# tests under ThreadSanitizer and runs them; then runs the end-to-end tests once
# more on the Release binary (what users run, with its own optimiser and warning
# set), with the tests that only the Release build can show (glibc's own heap); then builds, installs and removes the Debian package (as root). Exits
# non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/build.sh" Asan
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" -LE package)

"$root/scripts/build.sh" Tsan --target concurrency_tests
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1" ctest --output-on-failure -j "$jobs" -L concurrency)

"$root/scripts/build.sh" Release --target release_tests
(cd "$root/build-release" && ctest --output-on-failure -j "$jobs" -L 'e2e|release')
(cd "$root/build-release" && QEL_BUILD_JOBS="$jobs" ctest --output-on-failure -L package)
