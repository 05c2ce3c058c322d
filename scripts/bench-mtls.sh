#!/bin/sh
# The daemon's mutual-TLS listener against nginx, side by side, with the
# shared harness (../shared/bench/mtls by default; BENCH_HARNESS=DIR for
# another copy). Prints each figure as a ratio to nginx, with its range over
# the rounds, then the counts the harness does not take: heap allocations and
# system calls per kept-alive request.
#
# Each round runs the harness once for nginx and once for `talvo-ha serve`
# (separated, the worker measured), the order alternating between rounds so
# that a machine that slows down or speeds up during the run favours neither.
# The harness pins the server to SERVER_CPUS and its load generator to
# CLIENT_CPUS; on a shared machine pick cores the other work leaves alone.
#
# The counts run each server again (the daemon in one process, `run_as`
# empty, so that the count is one process's) under bench/mtls/alloc_count.c,
# preloaded, and `perf stat` for system calls (skipped without perf), for
# BENCH_SECONDS at 1 and 16 kept-alive connections.
#
#   sh scripts/bench-mtls.sh
#   BENCH_ROUNDS=7 SERVER_CPUS=14 CLIENT_CPUS=10-13 sh scripts/bench-mtls.sh
#   BENCH_BIN_DIR=build-rel sh scripts/bench-mtls.sh   # skip the build
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-5}
harness=${BENCH_HARNESS:-$root/../shared/bench/mtls}
export SERVER_CPUS="${SERVER_CPUS:-0}"
[ -n "${CLIENT_CPUS:-}" ] && export CLIENT_CPUS
[ -x "$harness/run.sh" ] || { echo "bench-mtls.sh: no harness at $harness (set BENCH_HARNESS)" >&2; exit 1; }

if [ -n "${BENCH_BIN_DIR:-}" ]; then
	build=$(cd "$BENCH_BIN_DIR" && pwd)
else
	build=$root/build-bench
	cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_HA_BENCH=ON -DTALVO_HA_TESTS=OFF \
	    -DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json >/dev/null
	cmake --build "$build" -j "$(nproc)" --target talvo-ha >/dev/null
fi
bin=$build/src/talvo-ha

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvo-ha-bench-mtls.XXXXXX")
server_pid=""
cleanup() {
	if [ -n "$server_pid" ]; then
		kill -TERM "$server_pid" 2>/dev/null || true
		wait "$server_pid" 2>/dev/null || true
	fi
	rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

harness_run() {
	if [ "$1" = nginx ]; then
		SPEED=0 BENCH_SECONDS=$seconds ROWS_FILE=$dir/rows.$2 "$harness/run.sh" nginx >"$dir/log.nginx.$2" 2>&1
	else
		SPEED=0 BENCH_SECONDS=$seconds ROWS_FILE=$dir/rows.$2 "$harness/run.sh" talvo "$bin" >"$dir/log.talvo.$2" 2>&1
	fi || { echo "bench-mtls.sh: the harness failed for $1, round $2:" >&2; tail -n 20 "$dir/log.$1.$2" >&2; exit 1; }
}

r=1
while [ "$r" -le "$rounds" ]; do
	if [ $((r % 2)) -eq 1 ]; then harness_run nginx "$r"; harness_run talvo "$r"; else harness_run talvo "$r"; harness_run nginx "$r"; fi
	echo "round $r of $rounds done" >&2
	r=$((r + 1))
done

# One line per round and figure: "<figure> <talvo> <nginx>".
for f in "$dir"/rows.*; do
	awk '
	function val(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "" }
	$1 == "ROW" { t = val("target"); key = val("mode") " " val("threads"); rate[t, key] = val("rate"); cores[t, key] = val("server") }
	$1 == "MEM" { t = val("target"); anon[t, val("phase")] = val("anon"); if (val("phase") == "busy") conns[t] = val("conns") }
	END {
		n = split("keepalive 1,keepalive 4,keepalive 16,keepalive 100,handshake 1,handshake 4", keys, ",")
		for (i = 1; i <= n; i++) print "rate:" keys[i], rate["talvo", keys[i]], rate["nginx", keys[i]]
		k = "keepalive 16"
		printf "cpu-us:keepalive 16 %.2f %.2f\n", cores["talvo", k] / rate["talvo", k] * 1e6, cores["nginx", k] / rate["nginx", k] * 1e6
		printf "conn-kib %.1f %.1f\n", (anon["talvo", "busy"] - anon["talvo", "idle"]) / conns["talvo"], (anon["nginx", "busy"] - anon["nginx", "idle"]) / conns["nginx"]
	}' "$f"
done >"$dir/figures"

# ---- counts: allocations and system calls per request -------------------
loadgen=$harness/loadgen
[ -x "$loadgen" ] || loadgen=${TMPDIR:-/tmp}/mtls-bench-bin/loadgen
cc -O2 -shared -fPIC -o "$dir/alloc_count.so" "$root/bench/mtls/alloc_count.c"
addr=127.0.0.5
"$harness/make-certs.sh" "$dir/certs" "$addr" 127.0.0.6 >/dev/null
have_perf=0
command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter -x, -o /dev/null true 2>/dev/null && have_perf=1

free_port() {
	php -r '$s = stream_socket_server("tcp://127.0.0.5:0");
		$name = stream_socket_get_name($s, false);
		echo substr($name, strrpos($name, ":") + 1), "\n";'
}

# counts <target>: starts it (its measured pid in $measured), then prints
# "<allocations per request> <system calls per request>" for 1 and 16 connections.
counts() {
	port=$(free_port)
	: >"$dir/count"
	head -c 8 /dev/zero >"$dir/count"
	if [ "$1" = nginx ]; then
		ALLOC_COUNT_FILE=$dir/count LD_PRELOAD=$dir/alloc_count.so taskset -c "$SERVER_CPUS" \
		    "$harness/start-nginx.sh" "$dir/certs" "$addr" "$port"
		server_pid=$(cat "$dir/certs/nginx.pid")
		sleep 0.5
		measured=$(cat "/proc/$server_pid/task/$server_pid/children" | awk '{ print $1 }')
	else
		c=$dir/certs
		cat >"$dir/ha.json" <<EOF
{ "listen_address": "$addr", "listen_port": $port, "cert_file": "$c/node-a.crt", "key_file": "$c/node-a.key",
  "peer_cert_file": "$c/node-b.crt", "nonce_file": "$dir/nonces.json", "audit_file": "$dir/audit.log",
  "socket_path": "$dir/talvo-ha.sock", "php_helper": "$dir/helper.php", "run_as": "" }
EOF
		ALLOC_COUNT_FILE=$dir/count LD_PRELOAD=$dir/alloc_count.so TALVO_HA_CONFIG=$dir/ha.json \
		    taskset -c "$SERVER_CPUS" "$bin" serve </dev/null >"$dir/serve.log" 2>&1 &
		server_pid=$!
		measured=$server_pid
		tries=0
		until [ -S "$dir/talvo-ha.sock" ]; do
			tries=$((tries + 1))
			[ "$tries" -le 100 ] || { cat "$dir/serve.log" >&2; exit 1; }
			sleep 0.1
		done
	fi
	for conns in 1 16; do
		before=$(od -An -t u8 -N 8 "$dir/count" | tr -d ' ')
		taskset -c "${CLIENT_CPUS:-1-$(($(nproc) - 1))}" "$loadgen" --host "$addr" --port "$port" \
		    --cert "$dir/certs/node-b.crt" --key "$dir/certs/node-b.key" --ca "$dir/certs/node-a.crt" \
		    --mode keepalive --threads "$conns" --seconds "$seconds" >"$dir/load.out" &
		load_pid=$!
		calls=n/a
		if [ "$have_perf" = 1 ]; then
			# The answers' writes count the requests served within the same window.
			sleep 1
			perf stat -x, -o "$dir/perf.out" -p "$measured" -e raw_syscalls:sys_enter,syscalls:sys_enter_write,syscalls:sys_enter_sendto,syscalls:sys_enter_writev,syscalls:sys_enter_sendmsg -- sleep 2
			calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" { all = $1 } $3 ~ /sys_enter_(write|sendto|writev|sendmsg)$/ { sent += $1 } END { printf "%.2f", sent ? all / sent : 0 }' "$dir/perf.out")
		fi
		wait "$load_pid"
		after=$(od -An -t u8 -N 8 "$dir/count" | tr -d ' ')
		ok=$(sed -n 's/^RESULT .* ok=\([0-9]*\) .*/\1/p' "$dir/load.out")
		echo "allocs:$conns $(awk -v a=$((after - before)) -v o="$ok" 'BEGIN { printf "%.1f", a / o }')"
		echo "syscalls:$conns $calls"
	done
	kill -TERM "$server_pid"
	wait "$server_pid" 2>/dev/null || true
	server_pid=""
	sleep 0.5
}
counts talvo >"$dir/counts.talvo"
counts nginx >"$dir/counts.nginx"

# ---- the summary -----------------------------------------------------------
range() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'; }

echo "machine: $(nproc) cores ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)), $(openssl version | cut -d' ' -f1-2)"
echo "talvo-ha $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%Y-%m-%d); $rounds rounds of ${seconds}s, server cores $SERVER_CPUS"
printf '%-44s %22s\n' "figure" "talvo-ha / nginx: median (range)"
for key in "keepalive 1" "keepalive 4" "keepalive 16" "keepalive 100" "handshake 1" "handshake 4"; do
	label="kept-alive requests/s, ${key#keepalive } conn"
	case $key in handshake*) label="new mTLS handshakes/s, ${key#handshake } clients" ;; esac
	printf '%-44s %22s\n' "$label" "$(awk -v k="rate:$key" '$1 " " $2 == k { print $3 / $4 }' "$dir/figures" | range)"
done
printf '%-44s %22s\n' "server CPU per request, 16 conns (ratio)" "$(awk '$1 " " $2 == "cpu-us:keepalive 16" { print $3 / $4 }' "$dir/figures" | range)"
printf '%-44s %22s\n' "  talvo-ha us / nginx us" "$(awk '$1 " " $2 == "cpu-us:keepalive 16" { print $3 }' "$dir/figures" | range) / $(awk '$1 " " $2 == "cpu-us:keepalive 16" { print $4 }' "$dir/figures" | range)"
printf '%-44s %22s\n' "memory per open connection, KiB RssAnon" "$(awk '$1 == "conn-kib" { print $2 }' "$dir/figures" | range) / $(awk '$1 == "conn-kib" { print $3 }' "$dir/figures" | range)"
for what in allocs syscalls; do
	for conns in 1 16; do
		label="heap allocations per request, $conns conn"
		[ "$what" = syscalls ] && label="system calls per request, $conns conn"
		printf '%-44s %22s\n' "$label" "$(sed -n "s/^$what:$conns //p" "$dir/counts.talvo") / $(sed -n "s/^$what:$conns //p" "$dir/counts.nginx")"
	done
done
