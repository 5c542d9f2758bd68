"""The tasks of one connected instance: appenders adding unique numbered
lines to the shared log, writers replacing (and now and then moving,
removing, making anew, changing the mode and the metadata of) a file of
their own and making and removing a link of their own, churners writing,
moving and removing names (files and directories) every instance and the
other writer share, and readers reading the instance's own files while its
writer changes them, the shared log and everyone else's files. Each task
pauses 0-20 ms between calls; a few of its changes are cancelled (by
`asyncio.wait_for` or by cancelling the task) a few milliseconds in, more
while the service is slow to apply them. After a change answers success
the task reads back what it changed, and after one of unknown outcome it
reads what it may have changed (and re-appends a line only when that read
lacks it), so the checker can judge every read against the calls before it.
An instance may be closed and connected afresh while its tasks go on
(`restart`): they wait between two calls meanwhile."""

from __future__ import annotations

import asyncio
import errno
import random
from typing import Any, Awaitable, Callable, Optional, Sequence

from .record import OK, Call, Recorder
from .service import DELAY_CANCELS, Layout

META_KEY = "w"  # the metadata key a writer task sets on its own file


class Instance:
    def __init__(self, name: str, fs, layout: Layout, rec: Recorder, rng: random.Random,
                 cancel_rate: float, stop: asyncio.Event, active_episodes: Callable[[], frozenset] = frozenset):
        self.name, self.fs, self.layout, self.rec, self.rng = name, fs, layout, rec, rng
        self.cancel_rate, self.stop = cancel_rate, stop
        self.active_episodes = active_episodes
        self._gate = asyncio.Condition()
        self._calls = 0
        self._closing = False

    def abs(self, path: str) -> str:
        return f"{self.layout.root}/{path}"

    async def pause(self):
        await asyncio.sleep(self.rng.uniform(0, 0.02))

    def _cancel_after(self, kind: str) -> Optional[float]:
        if not self.cancel_rate:
            return None
        delayed = any(kind in DELAY_CANCELS.get(e, ()) for e in self.active_episodes())
        if delayed and self.rng.random() < 0.5:
            return self.rng.uniform(0.05, 0.8)  # given up while the service still holds it
        if self.rng.random() < self.cancel_rate:
            return self.rng.uniform(0.0005, 0.03)
        return None

    async def call(self, task: str, kind: str, path: str, make: Callable[[], Awaitable[Any]],
                   dest: Optional[str] = None, payload: Optional[bytes] = None, purpose: str = "",
                   cancellable: bool = True, arg: Any = None) -> Call:
        cancel_after = self._cancel_after(kind) if cancellable else None
        style = self.rng.choice(("wait_for", "cancel")) if cancel_after is not None else "wait_for"
        async with self._gate:
            await self._gate.wait_for(lambda: not self._closing)
            self._calls += 1
        try:
            return await self.rec.run(Call(0, self.name, task, kind, path, dest=dest, payload=payload, arg=arg,
                                           purpose=purpose, cancel_after=cancel_after), make, style)
        finally:
            async with self._gate:
                self._calls -= 1
                self._gate.notify_all()

    async def restart(self, connect: Callable[[], Awaitable[Any]],
                      before_connect: Optional[Callable[[], Awaitable[None]]] = None):
        """Closes this instance's filesystem once no call of its tasks runs and
        connects a fresh one; its tasks wait meanwhile, then go on with it."""
        async with self._gate:
            self._closing = True
            await self._gate.wait_for(lambda: self._calls == 0)
        try:
            await self.rec.run(Call(0, self.name, "restart", "close", ""), self.fs._close)
            if before_connect is not None:
                await before_connect()
            self.fs = await connect()
        finally:
            async with self._gate:
                self._closing = False
                self._gate.notify_all()

    # --------------------------------------------------------------- reads

    async def read(self, task: str, path: str, purpose: str) -> Call:
        return await self.call(task, "read", path, lambda: self.fs.read(self.abs(path)), purpose=purpose,
                               cancellable=False)

    async def exists(self, task: str, path: str, purpose: str) -> Call:
        return await self.call(task, "exists", path, lambda: self.fs.exists(self.abs(path)), purpose=purpose,
                               cancellable=False)

    async def mode(self, task: str, path: str, purpose: str) -> Call:
        async def mode():
            return (await self.fs.stat(self.abs(path))).mode & 0o777
        return await self.call(task, "stat", path, mode, purpose=purpose, cancellable=False)

    async def metadata(self, task: str, path: str, purpose: str) -> Call:
        async def value():
            return (await self.fs.get_metadata(self.abs(path))).get(META_KEY)
        return await self.call(task, "get_metadata", path, value, purpose=purpose, cancellable=False)

    async def link_target(self, task: str, path: str, purpose: str) -> Call:
        return await self.call(task, "readlink", path, lambda: self.fs.readlink(self.abs(path)), purpose=purpose,
                               cancellable=False)

    # ------------------------------------------------------------- appender

    async def appender(self, k: int):
        task, log = f"append{k}", self.layout.log
        seq = 0
        while not self.stop.is_set():
            seq += 1
            line = f"{self.name}-a{k}-{seq}"
            data = (line + "\n").encode()

            async def count():
                content = await self.fs.read(self.abs(log))
                return content.decode("utf-8", "replace").split("\n").count(line)

            for _ in range(4):
                c = await self.call(task, "append", log, lambda: self.fs.append(self.abs(log), data),
                                    payload=data)
                if c.acked:
                    await self.call(task, "read", log, count, payload=data, purpose="read-back",
                                    cancellable=False)
                    break
                if c.unknown:
                    # It may have landed: read it back, and append it again only
                    # when the log lacks it.
                    back = await self.call(task, "read", log, count, payload=data, purpose="read-back",
                                           cancellable=False)
                    if back.outcome != OK or back.value:
                        break
                elif not (c.refused and c.errno == errno.ESTALE):
                    break  # a stale append is safe to make again
                if self.stop.is_set():
                    break
            await self.pause()

    # --------------------------------------------------------------- writer

    async def writer(self, k: int):
        task = f"write{k}"
        p, moved = self.layout.own(self.name, k)
        link = self.layout.own_link(self.name, k)
        have_p, have_moved, have_link = True, False, False
        seq = 0
        while not self.stop.is_set():
            seq += 1
            r = self.rng.random()
            if have_p:
                op = ("write" if r < 0.6 else "mv" if r < 0.67 else "rm" if r < 0.73 else "chmod" if r < 0.81
                      else "meta" if r < 0.89 else "link" if r < 0.95 else "look")
            else:
                op = "mv-back" if have_moved and r < 0.4 else "link" if r < 0.5 else "write"
            if have_moved and op == "write" and self.rng.random() < 0.1:
                op = "rm-moved"
            c: Optional[Call] = None
            if op == "write":
                data = f"{self.name}-w{k}-{seq}:{'x' * self.rng.randrange(0, 200)}\n".encode()
                c = await self.call(task, "write", p, lambda: self.fs.write(self.abs(p), data), payload=data)
                if c.acked:
                    have_p = True
                    await self.read(task, p, "read-back")
            elif op in ("mv", "mv-back"):
                src, dst = (p, moved) if op == "mv" else (moved, p)
                c = await self.call(task, "mv", src, lambda: self.fs.mv(self.abs(src), self.abs(dst)), dest=dst)
                if c.acked:
                    have_p, have_moved = op == "mv-back", op == "mv"
                    await self.read(task, dst, "read-back")
                    await self.exists(task, src, "read-back")
            elif op in ("rm", "rm-moved"):
                path = p if op == "rm" else moved
                c = await self.call(task, "rm", path, lambda: self.fs.rm(self.abs(path)))
                if c.acked:
                    if op == "rm":
                        have_p = False
                    else:
                        have_moved = False
                    await self.exists(task, path, "read-back")
            elif op == "chmod":
                mode = self.rng.choice((0o644, 0o755))
                c = await self.call(task, "chmod", p, lambda: self.fs.chmod(self.abs(p), mode), arg=mode)
                if c.acked:
                    await self.mode(task, p, "read-back")
            elif op == "meta":
                value = f"{self.name}-m{k}-{seq}"
                c = await self.call(task, "set_metadata", p,
                                    lambda: self.fs.set_metadata(self.abs(p), {META_KEY: value}),
                                    arg=(META_KEY, value))
                if c.acked:
                    await self.metadata(task, p, "read-back")
            elif op == "link" and have_link:
                c = await self.call(task, "rm", link, lambda: self.fs.rm(self.abs(link)))
                if c.acked or (c.refused and c.errno == errno.ENOENT):
                    have_link = False
                if c.acked:
                    await self.link_target(task, link, "read-back")
            elif op == "link":
                target = f"t-{self.name}-{k}-{seq}"  # a target of this call's own (it need not exist)
                c = await self.call(task, "symlink", link, lambda: self.fs.symlink(target, self.abs(link)),
                                    payload=target.encode())
                if c.acked or (c.refused and c.errno == errno.EEXIST):
                    have_link = True
                if c.acked:
                    await self.link_target(task, link, "read-back")
            else:
                look = self.rng.choice((self.read, self.mode, self.metadata))
                await look(task, p, "look")
                await self.read(task, moved, "look")
                await self.link_target(task, link, "look")
            if c is not None and c.unknown:
                # Reading back tells whether it landed: look at everything it may
                # have changed before choosing the next call.
                have_p = (await self.read(task, p, "probe")).outcome == OK
                have_moved = (await self.read(task, moved, "probe")).outcome == OK
                if c.kind == "chmod" and have_p:
                    await self.mode(task, p, "probe")
                elif c.kind == "set_metadata" and have_p:
                    await self.metadata(task, p, "probe")
                elif c.path == link:
                    have_link = (await self.link_target(task, link, "probe")).outcome == OK
            await self.pause()

    # -------------------------------------------------------------- churner

    async def churner(self, k: int):
        task = f"churn{k}"
        names, dirs = self.layout.churn, self.layout.churn_dirs
        seq = 0
        while not self.stop.is_set():
            seq += 1
            r = self.rng.random()
            path = self.rng.choice(names)
            d = self.rng.choice(dirs)
            if r < 0.45:
                data = f"{self.name}-c{k}-{seq}\n".encode()
                await self.call(task, "write", path, lambda: self.fs.write(self.abs(path), data), payload=data)
            elif r < 0.62:
                await self.call(task, "rm", path, lambda: self.fs.rm(self.abs(path)))
            elif r < 0.7:
                dest = self.rng.choice([n for n in names if n != path])
                await self.call(task, "mv", path, lambda: self.fs.mv(self.abs(path), self.abs(dest)), dest=dest)
            elif r < 0.76:
                link = f"churn/l-{self.name}-{k}-{seq}.lnk"  # a name of this call's own
                target = path.rsplit("/", 1)[1]
                c = await self.call(task, "symlink", link, lambda: self.fs.symlink(target, self.abs(link)),
                                    payload=target.encode())
                if c.acked:
                    await self.call(task, "rm", link, lambda: self.fs.rm(self.abs(link)))
            elif r < 0.86:
                file = f"{d}/c{seq % 3}.txt"
                data = f"{self.name}-c{k}-{seq}\n".encode()
                await self.call(task, "write", file, lambda: self.fs.write(self.abs(file), data), payload=data)
            elif r < 0.93:
                await self.call(task, "rm", d, lambda: self.fs.rm(self.abs(d), recursive=True))
            else:
                dest = self.rng.choice([n for n in dirs if n != d])
                await self.call(task, "mv", d, lambda: self.fs.mv(self.abs(d), self.abs(dest)), dest=dest)
            await self.pause()

    # --------------------------------------------------------------- reader

    async def reader(self, k: int, elsewhere: Sequence[str]):
        """Reads this instance's own files while its writer changes them, the
        shared log (keeping only the lines it had not read before) and
        `elsewhere`: paths others write."""
        task, log = f"read{k}", self.layout.log
        p, moved = self.layout.own(self.name, 0)
        seen = set()

        async def new_lines():
            content = await self.fs.read(self.abs(log))
            lines = [line for line in content.decode("utf-8", "replace").split("\n")[:-1] if line not in seen]
            seen.update(lines)
            return tuple(lines)

        while not self.stop.is_set():
            r = self.rng.random()
            if r < 0.15:
                await self.call(task, "read", log, new_lines, purpose="reader", cancellable=False)
            else:
                path = p if r < 0.55 else moved if r < 0.6 else self.rng.choice(elsewhere)
                await self.read(task, path, "reader")
            await self.pause()
