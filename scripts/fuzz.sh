#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60), all at once; any crash, leak, sanitizer report or hang fails.
# The seeds in fuzz/corpus stay as they are: new inputs go to the build tree.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-19}
cc=${FUZZ_CC:-clang-19}
targets="json request canonical fingerprint time cert nonce framing privmsg"

CC=$cc CXX=$cxx cmake -S . -B "$build" -DTALVO_HA_FUZZ=ON -DTALVO_HA_TESTS=OFF >/dev/null
for t in $targets; do set -- "$@" "${t}_fuzz"; done
cmake --build "$build" -j "$(nproc)" --target "$@"

out="$build/fuzz-runs"
rm -rf "$out"
mkdir -p "$out"
for t in $targets; do
  mkdir -p "$out/$t/corpus" "$out/$t/artifacts"
  dict=""
  case $t in json|request|canonical) dict="-dict=fuzz/json.dict" ;; esac
  # -timeout bounds one input; -rss_limit_mb catches unbounded growth.
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    $dict -artifact_prefix="$out/$t/artifacts/" "$out/$t/corpus" "fuzz/corpus/$t" \
    >"$out/$t/log" 2>&1 &
  echo $! >"$out/$t/pid"
done

failed=0
for t in $targets; do
  if wait "$(cat "$out/$t/pid")"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log" | tail -n 1)
  printf '%-12s %-6s %s inputs in %s s\n' "$t" "$result" "${runs:-?}" "$seconds"
  if [ "$result" = FAILED ]; then
    tail -n 40 "$out/$t/log"
    ls "$out/$t/artifacts"
  fi
done
exit $failed
