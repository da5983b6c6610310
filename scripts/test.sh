#!/usr/bin/env bash
# Installs the dependencies, builds the project under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every unit test and fuzz smoke run; then
# builds the concurrency tests under ThreadSanitizer and runs them; then builds
# the Release binaries and runs the end-to-end tests on them (what users run,
# with its own optimiser and warning set), with the tests that only the Release
# build can show (glibc's own heap); then builds the Debian package from that
# Release build, installs and removes it (as root). Every test case is a ctest
# test of its own: each run prints every case's time and, at its end, the
# slowest ones. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# ctest in the build directory $1 with the arguments that follow; its output
# also goes to $1/ctest.log, from which the slowest cases are listed.
run_ctest() {
  local dir="$1" status=0
  shift
  (cd "$dir" && ctest --output-on-failure --no-tests=error "$@") 2>&1 | tee "$dir/ctest.log" || status=$?
  echo "slowest tests of $(basename "$dir") (seconds):"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$dir/ctest.log" |
    sort -rn | sed -n '1,15s/^/  /p'  # reads all of sort's output: head would stop it with SIGPIPE
  return "$status"
}

"$root/scripts/build.sh" Asan
run_ctest "$root/build-asan" -j "$jobs" -LE package

"$root/scripts/build.sh" Tsan --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1" run_ctest "$root/build-tsan" -j "$jobs" -L concurrency

"$root/scripts/build.sh" Release --target release_tests
run_ctest "$root/build-release" -j "$jobs" -L 'e2e|release'
QEL_BUILD_JOBS="$jobs" run_ctest "$root/build-release" -L package
