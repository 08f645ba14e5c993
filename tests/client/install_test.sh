#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the README's example against what was installed,
# once through pkg-config and once through CMake's find_package, as an application would.
#   install_test.sh <build dir> <example source> <extra compiler and linker flags>
set -euo pipefail
build_dir=$1
example=$2
extra_flags=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

pc_file=$(find "$prefix" -name velna.pc)
lib_dir=$(dirname "$(find "$prefix" -name 'libvelna.so.1.0.1')")
test -L "$lib_dir/libvelna.so.1" && test -L "$lib_dir/libvelna.so"
test -f "$prefix/include/velna/velna.hpp"
test -f "$prefix/include/velna/service/hal/physical_entry.hpp"
test -f "$lib_dir/libvelna-emulation.so"
# libvelna-cuda, where the CUDA toolkit was there to build it, lies beside libvelna.
if [ -e "$build_dir/lib/libvelna-cuda.so.1" ]; then
  test -f "$lib_dir/libvelna-cuda.so.1.0.1" && test -L "$lib_dir/libvelna-cuda.so.1"
fi
# Nothing private is installed.
! find "$prefix/include" -path '*detail*' | grep -q .

# The example stops at the missing service; what matters is that it builds, loads the installed
# library and reaches it. The library's socket path is fixed, so the example runs in a mount namespace
# of its own in which /run is empty: a service running on this host is never reached, let alone set up
# streams on its cards. That needs CAP_SYS_ADMIN; without it the examples are built but not run, and
# the test reports itself skipped.
isolated=true
unshare --mount --propagation private true 2>/dev/null || isolated=false
check_run() {
  "$isolated" || return 0
  local output
  output=$(unshare --mount --propagation private -- \
    sh -c 'mount -t tmpfs -o mode=0755 velna-empty-run /run && exec "$0"' "$1" 2>&1) || true
  grep -q '^libvelna 1.0.1$' <<<"$output"
  grep -qx 'cannot reach the velna service at /run/velna/velna.sock: no such socket, the service is not running' \
    <<<"$output"
}

# shellcheck disable=SC2086
PKG_CONFIG_PATH=$(dirname "$pc_file") c++ -std=c++20 $extra_flags "$example" -o "$work/with_pkg_config" \
  $(PKG_CONFIG_PATH=$(dirname "$pc_file") pkg-config --cflags --libs velna) -Wl,-rpath,"$lib_dir"
check_run "$work/with_pkg_config"

mkdir "$work/app"
cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(velna_example CXX)
find_package(velna 1 REQUIRED)
add_executable(setup_streams "$example")
target_compile_features(setup_streams PRIVATE cxx_std_20)
target_link_libraries(setup_streams PRIVATE velna::velna)
CMAKE
cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >/dev/null
cmake --build "$work/app/build" >/dev/null
check_run "$work/app/build/setup_streams"

if ! "$isolated"; then
  echo "the examples were built but not run: they need a mount namespace of their own (CAP_SYS_ADMIN)"
  exit 77
fi
