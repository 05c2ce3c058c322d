#!/bin/sh
# Brings up the program on this machine and shows it working.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json >/dev/null
cmake --build "$build" -j "$(nproc)" --target talvo-ha
"$build/src/talvo-ha" version
