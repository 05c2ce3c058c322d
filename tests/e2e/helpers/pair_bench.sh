#!/bin/sh
# One sync round trip between two local nodes with a helper that answers at
# once, beside the time of the helper runs it makes (three: the sender's state,
# the receiver's state and apply). Usage: pair_bench.sh <talvo-ha binary> [rounds]
set -eu
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
pb=
rounds=${2:-20}
php=${PHP:-/usr/bin/php}
root=$(mktemp -d)
trap 'kill $pb 2>/dev/null || true; rm -rf "$root"' EXIT

cat > "$root/fast.php" <<'PHP'
<?php
$a = $argv[1] ?? '';
if ($a === 'apply') { echo '{"status":"applied","state":{"state":"applied"}}'; exit(0); }
if ($a === 'state') { echo '{"config":{"samba":{"w":"X"},"squidauth":null},"state":{}}'; exit(0); }
echo '{}';
PHP

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
node() { # name ip
  d=$root/$1; mkdir -p "$d"
  echo "{\"installation_id\":\"node-$1\"}" > "$d/installation.json"
  printf '{"nonce_file":"%s/n.json","audit_file":"%s/a.log","socket_path":"%s/s.sock","php_helper":"%s/fast.php"}' "$d" "$d" "$d" "$root" > "$d/ha.json"
  (cd "$d" && TALVO_HA_CONFIG=$d/ha.json "$bin" cert-init --address "$2" --dir "$d/id" >/dev/null &&
    TALVO_HA_CONFIG=$d/ha.json "$bin" config-set --listen-port "$3" >/dev/null)
}
fp() { TALVO_HA_CONFIG=$root/$1/ha.json "$bin" cert-show | sed -n 's/.*"fingerprint": "\(.*\)".*/\1/p'; }
pa_port=$(port); pb_port=$(port)
node a 127.0.0.1 "$pa_port"; node b 127.0.0.2 "$pb_port"
TALVO_HA_CONFIG=$root/a/ha.json "$bin" peer-import --file "$root/b/id/node.crt" --address "127.0.0.2:$pb_port" --fingerprint "$(fp b)" >/dev/null
TALVO_HA_CONFIG=$root/b/ha.json "$bin" peer-import --file "$root/a/id/node.crt" --address "127.0.0.1:$pa_port" --fingerprint "$(fp a)" >/dev/null
(cd "$root/b" && TALVO_HA_CONFIG=$root/b/ha.json exec "$bin" serve) & pb=$!

sleep 0.5

now() { date +%s%N; }
t0=$(now)
i=0; while [ $i -lt "$rounds" ]; do
  (cd "$root/a" && TALVO_HA_CONFIG=$root/a/ha.json "$bin" sync >/dev/null); i=$((i+1)); done
t1=$(now)
i=0; while [ $i -lt "$rounds" ]; do
  echo '{}' | "$php" -f "$root/fast.php" state >/dev/null
  echo '{}' | "$php" -f "$root/fast.php" state >/dev/null
  echo '{}' | "$php" -f "$root/fast.php" apply >/dev/null; i=$((i+1)); done
t2=$(now)
sync_us=$(( (t1 - t0) / rounds / 1000 ))
helper_us=$(( (t2 - t1) / rounds / 1000 ))
echo "sync round trip: ${sync_us} us; its three helper runs: ${helper_us} us; program overhead: $((sync_us - helper_us)) us"
