<?php
// Scriptable stand-in for the configuration helper in daemon tests. It is
// steered by files next to it: fail-<action> (fail with that message on
// standard error), out-<action> (print that text), sleep-<action> (wait that
// many seconds first). An apply whose samba section holds "want" answers with
// that status (and "state", "errors" when given); "sleep" (seconds) delays it.
// Every input is kept as in-<action>.json. A state without out-state is an
// empty configuration (each apply reads the state first, for its history
// entry).
$action = $argv[1] ?? '';
$dir = __DIR__;
$input = stream_get_contents(STDIN);
file_put_contents("$dir/in-$action.json", $input);
if (is_file("$dir/sleep-$action")) {
    usleep((int)((float)file_get_contents("$dir/sleep-$action") * 1000000));
}
if (is_file("$dir/fail-$action")) {
    fwrite(STDERR, "  " . file_get_contents("$dir/fail-$action") . "\n");
    exit(1);
}
if ($action === 'apply') {
    $req = json_decode($input, true);
    $samba = $req['config']['samba'] ?? [];
    if (isset($samba['sleep'])) {
        usleep((int)($samba['sleep'] * 1000000));
    }
    if (array_key_exists('want', $samba)) {
        echo json_encode([
            'status' => $samba['want'],
            'state' => isset($samba['state']) ? $samba['state'] : null,
            'errors' => $samba['errors'] ?? null,
        ]);
        exit(0);
    }
}
if ($action === 'state' && !is_file("$dir/out-state")) {
    echo '{"config":{"samba":{},"squidauth":{}},"state":{}}';
    exit(0);
}
echo @file_get_contents("$dir/out-$action");
