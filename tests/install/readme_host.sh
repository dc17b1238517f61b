#!/usr/bin/env bash
# readme_host.sh BUILD_DIR CXX EXTRA_FLAGS SOURCE_DIR
# The host example of README.md, built against the installed library and
# run against an installed nvs-devicesim: the command and the recording
# succeed and the recording is a file ffprobe reads.
set -euo pipefail
build=$1 cxx=$2 flags=$3 root=$4
work=$(mktemp -d)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
sed -n '/^<!-- host-example -->$/,/^<!-- \/host-example -->$/p' "$root/README.md" | sed '1,2d;$d' | sed '$d' > "$work/host.cpp"
[ "$(wc -l < "$work/host.cpp")" -gt 20 ] || { echo "no host example in README.md" >&2; exit 1; }
lib=$(find "$work/prefix" -name libnvsclient.so | head -n 1)
export PKG_CONFIG_PATH="$(dirname "$lib")/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror $flags "$work/host.cpp" $(pkg-config --cflags --libs nvsclient) -o "$work/host"
# The file exists before the background start opens it: the first read
# below may come before that.
: > "$work/sim.out"
"$work/prefix/bin/nvs-devicesim" --port 0 --user admin --password secret > "$work/sim.out" &
sim=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "nvs-devicesim did not start" >&2; exit 1; }
cd "$work"
env -u DISPLAY -u WAYLAND_DISPLAY ./host 127.0.0.1 "$port" admin secret | tee host.out
grep -q '^bit rate: 1$' host.out
grep -q '^record: 1$' host.out
ffprobe -v error -show_entries stream=codec_name -of csv=p=0 host.mp4 | tee probe.out
grep -q h264 probe.out
