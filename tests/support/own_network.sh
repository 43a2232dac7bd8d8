#!/usr/bin/env bash
# Runs a test in a network namespace of its own, its loopback up and nothing
# else: a console server there takes its fixed port (50056) whatever holds
# that port on the machine (a developer's scripts/run, another test's server),
# and disturbs none of them. ctest runs the tests of a console server through
# this (tests/scripts/CMakeLists.txt, vorna_add_test's OWN_NETWORK).
# Usage: own_network.sh COMMAND [ARG...]
# Ends as COMMAND does, or 77 (skipped) with the reason where this machine
# lets no namespace be made. Root gets a plain network namespace; anyone else,
# or a root that may not make one (a container), a user namespace of their
# own, as its root, around it. The test sees VORNA_TEST_OWN_NETWORK=1.
set -euo pipefail

# A namespace inside the namespace would gain nothing.
if [ "${VORNA_TEST_OWN_NETWORK:-}" = 1 ]; then
  exec "$@"
fi
# A test executable's listing of its tests takes no port.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    exec "$@"
  fi
done

export PATH="$PATH:/usr/sbin:/sbin"
skip() {
  echo "SKIPPED: the test's server takes port 50056 in a network namespace of" \
    "its own, and this machine makes none: $*"
  exit 77
}
command -v unshare >/dev/null || skip "unshare is not installed (scripts/deps installs it)"
command -v ip >/dev/null || skip "ip is not installed (scripts/deps installs it)"

# The first way that works on this machine; a trial run tells the namespace's
# refusal apart from the test's own failure.
why=""
for way in "--net" "--map-root-user --net"; do
  read -ra flags <<<"$way"
  if said="$(unshare "${flags[@]}" ip link set lo up 2>&1)"; then
    export VORNA_TEST_OWN_NETWORK=1
    exec unshare "${flags[@]}" bash -c 'ip link set lo up && exec "$@"' own_network "$@"
  fi
  why="${why:+$why; }unshare $way: ${said:-refused}"
done
skip "$why"
