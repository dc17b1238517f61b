#!/usr/bin/env bash
# Short fuzz runs for CI: every target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
bash scripts/fuzz.sh "${FUZZ_SMOKE_SECONDS:-15}"
