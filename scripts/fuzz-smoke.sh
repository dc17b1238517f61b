#!/usr/bin/env bash
# Short fuzz runs for CI: every target for a few seconds, several at once
# (half the cores, at most 6), so the whole run stays within a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 6 ] && jobs=6
FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash scripts/fuzz.sh "${FUZZ_SMOKE_SECONDS:-8}"
