#!/usr/bin/env bash
# Runs each libFuzzer target for a while (default 60 s), starting from its seeds
# in tests/fuzz/corpus/<target>/ and the ones made below.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTRELVANIX_FUZZ=ON >/dev/null

# Seeds too large or too binary to keep in the tree.
seed() {
  local name=$1 corpus=$2
  case $name in
    fuzz_json_args)
      # Nesting far past the parser's limit, as a hostile page could send it.
      python3 -c "d=150000;print('{\"id\":1,\"cmd\":\"ping\",\"args\":{\"a\":'+'['*d+']'*d+'}}')" \
        >"$corpus/deep_arrays.json"
      python3 -c "d=200;print('{\"a\":'*d+'1'+'}'*d)" >"$corpus/deep_objects.json"
      ;;
    fuzz_mp4_index)
      # A fragmented file as the sink writer leaves it: both tracks, short fragments.
      ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=30 -f lavfi -i sine=sample_rate=48000 \
        -t 1 -c:v libx264 -preset ultrafast -bf 2 -c:a aac -ac 1 \
        -movflags empty_moov+default_base_moof+skip_trailer -frag_duration 250000 \
        "$corpus/fragmented.mp4"
      ;;
  esac
}

# Inputs must be long enough to reach what the target guards against.
max_len() {
  case $1 in
    fuzz_json_args) echo 400000 ;;
    *) echo 65536 ;;
  esac
}

for src in tests/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  ninja -C build-fuzz "$name"
  corpus=$(mktemp -d)
  if [[ -d tests/fuzz/corpus/$name ]]; then cp tests/fuzz/corpus/"$name"/* "$corpus"/; fi
  seed "$name" "$corpus"
  ./build-fuzz/tests/"$name" -max_total_time="$seconds" -max_len="$(max_len "$name")" \
    -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
  rm -rf "$corpus"
done
