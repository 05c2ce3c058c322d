#!/bin/sh
# JSON parse throughput of the project's decoder against the shared harness's
# anchors (RapidJSON DOM with full-precision floats, simdjson DOM), side by
# side in one run on the same 258 KiB shared configuration.
#
# Builds a Release build of the libraries in build-bench (or uses
# BENCH_BIN_DIR), compiles the harness's parse_bench.cpp against it, writes
# the harness's document with its gen.py, and runs BENCH_RUNS rounds (default
# 7), each one process that times the three parsers one after the other (best
# of 7 runs of 0.3 s each), pinned to one CPU when taskset is there. It prints
# each round's figures and the range of the ratios over the rounds.
#
#   sh scripts/bench-json.sh
#   BENCH_RUNS=9 BENCH_CPU=5 sh scripts/bench-json.sh
#   BENCH_SHARED=/path/to/shared/bench sh scripts/bench-json.sh
#
# Needs the anchors' headers: apt-get install rapidjson-dev libsimdjson-dev
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${BENCH_RUNS:-7}
cpu=${BENCH_CPU:-2}
# The shared folder sits beside the main checkout (also when this is a worktree of it).
main=$(cd "$(git rev-parse --git-common-dir 2>/dev/null || echo .git)/.." 2>/dev/null && pwd || echo "$root")
harness=${BENCH_SHARED:-$main/../shared/bench}/json-parse
cxx=${CXX:-g++}

if [ ! -f "$harness/parse_bench.cpp" ]; then
	echo "no shared harness at $harness (set BENCH_SHARED)" >&2
	exit 1
fi

if [ -n "${BENCH_BIN_DIR:-}" ]; then
	build=$BENCH_BIN_DIR
else
	build=$root/build-bench
	cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_HA_BENCH=ON -DTALVO_HA_TESTS=OFF \
	    -DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json >/dev/null
	cmake --build "$build" -j 8 --target ha_json ha_error ha_hex >/dev/null
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvo-ha-bench-json.XXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

python3 "$harness/gen.py" "$dir/doc.json"
"$cxx" -std=c++23 -O3 -DNDEBUG -DWITH_TALVO -I"$root/src" -I"$build/src/generated" "$harness/parse_bench.cpp" \
    -Wl,--start-group "$build"/src/libha_json.a "$build"/src/libha_error.a "$build"/src/libha_hex.a -Wl,--end-group \
    -lsimdjson -o "$dir/parse_bench"

pin=""
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -gt "$cpu" ]; then
	pin="taskset -c $cpu"
fi

figure() { awk -v k="$1" 'index($0, k) == 1 { print $(NF - 1) }' "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

: >"$dir/ratios.rapidjson"
: >"$dir/ratios.simdjson"
i=1
while [ "$i" -le "$runs" ]; do
	$pin "$dir/parse_bench" "$dir/doc.json" >"$dir/round.out"
	rj=$(figure rapidjson "$dir/round.out")
	sj=$(figure simdjson "$dir/round.out")
	talvo=$(figure talvo-ha "$dir/round.out")
	ratio "$talvo" "$rj" >>"$dir/ratios.rapidjson"
	echo >>"$dir/ratios.rapidjson"
	ratio "$talvo" "$sj" >>"$dir/ratios.simdjson"
	echo >>"$dir/ratios.simdjson"
	echo "round $i: talvo-ha $talvo MB/s, RapidJSON $rj MB/s ($(tail -n 1 "$dir/ratios.rapidjson")x)," \
	    "simdjson $sj MB/s ($(tail -n 1 "$dir/ratios.simdjson")x)"
	i=$((i + 1))
done

range() { sort -n "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
echo "machine: $(nproc) CPUs, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)${pin:+; pinned to CPU $cpu}"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u +%Y-%m-%d)"
echo "document: $(wc -c <"$dir/doc.json") bytes; $runs rounds"
echo "talvo-ha / RapidJSON: $(range "$dir/ratios.rapidjson")x"
echo "talvo-ha / simdjson:  $(range "$dir/ratios.simdjson")x"
