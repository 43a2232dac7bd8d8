"""Holds README.md's account of the API against a running server: the
requests it says are answered are, the ones it says are never carried out
answer so, and no request is left out of both lists.
Usage: api_status_check.py HOST:PORT README (the stubs on the module path)."""

import importlib
import re
import sys

import grpc

NEVER = "This method is not implemented yet"
NOT_ACTIVATED = "Service not activated"


def bullets(text):
    """The README's list items, each joined into one line."""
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


def named(items, opening):
    """The `names` of the one list item that opens with `opening`."""
    found = [item for item in items if item.startswith(opening)]
    if len(found) != 1:
        sys.exit(f"README.md: expected one list item opening with {opening!r}")
    return found[0], set(re.findall(r"`(\w+)`", found[0]))


def unary_rpcs(module_name):
    messages = importlib.import_module(module_name + "_pb2")
    stubs = importlib.import_module(module_name + "_pb2_grpc")
    for service in messages.DESCRIPTOR.services_by_name.values():
        for method in service.methods:
            if method.client_streaming or method.server_streaming:
                continue
            request_module = importlib.import_module(method.input_type.file.name[:-6] + "_pb2")
            yield service.name, method.name, stubs, getattr(request_module, method.input_type.name)


def main():
    address, readme = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        items = bullets(f.read())
    _, answered = named(items, "Requests answered:")
    _, never = named(items, "A few requests are never carried out")

    wrong = []
    with grpc.insecure_channel(address) as channel:
        grpc.channel_ready_future(channel).result(timeout=30)
        for module_name in ("vornaapi_public_service", "vornaapi_private_service",
                            "vornaapi_async_service"):
            for service, rpc, stubs, request in unary_rpcs(module_name):
                call = getattr(getattr(stubs, service + "Stub")(channel), rpc)
                try:
                    call(request(), timeout=10)
                    code, details = grpc.StatusCode.OK, ""
                except grpc.RpcError as error:
                    code, details = error.code(), error.details()
                said = f"{service}.{rpc} answered {code.name} {details!r}"
                unimplemented = code == grpc.StatusCode.UNIMPLEMENTED
                if rpc in answered:
                    # An answer of its own may be status 12 too (the remote
                    # targets'); gRPC's own "no such method" is no answer.
                    if unimplemented and details in ("", "Method not found!", NEVER):
                        wrong.append(said + ", yet the README says it is answered")
                elif rpc in never:
                    if not (unimplemented and details == NEVER):
                        wrong.append(said + ", yet the README says it is never carried out")
                elif code == grpc.StatusCode.UNAVAILABLE and details.startswith(NOT_ACTIVATED):
                    pass  # gated before it could say what it does
                else:
                    wrong.append(said + ", yet the README does not list it")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
