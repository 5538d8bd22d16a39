#!/usr/bin/env bash
# Runs a command on a private virtual desktop for tests:
#   scripts/with-desktop.sh [--wm] CMD...
# Starts Xvfb (1920x1080x24, first free display) split into two XRandR monitors,
# LEFT (primary, 960x1080+0+0) and RIGHT (960x1080+960+0); with --wm also openbox;
# and a user-mode PulseAudio daemon whose default sink is a null sink and whose
# default source is a sine source. CMD runs with DISPLAY, PULSE_SERVER and
# PULSE_COOKIE set; the script stops everything it started and exits with CMD's
# status. The daemons get a private HOME and XDG_RUNTIME_DIR, so the user's own
# are never touched (this also lets it run as root in CI).
# TRELVANIX_DESKTOP_SIZE=WxH gives a larger screen (benchmarks), still split
# into two monitors side by side.
set -euo pipefail
# shellcheck source=scripts/desktop-session.sh
source "$(dirname "$0")/desktop-session.sh"

size=${TRELVANIX_DESKTOP_SIZE:-1920x1080}
if [[ ! $size =~ ^([0-9]+)x([0-9]+)$ ]] || ((BASH_REMATCH[1] % 4 != 0)); then
  echo "with-desktop: TRELVANIX_DESKTOP_SIZE must be WxH with W a multiple of 4" >&2
  exit 2
fi
screen_w=${BASH_REMATCH[1]} screen_h=${BASH_REMATCH[2]}
half=$((screen_w / 2))
# Millimetres for the same 96 dpi as the default's 960 × 1080 at 254 × 286.
half_mm=$((half * 254 / 960)) height_mm=$((screen_h * 286 / 1080))

with_wm=0
if [[ "${1:-}" == "--wm" ]]; then
  with_wm=1
  shift
fi
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--wm] CMD..." >&2
  exit 2
fi

for tool in Xvfb xrandr pulseaudio pactl; do
  command -v "$tool" >/dev/null || { echo "with-desktop: $tool is not installed" >&2; exit 2; }
done
if [[ $with_wm -eq 1 ]]; then
  command -v openbox >/dev/null || { echo "with-desktop: openbox is not installed" >&2; exit 2; }
fi

make_work with-desktop trelvanix-desktop

# X server: -displayfd picks a free display and writes its number once ready.
Xvfb -displayfd 3 -screen 0 "${screen_w}x${screen_h}x24" -noreset -nolisten tcp \
  3>"$work/display" >"$work/Xvfb.log" 2>&1 &
pids+=($!)
wait_for Xvfb "${pids[-1]}" test -s "$work/display"
display=":$(tr -dc '0-9' <"$work/display")"

# Two monitors on the one screen; the first takes over the screen's output so
# that no third, automatic monitor remains.
output=$(DISPLAY=$display xrandr --query | awk '/ connected/ { print $1; exit }')
left="$half/${half_mm}x$screen_h/$height_mm+0+0"
right="$half/${half_mm}x$screen_h/$height_mm+$half+0"
DISPLAY=$display xrandr --setmonitor '*LEFT' "$left" "$output" >/dev/null
DISPLAY=$display xrandr --setmonitor RIGHT "$right" none >/dev/null
monitors=$(DISPLAY=$display xrandr --listmonitors)
if [[ $(sed -n 1p <<<"$monitors") != "Monitors: 2" ]] ||
  ! grep -qF " 0: *LEFT $left" <<<"$monitors" ||
  ! grep -qF " 1: RIGHT $right" <<<"$monitors"; then
  echo "with-desktop: unexpected monitors:" >&2
  echo "$monitors" >&2
  exit 1
fi

if [[ $with_wm -eq 1 ]]; then
  # openbox runs its start-up command once it manages the screen.
  env HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$display" \
    openbox --sm-disable --startup "touch $work/wm-ready" >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_for openbox "${pids[-1]}" test -e "$work/wm-ready"
fi

start_test_sound_server
defaults=$(LC_ALL=C pactl info)
if ! grep -q '^Default Sink: trelvanix_null$' <<<"$defaults" ||
  ! grep -q '^Default Source: trelvanix_sine$' <<<"$defaults"; then
  echo "with-desktop: unexpected sound defaults:" >&2
  echo "$defaults" >&2
  exit 1
fi

export DISPLAY="$display"
# The program would take a Wayland session of the caller's for its own.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
run_command "$@"
