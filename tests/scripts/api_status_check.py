"""Holds docs/api.md's account of the API against a running server: the
requests it says are answered are, the ones it says are never carried out
answer so, and no request is left out of both lists. Each rpc is called with
an empty request through scripts/call, as a user would call it.
Usage: api_status_check.py CHECKOUT HOST:PORT DOC"""

import os
import re
import subprocess
import sys

NEVER = "This method is not implemented yet"
NOT_ACTIVATED = "Service not activated"
# What scripts/call writes when the server answers with an error status.
FAILED = re.compile(r"scripts/call: (\w+) failed: (\w+): (.*)", re.S)


def bullets(text):
    """The document's list items, each joined into one line."""
    items, current = [], None
    for line in text.splitlines():
        if line.startswith("- "):
            current = [line[2:].strip()]
            items.append(current)
        elif current is not None and line.startswith("  ") and line.strip():
            current.append(line.strip())
        else:
            current = None
    return [" ".join(item) for item in items]


def named(items, opening, doc):
    """The `names` of the one list item that opens with `opening`."""
    found = [item for item in items if item.startswith(opening)]
    if len(found) != 1:
        sys.exit(f"{doc}: expected one list item opening with {opening!r}")
    return set(re.findall(r"`(\w+)`", found[0]))


def call(checkout, address, *arguments):
    return subprocess.run([os.path.join(checkout, "scripts", "call"), "--address", address,
                           *arguments], capture_output=True, text=True, timeout=60)


def main():
    checkout, address, doc = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(doc, encoding="utf-8") as f:
        items = bullets(f.read())
    answered = named(items, "Requests answered:", doc)
    never = named(items, "A few requests are never carried out", doc)

    listed = call(checkout, address, "--list")
    if listed.returncode != 0 or not listed.stdout.split():
        sys.exit(f"scripts/call --list: {listed.stderr}")
    wrong, streams = [], 0
    for rpc in listed.stdout.split():
        done = call(checkout, address, rpc)
        if done.returncode == 2 and "is a stream" in done.stderr:
            streams += 1
            continue
        failed = FAILED.fullmatch(done.stderr.strip())
        if done.returncode == 0:
            code, details = "OK", ""
        elif done.returncode == 1 and failed and failed.group(1) == rpc:
            code, details = failed.group(2), failed.group(3)
        else:
            wrong.append(f"{rpc}: scripts/call ended with {done.returncode}: {done.stderr.strip()}")
            continue
        said = f"{rpc} answered {code} {details!r}"
        unimplemented = code == "UNIMPLEMENTED"
        if rpc in answered:
            # An answer of its own may be status 12 too (the remote targets');
            # gRPC's own "no such method" is no answer.
            if unimplemented and details in ("", "Method not found!", NEVER):
                wrong.append(said + ", yet the document says it is answered")
        elif rpc in never:
            if not (unimplemented and details == NEVER):
                wrong.append(said + ", yet the document says it is never carried out")
        elif code == "UNAVAILABLE" and details.startswith(NOT_ACTIVATED):
            pass  # gated before it could say what it does
        else:
            wrong.append(said + ", yet the document does not list it")
    if streams != 1:
        wrong.append(f"{streams} streams among the rpcs, not the one ListenResourceChange")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
