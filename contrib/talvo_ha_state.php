<?php
// Sample configuration helper for talvo-ha.
//
// This is an EXAMPLE for appliance integrators, not part of the program: a real
// appliance replaces it with a helper that reads and writes its own
// configuration store. It is complete enough to run a demo pair and the
// end-to-end tests, and shows what a helper has to get right.
//
// Contract (what talvo-ha relies on):
//   php -f talvo_ha_state.php <state|apply|diagnostics>
//   standard input:  one JSON object ({} for state and diagnostics;
//                    {"base_digest":"...","config":{"samba":...,"squidauth":...}} for apply)
//   standard output: one JSON value, nothing else
//   failure:         a message on standard error and exit status 1
//
// Store: this sample keeps the two synchronised sections in one JSON file,
//   {"config":{"samba":{...},"squidauth":{...}},"state":{...}}
// at $TALVO_HA_STORE when that is set and not empty, else talvo_ha_store.json
// next to this script. A missing store is an appliance that has never been
// configured: both sections are empty objects ({}), the state object is empty.
// The store is written with mode 0600 (the sections may hold join passwords),
// atomically (temporary file + rename), under an exclusive flock on
// <store>.lock, because the daemon runs helpers concurrently.
//
// Conflict detection: apply carries base_digest, the digest of this node's
// configuration that the sending node saw. If it is not empty and no longer
// equals the digest of what is stored here, somebody changed this node in the
// meantime and the apply is refused with status "conflict". The digest must be
// computed exactly like talvo-ha computes it (see canonical() below), or every
// sync would be refused.
//
// An apply of the configuration already stored writes nothing and reloads
// nothing: a scheduled sync that changes nothing must not disturb the services.
//
// Taking a change back needs nothing more from a helper: talvo-ha reads the
// configuration before each apply with the state action, and a rollback, or
// the revert of an unconfirmed push, arrives as an ordinary apply of that
// earlier configuration, with the digest of what is stored now as base_digest.
// The conflict check above is what keeps such an apply from overwriting a
// change made in the meantime.

declare(strict_types=1);

const HELPER_NAME = 'talvo_ha_state';

main($argv);

function main(array $argv): void
{
    $action = $argv[1] ?? '';
    $store = storePath();
    switch ($action) {
        case 'state':
            $data = readStore($store, LOCK_SH);
            emit(new Obj(['config' => $data['config'], 'state' => $data['state']]));
            return;
        case 'apply':
            emit(apply($store, readInput()));
            return;
        case 'diagnostics':
            emit(diagnostics($store));
            return;
        default:
            fail("unknown action \"$action\" (expected state, apply or diagnostics)");
    }
}

// ---------------------------------------------------------------------------
// Actions

function apply(string $store, Obj $input): Obj
{
    $base = $input->m['base_digest'] ?? '';
    $config = $input->m['config'] ?? null;
    if (!is_string($base)) {
        fail('apply: base_digest must be a string');
    }
    if (!$config instanceof Obj) {
        fail('apply: config must be an object');
    }
    $incoming = [];
    foreach (['samba', 'squidauth'] as $section) {
        $value = $config->m[$section] ?? null;
        if ($value !== null && !$value instanceof Obj) {
            fail("apply: config.$section must be an object or null");
        }
        $incoming[$section] = $value;
    }

    // The whole read-compare-write runs under one exclusive lock, so a
    // concurrent apply cannot slip in between the digest check and the write.
    $lock = lockStore($store, LOCK_EX);
    $data = loadStore($store);
    if ($base !== '' && $base !== digest($data['config'])) {
        flock($lock, LOCK_UN);
        fclose($lock);
        $state = clone $data['state'];
        $state->m['state'] = 'conflict';
        return new Obj([
            'status' => 'conflict',
            'state' => $state,
            'pending' => [],
            'errors' => ['conflict: base digest does not match the local configuration'],
        ]);
    }

    // The configuration this node already holds: nothing to write and no
    // service to reload (a reload can drop sessions). The stored state stands.
    if (digest(new Obj($incoming)) === digest($data['config'])) {
        flock($lock, LOCK_UN);
        fclose($lock);
        return new Obj(['status' => 'applied', 'state' => $data['state'], 'pending' => [], 'errors' => []]);
    }

    $now = gmdate('Y-m-d\TH:i:s\Z');
    $state = new Obj([
        'state' => 'applied',
        'received_at' => $now,
        'applied_at' => $now,
        'last_sync_at' => $now,
    ]);
    saveStore($store, new Obj($incoming), $state);
    flock($lock, LOCK_UN);
    fclose($lock);
    reloadServices($data['config'], new Obj($incoming));
    return new Obj(['status' => 'applied', 'state' => $state, 'pending' => [], 'errors' => []]);
}

// A real appliance reloads the services whose section changed here (the
// directory-service join for samba, the proxy for squidauth). This sample has
// no services; it only shows where the reload belongs: after the store is
// written, and only for the sections that differ.
function reloadServices(Obj $before, Obj $after): void
{
    foreach (['samba', 'squidauth'] as $section) {
        $old = $before->m[$section] ?? null;
        $new = $after->m[$section] ?? null;
        if (encode($old) !== encode($new)) {
            // e.g. exec('/usr/local/sbin/appliance-reload ' . escapeshellarg($section));
        }
    }
}

function diagnostics(string $store): Obj
{
    $data = readStore($store, LOCK_SH);
    $sections = [];
    foreach (['samba', 'squidauth'] as $section) {
        $value = $data['config']->m[$section] ?? null;
        $sections[$section] = $value === null
            ? null
            : new Obj(['members' => count($value->m), 'bytes' => strlen(encode($value))]);
    }
    return new Obj([
        'store' => $store,
        'store_exists' => is_file($store),
        'php_version' => PHP_VERSION,
        'digest' => digest($data['config']),
        'sections' => new Obj($sections),
    ]);
}

// ---------------------------------------------------------------------------
// Store

function storePath(): string
{
    $env = getenv('TALVO_HA_STORE');
    return is_string($env) && $env !== '' ? $env : __DIR__ . '/talvo_ha_store.json';
}

/** @return resource */
function lockStore(string $store, int $mode)
{
    $old = umask(0077);
    $lock = @fopen($store . '.lock', 'c');
    umask($old);
    if ($lock === false) {
        fail('cannot open lock file ' . $store . '.lock: ' . lastError());
    }
    if (!flock($lock, $mode)) {
        fail('cannot lock ' . $store . '.lock');
    }
    return $lock;
}

function readStore(string $store, int $mode): array
{
    $lock = lockStore($store, $mode);
    $data = loadStore($store);
    flock($lock, LOCK_UN);
    fclose($lock);
    return $data;
}

// Returns ['config' => Obj with samba/squidauth, 'state' => Obj]. A store that
// exists but cannot be read or decoded is an error, never an empty appliance:
// treating it as empty would let the next apply overwrite it.
function loadStore(string $store): array
{
    $empty = ['config' => new Obj(['samba' => new Obj(), 'squidauth' => new Obj()]), 'state' => new Obj()];
    if (!file_exists($store)) {
        return $empty;
    }
    $text = @file_get_contents($store);
    if ($text === false) {
        fail("cannot read store $store: " . lastError());
    }
    $doc = decodeOrFail($text, "store $store");
    if (!$doc instanceof Obj) {
        fail("store $store: not a JSON object");
    }
    $config = $doc->m['config'] ?? null;
    $state = $doc->m['state'] ?? null;
    $out = $empty;
    if ($config instanceof Obj) {
        foreach (['samba', 'squidauth'] as $section) {
            $value = $config->m[$section] ?? null;
            $out['config']->m[$section] = $value instanceof Obj ? $value : null;
        }
    }
    if ($state instanceof Obj) {
        $out['state'] = $state;
    }
    return $out;
}

function saveStore(string $store, Obj $config, Obj $state): void
{
    $text = encode(new Obj(['config' => $config, 'state' => $state])) . "\n";
    $tmp = $store . '.tmp';
    $old = umask(0077);
    $fh = @fopen($tmp, 'w');
    umask($old);
    if ($fh === false) {
        fail("cannot write store $tmp: " . lastError());
    }
    $ok = fwrite($fh, $text) === strlen($text) && fflush($fh) && fsync($fh);
    $ok = fclose($fh) && $ok;
    if (!$ok || !chmod($tmp, 0600) || !rename($tmp, $store)) {
        $why = lastError();
        @unlink($tmp);
        fail("cannot write store $store: $why");
    }
}

// ---------------------------------------------------------------------------
// JSON. PHP's json_decode turns 1 into an int and -0 into int 0, and object
// members named "123" into integer keys; talvo-ha holds every number as a
// 64-bit float and digests that. So input is parsed here into floats, lists,
// strings and Obj (members in a PHP array; keys are cast back to strings).

final class Obj
{
    public function __construct(public array $m = [])
    {
    }
}

function readInput(): Obj
{
    $text = stream_get_contents(STDIN);
    $doc = decodeOrFail($text === false ? '' : $text, 'input');
    if (!$doc instanceof Obj) {
        fail('input: not a JSON object');
    }
    return $doc;
}

function decodeOrFail(string $text, string $what): mixed
{
    $pos = 0;
    $err = null;
    $value = parseValue($text, $pos, $err);
    if ($err === null) {
        skipSpace($text, $pos);
        if ($pos !== strlen($text)) {
            $err = "unexpected text at offset $pos";
        }
    }
    if ($err !== null) {
        fail("$what: invalid JSON: $err");
    }
    return $value;
}

function skipSpace(string $s, int &$pos): void
{
    $pos += strspn($s, " \t\r\n", $pos);
}

function parseValue(string $s, int &$pos, ?string &$err): mixed
{
    skipSpace($s, $pos);
    $c = $s[$pos] ?? '';
    if ($c === '{') {
        $pos++;
        $obj = new Obj();
        skipSpace($s, $pos);
        if (($s[$pos] ?? '') === '}') {
            $pos++;
            return $obj;
        }
        while (true) {
            skipSpace($s, $pos);
            if (($s[$pos] ?? '') !== '"') {
                $err = "expected member name at offset $pos";
                return null;
            }
            $key = parseString($s, $pos, $err);
            if ($err !== null) {
                return null;
            }
            skipSpace($s, $pos);
            if (($s[$pos] ?? '') !== ':') {
                $err = "expected ':' at offset $pos";
                return null;
            }
            $pos++;
            $value = parseValue($s, $pos, $err);
            if ($err !== null) {
                return null;
            }
            $obj->m[$key] = $value;  // a repeated member keeps its last value
            skipSpace($s, $pos);
            $c = $s[$pos++] ?? '';
            if ($c === '}') {
                return $obj;
            }
            if ($c !== ',') {
                $err = 'expected \',\' or \'}\' at offset ' . ($pos - 1);
                return null;
            }
        }
    }
    if ($c === '[') {
        $pos++;
        $list = [];
        skipSpace($s, $pos);
        if (($s[$pos] ?? '') === ']') {
            $pos++;
            return $list;
        }
        while (true) {
            $list[] = parseValue($s, $pos, $err);
            if ($err !== null) {
                return null;
            }
            skipSpace($s, $pos);
            $c = $s[$pos++] ?? '';
            if ($c === ']') {
                return $list;
            }
            if ($c !== ',') {
                $err = 'expected \',\' or \']\' at offset ' . ($pos - 1);
                return null;
            }
        }
    }
    if ($c === '"') {
        return parseString($s, $pos, $err);
    }
    foreach (['true' => true, 'false' => false, 'null' => null] as $word => $value) {
        if (substr_compare($s, $word, $pos, strlen($word)) === 0) {
            $pos += strlen($word);
            return $value;
        }
    }
    if (preg_match('/\G-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/', $s, $m, 0, $pos) === 1) {
        $pos += strlen($m[0]);
        $f = (float) $m[0];  // correctly rounded, like the program's reader
        if (!is_finite($f)) {
            $err = "number out of range: $m[0]";
            return null;
        }
        return $f;
    }
    $err = "unexpected character at offset $pos";
    return null;
}

function parseString(string $s, int &$pos, ?string &$err): ?string
{
    // Take the quoted token and let json_decode handle escapes and surrogate
    // pairs; invalid UTF-8 becomes U+FFFD as it does in the program.
    if (preg_match('/\G"(?:[^"\\\\\x00-\x1f]++|\\\\.)*+"/s', $s, $m, 0, $pos) !== 1) {
        $err = "invalid string at offset $pos";
        return null;
    }
    $str = json_decode($m[0], false, 2, JSON_INVALID_UTF8_SUBSTITUTE);
    if (!is_string($str)) {
        $err = "invalid string at offset $pos: " . json_last_error_msg();
        return null;
    }
    $pos += strlen($m[0]);
    return $str;
}

// The one encoder of this helper: compact, members sorted by the bytes of their
// names at every level, numbers in the program's shortest form. Its output is
// therefore the canonical text talvo-ha digests; it is also valid plain JSON
// for the outputs and the store.
function encode(mixed $v): string
{
    if ($v === null) {
        return 'null';
    }
    if (is_bool($v)) {
        return $v ? 'true' : 'false';
    }
    if (is_int($v) || is_float($v)) {
        return formatNumber((float) $v);
    }
    if (is_string($v)) {
        return encodeString($v);
    }
    if ($v instanceof Obj) {
        $keys = array_map('strval', array_keys($v->m));
        sort($keys, SORT_STRING);
        $parts = [];
        foreach ($keys as $k) {
            $parts[] = encodeString($k) . ':' . encode($v->m[$k]);
        }
        return '{' . implode(',', $parts) . '}';
    }
    if (is_array($v)) {
        return '[' . implode(',', array_map('encode', $v)) . ']';
    }
    fail('cannot encode a value of type ' . get_debug_type($v));
}

function encodeString(string $s): string
{
    // Escapes ", \, control characters (\b \t \n \f \r, else \u00xx) and
    // U+2028/U+2029; "/", "<", ">", "&", DEL and other non-ASCII stay as they are.
    $out = json_encode($s, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE);
    // json_encode writes U+0008 and U+000C as \b and \f already; nothing else to fix.
    return $out;
}

// Shortest text that reads back as the same double; plain notation for 0 and
// 1e-6 <= |x| < 1e21, else mantissa, "e", sign, exponent ("1e+21", "1.5e-7").
function formatNumber(float $f): string
{
    if ($f == 0.0) {
        return (fdiv(1.0, $f) < 0) ? '-0' : '0';
    }
    // PHP's own shortest round-trip digits (serialize_precision -1), reparsed
    // into sign, digit string and decimal exponent.
    $old = ini_set('serialize_precision', '-1');
    $text = var_export($f, true);
    ini_set('serialize_precision', (string) $old);
    if (preg_match('/^(-?)([0-9]+)(?:\.([0-9]+))?(?:[eE]([+-]?[0-9]+))?$/', $text, $m) !== 1) {
        fail("cannot format number $text");
    }
    [$sign, $int, $frac, $exp] = [$m[1], $m[2], $m[3] ?? '', (int) ($m[4] ?? 0)];
    $digits = ltrim($int . $frac, '0');
    // Value = 0.<digits> * 10^point
    $point = strlen($int) + $exp - (strlen($int . $frac) - strlen($digits));
    $digits = rtrim($digits, '0');
    $abs = abs($f);
    if ($abs >= 1e-6 && $abs < 1e21) {
        if ($point <= 0) {
            return $sign . '0.' . str_repeat('0', -$point) . $digits;
        }
        if ($point >= strlen($digits)) {
            return $sign . $digits . str_repeat('0', $point - strlen($digits));
        }
        return $sign . substr($digits, 0, $point) . '.' . substr($digits, $point);
    }
    $e = $point - 1;
    $mantissa = strlen($digits) > 1 ? $digits[0] . '.' . substr($digits, 1) : $digits;
    return $sign . $mantissa . 'e' . ($e < 0 ? '-' : '+') . abs($e);
}

function digest(Obj $config): string
{
    $shared = new Obj([
        'samba' => $config->m['samba'] ?? null,
        'squidauth' => $config->m['squidauth'] ?? null,
    ]);
    return 'sha256:' . hash('sha256', encode($shared));
}

// ---------------------------------------------------------------------------
// Output and failure

function emit(Obj $doc): void
{
    fwrite(STDOUT, encode($doc) . "\n");
}

function lastError(): string
{
    return error_get_last()['message'] ?? 'unknown error';
}

function fail(string $message): never
{
    fwrite(STDERR, HELPER_NAME . ': ' . $message . "\n");
    exit(1);
}
