#!/bin/sh
# Brings up a demo pair on this machine's loopback and syncs it: node A on
# 127.0.0.1 and node B on 127.0.0.2, each with its own identity, settings,
# sample helper and store under one temporary directory. Prints A's status
# (drift true: A holds a configuration, B an empty one), syncs A to B, prints
# the status again (drift false), then stops both daemons and removes the
# directory.
#
# DEMO_BIN=/path/to/talvo-ha runs an already built test-build binary (one
# configured with -DTALVO_HA_PHP=/usr/bin/php
# -DTALVO_HA_INSTALLATION_RECORD=installation.json) and skips the dependency
# install and the build.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
if [ -n "${DEMO_BIN:-}" ]; then
	bin=$DEMO_BIN
else
	sh scripts/install-deps.sh
	build=${BUILD_DIR:-build}
	cmake -S . -B "$build" -DTALVO_HA_PHP=/usr/bin/php -DTALVO_HA_INSTALLATION_RECORD=installation.json >/dev/null
	cmake --build "$build" -j "$(nproc)" --target talvo-ha
	bin=$(cd "$build/src" && pwd)/talvo-ha
fi
"$bin" version

# Each node's helper keeps its store next to its own copy of the script.
unset TALVO_HA_STORE

demo=$(mktemp -d "${TMPDIR:-/tmp}/talvo-ha-demo.XXXXXX")
. "$root/scripts/lib/stop-on-exit.sh"
work_dir=$demo

free_port() {
	php -r '$s = stream_socket_server("tcp://" . $argv[1] . ":0");
		$name = stream_socket_get_name($s, false);
		echo substr($name, strrpos($name, ":") + 1), "\n";' "$1"
}

# as_node <name> <command> [args...]: runs talvo-ha as node <name>, in its own
# working directory (where the test build reads installation.json).
as_node() {
	n=$1
	shift
	(cd "$demo/$n" && TALVO_HA_CONFIG="$demo/$n/ha.json" "$bin" "$@")
}

member() {
	sed -n "s/^ *\"$1\": \"\\(.*\\)\",\{0,1\}\$/\\1/p" | head -n 1
}

setup_node() {
	n=$1 address=$2 port=$3
	mkdir -p "$demo/$n"
	chmod 700 "$demo/$n"
	cp "$root/contrib/talvo_ha_state.php" "$demo/$n/talvo_ha_state.php"
	printf '{"installation_id":"demo-node-%s"}\n' "$n" >"$demo/$n/installation.json"
	d=$demo/$n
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
  "php_helper": "$d/talvo_ha_state.php"
}
EOF
	chmod 600 "$d/ha.json"
	as_node "$n" cert-init --dir "$d/ha" --address "$address" --hostname "node-$n" >/dev/null
}

enrol() {
	n=$1 peer=$2 address=$3
	fingerprint=$(as_node "$peer" cert-show | member fingerprint)
	as_node "$n" peer-import --file "$demo/$peer/ha/node.crt" --address "$address" \
	    --fingerprint "$fingerprint" >/dev/null
	echo "node $n enrolled node $peer ($address, $fingerprint)"
}

start_node() {
	n=$1
	(cd "$demo/$n" && TALVO_HA_CONFIG="$demo/$n/ha.json" exec "$bin" serve) \
	    >"$demo/$n/serve.log" 2>&1 &
	pid=$!
	pids="$pids $pid"
	tries=0
	until as_node "$n" state >/dev/null 2>&1; do
		tries=$((tries + 1))
		if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
			echo "node $n did not come up:" >&2
			as_node "$n" state >&2 || true
			cat "$demo/$n/serve.log" >&2
			exit 1
		fi
		sleep 0.1
	done
	echo "node $n serving (pid $pid)"
}

show_status() {
	echo "== status of node a $1"
	out=$(as_node a status) || true
	printf '%s\n' "$out"
	drift=$(printf '%s\n' "$out" | sed -n 's/^  "drift": \([a-z]*\),\{0,1\}$/\1/p')
	echo "== drift $1: ${drift:-unknown}"
}

port_a=$(free_port 127.0.0.1)
port_b=$(free_port 127.0.0.2)
setup_node a 127.0.0.1 "$port_a"
setup_node b 127.0.0.2 "$port_b"
enrol a b "127.0.0.2:$port_b"
enrol b a "127.0.0.1:$port_a"

# Node A starts with a configuration; node B is an appliance never configured.
cat >"$demo/a/talvo_ha_store.json" <<'EOF'
{"config":{"samba":{"realm":"DEMO.LAN","workgroup":"DEMO","shares":[{"name":"public","path":"/srv/public"}]},"squidauth":{"method":"kerberos","cache_ttl":300}},"state":{"state":"applied"}}
EOF

start_node a
start_node b

show_status "before sync"
echo "== confirmed sync from node a to node b"
if as_node a sync --confirm 60; then
	echo "== sync succeeded"
else
	echo "== sync failed" >&2
	exit 1
fi
show_status "after sync"
[ "$drift" = false ]
echo "== history of node b"
as_node b history
echo "== newest entry of node b"
as_node b history show 1
