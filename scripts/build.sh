#!/usr/bin/env bash
# Builds the page (when there is one) and then the native programs with the given CMake preset.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
if [ -f ui/package.json ]; then
  npm --prefix ui run build
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
