#!/usr/bin/env bash
# The live-view demo: installs what it needs, builds, and runs nvs-demo
# against the simulated device on 127.0.0.1 (an SDL2 window when a display is
# present, headless otherwise). The recording lands in ./demo-output/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-demo}"
if [ "$#" -gt 0 ]; then
  echo "usage: scripts/demo.sh   (no arguments)" >&2
  exit 2
fi
bash "$ROOT/scripts/setup-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVS_TESTS=OFF -DNVS_TOOLS=ON >/dev/null
JOBS=${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
cmake --build "$BUILD" -j "$JOBS" --target nvs-demo
exec "$BUILD/tools/demo/nvs-demo"
