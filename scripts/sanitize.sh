#!/usr/bin/env bash
# Builds and runs unit tests under sanitizers:
#   scripts/sanitize.sh address   the unit tests under ASan + UBSan
#   scripts/sanitize.sh thread    the unit tests under TSan
# Only the unit tests and what they link are built.
# TRELVANIX_WERROR=ON (as CI sets it) turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?address or thread}
case $kind in
  address) dir=build-asan; san="address;undefined"; pattern='^unit_' ;;
  thread) dir=build-tsan; san="thread"; pattern='^unit_' ;;
  *) echo "unknown sanitizer $kind" >&2; exit 2 ;;
esac
# The pages of build/ when scripts/test.sh made them: the same files, not
# built once more per sanitizer.
pages=(-DTRELVANIX_WEB_DIST=)
if [[ -f build/web/dist.stamp ]]; then pages=(-DTRELVANIX_WEB_DIST="$PWD/build/web/dist"); fi
# Unity batches: instrumented code compiles several times slower, and most of
# it is the same headers' templates in every file. build/ keeps one file per
# unit, so a missing include still fails there.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELVANIX_SANITIZE="$san" \
  -DCMAKE_UNITY_BUILD=ON -DTRELVANIX_WERROR="${TRELVANIX_WERROR:-OFF}" "${pages[@]}" >/dev/null
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\(unit_[a-z_]*\): .*/\1/p' | sort -u | grep -E "$pattern" || true)
((${#targets[@]})) || { echo "no unit tests for $kind"; exit 0; }
ninja -C "$dir" "${targets[@]}"
regex=$(IFS='|'; echo "^(${targets[*]})\$")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
ctest --test-dir "$dir" -R "$regex" --output-on-failure -j "$(nproc)"
