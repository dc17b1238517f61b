#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 600).
# Usage: scripts/fuzz.sh [seconds] [target-name-substring]
# FUZZ_JOBS (default 1) targets run at once; each writes its log and any
# crash input under $BUILD/runs/<target>/. The script fails when any target
# found something (a crash, an undefined-behaviour report, a leak or hang).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}
FILTER=${2:-}
JOBS=${FUZZ_JOBS:-1}
BUILD=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNVS_FUZZ=ON -DNVS_TESTS=OFF -DNVS_TOOLS=OFF >/dev/null
cmake --build "$BUILD" -j "${BUILD_JOBS:-$(nproc)}"

run_one() {  # target path
  local f=$1 name corpus seeds dir
  name=$(basename "$f")
  corpus="$BUILD/corpus/$name"; mkdir -p "$corpus"
  dir="$BUILD/runs/$name"; rm -rf "$dir"; mkdir -p "$dir"
  seeds="fuzz/corpus/${name#fuzz_}"
  local args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  if "$f" -max_total_time="$SECONDS_EACH" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$dir/" "${args[@]}" >"$dir/log" 2>&1; then
    echo ok >"$dir/status"
  else
    echo failed >"$dir/status"
  fi
}

targets=()
for f in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  case "$f" in *"$FILTER"*) ;; *) continue ;; esac
  targets+=("$f")
done
echo "fuzz: ${#targets[@]} targets, ${SECONDS_EACH}s each, $JOBS at a time"

running=0
for f in "${targets[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$f" &
  running=$((running + 1))
done
wait

failed=()
for f in "${targets[@]}"; do
  name=$(basename "$f")
  dir="$BUILD/runs/$name"
  execs=$(grep -E '^stat::number_of_executed_units' "$dir/log" | awk '{print $2}' || true)
  status=$(cat "$dir/status" 2>/dev/null || echo failed)
  echo "== $name: $status, ${execs:-?} execs in ${SECONDS_EACH}s"
  if [ "$status" != ok ]; then
    failed+=("$name")
    tail -n 40 "$dir/log"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under $BUILD/runs/)"
  exit 1
fi
