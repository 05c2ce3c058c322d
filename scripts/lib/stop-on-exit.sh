# Sourced by the scripts that start daemons. At any exit, ends the processes
# whose pids the script adds to $pids (only the ones it started, by pid, and
# waits for them) and removes the directory named in $work_dir.
pids=""
work_dir=""
stop_and_remove() {
	for pid in $pids; do
		kill -TERM "$pid" 2>/dev/null || true
	done
	for pid in $pids; do
		wait "$pid" 2>/dev/null || true
	done
	if [ -n "$work_dir" ]; then rm -rf "$work_dir"; fi
}
trap stop_and_remove EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
