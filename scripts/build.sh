#!/usr/bin/env bash
# Installs the dependencies, then configures and builds one build type.
# Usage: scripts/build.sh [Release|Debug|Asan|Tsan] [extra cmake --build args...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
type="${1:-Release}"
shift || true
"$root/scripts/install-deps.sh"
dir="$root/build-$(echo "$type" | tr '[:upper:]' '[:lower:]')"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$dir" "$@"
