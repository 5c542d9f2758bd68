"""Another writer changing the repository on the fake service while local
calls run: read-only calls answer from whatever state the change has reached
and never fail because of it."""

import asyncio
import threading
import time

import pytest

from native_session import ROOT, bounded, connect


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
            self.fake.control("/changes/apply_ops", {"org": "acme", "repo": "widgets", "ops": [self.op_of(i)]})
            self.applied += 1
            i += 1
            self._stop.wait(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


@pytest.mark.asyncio
async def test_read_only_calls_never_fail_while_another_writer_edits(native, fake_service, monkeypatch):
    # Without the memory cache every walk lists its directories from the
    # service, so the resets another writer's edits cause land mid-walk.
    monkeypatch.setenv("NOLU_CACHE_ENABLED", "0")
    files = {f"pkg/m{m}/f{f}.txt": f"{m}{f}\n" for m in range(8) for f in range(10)}
    files["other/e.txt"] = "0\n"
    files["pkg/l"] = {"symlink": "m0/f0.txt"}
    fake_service.seed_repo("acme", "test-key", "widgets", files)
    fs = await connect(native, fake_service)
    await bounded(fs.readdir(f"{ROOT}/pkg"))
    fake_service.wait("watchers", method="WatchEvoLog")
    calls = {"read": lambda p, d: fs.read(p), "exists": lambda p, d: fs.exists(p), "stat": lambda p, d: fs.stat(p),
             "lstat": lambda p, d: fs.lstat(p), "readdir": lambda p, d: fs.readdir(d),
             "realpath": lambda p, d: fs.realpath(f"{ROOT}/pkg/l"),
             "readlink": lambda p, d: fs.readlink(f"{ROOT}/pkg/l"), "get_metadata": lambda p, d: fs.get_metadata(p)}
    failures = []

    async def reader(k, until):
        names = list(calls)
        while time.monotonic() < until:
            m, f = k % 8, (k // 8) % 10
            name = names[k % len(names)]
            try:
                answer = await bounded(calls[name](f"{ROOT}/pkg/m{m}/f{f}.txt", f"{ROOT}/pkg/m{m}"))
                if answer is False:
                    failures.append(f"{name}: False")
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                failures.append(f"{name}: {type(e).__name__}: {e}")
            k += 17

    async def shell(until):
        bash = fs.bash(cwd=f"{ROOT}/pkg")
        while time.monotonic() < until:
            result = await bounded(bash.exec("cat m1/f1.txt; ls m2; test -e m3/f3.txt && readlink l; ls -l m4"))
            if result.exit_code != 0 or result.stderr:
                failures.append(f"shell: {result.exit_code} {result.stderr!r}")

    for period in (0.1, 0.2):
        with OtherWriter(fake_service, period,
                         lambda i: {"modify_file": {"path": "other/e.txt", "content": f"{i}\n"}}) as other:
            until = time.monotonic() + 3
            await asyncio.gather(*(reader(k, until) for k in range(16)), shell(until))
        assert other.applied >= 10
        assert failures == [], period
    assert await bounded(fs._close()) is None
