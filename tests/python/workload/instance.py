"""The tasks of one connected instance: appenders adding unique numbered
lines to the shared log, writers replacing (and now and then moving,
removing, making anew) a file of their own, and churners writing, moving
and removing names every instance and the other writer share. Each task
pauses 0-20 ms between calls; a few of its writes are cancelled (by
`asyncio.wait_for` or by cancelling the task) a few milliseconds in. After
a write, move or removal answers success the task reads back what it
changed, so the checker can tell whether the instance presents its own
landed change as soon as the call ends."""

from __future__ import annotations

import asyncio
import errno
import random
from typing import Any, Awaitable, Callable, Optional

from .record import Call, Recorder
from .service import Layout


class Instance:
    def __init__(self, name: str, fs, layout: Layout, rec: Recorder, rng: random.Random,
                 cancel_rate: float, stop: asyncio.Event):
        self.name, self.fs, self.layout, self.rec, self.rng = name, fs, layout, rec, rng
        self.cancel_rate, self.stop = cancel_rate, stop

    def abs(self, path: str) -> str:
        return f"{self.layout.root}/{path}"

    async def pause(self):
        await asyncio.sleep(self.rng.uniform(0, 0.02))

    async def call(self, task: str, kind: str, path: str, make: Callable[[], Awaitable[Any]],
                   dest: Optional[str] = None, payload: Optional[bytes] = None, purpose: str = "",
                   cancellable: bool = True) -> Call:
        cancel_after, style = None, "wait_for"
        if cancellable and self.cancel_rate and self.rng.random() < self.cancel_rate:
            cancel_after = self.rng.uniform(0.0005, 0.03)
            style = self.rng.choice(("wait_for", "cancel"))
        return await self.rec.run(Call(0, self.name, task, kind, path, dest=dest, payload=payload,
                                       purpose=purpose, cancel_after=cancel_after), make, style)

    async def read_back(self, task: str, path: str) -> Call:
        async def read():
            return await self.fs.read(self.abs(path))
        return await self.call(task, "read", path, read, purpose="read-back", cancellable=False)

    async def exists_back(self, task: str, path: str, purpose: str = "read-back") -> Call:
        return await self.call(task, "exists", path, lambda: self.fs.exists(self.abs(path)),
                               purpose=purpose, cancellable=False)

    # ------------------------------------------------------------- appender

    async def appender(self, k: int):
        task, log = f"append{k}", self.layout.log
        seq = 0
        while not self.stop.is_set():
            seq += 1
            line = f"{self.name}-a{k}-{seq}"
            data = (line + "\n").encode()
            for _ in range(4):  # a stale append is safe to make again
                c = await self.call(task, "append", log, lambda: self.fs.append(self.abs(log), data),
                                    payload=data)
                if c.acked:
                    async def count():
                        content = await self.fs.read(self.abs(log))
                        return content.decode("utf-8", "replace").split("\n").count(line)
                    await self.call(task, "read", log, count, payload=data, purpose="read-back",
                                    cancellable=False)
                    break
                if not (c.refused and c.errno == errno.ESTALE) or self.stop.is_set():
                    break
            await self.pause()

    # --------------------------------------------------------------- writer

    async def writer(self, k: int):
        task = f"write{k}"
        p, moved = self.layout.own(self.name, k)
        have_p, have_moved = True, False
        seq = 0
        while not self.stop.is_set():
            seq += 1
            r = self.rng.random()
            if have_p:
                op = "write" if r < 0.78 else "mv" if r < 0.86 else "rm" if r < 0.93 else "chmod"
            else:
                op = "mv-back" if have_moved and r < 0.4 else "write"
            if have_moved and op == "write" and self.rng.random() < 0.1:
                op = "rm-moved"
            if op == "write":
                data = f"{self.name}-w{k}-{seq}:{'x' * self.rng.randrange(0, 200)}\n".encode()
                c = await self.call(task, "write", p, lambda: self.fs.write(self.abs(p), data), payload=data)
                if c.acked:
                    have_p = True
                    await self.read_back(task, p)
            elif op in ("mv", "mv-back"):
                src, dst = (p, moved) if op == "mv" else (moved, p)
                c = await self.call(task, "mv", src, lambda: self.fs.mv(self.abs(src), self.abs(dst)), dest=dst)
                if c.acked:
                    have_p, have_moved = op == "mv-back", op == "mv"
                    await self.read_back(task, dst)
                    await self.exists_back(task, src)
            elif op in ("rm", "rm-moved"):
                path = p if op == "rm" else moved
                c = await self.call(task, "rm", path, lambda: self.fs.rm(self.abs(path)))
                if c.acked:
                    if op == "rm":
                        have_p = False
                    else:
                        have_moved = False
                    await self.exists_back(task, path)
            else:
                mode = self.rng.choice((0o644, 0o755))
                c = await self.call(task, "chmod", p, lambda: self.fs.chmod(self.abs(p), mode))
            if not c.acked and not c.refused:
                # Unknown outcome: look where things are before choosing the next call.
                have_p = (await self.exists_back(task, p, "probe")).value is True
                have_moved = (await self.exists_back(task, moved, "probe")).value is True
            await self.pause()

    # -------------------------------------------------------------- churner

    async def churner(self, k: int):
        task = f"churn{k}"
        names = self.layout.churn
        seq = 0
        while not self.stop.is_set():
            seq += 1
            r = self.rng.random()
            path = self.rng.choice(names)
            if r < 0.55:
                data = f"{self.name}-c{k}-{seq}\n".encode()
                await self.call(task, "write", path, lambda: self.fs.write(self.abs(path), data), payload=data)
            elif r < 0.8:
                await self.call(task, "rm", path, lambda: self.fs.rm(self.abs(path)))
            elif r < 0.92:
                dest = self.rng.choice([n for n in names if n != path])
                await self.call(task, "mv", path, lambda: self.fs.mv(self.abs(path), self.abs(dest)), dest=dest)
            else:
                link = f"churn/l-{self.name}-{k}-{seq}.lnk"  # a name of this call's own
                target = path.rsplit("/", 1)[1]
                c = await self.call(task, "symlink", link, lambda: self.fs.symlink(target, self.abs(link)),
                                    payload=target.encode())
                if c.acked:
                    await self.call(task, "rm", link, lambda: self.fs.rm(self.abs(link)))
            await self.pause()
