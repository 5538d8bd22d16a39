# shellcheck shell=bash
# What the private test desktops share, sourced by scripts/with-desktop.sh and
# scripts/with-wayland.sh (not run alone): a folder for the daemons, their stop
# in reverse order, the waits for them, the test sound server and the run of CMD.
# The sourcing script may define `before_cleanup`, run once every daemon has
# stopped and before the folder goes.

# make_work NAME PREFIX: NAME is the script's in messages; makes the daemons'
# folder $work (named after PREFIX) with a private home and runtime folder, and
# stops every process in `pids` (started by the caller) when the script ends.
make_work() {
  me=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/$2.XXXXXX")
  mkdir -m 700 "$work/home" "$work/runtime"
  pids=()
  trap stop_all EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# shellcheck disable=SC2317  # run by the EXIT trap
stop_all() {
  local i pid tries
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  rm -rf "$work"
}

# Waits up to 30 s for a condition, giving up early when the process died.
wait_for() {
  local what=$1 pid=$2
  shift 2
  local tries
  for ((tries = 0; tries < 300; tries++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$me: $what did not start within 30 s; its log:" >&2
  cat "$work/$what.log" >&2 2>/dev/null || true
  exit 1
}

# A PulseAudio server with a silent output and a 440 Hz input, its daemon in the
# private home; exports PULSE_SERVER and PULSE_COOKIE for CMD.
start_test_sound_server() {
  local socket="$work/runtime/pulse-native"
  cat >"$work/pulse.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=trelvanix_null sink_properties=device.description=Nula
load-module module-sine-source source_name=trelvanix_sine frequency=440
set-default-sink trelvanix_null
set-default-source trelvanix_sine
PA
  env -u DISPLAY -u PULSE_SERVER HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no -n -F "$work/pulse.pa" \
    >"$work/pulseaudio.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$socket"
  export PULSE_COOKIE="$work/home/pulse-cookie"
  wait_for pulseaudio "${pids[-1]}" pactl info
}

# Runs CMD and exits with its status. In the background so that a signal to this
# script reaches CMD at once; the explicit redirection keeps CMD's standard input.
run_command() {
  "$@" <&0 &
  cmd=$!
  trap 'kill -TERM "$cmd" 2>/dev/null || true' INT TERM
  set +e
  local status
  while :; do
    wait "$cmd"
    status=$?
    kill -0 "$cmd" 2>/dev/null || break
  done
  exit "$status"
}
