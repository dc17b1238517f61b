#!/usr/bin/env bash
# run.sh MODE BUILD_DIR CXX EXTRA_FLAGS SOURCE_DIR [HOST_SOURCE]
set -euo pipefail
mode=$1 build=$2 cxx=$3 flags=$4 src=$5 hostsrc=${6:-host.cpp}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
mkdir -p "$work/host"
cp "$src/$hostsrc" "$work/host/host.cpp"
cd "$work/host"
if [ "$mode" = pkgconfig ]; then
  export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig"
  # shellcheck disable=SC2046
  "$cxx" $flags host.cpp $(pkg-config --cflags --libs nvsclient) -o host
else
  cat > CMakeLists.txt <<CM
cmake_minimum_required(VERSION 3.20)
project(host CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(nvsclient REQUIRED)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE nvsclient::nvsclient)
CM
  cmake -S . -B b -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build b >/dev/null
  cp b/host host
fi
# The host must find the installed library, not the build tree's.
if ldd ./host | grep -q "$build"; then
  echo "host links against the build tree" >&2
  exit 1
fi
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} ./host
