#!/usr/bin/env bash
# Release build of the benchmarks; runs each one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNVS_BENCH=ON -DNVS_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
