#!/usr/bin/env bash
# Configures (once) and builds with Ninja into build/: everything (the server, the client, the tests
# and the benchmarks), or only the targets named.
#   scripts/build.sh [cmake options, each starting with -] [targets...]
#   e.g. scripts/build.sh servidorqor qorcli
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QOR_BUILD_DIR:-build}
options=()
targets=()
for arg in "$@"; do
  case $arg in
    -*) options+=("$arg") ;;
    *) targets+=("$arg") ;;
  esac
done
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ ${#options[@]} -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "${options[@]}"
fi
# Two cores are shared by everything on the machine.
ninja -C "$BUILD_DIR" -j "${QOR_BUILD_JOBS:-2}" "${targets[@]}"
