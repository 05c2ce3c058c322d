#!/bin/sh
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the daemon's tests under ThreadSanitizer. Any report fails the run.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
# -O1 with line tables only: the sanitizers need little optimisation and the
# Beast translation units compile several times faster than at -O2 -g.
opts="-DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json -DCMAKE_BUILD_TYPE=Debug"
flags="-O1 -g1"

asan=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan" $opts -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DTALVO_HA_SANITIZE=ON >/dev/null
cmake --build "$asan" -j "$jobs"
# Reports of the daemon and tools the tests start go to their standard error
# and end them with a failing status, which the driving test sees.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900

tsan=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" $opts -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DTALVO_HA_TSAN=ON >/dev/null
cmake --build "$tsan" -j "$jobs"
# The tests of the code that runs concurrently inside the daemon.
failed=0
ran=0
for bin in "$tsan"/tests/unit_server_* "$tsan"/tests/unit_peer_* "$tsan"/tests/unit_local_* \
           "$tsan"/tests/unit_nonce_* "$tsan"/tests/*_pair_*; do
  [ -x "$bin" ] || continue
  ran=$((ran + 1))
  echo "== $bin"
  TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 "$bin" || failed=1
done
[ "$ran" -gt 0 ] || { echo "no daemon tests found in $tsan" >&2; exit 1; }
exit $failed
