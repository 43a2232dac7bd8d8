#!/usr/bin/env bash
# scripts/call against the real server run as a service on a free port: the
# reply printed as JSON, the request taken from JSON, each failure told with
# its own exit code, the calls the README shows, and docs/api.md's account of
# which requests are answered. Usage: call_test.sh VORNASERVER CHECKOUT BUILD_DIR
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

VORNA_ROOT="$scratch" VORNA_SERVICE=1 "$server" -p "$port" &
pid=$!
wait_for_start "$scratch" || fail "port $port was taken before the server could listen"

call() {
  VORNA_BUILD_DIR="$build" timeout 60 "$checkout/scripts/call" "$@"
}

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

kill -TERM "$pid"
wait_for_exit "$pid"
pid=""
[ "$exit_code" = 0 ] || fail "the server ended with $exit_code after SIGTERM"

code=0
out="$(call --port "$port" --timeout 1 Version 2>&1)" || code=$?
[ "$code" = 1 ] && grep -qF "no server answers on 127.0.0.1:$port" <<<"$out" ||
  fail "a call to a stopped server ended with $code: $out"
echo "scripts/call: passed"
