# Shared by the script tests: each runs the real executable and the project's
# scripts as a user would, bounded in time, and ends 0 (passed), 1 (failed)
# or 77 (skipped: something it needs is not on this machine).

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*"
  if [ -n "${server_log:-}" ] && [ -f "$server_log" ]; then
    echo "--- the end of $server_log"
    tail -n 30 "$server_log"
  fi
  exit 1
}

# Sets `scratch` to a new folder and `pid` to none; on exit the server whose
# id the test put in `pid` is killed and the folder removed.
use_scratch() {
  scratch="$(mktemp -d)"
  pid=""
  trap 'if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi; rm -rf "$scratch"' EXIT
}

log_of() {
  echo "$1/Program Files/Brindlemoor/logs/vorna_server.log"
}

# A loopback port that was free a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until the server under ROOT listens (0) or has given up on its port (1).
wait_for_start() {
  local log
  log="$(log_of "$1")"
  for _ in $(seq 600); do
    if [ -f "$log" ]; then
      grep -q "Server listening on" "$log" && return 0
      grep -q "Failed to start the API server" "$log" && return 1
    fi
    sleep 0.1
  done
  fail "the server neither listened nor gave up within a minute"
}

# Waits at most a minute for process PID, a child of this shell, to end, and
# sets exit_code to its exit code.
wait_for_exit() {
  for _ in $(seq 600); do
    if ! kill -0 "$1" 2>/dev/null; then
      exit_code=0
      wait "$1" || exit_code=$?
      return 0
    fi
    sleep 0.1
  done
  fail "process $1 did not end within a minute"
}

# One field of the JSON object on standard input.
json_field() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}
