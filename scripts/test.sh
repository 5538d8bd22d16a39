#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests, then
# the desktop and page tests, each of which starts and stops a virtual desktop
# and sound server of its own, so several run at once.
# TRELVANIX_WERROR=ON (as CI sets it) turns warnings into errors;
# TRELVANIX_DESKTOP_JOBS sets how many desktop tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DTRELVANIX_WERROR="${TRELVANIX_WERROR:-OFF}"
cores=$(nproc)
ctest --test-dir build -L unit --output-on-failure -j "$cores"
# One more than the cores: a desktop test spends much of its time waiting for
# its program; a few at most, each desktop holds a web engine.
desktop_jobs=${TRELVANIX_DESKTOP_JOBS:-$((cores + 1 < 6 ? cores + 1 : 6))}
ctest --test-dir build -LE "unit|wayland" --output-on-failure -j "$desktop_jobs"
# Monitors of a Wayland session, through the ScreenCast portal, on a headless sway.
bash scripts/with-wayland.sh ctest --test-dir build -L wayland --output-on-failure
