#!/usr/bin/env bash
# The README's first steps on a fresh root: scripts/run names its log before
# the server starts, leaves a configured build folder as it is, serves
# scripts/call Version on the default port, and Ctrl+C stops it cleanly.
# Usage: run_test.sh VORNASERVER CHECKOUT BUILD_DIR
set -euo pipefail
server="$1" checkout="$2" build="$3"
. "$(dirname "$0")/lib.sh"

# scripts/run installs what is missing; a test never does.
"$checkout/scripts/deps" --check >/dev/null ||
  skip "Debian packages are missing (scripts/deps installs them)"

use_scratch
root="$scratch/root"
server_log="$(log_of "$root")"

# Job control: a background job of a script would otherwise ignore SIGINT,
# which is what Ctrl+C sends.
set -m
VORNA_BUILD_DIR="$build" VORNA_ROOT="$root" "$checkout/scripts/run" >"$scratch/out" 2>&1 &
pid=$!
if ! wait_for_start "$root"; then
  wait_for_exit "$pid"
  pid=""
  # ctest runs this in a network of its own (tests/support/own_network.sh),
  # where no other server can hold the port.
  [ "${VORNA_TEST_OWN_NETWORK:-}" != 1 ] ||
    fail "the server could not take port 50056 in a network of its own"
  skip "port 50056 is taken by another server"
fi

out="$(cat "$scratch/out")"
grep -qF "tail -f '$server_log'" <<<"$out" || fail "scripts/run did not name its log: $out"
! grep -q "Configuring the new build folder" <<<"$out" ||
  fail "scripts/run configured a configured build folder: $out"

reply="$(VORNA_BUILD_DIR="$build" timeout 60 "$checkout/scripts/call" Version)" ||
  fail "Version: $reply"
[ "$(json_field server_version <<<"$reply")" = "$(VORNA_ROOT="$root" "$server" -v)" ] ||
  fail "Version replied $reply"

kill -INT "$pid"
wait_for_exit "$pid"
pid=""
[ "$exit_code" = 0 ] || fail "Ctrl+C ended the server with $exit_code"
grep -q "Shutting down..." "$server_log" || fail "the server did not shut down in order"
echo "scripts/run: passed"
