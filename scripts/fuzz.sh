#!/usr/bin/env bash
# Builds the libFuzzer binaries with clang 19 (installing it when missing) in
# build-fuzz and runs every fuzz target, or the named ones, one after another
# for SECONDS each (default 60), starting from the target's corpus in the
# repository (fuzz/corpus/<target>, only read). New inputs go to
# build-fuzz/corpus/<target>, crashes and their inputs to
# build-fuzz/artifacts/<target>/, the whole output to build-fuzz/logs/<target>.log.
# Prints one line per target and exits non-zero when any target found a
# crash, a timeout (one input over 2 s), a leak or ran out of memory (2 GiB).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (run it under `nice -n 19`
# on a shared machine)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi

"$root/scripts/install-deps.sh" --fuzz
dir="$root/build-fuzz"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_FUZZ=ON -DQEL_BUILD_BENCH=OFF >/dev/null

mapfile -t all < <(cd "$root/fuzz/corpus" && ls)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  if [ ! -d "$root/fuzz/corpus/$t" ]; then
    echo "unknown fuzz target: $t (one of: ${all[*]})" >&2
    exit 2
  fi
done
mkdir -p "$dir/logs"
if ! cmake --build "$dir" -j 2 --target "${targets[@]/%/_fuzzer}" >"$dir/logs/build.log" 2>&1; then
  cat "$dir/logs/build.log" >&2
  exit 1
fi

for s in llvm-symbolizer-19 llvm-symbolizer-14 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
    break
  fi
done

failed=0
for t in "${targets[@]}"; do
  binary="$(find "$dir/fuzz" -name "${t}_fuzzer" -type f -perm -u+x | head -n 1)"
  scratch="$dir/corpus/$t"
  artifacts="$dir/artifacts/$t"
  log="$dir/logs/$t.log"
  mkdir -p "$scratch" "$artifacts" "$(dirname "$log")"
  status=0
  started=$SECONDS
  "$binary" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$scratch" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  corpus="$( (grep -Eo 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)"
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    failed=1
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then result=timeout
    elif grep -q 'ERROR: libFuzzer: out-of-memory' "$log"; then result=oom
    elif grep -q 'ERROR: LeakSanitizer' "$log"; then result=leak
    else result="crash (exit $status)"
    fi
    artifact="$( (grep -Eo "Test unit written to [^ ]+" "$log" || true) | tail -n 1 | cut -d' ' -f5)"
    [ -n "$artifact" ] && result="$result: $artifact"
  fi
  echo "$t: $((SECONDS - started))s, ${runs:-0} runs, corpus ${corpus:-?}, $result"
done
exit "$failed"
