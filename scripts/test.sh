#!/usr/bin/env bash
# Sets up, builds (warnings as errors, test automation on) and runs every test: the core and
# CLI tests, the window tests under Xvfb, and the page tests in a headless browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh ci
status=0
ctest --preset ci -j2 || status=1
if [ -f ui/package.json ]; then
  npm --prefix ui test || status=1
fi
exit $status
