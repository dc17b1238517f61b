#!/usr/bin/env bash
# The whole suite under ThreadSanitizer (not part of CI).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${BUILD_DIR:-build-tsan}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DNVS_TSAN=ON
cmake --build "$BUILD" -j "$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" "$@")
