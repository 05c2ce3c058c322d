#!/bin/sh
# Installs the dependencies, builds a test build and runs every test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json \
  -DTALVO_HA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900
