#!/usr/bin/env bash
# Fails on a tracked C++ file that differs from .clang-format (clang-format as
# scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
