#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests, and the
# desktop tests on a virtual desktop that this script starts and stops itself.
# TRELVANIX_WERROR=ON (as CI sets it) turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DTRELVANIX_WERROR="${TRELVANIX_WERROR:-OFF}"
jobs=$(nproc)
ctest --test-dir build -L unit --output-on-failure -j "$jobs"
if [[ -x scripts/with-desktop.sh || -f scripts/with-desktop.sh ]]; then
  bash scripts/with-desktop.sh --wm ctest --test-dir build -LE unit --output-on-failure
else
  ctest --test-dir build -LE unit --output-on-failure
fi
# Monitors of a Wayland session, through the ScreenCast portal, on a headless sway.
bash scripts/with-wayland.sh ctest --test-dir build -L wayland --output-on-failure
