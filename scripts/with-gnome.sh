#!/usr/bin/env bash
# Runs a command on a private headless GNOME desktop on Wayland for tests:
#   scripts/with-gnome.sh CMD...
# Starts a D-Bus session bus, a stand-in system bus (gnome-shell exits without
# one), PipeWire and WirePlumber, gnome-shell (headless, one virtual 1920x1080
# monitor, XWayland), the permission store, GNOME's portal back-end and
# xdg-desktop-portal, and a PulseAudio sound server (null sink, sine source).
# Without a GPU mutter serves its screen casts in shared memory. GNOME's
# ScreenCast portal asks the person in its own dialog which monitor to share:
# tests answer it with tests/tools/gnome_dialog.py.
# CMD runs with WAYLAND_DISPLAY, DISPLAY (the XWayland; its cookie is in
# $XDG_RUNTIME_DIR/.mutter-Xwaylandauth.*, XAUTHORITY is left unset),
# XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME, DBUS_SESSION_BUS_ADDRESS,
# DBUS_SYSTEM_BUS_ADDRESS, XDG_RUNTIME_DIR and PULSE_SERVER set; the script
# stops everything it started and exits with CMD's status. Every wait has a
# time-out that names what it waited for. TRELVANIX_GNOME_LOGS=DIR keeps the
# daemons' logs there.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 CMD..." >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/desktop-session.sh
source "$here/desktop-session.sh"

for tool in gnome-shell Xwayland dbus-daemon pipewire wireplumber gdbus pactl \
  /usr/libexec/xdg-permission-store /usr/libexec/xdg-desktop-portal \
  /usr/libexec/xdg-desktop-portal-gnome; do
  command -v "$tool" >/dev/null || { echo "with-gnome: $tool is not installed" >&2; exit 2; }
done

make_work with-gnome trelvanix-gnome

# The daemons' logs, where TRELVANIX_GNOME_LOGS asks for them.
# shellcheck disable=SC2317  # run by stop_all
before_cleanup() {
  if [[ -n ${TRELVANIX_GNOME_LOGS:-} ]]; then
    if mkdir -p "$TRELVANIX_GNOME_LOGS"; then
      cp "$work"/*.log "$TRELVANIX_GNOME_LOGS"/ 2>/dev/null || true
    fi
  fi
}

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
export XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache"
export XDG_SESSION_TYPE=wayland
export XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_DESKTOP=gnome
# Settings stay in memory: no dconf service runs here.
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER

# A bus: activation finds nothing of the user's, only what runs here.
bus_config() {
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}
bus_config "$work/runtime/bus" >"$work/bus.conf"
bus_config "$work/runtime/system-bus" >"$work/system-bus.conf"
dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" >"$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/bus"
wait_for dbus "${pids[-1]}" dbus-send --session --dest=org.freedesktop.DBus \
  --type=method_call --print-reply / org.freedesktop.DBus.ListNames
# gnome-shell asks the system bus for logind, accounts and the like; this one
# has none of them and answers that at once.
dbus-daemon --nofork --nopidfile --config-file="$work/system-bus.conf" \
  >"$work/system-bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/runtime/system-bus"
wait_for system-bus "${pids[-1]}" dbus-send --system --dest=org.freedesktop.DBus \
  --type=method_call --print-reply / org.freedesktop.DBus.ListNames

# Waits for a name on the session bus, up to 30 s.
wait_for_name() {
  local what=$1 pid=$2 name=$3
  wait_for "$what" "$pid" sh -c "gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner $name \
    | grep -q true"
}

pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
wait_for pipewire "${pids[-1]}" test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
wait_for wireplumber "${pids[-1]}" sh -c "pw-cli ls Client | grep -qi wireplumber"

display=trelvanix-gnome-0
# It may crash as it stops: no core file in the private home.
(ulimit -c 0 && exec gnome-shell --headless --virtual-monitor 1920x1080 --wayland \
  --wayland-display="$display" --sm-disable) >"$work/gnome-shell.log" 2>&1 &
pids+=($!)
shell_pid=${pids[-1]}
wait_for_name gnome-shell "$shell_pid" org.gnome.Mutter.ScreenCast
wait_for_name gnome-shell "$shell_pid" org.gnome.Mutter.RemoteDesktop
wait_for gnome-shell "$shell_pid" test -S "$XDG_RUNTIME_DIR/$display"
export WAYLAND_DISPLAY="$display"
# XWayland's display, named in the log once it listens.
wait_for gnome-shell "$shell_pid" grep -q "Using public X11 display" "$work/gnome-shell.log"
DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$work/gnome-shell.log" | head -n 1)
export DISPLAY
# The shell's XWayland, stopped before the shell: a crashing shell leaves it behind.
wait_for gnome-shell "$shell_pid" pgrep -P "$shell_pid" Xwayland
pids+=("$(pgrep -P "$shell_pid" Xwayland | head -n 1)")

/usr/libexec/xdg-permission-store --replace >"$work/permission-store.log" 2>&1 &
pids+=($!)
wait_for_name permission-store "${pids[-1]}" org.freedesktop.impl.portal.PermissionStore
# Its dialogs drawn by the CPU at once, not through GL in software.
GSK_RENDERER=cairo /usr/libexec/xdg-desktop-portal-gnome -r >"$work/portal-backend.log" 2>&1 &
pids+=($!)
wait_for_name portal-backend "${pids[-1]}" org.freedesktop.impl.portal.desktop.gnome
/usr/libexec/xdg-desktop-portal -r >"$work/portal.log" 2>&1 &
pids+=($!)
wait_for_name portal "${pids[-1]}" org.freedesktop.portal.Desktop

# The shell opens on its overview; a test's windows are seen on the desktop.
gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
  --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null
wait_for gnome-shell "$shell_pid" sh -c "gdbus call --session --dest org.gnome.Shell \
  --object-path /org/gnome/Shell --method org.freedesktop.DBus.Properties.Get org.gnome.Shell \
  OverviewActive | grep -q false"

start_test_sound_server

run_command "$@"
