#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers, the
# benchmarks and the demo need. Safe to run again.
set -euo pipefail
PKGS=(build-essential cmake pkg-config git
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
      libjpeg62-turbo-dev libopencore-amrnb-dev libsdl2-dev libxcb1-dev libx11-dev
      iproute2 util-linux clang libclang-rt-14-dev xvfb libjpeg-turbo-progs)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
