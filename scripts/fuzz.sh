#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 600).
# Usage: scripts/fuzz.sh [seconds] [target-name-substring]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}
FILTER=${2:-}
BUILD=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNVS_FUZZ=ON -DNVS_TESTS=OFF -DNVS_TOOLS=OFF
cmake --build "$BUILD" -j "$(nproc)"
for f in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  case "$f" in *"$FILTER"*) ;; *) continue ;; esac
  name=$(basename "$f")
  corpus="$BUILD/corpus/$name"; mkdir -p "$corpus"
  seeds="fuzz/corpus/${name#fuzz_}"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  echo "== $name for ${SECONDS_EACH}s"
  "$f" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "${args[@]}" 2>&1 | tail -n 15
done
