#!/bin/sh
# Process start and sync time, each beside its anchor, in one run.
#
# Process start: `talvo-ha version` against `/bin/true`, BENCH_COUNT runs of
# each per round (hyperfine -N when it is installed, else a shell loop), the
# two alternating which goes first from round to round; the figure is the
# ratio of the medians.
#
# sync: a pair on loopback (node a on 127.0.0.1 pushes to node b's daemon on
# 127.0.0.2) with a helper that answers at once (a shell script, run by
# /bin/sh: the bench build names it as the interpreter). One sync runs four
# helper processes (a's state, b's state for the query, and b's state before
# and apply for the change); their time is measured on its own and taken off.
# The floor is what a push cannot do without: one process start (the
# `version` median of the round) and two mutual-TLS handshakes, each measured
# as a new connection with one health request (bench_load handshakes, one
# connection). The figure is the sync time beyond the helper runs, less the
# floor.
#
# The client side (every command, the helper runs measured alone, the
# handshake client) runs on CPU BENCH_CPU, node b's daemon and its helpers on
# BENCH_DAEMON_CPU.
#
#   sh scripts/bench-start.sh
#   BENCH_RUNS=7 BENCH_COUNT=300 BENCH_CPU=9 BENCH_DAEMON_CPU=8 sh scripts/bench-start.sh
#   BENCH_BIN_DIR=/path/to/build sh scripts/bench-start.sh   # a build configured as below
#
# The build is Release, as shipped, but for the two paths that a test build
# sets: the interpreter (/bin/sh here) and a relative installation record, so
# that the two nodes on one host have two identities. Neither changes how the
# program starts or talks.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${BENCH_RUNS:-5}
count=${BENCH_COUNT:-200}
cpu=${BENCH_CPU:-1}
daemon_cpu=${BENCH_DAEMON_CPU:-2}

if [ -n "${BENCH_BIN_DIR:-}" ]; then
	build=$BENCH_BIN_DIR
else
	build=$root/build-bench-start
	cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_HA_BENCH=ON -DTALVO_HA_TESTS=OFF \
	    -DTALVO_HA_PHP=/bin/sh -DTALVO_HA_INSTALLATION_RECORD=installation.json >/dev/null
	cmake --build "$build" -j "$(nproc)" --target talvo-ha bench_load >/dev/null
fi
bin=$build/src/talvo-ha
client=$build/bench/load/bench_load

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvo-ha-bench-start.XXXXXX")
. "$root/scripts/lib/stop-on-exit.sh"
work_dir=$dir

on_cpu=""
on_daemon_cpu=""
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -gt "$cpu" ] && [ "$(nproc)" -gt "$daemon_cpu" ]; then
	on_cpu="taskset -c $cpu"
	on_daemon_cpu="taskset -c $daemon_cpu"
fi

# median_ms <command...>: the median wall time of BENCH_COUNT runs, in ms.
if command -v hyperfine >/dev/null 2>&1; then
	median_ms() {
		$on_cpu hyperfine -N --style none --warmup 10 --runs "$count" --export-json "$dir/hf.json" "$*" >/dev/null 2>&1
		sed -n 's/^ *"median": \([0-9.e-]*\),*$/\1/p' "$dir/hf.json" | head -n 1 | awk '{ printf "%.3f", $1 * 1000 }'
	}
else
	# No hyperfine: the mean of a loop, the shell's fork counted on both sides.
	median_ms() {
		t0=$(date +%s%N)
		i=0
		while [ "$i" -lt "$count" ]; do
			$on_cpu "$@" >/dev/null
			i=$((i + 1))
		done
		t1=$(date +%s%N)
		awk -v a="$t0" -v b="$t1" -v n="$count" 'BEGIN { printf "%.3f", (b - a) / n / 1e6 }'
	}
fi

free_port() {
	php -r '$s = stream_socket_server("tcp://" . $argv[1] . ":0");
		$name = stream_socket_get_name($s, false);
		echo substr($name, strrpos($name, ":") + 1), "\n";' "$1"
}

cat >"$dir/helper.sh" <<'EOF'
case $1 in
state) printf '%s\n' '{"config":{"samba":{"workgroup":"BENCH","shares":[{"name":"public","path":"/srv/public"}]},"squidauth":{"method":"kerberos"}},"state":{"state":"applied"}}' ;;
apply) printf '%s\n' '{"status":"applied","state":{"state":"applied"}}' ;;
*) printf '%s\n' '{}' ;;
esac
EOF

setup_node() {
	n=$1 address=$2 port=$3
	d=$dir/$n
	mkdir -p "$d"
	chmod 700 "$d"
	printf '{"installation_id":"bench-node-%s"}\n' "$n" >"$d/installation.json"
	cat >"$d/ha.json" <<EOF
{
  "listen_address": "$address",
  "listen_port": $port,
  "cert_file": "$d/ha/node.crt",
  "key_file": "$d/ha/node.key",
  "peer_cert_file": "$d/ha/peer.crt",
  "state_file": "$d/ha-state.json",
  "nonce_file": "$d/ha-nonces.json",
  "audit_file": "$d/talvo-ha.log",
  "socket_path": "$d/run/talvo-ha.sock",
  "php_helper": "$dir/helper.sh"
}
EOF
	chmod 600 "$d/ha.json"
	(cd "$d" && TALVO_HA_CONFIG="$d/ha.json" "$bin" cert-init --dir "$d/ha" --address "$address" --hostname "bench-$n" >/dev/null)
}

port_a=$(free_port 127.0.0.1)
port_b=$(free_port 127.0.0.2)
setup_node a 127.0.0.1 "$port_a"
setup_node b 127.0.0.2 "$port_b"
(cd "$dir/a" && TALVO_HA_CONFIG="$dir/a/ha.json" "$bin" peer-import --file "$dir/b/ha/node.crt" \
    --address "127.0.0.2:$port_b" >/dev/null)
(cd "$dir/b" && TALVO_HA_CONFIG="$dir/b/ha.json" "$bin" peer-import --file "$dir/a/ha/node.crt" \
    --address "127.0.0.1:$port_a" >/dev/null)

(cd "$dir/b" && TALVO_HA_CONFIG="$dir/b/ha.json" exec $on_daemon_cpu "$bin" serve) >"$dir/b/serve.log" 2>&1 &
pids="$pids $!"
tries=0
until (cd "$dir/b" && TALVO_HA_CONFIG="$dir/b/ha.json" "$bin" state >/dev/null 2>&1); do
	tries=$((tries + 1))
	if [ "$tries" -gt 100 ]; then
		echo "node b did not come up:" >&2
		cat "$dir/b/serve.log" >&2
		exit 1
	fi
	sleep 0.1
done

# Every command below runs as node a, from its directory.
cd "$dir/a"
export TALVO_HA_CONFIG="$dir/a/ha.json"
if ! "$bin" sync >"$dir/sync.json"; then
	echo "sync failed:" >&2
	cat "$dir/sync.json" >&2
	exit 1
fi

handshake_ms() {
	$on_cpu "$client" handshakes --host 127.0.0.2 --port "$port_b" --cert "$dir/a/ha/node.crt" \
	    --key "$dir/a/ha/node.key" --ca "$dir/b/ha/node.crt" --connections 1 --seconds 2 |
	    awk '{ printf "%.3f", 1000 / $2 }'
}

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

: >"$dir/start.ratios"
: >"$dir/sync.excess"
i=1
while [ "$i" -le "$runs" ]; do
	if [ $((i % 2)) -eq 1 ]; then
		true_ms=$(median_ms /bin/true)
		version_ms=$(median_ms "$bin" version)
	else
		version_ms=$(median_ms "$bin" version)
		true_ms=$(median_ms /bin/true)
	fi
	sync_ms=$(median_ms "$bin" sync)
	state_ms=$(median_ms /bin/sh -f "$dir/helper.sh" state)
	apply_ms=$(median_ms /bin/sh -f "$dir/helper.sh" apply)
	hs_ms=$(handshake_ms)
	helpers_ms=$(calc "3 * $state_ms + $apply_ms")
	beyond_ms=$(calc "$sync_ms - $helpers_ms")
	floor_ms=$(calc "$version_ms + 2 * $hs_ms")
	ratio=$(calc "$version_ms / $true_ms")
	excess=$(calc "$beyond_ms - $floor_ms")
	echo "$ratio" >>"$dir/start.ratios"
	echo "$excess" >>"$dir/sync.excess"
	echo "round $i: start: /bin/true $true_ms ms, version $version_ms ms (${ratio}x);" \
	    "sync: $sync_ms ms, helpers $helpers_ms ms, beyond them $beyond_ms ms," \
	    "floor $floor_ms ms (handshake $hs_ms ms), excess $excess ms"
	i=$((i + 1))
done

range() { sort -n "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo " to " hi }'; }
echo "machine: $(nproc) CPUs, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)${on_cpu:+; client on CPU $cpu, daemon on CPU $daemon_cpu}"
echo "commit: $(cd "$root" && git rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u +%Y-%m-%d)"
echo "$runs rounds of $count runs each$(command -v hyperfine >/dev/null 2>&1 && echo ', medians (hyperfine)' || echo ', means (shell loop)')"
echo "process start, talvo-ha version / /bin/true: $(range "$dir/start.ratios")x"
echo "sync beyond its helper runs, less the floor (start + 2 handshakes): $(range "$dir/sync.excess") ms"
