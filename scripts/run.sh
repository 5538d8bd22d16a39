#!/usr/bin/env bash
# Starts Trelvanix on this desktop, as the user who runs this script, so that
# recordings go to that user's videos folder. First checks for a display; then
# installs only what is missing (asking for sudo only then) and builds only
# what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z ${DISPLAY:-} ]]; then
  if [[ -n ${WAYLAND_DISPLAY:-} ]]; then
    echo "O Trelvanix precisa do X11: esta sessão Wayland não oferece um servidor X (XWayland)." >&2
  else
    echo "Sem tela gráfica (DISPLAY não definido): rode este comando numa sessão do desktop." >&2
  fi
  exit 1
fi

# Started through sudo: the program belongs to the desktop's user, not to root.
if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  echo "Iniciando o Trelvanix como $SUDO_USER (não como root), para que as gravações fiquem na pasta dele."
  uid=$(id -u "$SUDO_USER")
  exec sudo -u "$SUDO_USER" env DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" \
    XDG_RUNTIME_DIR="/run/user/$uid" DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" \
    bash "$PWD/scripts/run.sh"
fi

# Left behind by an earlier run as root, these cannot be reused by this user.
for folder in build web/node_modules; do
  if [[ -e $folder && ! -w $folder ]]; then
    echo "A pasta $folder pertence a outro usuário (talvez de uma execução como root)." >&2
    echo "Devolva-a a você com: sudo chown -R $(id -un): $PWD/$folder" >&2
    exit 1
  fi
done

bash scripts/install-deps.sh --run

if [[ ! -f build/build.ninja ]]; then
  echo "Preparando a primeira compilação do Trelvanix (alguns minutos)..."
  cmake -S . -B build -G Ninja >/dev/null
fi
# Only what changed since the last build; nothing at all when nothing did.
ninja -C build trelvanix |
  { grep -v -e '^ninja: Entering directory' -e '^ninja: no work to do' -e 'Re-checking globbed' || true; }

exec ./build/trelvanix
