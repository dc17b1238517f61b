#!/usr/bin/env bash
# tools.sh BUILD_DIR CXX EXTRA_FLAGS SOURCE_DIR
# Installs into a scratch prefix and checks what a host finds there: both
# tools; one version from the version function, nvs-devicesim --version and
# the SONAME; and nvs-demo --device against an nvs-devicesim started by hand,
# with no password in the demo's output.
set -euo pipefail
build=$1 cxx=$2 flags=$3 src=$4
work=$(mktemp -d)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
bin="$work/prefix/bin"
for t in nvs-devicesim nvs-demo; do
  [ -x "$bin/$t" ] || { echo "$t not installed" >&2; exit 1; }
done
lib=$(find "$work/prefix" -name libnvsclient.so | head -n 1)
libdir=$(dirname "$lib")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cxx" $flags "$src/host_version.cpp" $(pkg-config --cflags --libs nvsclient) -o "$work/host_version"
version=$("$work/host_version")
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
sim_version=$("$bin/nvs-devicesim" --version)
echo "library $version, soname $soname, $sim_version"
[ "$soname" = "libnvsclient.so.${version%%.*}" ] || { echo "SONAME $soname does not match $version" >&2; exit 1; }
[ "$sim_version" = "nvs-devicesim $version" ] || { echo "nvs-devicesim says: $sim_version" >&2; exit 1; }
[ "$(pkg-config --modversion nvsclient)" = "$version" ] || { echo "pkg-config version differs" >&2; exit 1; }

# The demo against a device started by hand.
password="Pw-$RANDOM-secret"
# The file exists before the background start opens it: the first read
# below may come before that.
: > "$work/sim.out"
"$bin/nvs-devicesim" --port 0 --user admin --password "$password" --stream cam1 > "$work/sim.out" &
sim=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "nvs-devicesim did not start" >&2; exit 1; }
cd "$work"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$bin/nvs-demo" --device "127.0.0.1:$port" --user admin \
    --password "$password" --stream cam1 --transport udp > demo.out 2>&1 || status=$?
cat demo.out
if grep -q -- "$password" demo.out; then
  echo "the password appears in the demo's output" >&2
  exit 1
fi
grep -q "^nvs-demo: OK" demo.out || { echo "demo failed ($status)" >&2; exit 1; }
grep -q "over udp" demo.out || { echo "demo did not use udp" >&2; exit 1; }
