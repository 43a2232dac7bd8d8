#!/usr/bin/env bash
# scripts/call against the real server run as a service on a free port: the
# reply printed as JSON, the request taken from JSON, each failure told with
# its own exit code (the failed items of a reply that answers for several
# too), the calls the README shows, docs/api.md's account of which requests
# are answered, and a server that is starting, listening on another port,
# stopped or never there.
# Usage: call_test.sh VORNASERVER CHECKOUT BUILD_DIR
set -euo pipefail
server="$1" checkout="$2" build="$3"
. "$(dirname "$0")/lib.sh"

"$checkout/scripts/deps" --check client >/dev/null ||
  skip "the client's Debian packages are missing (scripts/deps installs them)"
# Built with the project; scripts/call would build it, a test does not.
[ -x "$build/vorna_call" ] || fail "$build/vorna_call, which scripts/call runs, is not built"

use_scratch
server_log="$(log_of "$scratch")"
port="$(free_port)"

call() {
  VORNA_BUILD_DIR="$build" timeout 60 "$checkout/scripts/call" "$@"
}

# A stand-in for a server of an older build that is starting on the root $1:
# it holds the root's lock as the server does, its PID written and no
# address, until $1/release appears (a minute at most). Sets standin_pid.
hold_root_lock() {
  mkdir -p "$1"
  (
    exec 9>"$1/vornaserver.lock"
    flock -x 9
    echo "$BASHPID" >&9
    touch "$1/locked"
    for _ in $(seq 600); do
      [ -e "$1/release" ] && break
      sleep 0.1
    done
  ) &
  standin_pid=$!
  for _ in $(seq 100); do
    [ -e "$1/locked" ] && return 0
    sleep 0.1
  done
  fail "the stand-in could not lock $1"
}

# Waits at most half a minute for file $1 to hold the text $2.
wait_for_text() {
  for _ in $(seq 300); do
    grep -qF -e "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 never said $2: $(cat "$1" 2>/dev/null)"
}

# A call made while a server is starting (its root locked, nothing on the
# port yet) waits, says so once, and is answered when the server listens.
starting="$scratch/starting"
hold_root_lock "$starting"
VORNA_ROOT="$starting" call --port "$port" --timeout 50 Version >"$scratch/out" 2>"$scratch/err" &
call_pid=$!
waiting="scripts/call: waiting for the server on $starting (PID $standin_pid) to listen on 127.0.0.1:$port"
wait_for_text "$scratch/err" "$waiting"

VORNA_ROOT="$scratch" VORNA_SERVICE=1 "$server" -p "$port" &
pid=$!
wait_for_start "$scratch" || fail "port $port was taken before the server could listen"
code=0
wait "$call_pid" || code=$?
[ "$code" = 0 ] && grep -q '"server_version"' "$scratch/out" ||
  fail "the call that waited for the server ended with $code: $(cat "$scratch/out" "$scratch/err")"
[ "$(grep -cF "waiting for the server" "$scratch/err")" = 1 ] || fail "the wait was told more than once: $(cat "$scratch/err")"
touch "$starting/release"
wait "$standin_pid"

# A call for another port than the one the root's server listens on: told
# at once where that server listens, not waited for until its timeout.
other_port="$(free_port)"
started_ms="$(date +%s%3N)"
code=0
out="$(VORNA_ROOT="$scratch" call --port "$other_port" --timeout 30 Version 2>&1)" || code=$?
took_ms=$(($(date +%s%3N) - started_ms))
[ "$code" = 1 ] &&
  grep -qF "scripts/call: nothing listens on 127.0.0.1:$other_port; the server on $scratch (PID $pid) listens on 127.0.0.1:$port" <<<"$out" ||
  fail "a call on a port the root's server does not listen on ended with $code: $out"
[ "$took_ms" -lt 10000 ] || fail "a call on another port than the root's server's took $took_ms ms to say so"
echo "a call on another port than the root's server's ended in $took_ms ms"

version="$(VORNA_ROOT="$scratch" "$server" -v)"
reply="$(call --port "$port" Version)" || fail "Version: $reply"
[ "$(json_field server_version <<<"$reply")" = "$version" ] || fail "Version replied $reply"
[ "$(json_field uuid_low <<<"$reply")" != "0" ] || fail "Version replied no identity: $reply"

# The address from the environment, and a request that reaches the server:
# an empty one would come back as the constant itself.
reply="$(VORNA_API_ADDRESS="127.0.0.1:$port" call Ping '{"seed": 1}')" || fail "Ping: $reply"
[ "$(json_field seed <<<"$reply")" = "$((1 ^ 0x56524e41))" ] || fail "Ping replied $reply"

# arguments (words without blanks) | exit code | what standard error says
cases=(
  "DGStartCopyback {}|1|DGStartCopyback failed: UNIMPLEMENTED: This method is not implemented yet"
  "NoSuchRpc {}|2|unknown rpc 'NoSuchRpc'"
  'Ping {"sed":1}|2|the request is not a PingRequest'
  "ListenResourceChange {}|2|is a stream"
  "--port abc Version|2|the port is a number up to 65535"
  "Version {} {}|2|one rpc and one request at most"
  "--timeout|2|--timeout needs a value"
  "--timeout inf Version|2|the timeout is a number of seconds above 0, up to a day"
  "--timeout 1e300 Version|2|the timeout is a number of seconds above 0, up to a day"
  'DriveGroupCreate {"pd_ids":[0,1,2],"mode":"RAID5"}|2|invalid value "RAID5" for DriveGroupMode; valid: DGM_UNKNOWN, DGM_RAID0, DGM_RAID1, DGM_RAID10, DGM_RAID5, DGM_RAID6'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r arguments want_code want_text <<<"$entry"
  read -ra words <<<"$arguments"
  code=0
  out="$(call --port "$port" "${words[@]}" 2>&1)" || code=$?
  [ "$code" = "$want_code" ] || fail "$arguments ended with $code, not $want_code: $out"
  grep -qF -e "$want_text" <<<"$out" || fail "$arguments said: $out"
done

# The calls the README shows, as they are written there.
shown=0
while IFS= read -r line; do
  command="${line#    }"
  out="$(cd "$checkout" && VORNA_API_ADDRESS="127.0.0.1:$port" VORNA_BUILD_DIR="$build" \
         timeout 60 bash -c "$command" 2>&1)" || fail "the README's $command: $out"
  shown=$((shown + 1))
done < <(grep '^    scripts/call' "$checkout/README.md")
[ "$shown" -gt 0 ] || fail "the README shows no scripts/call"

# What docs/api.md says is answered, and what never is.
VORNA_BUILD_DIR="$build" timeout 300 /usr/bin/python3 "$(dirname "$0")/api_status_check.py" \
  "$checkout" "127.0.0.1:$port" "$checkout/docs/api.md" ||
  fail "docs/api.md's account of the API is not this server's"

# A reply that answers for several items ends with 1 when any of them
# failed: the whole reply on standard output, a line for each failed item on
# standard error.
# rpc | request | exit code | the lines on standard error, joined by ";"
nqn="nqn.2023-06.dev.vornasim:nvme:VSN000000000000000"
item_cases=(
  "PhysicalDriveCreate|{\"restricted_size\": 268435456, \"nvme_devs\": [\"${nqn}1\", \"${nqn}9\", \"${nqn}2\", \"${nqn}3\"]}|1|scripts/call: PhysicalDriveCreate failed for reqname \"${nqn}9\": NOT_FOUND (5): Invalid GUID ${nqn}9"
  'PhysicalDriveCreate|{"nvme_devs": ["nqn.2014.08.org.nvmexpress:1e5a1e5aVSN0000000000000004 Simulated NVMe 4K 1G"]}|0|'
  'DriveGroupCreate|{"pd_ids": [0, 1, 2], "mode": "DGM_RAID5"}|0|'
  'VirtualDriveCreate|{"dg_id": 0, "size": 16777216}|0|'
  'DriveGroupDelete|{"dg_ids": [0, 5]}|1|scripts/call: DriveGroupDelete failed for id 0: FAILED_PRECONDITION (9): DG0 still has 1VD(s);scripts/call: DriveGroupDelete failed for id 5: NOT_FOUND (5): DG5 not found'
  'VirtualDriveDelete|{"dg_id": 0, "vd_ids": [0]}|0|'
  'DriveGroupDelete|{"dg_ids": [0]}|0|'
)
for entry in "${item_cases[@]}"; do
  IFS='|' read -r rpc request want_code want_lines <<<"$entry"
  code=0
  call --port "$port" "$rpc" "$request" >"$scratch/out" 2>"$scratch/err" || code=$?
  said="$(cat "$scratch/out" "$scratch/err")"
  [ "$code" = "$want_code" ] || fail "$rpc $request ended with $code, not $want_code: $said"
  [ "$(tr '\n' ';' <"$scratch/err" | sed 's/;$//')" = "$want_lines" ] || fail "$rpc $request said: $said"
  /usr/bin/python3 -m json.tool "$scratch/out" >/dev/null || fail "$rpc $request printed no JSON reply: $said"
done

kill -TERM "$pid"
wait_for_exit "$pid"
pid=""
[ "$exit_code" = 0 ] || fail "the server ended with $exit_code after SIGTERM"

# Nothing on the port, and the root's server gone: told at once, not after
# the 10 s a server is waited for.
started=$SECONDS
code=0
out="$(VORNA_ROOT="$scratch" call --port "$port" Version 2>&1)" || code=$?
[ "$code" = 1 ] && grep -qF "scripts/call: nothing listens on 127.0.0.1:$port; is the server running? scripts/run starts it" <<<"$out" ||
  fail "a call to a stopped server ended with $code: $out"
[ $((SECONDS - started)) -le 5 ] || fail "a call to a stopped server took $((SECONDS - started)) s to say so"

# A server that starts but ends before it listens: the call waits for it,
# then says it ended.
hold_root_lock "$starting/again"
VORNA_ROOT="$starting/again" call --port "$port" --timeout 50 Version >"$scratch/out" 2>"$scratch/err" &
call_pid=$!
wait_for_text "$scratch/err" "scripts/call: waiting for the server on $starting/again (PID $standin_pid)"
touch "$starting/again/release"
wait "$standin_pid"
code=0
wait "$call_pid" || code=$?
[ "$code" = 1 ] &&
  grep -qF "scripts/call: the server on $starting/again ended without listening on 127.0.0.1:$port" "$scratch/err" ||
  fail "a call to a server that ended before it listened ended with $code: $(cat "$scratch/out" "$scratch/err")"
echo "scripts/call: passed"
