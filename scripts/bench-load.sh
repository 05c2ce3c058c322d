#!/bin/sh
# Load benchmark of the daemon's TLS listener against nginx on this machine.
#
# Builds a Release build with the benchmarks in build-bench, gives two nodes
# their identities (node a serves, node b is the client, enrolled on a), and
# starts `talvo-ha serve` for node a next to an nginx that serves the same
# health document as a static file with the same certificate, key and
# client-certificate check. Both servers run one thread (nginx: one worker);
# with taskset both are pinned to CPU 0 and the client to the other CPUs.
# Session resumption is off on every side, so each new connection is a full
# mutual-TLS handshake.
#
# For each of BENCH_RUNS rounds it measures, alternating between the two
# servers: kept-alive /v1/health requests per second over
# BENCH_CONNECTIONS connections, and new connections (handshake plus one
# request) per second from BENCH_HANDSHAKE_WORKERS workers, each for
# BENCH_SECONDS. It prints the median of each figure, the ratio to nginx, and
# the daemon's resident memory idle right after start (no connection yet),
# idle after its first two requests, with 100 kept-alive connections open,
# and idle again after the load.
#
#   sh scripts/bench-load.sh
#   BENCH_RUNS=7 BENCH_SECONDS=10 sh scripts/bench-load.sh
#   BENCH_BIN_DIR=/path/to/build sh scripts/bench-load.sh   # skip the build
#   BENCH_RUN_AS= sh scripts/bench-load.sh   # the daemon in one process, for comparison
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${BENCH_RUNS:-5}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-16}
hs_workers=${BENCH_HANDSHAKE_WORKERS:-16}
held=100

if [ -n "${BENCH_BIN_DIR:-}" ]; then
	build=$BENCH_BIN_DIR
else
	build=$root/build-bench
	cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_HA_BENCH=ON -DTALVO_HA_TESTS=OFF \
	    -DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json >/dev/null
	cmake --build "$build" -j "$(nproc)" --target talvo-ha bench_load >/dev/null
fi
bin=$build/src/talvo-ha
client=$build/bench/load/bench_load
nginx_bin=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvo-ha-bench.XXXXXX")
. "$root/scripts/lib/stop-on-exit.sh"
work_dir=$dir

server_cpu=""
client_cpus=""
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 3 ]; then
	server_cpu="taskset -c 0"
	client_cpus="taskset -c 1-$(($(nproc) - 1))"
fi

free_port() {
	php -r '$s = stream_socket_server("tcp://127.0.0.1:0");
		$name = stream_socket_get_name($s, false);
		echo substr($name, strrpos($name, ":") + 1), "\n";'
}

as_node() {
	n=$1
	shift
	(cd "$dir/$n" && TALVO_HA_CONFIG="$dir/$n/ha.json" "$bin" "$@")
}

# The daemon is its root monitor and the worker it forks (or the one process
# when BENCH_RUN_AS is empty): their resident memory together.
rss_kib() { ps -A -o pid= -o ppid= -o rss= | awk -v p="$1" '$1 == p || $2 == p { s += $3 } END { print s + 0 }'; }

setup_node() {
	n=$1 port=$2
	d=$dir/$n
	mkdir -p "$d"
	printf '{"installation_id":"bench-node-%s"}\n' "$n" >"$d/installation.json"
	cat >"$d/ha.json" <<EOF
{
  "listen_address": "127.0.0.1",
  "listen_port": $port,
  "cert_file": "$d/ha/node.crt",
  "key_file": "$d/ha/node.key",
  "peer_cert_file": "$d/ha/peer.crt",
  "state_file": "$d/ha-state.json",
  "nonce_file": "$d/ha-nonces.json",
  "audit_file": "$d/talvo-ha.log",
  "socket_path": "$d/run/talvo-ha.sock",
  "php_helper": "$root/contrib/talvo_ha_state.php"${BENCH_RUN_AS+,
  "run_as": "$BENCH_RUN_AS"}
}
EOF
	chmod 600 "$d/ha.json"
	as_node "$n" cert-init --dir "$d/ha" --address 127.0.0.1 --hostname "bench-$n" >/dev/null
}

port_a=$(free_port)
port_nginx=$(free_port)
setup_node a "$port_a"
setup_node b "$(free_port)"
as_node a peer-import --file "$dir/b/ha/node.crt" --address 127.0.0.1 >/dev/null

crt_a=$dir/a/ha/node.crt
key_a=$dir/a/ha/node.key
crt_b=$dir/b/ha/node.crt
key_b=$dir/b/ha/node.key

# get <port>: the health document over mutual TLS, as node b.
get() {
	curl -sf --max-time 2 --cert "$crt_b" --key "$key_b" --cacert "$crt_a" "https://127.0.0.1:$1/v1/health"
}

wait_up() {
	name=$1 port=$2 pid=$3 log=$4
	tries=0
	until get "$port" >/dev/null 2>&1; do
		tries=$((tries + 1))
		if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
			echo "$name did not come up:" >&2
			cat "$log" >&2
			exit 1
		fi
		sleep 0.1
	done
}

(cd "$dir/a" && TALVO_HA_CONFIG="$dir/a/ha.json" exec $server_cpu "$bin" serve) >"$dir/a/serve.log" 2>&1 &
daemon_pid=$!
pids="$pids $daemon_pid"
# The socket appears once both listeners are bound: the first reading is
# taken before any connection has been made.
tries=0
until [ -S "$dir/a/run/talvo-ha.sock" ]; do
	tries=$((tries + 1))
	if [ "$tries" -gt 100 ] || ! kill -0 "$daemon_pid" 2>/dev/null; then
		echo "daemon did not come up:" >&2
		cat "$dir/a/serve.log" >&2
		exit 1
	fi
	sleep 0.1
done
sleep 0.5
rss_fresh=$(rss_kib "$daemon_pid")
wait_up daemon "$port_a" "$daemon_pid" "$dir/a/serve.log"

# nginx answers with the daemon's own health document, byte for byte.
n=$dir/nginx
mkdir -p "$n/tmp"
get "$port_a" >"$n/health.json"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$n/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi;
  scgi_temp_path $n/tmp/scgi;
  # The daemon puts no cap on requests per connection; nginx's default of
  # 1000 would make its kept-alive figure include handshakes.
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$port_nginx ssl;
    ssl_certificate $crt_a;
    ssl_certificate_key $key_a;
    ssl_client_certificate $crt_b;
    ssl_verify_client on;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    location = /v1/health {
      default_type application/json;
      add_header Cache-Control no-store;
      alias $n/health.json;
    }
  }
}
EOF
$server_cpu "$nginx_bin" -p "$n" -e "$n/error.log" -c "$n/nginx.conf" >"$n/stdout.log" 2>&1 &
nginx_pid=$!
pids="$pids $nginx_pid"
wait_up nginx "$port_nginx" "$nginx_pid" "$n/error.log"
if ! get "$port_nginx" | cmp -s - "$n/health.json"; then
	echo "nginx does not serve the daemon's health document" >&2
	exit 1
fi

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

load() {
	$client_cpus "$client" "$1" --port "$2" --connections "$3" --seconds "$seconds" \
	    --cert "$crt_b" --key "$key_b" --ca "$crt_a" | awk -v mode="$1" '$1 == mode { print $2 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rss_idle=$(rss_kib "$daemon_pid")

: >"$dir/rps.daemon"
: >"$dir/rps.nginx"
: >"$dir/hs.daemon"
: >"$dir/hs.nginx"
i=1
while [ "$i" -le "$runs" ]; do
	load rps "$port_a" "$connections" >>"$dir/rps.daemon"
	load rps "$port_nginx" "$connections" >>"$dir/rps.nginx"
	load handshakes "$port_a" "$hs_workers" >>"$dir/hs.daemon"
	load handshakes "$port_nginx" "$hs_workers" >>"$dir/hs.nginx"
	echo "run $i: rps $(tail -n 1 "$dir/rps.daemon") vs $(tail -n 1 "$dir/rps.nginx")," \
	    "handshakes/s $(tail -n 1 "$dir/hs.daemon") vs $(tail -n 1 "$dir/hs.nginx")" >&2
	i=$((i + 1))
done

# The held connections stay open until the reading is taken.
$client_cpus "$client" hold --port "$port_a" --connections "$held" --seconds 120 \
    --cert "$crt_b" --key "$key_b" --ca "$crt_a" >"$dir/hold.out" &
hold_pid=$!
pids="$pids $hold_pid"
tries=0
until grep -q '^ready' "$dir/hold.out"; do
	tries=$((tries + 1))
	if [ "$tries" -gt 300 ] || ! kill -0 "$hold_pid" 2>/dev/null; then
		echo "held connections were not established" >&2
		exit 1
	fi
	sleep 0.1
done
held_ok=$(awk '{ print $2 }' "$dir/hold.out")
sleep 1
rss_held=$(rss_kib "$daemon_pid")
kill -TERM "$hold_pid"
wait "$hold_pid" 2>/dev/null || true
pids="$daemon_pid $nginx_pid"
sleep 1
rss_after=$(rss_kib "$daemon_pid")

rps_d=$(median <"$dir/rps.daemon")
rps_n=$(median <"$dir/rps.nginx")
hs_d=$(median <"$dir/hs.daemon")
hs_n=$(median <"$dir/hs.nginx")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

echo "machine: $(nproc) CPUs, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)"
echo "$(openssl version), $("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //')"
echo "runs: $runs x ${seconds}s, median; kept-alive: $connections connections; handshakes: $hs_workers workers${server_cpu:+; servers pinned to CPU 0}"
printf '%-34s %12s %12s %8s\n' "figure" "talvo-ha" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "/v1/health req/s (kept-alive)" "$rps_d" "$rps_n" "$(ratio "$rps_d" "$rps_n")"
printf '%-34s %12s %12s %8s\n' "new mTLS handshakes/s" "$hs_d" "$hs_n" "$(ratio "$hs_d" "$hs_n")"
printf '%-34s %12s\n' "daemon RSS idle, fresh (MiB)" "$(mib "$rss_fresh")"
printf '%-34s %12s\n' "daemon RSS idle, served (MiB)" "$(mib "$rss_idle")"
printf '%-34s %12s\n' "daemon RSS, $held_ok conns open (MiB)" "$(mib "$rss_held")"
printf '%-34s %12s\n' "daemon RSS idle after load (MiB)" "$(mib "$rss_after")"
