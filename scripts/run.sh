#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program on the current display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "Sem tela gráfica (DISPLAY não definido): o Trelvanix precisa de uma sessão X." >&2
  exit 1
fi
exec ./build/trelvanix
