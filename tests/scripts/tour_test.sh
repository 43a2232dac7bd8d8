#!/usr/bin/env bash
# The README's tour, every command in order as printed, on a fresh root:
# scripts/run in the background as the first terminal, scripts/call and
# scripts/machine as the second, each checked against what the README shows
# it prints (tour_test.py says how the README is read).
# Usage: tour_test.sh VORNASERVER CHECKOUT BUILD_DIR
set -euo pipefail
checkout="$2" build="$3"
. "$(dirname "$0")/lib.sh"

# scripts/run installs what is missing; a test never does.
"$checkout/scripts/deps" --check >/dev/null ||
  skip "Debian packages are missing (scripts/deps installs them)"
[ -x "$build/vorna_call" ] || fail "$build/vorna_call, which scripts/call runs, is not built"

timeout 1800 /usr/bin/python3 "$(dirname "$0")/tour_test.py" "$@"
