#!/usr/bin/env bash
# The linters of the languages besides C++ (whose check is check-format.sh):
# ShellCheck over the scripts, flake8's pyflakes checks over the Python tests,
# tools and benchmarks, ESLint's recommended rules over the pages. Each names
# what it finds; the script fails if any finds anything.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
shellcheck -x scripts/*.sh || status=1
find bench tests scripts -name '*.py' -not -path '*/node_modules/*' -print0 |
  xargs -0 flake8 --select=F || status=1
if [[ ! -x web/node_modules/.bin/eslint ]]; then
  echo "lint: the pages' npm packages are missing (npm ci in web/)" >&2
  exit 1
fi
(cd web && node_modules/.bin/eslint) || status=1
exit "$status"
