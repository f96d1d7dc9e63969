#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time or a
# bounded number of inputs, starting from its seed corpus tests/fuzz/corpus/<corpus>/. Stops at
# the first target that finds a crash (the crashing input is left as crash-* in the top folder).
#   scripts/fuzz.sh [SECONDS | --runs N] [TARGET...]
#   (default: 60 seconds for every target; QOR_FUZZ_BUILD_DIR picks the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."

# Every target: executable, seed corpus folder under tests/fuzz/corpus, largest input in bytes.
# A new target is one more line here and one more add_executable in tests/fuzz/CMakeLists.txt.
TARGETS=(
  "packet_reader_fuzz packet 8192"
  "ini_reader_fuzz ini 4096"
  "frame_decode_fuzz frame 16384"
  "rest_target_fuzz rest 2048"
  "inflate_frame_fuzz inflate 4096"
)

bound=(-max_total_time=60)
if [ $# -gt 0 ]; then
  case "$1" in
    --runs) [ $# -ge 2 ] || { echo "fuzz: --runs needs a number" >&2; exit 2; }
            bound=(-runs="$2"); shift 2 ;;
    ''|*[!0-9]*) ;;  # a target name
    *) bound=(-max_total_time="$1"); shift ;;
  esac
fi
wanted=("$@")

selected=()
for entry in "${TARGETS[@]}"; do
  read -r name _ _ <<<"$entry"
  if [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $name "* ]]; then selected+=("$entry"); fi
done
for w in "${wanted[@]}"; do
  printf '%s\n' "${TARGETS[@]}" | grep -q "^$w " || { echo "fuzz: unknown target $w" >&2; exit 2; }
done

scripts/install-deps.sh
command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
build=${QOR_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQOR_BUILD_FUZZ=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF
names=()
for entry in "${selected[@]}"; do read -r name _ _ <<<"$entry"; names+=("$name"); done
ninja -C "$build" -j "${QOR_BUILD_JOBS:-2}" "${names[@]}"

for entry in "${selected[@]}"; do
  read -r name seeds maxlen <<<"$entry"
  # The working corpus grows as the fuzzer finds new paths; the seeds in the tree stay as they are.
  corpus="$build/corpus/$seeds"
  mkdir -p "$corpus"
  cp tests/fuzz/corpus/"$seeds"/* "$corpus/" 2>/dev/null || true
  echo "fuzz: $name ${bound[*]}"
  "$build/tests/fuzz/$name" "${bound[@]}" -max_len="$maxlen" "$corpus"
done
