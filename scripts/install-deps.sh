#!/usr/bin/env bash
# Installs what is missing on Debian 12:
#   scripts/install-deps.sh        building, running and testing (CI, scripts/test.sh)
#   scripts/install-deps.sh --run  building and running only (scripts/run.sh)
# Only missing Debian packages are installed: as root with apt-get, otherwise
# through sudo, after saying which and why. Then, for the tests, the pages' npm
# packages.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
if [[ ${1:-} == --run ]]; then
  mode=run
elif [[ $# -gt 0 ]]; then
  echo "usage: $0 [--run]" >&2
  exit 2
fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config git python3 clang-format
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libavformat-dev libavcodec-dev libavutil-dev libyuv-dev
  libpulse-dev libx11-dev libxext-dev libxcomposite-dev libxdamage-dev libxrandr-dev
  libxfixes-dev libxres-dev libx11-xcb-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libpipewire-0.3-dev libglib2.0-dev libwayland-dev wayland-protocols libicu-dev
  nodejs npm
  # run time: a fallback font for the few page symbols outside Montserrat ("＋"),
  # the web engine's media plug-ins (camera, presentation videos)
  fonts-droid-fallback gstreamer1.0-libav gstreamer1.0-plugins-good
)
test_packages=(
  # fuzzing and sanitizers
  clang-16 libclang-rt-16-dev
  # virtual desktop and media checks for the tests
  xvfb openbox xcompmgr x11-xserver-utils x11-utils xdotool wmctrl
  # the installed menu entry is checked with desktop-file-validate
  desktop-file-utils
  # the linters of scripts/lint.sh (CI): shellcheck, flake8 (its pyflakes checks)
  shellcheck flake8
  pulseaudio pulseaudio-utils ffmpeg sox
  # a Brazilian locale for the tests of numbers written and read under it
  locales
  # page tests in the program's own web engine
  webkit2gtk-driver python3-selenium gstreamer1.0-libav gstreamer1.0-plugins-good imagemagick
  # recorded frames judged pixel by pixel
  python3-numpy
  # GTK 3 from Python (with python3-gi below), to drag a link onto a window
  gir1.2-gtk-3.0
  # the headless Wayland desktop (scripts/with-wayland.sh) and its ScreenCast portal
  sway xwayland pipewire pipewire-bin wireplumber dbus xdg-desktop-portal xdg-desktop-portal-wlr
  python3-dbus python3-gi grim weston
  # the headless GNOME desktop (scripts/with-gnome.sh), its portal with the dialog, and
  # mutter's screen casts read from Python (tests/tools/gnome_dialog.py)
  mutter gnome-shell xdg-desktop-portal-gnome gstreamer1.0-pipewire gir1.2-gstreamer-1.0
)
[[ $mode == all ]] && packages+=("${test_packages[@]}")

# One query for all of them: each installed package is listed once.
declare -A installed=()
while read -r name status; do
  [[ $status == "install ok installed" ]] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
# Node and npm may come from outside Debian on a developer machine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
# Root's commands: as root at once, otherwise through sudo.
as_admin() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "Faltam pacotes do Debian para compilar e executar o Trelvanix: ${missing[*]}" >&2
      echo "Instale-os como administrador: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    echo "Faltam pacotes do Debian para compilar e executar o Trelvanix: ${missing[*]}"
    echo "Eles serão instalados com sudo, que pode pedir a sua senha."
  fi
  as_admin env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_admin env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# pt_BR.UTF-8, whose decimal comma the tests write and read numbers under.
if [[ $mode == all ]] && ! locale -a 2>/dev/null | grep -qi '^pt_BR\.utf-\?8$'; then
  as_admin sed -i 's/^# *\(pt_BR\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^pt_BR\.UTF-8 UTF-8' /etc/locale.gen ||
    echo 'pt_BR.UTF-8 UTF-8' | as_admin tee -a /etc/locale.gen >/dev/null
  as_admin locale-gen
fi

# The pages' npm packages: for the tests, always afresh; for --run, the page
# build installs them itself when they are missing or older than the lock.
if [[ $mode == all && -f web/package-lock.json ]]; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi
