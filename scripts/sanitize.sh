#!/bin/sh
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# built with clang 19 and libc++ 19 (the compiler and C++ library of FreeBSD's
# base system; GoogleTest is built from its sources for it), then the daemon's
# tests under ThreadSanitizer with g++ and libstdc++. Warnings in the project's
# own code fail the build; any sanitizer report fails the run.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)
# -O1 with line tables only: the sanitizers need little optimisation and the
# Beast translation units compile several times faster than at -O2 -g.
opts="-DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json -DCMAKE_BUILD_TYPE=Debug"
flags="-O1 -g1"
gtest=${GTEST_SOURCE:-/usr/src/googletest}

asan=${ASAN_BUILD_DIR:-build-asan}
CC=clang-19 CXX=clang++-19 cmake -S . -B "$asan" $opts -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DTALVO_HA_SANITIZE=ON -DTALVO_HA_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DTALVO_HA_GTEST_SOURCE="$gtest" >/dev/null
cmake --build "$asan" -j "$jobs"
# Reports of the daemon and tools the tests start go to their standard error
# and end them with a failing status, which the driving test sees.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900

# The tests of the code that runs concurrently inside the daemon; only their
# binaries (and the program they drive) are built. No -Werror here: g++ warns
# that Asio's fences are not supported under this sanitizer, a third-party
# diagnostic, and the code is the same as in the two builds above.
tsan=${TSAN_BUILD_DIR:-build-tsan}
targets=""
for source in tests/unit/server_*test.cpp tests/unit/peer_*test.cpp tests/unit/local_*test.cpp \
              tests/unit/nonce_*test.cpp tests/*/pair_*test.cpp tests/*/*_pair_*test.cpp; do
  [ -f "$source" ] || continue
  group=$(basename "$(dirname "$source")")
  targets="$targets ${group}_$(basename "$source" .cpp)"
done
[ -n "$targets" ] || { echo "no daemon tests found under tests/" >&2; exit 1; }
CC=gcc CXX=g++ cmake -S . -B "$tsan" $opts -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DTALVO_HA_TSAN=ON >/dev/null
# shellcheck disable=SC2086  # one word per target
cmake --build "$tsan" -j "$jobs" --target talvo-ha $targets
failed=0
for t in $targets; do
  echo "== $tsan/tests/$t"
  TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 "$tsan/tests/$t" || failed=1
done
exit $failed
