#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs the data-packet reader's for a
# bounded time (default 60 s), starting from the packets the tests write.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh
command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQOR_BUILD_FUZZ=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF
ninja -C build-fuzz -j "${QOR_BUILD_JOBS:-2}" packet_reader_fuzz
corpus=build-fuzz/corpus/packet
mkdir -p "$corpus"
cp tests/fuzz/corpus/packet/* "$corpus/" 2>/dev/null || true
build-fuzz/tests/fuzz/packet_reader_fuzz -max_total_time="$seconds" -max_len=8192 "$corpus"
