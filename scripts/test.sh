#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${BUILD_DIR:-build-asan}
# Parallel jobs: the cores, at most 8 (each compile job takes up to ~1 GB).
JOBS=${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DNVS_SANITIZE=ON
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
LOG="$BUILD/ctest-summary.log"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$LOG"
if [ -x scripts/fuzz-smoke.sh ]; then
  bash scripts/fuzz-smoke.sh
fi
# The test summary again as the last line, after the fuzz runs.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$LOG" | tail -n 1)
if [ -n "$summary" ]; then
  failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  total=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  echo "tests: $((total - failed)) passed, $failed failed"
fi
