#!/usr/bin/python3
"""Fake nolu version-control service for tests.

Starts a gRPC server (nolu.vcs.VCSService), a REST server (repository
records) and a control server (JSON over HTTP) on 127.0.0.1, each on a free
port, and prints the ports as one JSON line on stdout:

    {"grpc": 40001, "rest": 40002, "control": 40003, "pid": 1234}

It exits when its standard input reaches end of file (so it never outlives
the process that started it with a pipe), on SIGTERM and on SIGINT.
See README.md for the control API.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import types
from concurrent import futures

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import code_cache  # noqa: E402  (after the path: a module of this directory)

DEFAULT_PROTO = os.path.join(os.path.dirname(HERE), "proto", "nolu_vcs.proto")

# The fake's own modules, loaded through the code cache.
LOCAL_MODULES = ("model", "faults", "grpc_service", "rest", "control", "transport")


def _run_protoc(proto_path: str) -> bytes:
    """The Python module protoc generates from the schema (in a scratch directory)."""
    import shutil
    import subprocess
    import tempfile

    out = tempfile.mkdtemp(prefix="nolu-fake-proto-")
    try:
        subprocess.run(["protoc", f"--python_out={out}", "-I", os.path.dirname(proto_path),
                        proto_path], check=True)
        module = os.path.splitext(os.path.basename(proto_path))[0] + "_pb2.py"
        with open(os.path.join(out, module), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(out, ignore_errors=True)


def load_messages(proto_path: str, cache: code_cache.CodeCache):
    """The message classes of the schema: protoc's output, compiled once per
    schema and protobuf version and then taken from the cache."""
    import google.protobuf

    name = os.path.splitext(os.path.basename(proto_path))[0] + "_pb2"
    # The schema may import its neighbours (protoc runs with -I on its
    # directory), so all of them are part of the key.
    directory = os.path.dirname(os.path.abspath(proto_path))
    key = [name.encode(), google.protobuf.__version__.encode()]
    for entry in sorted(os.listdir(directory)):
        if entry.endswith(".proto"):
            with open(os.path.join(directory, entry), "rb") as f:
                key += [entry.encode(), f.read()]
    code = cache.code(name, b"\0".join(key), f"<protoc output for {proto_path}>",
                      lambda: _run_protoc(proto_path))
    module = types.ModuleType(name)
    sys.modules[name] = module
    exec(code, module.__dict__)
    return module


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--proto", default=DEFAULT_PROTO, help="path of nolu_vcs.proto")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="do not exit at end of standard input (manual runs)")
    parser.add_argument("--transport-faults", action="store_true",
                        help="serve gRPC through a relay, so that faults can reset connections")
    parser.add_argument("--workers", type=int, default=256,
                        help="gRPC worker threads (watch streams and held calls use one each)")
    args = parser.parse_args()

    cache = code_cache.CodeCache()
    code_cache.install(HERE, LOCAL_MODULES, cache)
    pb = load_messages(args.proto, cache)

    import grpc

    import control as control_mod
    import rest as rest_mod
    from faults import Faults
    from grpc_service import VcsService
    from model import Model

    model = Model()
    faults = Faults()
    service = VcsService(model, faults, pb)

    limit = 64 * 1024 * 1024
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=args.workers, thread_name_prefix="grpc"),
        options=[("grpc.max_receive_message_length", limit),
                 ("grpc.max_send_message_length", limit),
                 ("grpc.so_reuseport", 0),
                 # Keepalive pings are accepted at any rate, so that tests
                 # may shorten a client's interval without being sent away.
                 ("grpc.http2.min_ping_interval_without_data_ms", 1),
                 ("grpc.http2.max_ping_strikes", 0),
                 ("grpc.keepalive_permit_without_calls", 1)])
    server.add_generic_rpc_handlers((service.generic_handler(),))
    grpc_port = server.add_insecure_port(f"{args.host}:0")
    server.start()
    ports = {"grpc": grpc_port}
    if args.transport_faults:
        import transport

        service.relay = transport.start(args.host, grpc_port)
        ports = {"grpc": service.relay.port, "grpc_direct": grpc_port}

    rest_server = rest_mod.make_server(model, faults, args.host)
    control_server = control_mod.make_server(control_mod.Control(model, faults, service),
                                             args.host)
    for srv in (rest_server, control_server):
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    if not args.ignore_stdin:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            stop.set()

        threading.Thread(target=watch_stdin, daemon=True).start()

    ports.update({"rest": rest_server.server_address[1],
                  "control": control_server.server_address[1], "pid": os.getpid()})
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    # Nothing else goes to stdout: the starter may have stopped reading it.
    sys.stdout = sys.stderr

    while not stop.wait(1.0):
        pass

    service.stopping = True
    faults.release_all()
    with model.lock:
        model.changed.notify_all()
    server.stop(0)
    rest_server.server_close()
    control_server.server_close()
    sys.stderr.flush()
    # Worker threads blocked in watch streams or held calls must not delay the exit.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
