"""An instance in a process of its own, so that it can be killed mid-call:
run as a program (`python3 child.py BUILD_PYTHON_DIR CONFIG_JSON`) it
connects, prints one line {"ready": true}, then serves one JSON line a call
from its standard input (`{"id", "op", "args", "kwargs"}`, `op` a method of the
filesystem) with one JSON line a result on its standard output, calls
running concurrently. `ChildFs` is the parent's side: it starts the
process and offers the filesystem's methods, each sent to the child; a
call under way when the child dies raises `record.Killed`."""

from __future__ import annotations

import asyncio
import base64
import builtins
import json
import os
import sys
import threading
import time
import types
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

PYTHON = "/usr/bin/python3"
START_BOUND_S = 60  # against a hung start-up


def _encode(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray)):
        return {"b64": base64.b64encode(bytes(value)).decode()}
    if hasattr(value, "mode") and hasattr(value, "size"):  # a status
        return {"stat": {"mode": value.mode, "size": value.size}}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if isinstance(value, dict):
        return {"dict": {k: _encode(v) for k, v in value.items()}}
    return value


def _decode(value: Any) -> Any:
    if isinstance(value, list):
        return [_decode(v) for v in value]
    if isinstance(value, dict):
        if "b64" in value:
            return base64.b64decode(value["b64"])
        if "stat" in value:
            return types.SimpleNamespace(**value["stat"])
        if "dict" in value:
            return {k: _decode(v) for k, v in value["dict"].items()}
    return value


# ------------------------------------------------------------- the child

async def _serve(config: Dict[str, Any]):
    from nolu_sdk import _native as native
    fs = await native._NativeNoluFileSystem.connect(native.NoluConfig(
        config["org"], config["key"], [native.RepoConfig(config["repo"])],
        api_base_url=config["rest"], vcs_url=config["grpc"]))
    await fs.readdir(f"/{config['org']}/{config['repo']}")  # opens the repository, as the others do
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 28)  # a request carries a whole write's content
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    def reply(message):
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()

    async def one(request):
        try:
            kwargs = {k: _decode(v) for k, v in request.get("kwargs", {}).items()}
            value = await getattr(fs, request["op"])(*_decode(request.get("args", [])), **kwargs)
            reply({"id": request["id"], "value": _encode(value)})
        except Exception as e:  # noqa: BLE001 - every failure goes back to the parent
            reply({"id": request["id"], "error": [type(e).__name__, getattr(e, "errno", None),
                                                   getattr(e, "strerror", None) or str(e),
                                                   getattr(e, "filename", None), getattr(e, "filename2", None)]})

    reply({"ready": True})
    running = set()
    while True:
        line = await reader.readline()
        if not line:
            break
        request = json.loads(line)
        if request["op"] == "_close":
            await asyncio.gather(*running)
            await one(request)
            break
        task = asyncio.ensure_future(one(request))
        running.add(task)
        task.add_done_callback(running.discard)


# ------------------------------------------------------------ the parent

def _exception(error: List[Any]) -> BaseException:
    name, code, text, filename, filename2 = error
    cls = getattr(builtins, name, None)
    if isinstance(cls, type) and issubclass(cls, OSError) and code is not None:
        return cls(code, text, filename, None, filename2)
    if isinstance(cls, type) and issubclass(cls, Exception):
        return cls(text)
    return RuntimeError(f"{name}: {text}")


class ChildFs:
    """The filesystem of a child process, method by method."""

    def __init__(self, build_python: Path, config: Dict[str, Any]):
        self.build_python, self.config = build_python, config
        self.proc: Optional[asyncio.subprocess.Process] = None
        self.ready = asyncio.Event()
        self._next = 0
        self._waiting: Dict[int, asyncio.Future] = {}
        self._lock = threading.Lock()  # the fault thread reads what is pending
        self._pending: Dict[int, Tuple[str, tuple, float]] = {}
        self._reader: Optional[asyncio.Task] = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            PYTHON, str(Path(__file__).resolve()), str(self.build_python), json.dumps(self.config),
            # An answer is one line: a read of the shared log outgrows the
            # stream's default 64 KiB line limit over a long run.
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1 << 28)
        line = await asyncio.wait_for(self.proc.stdout.readline(), START_BOUND_S)
        if not line or not json.loads(line).get("ready"):
            raise RuntimeError("the child instance did not start")
        self._reader = asyncio.ensure_future(self._read(self.proc))
        self.ready.set()

    async def _read(self, proc):
        from .record import Killed  # here: the child runs this file without its package
        while True:
            line = await proc.stdout.readline()
            if not line:
                break
            answer = json.loads(line)
            with self._lock:
                self._pending.pop(answer["id"], None)
            future = self._waiting.pop(answer["id"], None)
            if future is not None and not future.done():
                future.set_result(answer)
        with self._lock:
            self._pending.clear()
        for future in self._waiting.values():
            if not future.done():
                future.set_exception(Killed("the child instance died"))
        self._waiting.clear()

    def pending(self) -> List[Tuple[str, tuple, float]]:
        """The calls under way: (method, arguments, when it was sent) (thread-safe)."""
        with self._lock:
            return list(self._pending.values())

    async def kill(self):
        """Kills the child at once (SIGKILL): what it was doing stops there."""
        self.ready.clear()
        self.proc.kill()
        await self.proc.wait()
        await self._reader

    async def _call(self, op: str, *args, **kwargs):
        await self.ready.wait()
        self._next += 1
        n = self._next
        future = asyncio.get_running_loop().create_future()
        self._waiting[n] = future
        with self._lock:
            self._pending[n] = (op, args, time.monotonic())
        request = {"id": n, "op": op, "args": _encode(list(args)),
                   "kwargs": {k: _encode(v) for k, v in kwargs.items()}}
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        answer = await future
        if "error" in answer:
            raise _exception(answer["error"])
        return _decode(answer["value"])

    async def _close(self):
        await self._call("_close")
        await self.proc.wait()
        await self._reader

    def __getattr__(self, op: str):
        if op.startswith("__"):
            raise AttributeError(op)
        return lambda *args, **kwargs: self._call(op, *args, **kwargs)


if __name__ == "__main__":
    sys.path.insert(0, sys.argv[1])
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    asyncio.run(_serve(json.loads(sys.argv[2])))
