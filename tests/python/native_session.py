"""What the tests of the filesystem object share: a bound on every await
(against a hang, not a measurement), a connection to the fake's
acme/widgets, what the service and the instance hold at a path, and
another writer changing the repository on a thread of its own."""

import asyncio
import base64
import threading

from conftest import ControlError

ROOT = "/acme/widgets"
REPO = {"org": "acme", "repo": "widgets"}
WAIT = 30  # seconds


def bounded(awaitable):
    return asyncio.wait_for(awaitable, WAIT)


async def connect(native, fake):
    config = native.NoluConfig("acme", "test-key", [native.RepoConfig("widgets")],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)
    return await bounded(native._NativeNoluFileSystem.connect(config))


def on_service(fake, path):
    """The content the service holds at `path` (in its change's live state), or None."""
    try:
        return base64.b64decode(fake.control("/file", {**REPO, "path": path})["content_b64"])
    except ControlError as e:
        if e.status == 404:
            return None
        raise


async def presented(fs, path):
    """What the instance reads at `path` (relative to ROOT), or None when it is absent."""
    try:
        return await bounded(fs.read(f"{ROOT}/{path}"))
    except FileNotFoundError:
        return None


class OtherWriter:
    """Applies one operation every `period` seconds on a thread of its own."""

    def __init__(self, fake, period, op_of):
        self.fake, self.period, self.op_of = fake, period, op_of
        self.applied = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        i = 0
        while not self._stop.is_set():
            self.fake.control("/changes/apply_ops", {**REPO, "ops": [self.op_of(i)]})
            self.applied += 1
            i += 1
            self._stop.wait(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
