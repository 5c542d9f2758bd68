"""Shared pytest fixtures: the fake nolu service (testing/fake_service).

Fixtures:
  fake_service_process  one fake per test session (started lazily)
  fake_service          that fake, reset before the test (clean state, no rules,
                        empty call log)
  fake_repo             fake_service with org "acme" (key "test-key") and
                        repository "widgets" holding a few files
  vcs_pb                the protocol's message classes, compiled from
                        testing/proto/nolu_vcs.proto
  vcs                   a small gRPC client of the fake (VcsStub) using vcs_pb
  native                the extension module nolu_sdk._native from the build
                        directory ($NOLU_BUILD_DIR, else build/), put first on
                        sys.path; a missing module fails the test
  run_python            runs Python code in a fresh /usr/bin/python3 that
                        imports from the same build directory
"""

from __future__ import annotations

import importlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Dict, Optional

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
FAKE_MAIN = REPO_ROOT / "testing" / "fake_service" / "main.py"
PROTO = REPO_ROOT / "testing" / "proto" / "nolu_vcs.proto"
PYTHON = "/usr/bin/python3"

BUILD_DIR = Path(os.environ.get("NOLU_BUILD_DIR") or REPO_ROOT / "build").resolve()
NATIVE_PATH = BUILD_DIR / "python"
sys.path.insert(0, str(NATIVE_PATH))

# How long the fake may take to print its ports: a guard against a hung
# start-up, not a measurement.
START_TIMEOUT_S = 60


class ControlError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(f"control API answered {status}: {message}")
        self.status = status
        self.message = message


class FakeService:
    """A running fake service process and a client of its control API."""

    def __init__(self, extra_args=(), stderr=None):
        self.proc = subprocess.Popen(
            [PYTHON, str(FAKE_MAIN), *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
            start_new_session=True)
        line = self._read_ports_line()
        ports = json.loads(line)
        self.grpc_port: int = ports["grpc"]
        self.rest_port: int = ports["rest"]
        self.control_port: int = ports["control"]
        self.proc.stdout.close()

    def _read_ports_line(self) -> str:
        deadline = time.monotonic() + START_TIMEOUT_S
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("the fake service did not start")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.stop()
                    raise RuntimeError("the fake service exited during start-up")
                buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    # ------------------------------------------------------------ endpoints

    @property
    def grpc_target(self) -> str:
        return f"127.0.0.1:{self.grpc_port}"

    @property
    def grpc_endpoint(self) -> str:
        return f"http://127.0.0.1:{self.grpc_port}"

    @property
    def rest_base_url(self) -> str:
        return f"http://127.0.0.1:{self.rest_port}/v1"

    # --------------------------------------------------------- control API

    def control(self, path: str, body: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        data = json.dumps(body or {}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", data=data,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                message = json.loads(raw).get("error", raw.decode())
            except ValueError:
                message = raw.decode(errors="replace")
            raise ControlError(e.code, message) from None

    def reset(self):
        self.control("/reset")

    def create_org(self, name: str, api_key: str):
        return self.control("/orgs", {"name": name, "api_key": api_key})

    def create_repo(self, org: str, name: str, files: Optional[Dict[str, Any]] = None,
                    **extra) -> Dict[str, Any]:
        return self.control("/repos", {"org": org, "name": name, "files": files or {}, **extra})

    def seed_repo(self, org: str, api_key: str, repo: str,
                  files: Optional[Dict[str, Any]] = None, **extra) -> Dict[str, Any]:
        """Creates the organisation (unless it exists) and a repository with `files`."""
        try:
            self.create_org(org, api_key)
        except ControlError as e:
            if e.status != 409:
                raise
        return self.create_repo(org, repo, files, **extra)

    def add_fault(self, method: str, action: str, **spec) -> int:
        return self.control("/faults", {"method": method, "action": action, **spec})["id"]

    def calls(self, method: Optional[str] = None):
        body = {"method": method} if method else {}
        return self.control("/calls", body)["calls"]

    def clear_calls(self):
        self.control("/calls/clear")

    def wait(self, condition: str, method: Optional[str] = None, count: int = 1,
             timeout: float = 30.0) -> int:
        body = {"condition": condition, "count": count, "timeout": timeout}
        if method:
            body["method"] = method
        return self.control("/wait", body)["count"]

    # ------------------------------------------------------------- stopping

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class VcsStub:
    """Calls the fake's gRPC methods with the protocol's message classes."""

    SERVICE = "/nolu.vcs.VCSService/"
    SERVER_STREAMS = {"GetBlob": "BlobChunk", "WatchChangeOps": "OpEvent",
                      "WatchEvoLog": "EvoLogEvent"}

    def __init__(self, target: str, pb, api_key: Optional[str] = "test-key"):
        import grpc
        self.grpc = grpc
        self.pb = pb
        self.channel = grpc.insecure_channel(target)
        self.api_key = api_key

    def _metadata(self):
        return [("authorization", f"Bearer {self.api_key}")] if self.api_key is not None else []

    def call(self, method: str, request, timeout: float = 30.0):
        """One unary call; returns the response message (raises grpc.RpcError)."""
        resp_cls = getattr(self.pb, method + "Response")
        fn = self.channel.unary_unary(self.SERVICE + method,
                                      request_serializer=type(request).SerializeToString,
                                      response_deserializer=resp_cls.FromString)
        return fn(request, metadata=self._metadata(), timeout=timeout)

    def stream(self, method: str, request, timeout: Optional[float] = 30.0):
        """A server-streaming call; returns the response iterator (a grpc.Call)."""
        resp_cls = getattr(self.pb, self.SERVER_STREAMS[method])
        fn = self.channel.unary_stream(self.SERVICE + method,
                                       request_serializer=type(request).SerializeToString,
                                       response_deserializer=resp_cls.FromString)
        return fn(request, metadata=self._metadata(), timeout=timeout)

    def apply_ops(self, messages, timeout: float = 30.0):
        fn = self.channel.stream_unary(self.SERVICE + "ApplyOps",
                                       request_serializer=self.pb.ApplyOpsRequest.SerializeToString,
                                       response_deserializer=self.pb.ApplyOpsResponse.FromString)
        return fn(iter(messages), metadata=self._metadata(), timeout=timeout)

    def close(self):
        self.channel.close()


@pytest.fixture(scope="session")
def fake_service_process():
    fake = FakeService()
    yield fake
    fake.stop()


@pytest.fixture
def fake_service(fake_service_process):
    fake_service_process.reset()
    return fake_service_process


@pytest.fixture
def fake_repo(fake_service):
    fake_service.seed_repo("acme", "test-key", "widgets", {
        "README.md": "hello\n",
        "src/main.py": {"content": "print('hi')\n", "mode": "100755"},
        "src/lib/util.py": "x = 1\n",
        "link": {"symlink": "README.md"},
    })
    return fake_service


@pytest.fixture(scope="session")
def vcs_pb():
    out = tempfile.mkdtemp(prefix="nolu-test-proto-")
    try:
        subprocess.run(["protoc", f"--python_out={out}", "-I", str(PROTO.parent), str(PROTO)],
                       check=True)
        sys.path.insert(0, out)
        return importlib.import_module("nolu_vcs_pb2")
    finally:
        shutil.rmtree(out, ignore_errors=True)


@pytest.fixture
def vcs(fake_service, vcs_pb):
    stub = VcsStub(fake_service.grpc_target, vcs_pb)
    yield stub
    stub.close()


@pytest.fixture(scope="session")
def native():
    module = importlib.import_module("nolu_sdk._native")
    assert Path(module.__file__).resolve().parent == NATIVE_PATH / "nolu_sdk", module.__file__
    return module


def run_python(code: str, *args: str, timeout: float = 60.0, env=None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the build's module importable."""
    full_env = dict(os.environ if env is None else env)
    full_env["PYTHONPATH"] = str(NATIVE_PATH)
    return subprocess.run([PYTHON, *args, "-c", code], capture_output=True, env=full_env, timeout=timeout)


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python
