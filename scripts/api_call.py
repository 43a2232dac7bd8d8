"""One call to the management API; run through scripts/call, which generates
the stubs this imports and puts them on the module path."""

import argparse
import importlib
import os
import sys

import grpc
from google.protobuf import json_format

# The generated modules that hold the API's services, by .proto file.
SERVICE_MODULES = (
    "vornaapi_public_service",
    "vornaapi_private_service",
    "vornaapi_async_service",
)
DEFAULT_ADDRESS = "127.0.0.1:50056"


def find_rpc(name):
    """The stub class and method descriptor of the rpc called `name`, or None."""
    for module_name in SERVICE_MODULES:
        messages = importlib.import_module(module_name + "_pb2")
        for service in messages.DESCRIPTOR.services_by_name.values():
            method = service.methods_by_name.get(name)
            if method is not None:
                grpc_module = importlib.import_module(module_name + "_pb2_grpc")
                return getattr(grpc_module, service.name + "Stub"), method
    return None


def known_rpcs():
    names = []
    for module_name in SERVICE_MODULES:
        messages = importlib.import_module(module_name + "_pb2")
        for service in messages.DESCRIPTOR.services_by_name.values():
            names.extend(service.methods_by_name.keys())
    return sorted(names)


def message_class(descriptor):
    module = importlib.import_module(descriptor.file.name[: -len(".proto")] + "_pb2")
    return getattr(module, descriptor.name)


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/call",
        description="Calls one rpc of the server's management API and prints "
        "the reply as JSON.")
    parser.add_argument("rpc", nargs="?", help="the rpc's name, e.g. Version")
    parser.add_argument("request", nargs="?", default="{}",
                        help="the request as JSON (default: an empty request)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--address", help="the server as HOST:PORT "
                       "(default: $VORNA_API_ADDRESS, else " + DEFAULT_ADDRESS + ")")
    where.add_argument("--port", type=int, help="the server's port on 127.0.0.1")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for the reply (default: 10)")
    parser.add_argument("--list", action="store_true", help="lists the rpcs and ends")
    args = parser.parse_args()

    if args.list:
        print("\n".join(known_rpcs()))
        return 0
    if args.rpc is None:
        parser.error("which rpc? (--list shows them)")

    found = find_rpc(args.rpc)
    if found is None:
        print(f"scripts/call: unknown rpc {args.rpc!r} (--list shows them)", file=sys.stderr)
        return 2
    stub_class, method = found
    if method.client_streaming or method.server_streaming:
        print(f"scripts/call: {args.rpc} is a stream; this script makes single calls",
              file=sys.stderr)
        return 2

    request = message_class(method.input_type)()
    try:
        json_format.Parse(args.request, request)
    except json_format.ParseError as error:
        print(f"scripts/call: the request is not a {method.input_type.name}: {error}",
              file=sys.stderr)
        return 2

    if args.port is not None:
        address = f"127.0.0.1:{args.port}"
    else:
        address = args.address or os.environ.get("VORNA_API_ADDRESS") or DEFAULT_ADDRESS
    with grpc.insecure_channel(address) as channel:
        # Told apart from the server's own answers, which may be UNAVAILABLE too.
        try:
            grpc.channel_ready_future(channel).result(timeout=args.timeout)
        except grpc.FutureTimeoutError:
            print(f"scripts/call: no server answers on {address} (scripts/run starts one)",
                  file=sys.stderr)
            return 1
        call = getattr(stub_class(channel), args.rpc)
        try:
            reply = call(request, timeout=args.timeout)
        except grpc.RpcError as error:
            print(f"scripts/call: {args.rpc} failed: {error.code().name}: {error.details()}",
                  file=sys.stderr)
            return 1
    # The field names of the .proto files, and every field, set or not.
    print(json_format.MessageToJson(reply, preserving_proto_field_name=True,
                                    including_default_value_fields=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
