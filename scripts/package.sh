#!/usr/bin/env bash
# Builds the Debian package from a release build: build/release/fernsift_<version>_amd64.deb,
# its dependencies read from the programs. Install it with `sudo apt install ./build/release/…`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -f ui/package.json ]; then
  npm --prefix ui run build
fi
cmake --preset release -DFERNSIFT_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release
cd build/release
rm -f fernsift_*.deb
cpack -G DEB
ls "$PWD"/fernsift_*.deb
