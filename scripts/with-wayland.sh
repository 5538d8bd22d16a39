#!/usr/bin/env bash
# Runs a command on a private headless Wayland desktop for tests:
#   scripts/with-wayland.sh CMD...
# Starts sway (headless, one 1920x1080 output HEADLESS-1, XWayland at once) as
# an unprivileged user (sway refuses root), and, for the caller, a D-Bus session
# bus, PipeWire, WirePlumber, a back-end of the ScreenCast portal (set to pick
# HEADLESS-1 without a dialog), xdg-desktop-portal and a PulseAudio sound
# server (null sink, sine source). CMD runs with WAYLAND_DISPLAY, DISPLAY,
# XDG_SESSION_TYPE=wayland, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, SWAYSOCK
# and PULSE_SERVER set; the script stops everything it started and exits with
# CMD's status. Every wait has a time-out that names what it waited for.
#
# The portal's back-end is xdg-desktop-portal-wlr where the machine has a GPU
# render node, else tests/tools/screencopy_portal.py (the same output, through
# wlr-screencopy in shared memory, by the build's trelvanix-screencopy_stream;
# the build folder is TRELVANIX_BUILD, else build/); TRELVANIX_WAYLAND_BACKEND=test
# forces the latter, and CMD sees which in TRELVANIX_WAYLAND_PORTAL_BACKEND.
# TRELVANIX_WAYLAND_LOGS=DIR keeps the daemons' logs there.
# TRELVANIX_WAYLAND_PORTAL=0 leaves the portals out (a desktop where screen
# capture has no route).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 CMD..." >&2
  exit 2
fi
with_portal=${TRELVANIX_WAYLAND_PORTAL:-1}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/desktop-session.sh
source "$here/desktop-session.sh"

for tool in sway Xwayland swaymsg dbus-daemon pipewire wireplumber gdbus \
  /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
  command -v "$tool" >/dev/null || { echo "with-wayland: $tool is not installed" >&2; exit 2; }
done

make_work with-wayland trelvanix-wayland
# The compositor's user reads its configuration here.
chmod 755 "$work"

# The daemons' logs, where TRELVANIX_WAYLAND_LOGS asks for them.
# shellcheck disable=SC2317  # run by stop_all
before_cleanup() {
  if [[ -n ${TRELVANIX_WAYLAND_LOGS:-} ]]; then
    if mkdir -p "$TRELVANIX_WAYLAND_LOGS"; then
      cp "$work"/*.log "$TRELVANIX_WAYLAND_LOGS"/ 2>/dev/null || true
    fi
  fi
}

# The compositor's user: the caller when unprivileged, else a system user made once.
if [[ $(id -u) -eq 0 ]]; then
  user=trelvanix-wayland
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  fi
  mkdir -m 700 "$work/sway-runtime" "$work/sway-home"
  chown "$user:" "$work/sway-runtime" "$work/sway-home"
  as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups --)
  sway_runtime="$work/sway-runtime"
  sway_home="$work/sway-home"
else
  as_user=()
  sway_runtime="$work/runtime"
  sway_home="$work/home"
fi

cat >"$work/sway.conf" <<EOF
output HEADLESS-1 resolution 1920x1080 position 0 0 bg #203040 solid_color render_bit_depth 8
xwayland force
default_border none
default_floating_border none
exec sh -c 'xhost +si:localuser:root >/dev/null 2>&1; echo "\$DISPLAY" > $sway_runtime/display.tmp && mv $sway_runtime/display.tmp $sway_runtime/display'
EOF
chmod 644 "$work/sway.conf"
env -i PATH="$PATH" HOME="$sway_home" XDG_RUNTIME_DIR="$sway_runtime" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
  "${as_user[@]}" sway --unsupported-gpu -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
sway_pid=${pids[-1]}
wait_for sway "$sway_pid" test -s "$sway_runtime/display"
socket=
for path in "$sway_runtime"/wayland-*; do
  if [[ -e $path && $path != *lock* ]]; then socket=${path##*/} && break; fi
done
swaysock=
for path in "$sway_runtime"/sway-ipc.*.sock; do
  if [[ -e $path ]]; then swaysock=$path && break; fi
done
if [[ -z $socket || -z $swaysock ]]; then
  echo "with-wayland: sway made no Wayland or IPC socket; its log:" >&2
  cat "$work/sway.log" >&2
  exit 1
fi
export WAYLAND_DISPLAY="$sway_runtime/$socket"
export SWAYSOCK="$swaysock"
DISPLAY=$(cat "$sway_runtime/display")
export DISPLAY
wait_for sway "$sway_pid" swaymsg -t get_outputs
if [[ $(id -u) -eq 0 ]]; then
  # Root's clients reach the compositor's sockets (XWayland lets root in).
  chmod 755 "$sway_runtime"
fi

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
export XDG_CONFIG_HOME="$work/home/.config"
export XDG_SESSION_TYPE=wayland
export XDG_CURRENT_DESKTOP=sway
unset PULSE_SERVER

# The session bus: activation finds nothing of the user's, only what runs here.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" >"$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/bus"
wait_for dbus "${pids[-1]}" dbus-send --session --dest=org.freedesktop.DBus \
  --type=method_call --print-reply / org.freedesktop.DBus.ListNames

# Waits for a name on the bus, up to 30 s.
wait_for_name() {
  local what=$1 pid=$2 name=$3
  wait_for "$what" "$pid" sh -c "gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner $name \
    | grep -q true"
}

if [[ $with_portal -eq 1 ]]; then
  pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  wait_for pipewire "${pids[-1]}" test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  wait_for wireplumber "${pids[-1]}" sh -c "pw-cli ls Client | grep -qi wireplumber"

  if ls /dev/dri/renderD* >/dev/null 2>&1 && [[ ${TRELVANIX_WAYLAND_BACKEND:-} != test ]]; then
    # The wlroots back-end, set to pick the output without a dialog; it needs
    # the compositor to render into DMA-BUF, which takes a render node.
    portal_backend=wlr
    mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
    cat >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
output_name=HEADLESS-1
chooser_type=none
max_fps=60
EOF
    /usr/libexec/xdg-desktop-portal-wlr -l "${TRELVANIX_WAYLAND_PORTAL_LOG_LEVEL:-WARN}" \
      >"$work/portal-backend.log" 2>&1 &
    pids+=($!)
    wait_for_name portal-backend "${pids[-1]}" org.freedesktop.impl.portal.desktop.wlr
  else
    # No render node (software rendering): the test back-end, which serves the
    # same output through wlr-screencopy in shared memory.
    portal_backend="test"
    mkdir -p "$work/portals"
    cat >"$work/portals/trelvanixtest.portal" <<EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.trelvanixtest
Interfaces=org.freedesktop.impl.portal.ScreenCast;
UseIn=sway;
EOF
    export XDG_DESKTOP_PORTAL_DIR="$work/portals"
    stream_tool=$(cd "$here/.." && realpath -m "${TRELVANIX_BUILD:-build}")/trelvanix-screencopy_stream
    if [[ ! -x $stream_tool ]]; then
      echo "with-wayland: $stream_tool is not built (ninja -C build trelvanix-screencopy_stream)" >&2
      exit 2
    fi
    /usr/bin/python3 "$here/../tests/tools/screencopy_portal.py" "$stream_tool" HEADLESS-1 1920 1080 \
      >"$work/portal-backend.log" 2>&1 &
    pids+=($!)
    wait_for_name portal-backend "${pids[-1]}" org.freedesktop.impl.portal.desktop.trelvanixtest
  fi
  export TRELVANIX_WAYLAND_PORTAL_BACKEND=$portal_backend
  # Where the portal keeps what the person allowed (the restore tokens).
  /usr/libexec/xdg-permission-store --replace >"$work/permission-store.log" 2>&1 &
  pids+=($!)
  wait_for_name permission-store "${pids[-1]}" org.freedesktop.impl.portal.PermissionStore
  /usr/libexec/xdg-desktop-portal -r >"$work/portal.log" 2>&1 &
  pids+=($!)
  wait_for_name portal "${pids[-1]}" org.freedesktop.portal.Desktop
fi

start_test_sound_server

run_command "$@"
