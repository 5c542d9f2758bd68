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
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
PROTO = REPO_ROOT / "testing" / "proto" / "nolu_vcs.proto"
PYTHON = "/usr/bin/python3"


def _load_launcher():
    path = REPO_ROOT / "testing" / "fake_service" / "launcher.py"
    spec = importlib.util.spec_from_file_location("nolu_fake_launcher", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


_launcher = _load_launcher()
FakeService = _launcher.FakeService
ControlError = _launcher.ControlError

BUILD_DIR = Path(os.environ.get("NOLU_BUILD_DIR") or REPO_ROOT / "build").resolve()
NATIVE_PATH = BUILD_DIR / "python"
sys.path.insert(0, str(NATIVE_PATH))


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
