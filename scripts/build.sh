#!/usr/bin/env bash
# Configures (once) and builds the server, its tests and benchmarks with Ninja into build/.
#   scripts/build.sh [extra cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QOR_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "$@"
fi
# Two cores are shared by everything on the machine.
ninja -C "$BUILD_DIR" -j "${QOR_BUILD_JOBS:-2}"
