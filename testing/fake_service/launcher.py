"""Starts the fake nolu service (main.py in this directory) as a child
process and drives its control API. Shared by the Python tests
(tests/python/conftest.py) and the demo (scripts/demo.py); imported by file
path, as this directory is not a package.

The fake reads a pipe on its standard input and exits when the pipe closes,
so it cannot outlive the process that started it; `stop()` ends it (and its
process group) at once.
"""

from __future__ import annotations

import http.client
import json
import os
import select
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Dict, Optional

FAKE_MAIN = Path(__file__).resolve().parent / "main.py"
PYTHON = "/usr/bin/python3"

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
        # One kept-alive connection to the control API per calling thread.
        self._connections = threading.local()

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
        conn = getattr(self._connections, "conn", None)
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", self.control_port)
            self._connections.conn = conn
        try:
            conn.request("POST", path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            raw = resp.read()
        except BaseException:
            # The connection is in an unknown state: the next call opens a new one.
            conn.close()
            self._connections.conn = None
            raise
        if resp.status != 200:
            try:
                message = json.loads(raw).get("error", raw.decode())
            except ValueError:
                message = raw.decode(errors="replace")
            raise ControlError(resp.status, message)
        return json.loads(raw)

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

    def calls(self, method: Optional[str] = None, since_seq: Optional[int] = None):
        body: Dict[str, Any] = {"method": method} if method else {}
        if since_seq is not None:
            body["since_seq"] = since_seq
        return self.control("/calls", body)["calls"]

    def clear_calls(self, through_seq: Optional[int] = None):
        self.control("/calls/clear", {} if through_seq is None else {"through_seq": through_seq})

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
