#!/usr/bin/env bash
# scripts/machine against the real server run as a service with its control
# socket where scripts/machine finds it for the root: answers passed on with
# their exit codes, sizes with units sent as bytes, a machine that is not
# there, and the socket's place for a root too deep for a socket's path.
# Usage: machine_test.sh VORNASERVER CHECKOUT BUILD_DIR
set -euo pipefail
server="$1" checkout="$2"
. "$(dirname "$0")/lib.sh"

"$checkout/scripts/deps" --check client >/dev/null ||
  skip "the client's Debian packages are missing (scripts/deps installs them)"

use_scratch
machine() {
  timeout 60 "$checkout/scripts/machine" "$@"
}

# Where the socket goes: below a root that leaves room for it; for a deeper
# one, a place of its own for each root, short enough to be bound.
unset VORNA_CONTROL_SOCKET
export XDG_RUNTIME_DIR="$scratch/run"
[ "$(VORNA_ROOT="$scratch/root" machine --path)" = "$scratch/root/sim/control.sock" ] ||
  fail "the socket of root $scratch/root is $(VORNA_ROOT="$scratch/root" machine --path)"
deep="$scratch/$(printf 'd%.0s' $(seq 90))"
deep_socket="$(VORNA_ROOT="$deep" machine --path)"
other_socket="$(VORNA_ROOT="${deep}x" machine --path)"
[[ "$deep_socket" == "$XDG_RUNTIME_DIR"/* && ${#deep_socket} -lt 108 && "$deep_socket" != "$other_socket" ]] ||
  fail "the sockets of two deep roots are $deep_socket and $other_socket"
[ "$(cd "$scratch" && VORNA_ROOT=relative machine --path)" = "$scratch/relative/sim/control.sock" ] ||
  fail "a relative root is not taken from the caller's folder"

# The server opens the socket where scripts/machine looks for it, as scripts/run has it.
server_log="$(log_of "$deep")"
mkdir -p "$deep" "$XDG_RUNTIME_DIR"
VORNA_ROOT="$deep" VORNA_SERVICE=1 VORNA_CONTROL_SOCKET="$deep_socket" "$server" -p "$(free_port)" &
pid=$!
wait_for_start "$deep" || fail "the server could not take its port"
export VORNA_ROOT="$deep"

# arguments | exit code | what it prints: all of standard output when it ends
# with 0, else a part of standard error (and nothing on standard output)
cases=(
  "read pci 0000:00:03.0 0 2|0|ok 0x1e5a"
  "vd-write 0 0 0 1MiB 7|1|error: no virtual drive 0 of group 0"
  "vd-write 0 0 0 1MB 7|1|error: offset, bytes and seed are numbers"
  "vd-read 0 0 1KiB 1GiB 7|1|error: no virtual drive 0 of group 0"
  "nonsense|1|error: "
  "|2|which line?"
  "--timeout 0 unplug nvme0|2|the timeout is a number of seconds above 0"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r arguments want_code want_text <<<"$entry"
  read -ra words <<<"$arguments"
  code=0
  out="$(machine "${words[@]}" 2>"$scratch/err")" || code=$?
  err="$(cat "$scratch/err")"
  [ "$code" = "$want_code" ] || fail "scripts/machine $arguments ended with $code, not $want_code: $out$err"
  if [ "$code" = 0 ]; then
    [ "$out" = "$want_text" ] || fail "scripts/machine $arguments printed: $out$err"
  else
    [[ -z "$out" && "$err" == *"$want_text"* ]] || fail "scripts/machine $arguments said: $out$err"
  fi
done
unplugged="$(machine unplug nvme1)" || fail "unplug nvme1: $unplugged"
[ "$unplugged" = ok ] || fail "unplug nvme1 said $unplugged"

kill -TERM "$pid"
wait_for_exit "$pid"
pid=""
[ "$exit_code" = 0 ] || fail "the server ended with $exit_code after SIGTERM"
code=0
out="$(machine unplug nvme1 2>&1)" || code=$?
[ "$code" = 1 ] && grep -qF "no simulated machine answers on $deep_socket" <<<"$out" ||
  fail "a line to a stopped machine ended with $code: $out"
echo "scripts/machine: passed"
