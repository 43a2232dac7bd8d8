#!/usr/bin/env bash
# own_network.sh, the launcher of the tests whose server takes the console's
# fixed port: a port held on the machine is free inside, the loopback works
# there, the test's exit code comes through, a listing and a launch from
# inside stay where they are, and a machine that makes no namespace skips the
# test with the reason instead of running it beside the machine's servers.
# Usage: own_network_test.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
launcher="$here/own_network.sh"
# Run from inside a namespace of the launcher's, it would launch in place.
unset VORNA_TEST_OWN_NETWORK
scratch="$(mktemp -d)"
holder=""
trap 'if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi; rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# Where the machine refuses namespaces (unshare fails) or has no unshare, the
# test does not run and says why.
mkdir "$scratch/refusing" "$scratch/bare"
cat >"$scratch/refusing/unshare" <<'EOF'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
EOF
chmod +x "$scratch/refusing/unshare"
ln -s "$(command -v bash)" "$scratch/bare/bash"
refusals=(
  "refused|$scratch/refusing:$PATH|unshare --net: unshare: unshare failed: Operation not permitted"
  "missing|$scratch/bare|unshare is not installed"
)
for c in "${refusals[@]}"; do
  IFS='|' read -r name path reason <<<"$c"
  code=0
  out="$(PATH="$path" "$scratch/bare/bash" "$launcher" /bin/true 2>&1)" || code=$?
  [ "$code" = 77 ] || fail "$name: ended with $code: $out"
  grep -qF "SKIPPED: " <<<"$out" && grep -qF "$reason" <<<"$out" ||
    fail "$name: said $out"
done

# The rest needs a namespace: where this machine makes none, the reason is the
# launcher's.
if ! out="$("$launcher" true 2>&1)"; then
  echo "$out"
  exit 77
fi

# A loopback port held here, as a developer's server holds 50056.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$scratch/port" &
holder=$!
for _ in $(seq 100); do
  [ -s "$scratch/port" ] && break
  sleep 0.1
done
port="$(cat "$scratch/port")"
[ -n "$port" ] || fail "the holder did not take a port"

# Inside, the same port is free and a client reaches a server on it.
out="$("$launcher" /usr/bin/python3 -c '
import os, socket, sys
server = socket.socket()
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen()
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
server.accept()[0].sendall(b"inside")
print(client.recv(6).decode(), os.environ.get("VORNA_TEST_OWN_NETWORK"))' "$port" 2>&1)" ||
  fail "the port held outside was not free inside: $out"
[ "$out" = "inside 1" ] || fail "inside, the loopback answered: $out"

# What runs where: the namespace's identity, by the launch.
outside="$(readlink /proc/self/ns/net)"
# shellcheck disable=SC2016 # for the inner shell
inner='readlink /proc/self/ns/net; "$1" readlink /proc/self/ns/net'
cases=(
  # name | command | exit code | output
  "a failing test fails|false|1|"
  "an exit code comes through|bash -c 'exit 3'|3|"
  "a skip comes through|bash -c 'exit 77'|77|"
  "a listing runs here|bash -c 'readlink /proc/self/ns/net' --gtest_list_tests|0|$outside"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name command want_code want_out <<<"$c"
  code=0
  out="$(eval "\"\$launcher\" $command" 2>&1)" || code=$?
  [ "$code" = "$want_code" ] || fail "$name: ended with $code: $out"
  [ "$out" = "$want_out" ] || fail "$name: printed $out"
done

# A launch from inside stays in the same namespace, which is not the outer one.
mapfile -t nets < <("$launcher" bash -c "$inner" inner "$launcher")
[ "${#nets[@]}" = 2 ] && [ "${nets[0]}" = "${nets[1]}" ] && [ "${nets[0]}" != "$outside" ] ||
  fail "namespaces outside, inside and nested: $outside ${nets[*]}"

echo "own_network: passed"
