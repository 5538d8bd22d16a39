#!/usr/bin/env bash
# Runs each libFuzzer target for a while (default 60 s), starting from tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTRELVANIX_FUZZ=ON >/dev/null
for src in tests/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  ninja -C build-fuzz "$name"
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/* "$corpus"/
  ./build-fuzz/tests/"$name" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
  rm -rf "$corpus"
done
