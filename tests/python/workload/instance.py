"""The tasks of one connected instance: appenders adding unique numbered
lines to the shared log, writers replacing (and now and then moving,
removing, making anew, changing the mode and the metadata of) a file of
their own, making and removing a link of their own, and making, moving
and removing whole a directory of their own (`rm -r` right after a write
inside it too), churners writing, moving and removing names (files and
directories) every instance and the other writer share, and readers
reading the instance's own files (by their names, through a link to the
file and through a link to their directory: contents, sizes, modes,
existence) while its writer changes them, listing its own directory and
the shared ones, reading the shared log and everyone else's files. Each
task pauses 0-20 ms between calls; a few of its changes are cancelled (by
`asyncio.wait_for` or by cancelling the task) a few milliseconds in, more
while the service is slow to apply them, and a few of the writers' and
appenders' at the first or second step of the event loop after the call.
After a change answers success the task reads back what it changed (now
and then through a link), and after one of unknown outcome it reads what
it may have changed (and re-appends a line only when that read lacks it),
so the checker can judge every read against the calls before it; after a
change cancelled at the first steps it then waits 0.5 s, so that what the
service holds by then tells the change's outcome. An instance may be
closed and connected afresh while its tasks go on (`restart`), or held
quiet (`hold`): its tasks wait between two calls meanwhile."""

from __future__ import annotations

import asyncio
import errno
import random
from typing import Any, Awaitable, Callable, Optional, Sequence

from .record import HANG_S, META_KEY, OK, Call, Recorder
from .service import DELAY_CANCELS, Layout

# Calls cancelled now and then at the first or second event loop step.
FIRST_STEP_KINDS = ("append", "write", "rm", "mv", "chmod", "symlink", "set_metadata")
# After a call cancelled at the first steps, a task waits this long before
# its next change: its outcome is then what the service holds.
SETTLE_AFTER_CANCEL_S = 0.5
BIG_WRITE = 100 * 1024  # a write large enough to start on the runtime


class Instance:
    def __init__(self, name: str, fs, layout: Layout, rec: Recorder, rng: random.Random,
                 cancel_rate: float, stop: asyncio.Event, active_episodes: Callable[[], frozenset] = frozenset,
                 first_step_rate: float = 0.0):
        self.name, self.fs, self.layout, self.rec, self.rng = name, fs, layout, rec, rng
        self.cancel_rate, self.stop = cancel_rate, stop
        self.first_step_rate = first_step_rate
        self.active_episodes = active_episodes
        self._gate = asyncio.Condition()
        self._calls = 0
        self._holds = 0
        self._restarting = asyncio.Lock()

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
                   cancellable: bool = True, arg: Any = None, via: Optional[str] = None,
                   first_step: bool = False) -> Call:
        """One call, recorded; `first_step`: it may be cancelled at the first
        or second event loop step."""
        steps = None
        if first_step and cancellable and kind in FIRST_STEP_KINDS and self.rng.random() < self.first_step_rate:
            steps = self.rng.choice((0, 1))
        cancel_after = self._cancel_after(kind) if cancellable and steps is None else None
        style = self.rng.choice(("wait_for", "cancel")) if cancel_after is not None else "wait_for"
        async with self._gate:
            await self._gate.wait_for(lambda: not self._holds)
            self._calls += 1
        try:
            return await self.rec.run(Call(0, self.name, task, kind, path, dest=dest, payload=payload, arg=arg,
                                           purpose=purpose, via=via, cancel_after=cancel_after,
                                           cancel_steps=steps), make, style)
        finally:
            async with self._gate:
                self._calls -= 1
                self._gate.notify_all()

    async def hold(self, bound: float = 2 * HANG_S, drain: bool = True) -> bool:
        """Lets no call of this instance's tasks start until `release`, once
        none runs (`drain`; else at once): whether none ran within `bound`
        (else nothing is held)."""
        async with self._gate:
            self._holds += 1
            if not drain:
                return True
            try:
                await asyncio.wait_for(self._gate.wait_for(lambda: self._calls == 0), bound)
                return True
            except asyncio.TimeoutError:
                self._holds -= 1
                self._gate.notify_all()
                return False

    async def release(self):
        async with self._gate:
            self._holds -= 1
            self._gate.notify_all()

    async def restart(self, connect: Callable[[], Awaitable[Any]],
                      before_connect: Optional[Callable[[], Awaitable[None]]] = None, drain: bool = True):
        """Closes this instance's filesystem once no call of its tasks runs
        (`drain`; else at once, `_close()` waiting for the calls under way)
        and connects a fresh one; its tasks wait meanwhile, then go on with
        it (with the closed one, which still answers, if connecting failed)."""
        async with self._restarting:
            if not await self.hold(drain=drain):
                return
            try:
                await self.rec.run(Call(0, self.name, "restart", "close", ""), self.fs._close)
                if before_connect is not None:
                    await before_connect()
                c = await self.rec.run(Call(0, self.name, "restart", "connect", ""), connect)
                if c.acked:
                    self.fs = c.value
                    c.value = None
            finally:
                await self.release()

    # --------------------------------------------------------------- reads

    async def read(self, task: str, path: str, purpose: str, via: Optional[str] = None) -> Call:
        return await self.call(task, "read", path, lambda: self.fs.read(self.abs(via or path)), purpose=purpose,
                               cancellable=False, via=via)

    async def exists(self, task: str, path: str, purpose: str, via: Optional[str] = None) -> Call:
        return await self.call(task, "exists", path, lambda: self.fs.exists(self.abs(via or path)),
                               purpose=purpose, cancellable=False, via=via)

    async def mode(self, task: str, path: str, purpose: str, via: Optional[str] = None) -> Call:
        seen = {}

        async def mode():
            st = await self.fs.stat(self.abs(via or path))
            seen["size"] = st.size
            return st.mode & 0o777
        c = await self.call(task, "stat", path, mode, purpose=purpose, cancellable=False, via=via)
        c.size = seen.get("size")
        return c

    async def metadata(self, task: str, path: str, purpose: str) -> Call:
        async def value():
            return (await self.fs.get_metadata(self.abs(path))).get(META_KEY)
        return await self.call(task, "get_metadata", path, value, purpose=purpose, cancellable=False)

    async def link_target(self, task: str, path: str, purpose: str) -> Call:
        return await self.call(task, "readlink", path, lambda: self.fs.readlink(self.abs(path)), purpose=purpose,
                               cancellable=False)

    async def listing(self, task: str, path: str, purpose: str, via: Optional[str] = None) -> Call:
        async def names():
            return tuple(sorted(await self.fs.readdir(self.abs(via or path))))
        return await self.call(task, "readdir", path, names, purpose=purpose, cancellable=False, via=via)

    def spelling(self, path: str, k: int = 0) -> Optional[str]:
        """Now and then another spelling of an own path: through the link to
        the writer's file, or through the link to the instance's directory."""
        p = self.layout.own(self.name, k)[0]
        r = self.rng.random()
        if r < 0.5:
            return None
        if r < 0.75 and path == p:
            return self.layout.own_via(self.name, k)
        return self.layout.through_dir_link(path)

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
                                    payload=data, first_step=True)
                if c.acked:
                    await self.call(task, "read", log, count, payload=data, purpose="read-back",
                                    cancellable=False)
                    break
                if c.unknown:
                    # It may have landed: read it back, and append it again only
                    # when the log lacks it.
                    back = await self.call(task, "read", log, count, payload=data, purpose="read-back",
                                           cancellable=False)
                    if c.cancel_steps is not None:
                        await asyncio.sleep(SETTLE_AFTER_CANCEL_S)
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
        tree, tree_moved = self.layout.own_tree(self.name, k)
        inside, inside_moved = f"{tree}/{self.layout.TREE_FILE}", f"{tree_moved}/{self.layout.TREE_FILE}"
        have_p, have_moved, have_link = True, False, False
        have_tree, have_tree_moved = False, False
        seq = 0
        while not self.stop.is_set():
            seq += 1
            r = self.rng.random()
            if have_p:
                op = ("write" if r < 0.52 else "tree" if r < 0.6 else "mv" if r < 0.66 else "rm" if r < 0.71
                      else "chmod" if r < 0.79 else "meta" if r < 0.87 else "link" if r < 0.94 else "look")
            else:
                op = ("mv-back" if have_moved and r < 0.4 else "link" if r < 0.5 else "tree" if r < 0.6
                      else "write")
            if have_moved and op == "write" and self.rng.random() < 0.1:
                op = "rm-moved"
            c: Optional[Call] = None
            if op == "write":
                if self.rng.random() < 0.06:
                    data = f"{self.name}-w{k}-{seq}:big\n".encode() + b"y" * BIG_WRITE
                else:
                    data = f"{self.name}-w{k}-{seq}:{'x' * self.rng.randrange(0, 400)}\n".encode()
                c = await self.call(task, "write", p, lambda: self.fs.write(self.abs(p), data), payload=data,
                                    first_step=True)
                if c.acked:
                    have_p = True
                    await self.read(task, p, "read-back", self.spelling(p, k))
            elif op in ("mv", "mv-back"):
                src, dst = (p, moved) if op == "mv" else (moved, p)
                c = await self.call(task, "mv", src, lambda: self.fs.mv(self.abs(src), self.abs(dst)), dest=dst,
                                    first_step=True)
                if c.acked:
                    have_p, have_moved = op == "mv-back", op == "mv"
                    await self.read(task, dst, "read-back", self.spelling(dst, k))
                    await self.exists(task, src, "read-back", self.spelling(src, k))
            elif op in ("rm", "rm-moved"):
                path = p if op == "rm" else moved
                c = await self.call(task, "rm", path, lambda: self.fs.rm(self.abs(path)), first_step=True)
                if c.acked:
                    if op == "rm":
                        have_p = False
                    else:
                        have_moved = False
                    await self.exists(task, path, "read-back", self.spelling(path, k))
            elif op == "chmod":
                mode = self.rng.choice((0o644, 0o755))
                c = await self.call(task, "chmod", p, lambda: self.fs.chmod(self.abs(p), mode), arg=mode,
                                    first_step=True)
                if c.acked:
                    await self.mode(task, p, "read-back", self.spelling(p, k))
            elif op == "meta":
                value = f"{self.name}-m{k}-{seq}"
                c = await self.call(task, "set_metadata", p,
                                    lambda: self.fs.set_metadata(self.abs(p), {META_KEY: value}),
                                    arg=(META_KEY, value), first_step=True)
                if c.acked:
                    await self.metadata(task, p, "read-back")
            elif op == "link" and have_link:
                c = await self.call(task, "rm", link, lambda: self.fs.rm(self.abs(link)), first_step=True)
                if c.acked:
                    have_link = False
                    await self.link_target(task, link, "read-back")
            elif op == "link":
                target = f"t-{self.name}-{k}-{seq}"  # a target of this call's own (it need not exist)
                c = await self.call(task, "symlink", link, lambda: self.fs.symlink(target, self.abs(link)),
                                    payload=target.encode(), first_step=True)
                if c.acked:
                    have_link = True
                    await self.link_target(task, link, "read-back")
            elif op == "tree" and not (have_tree or have_tree_moved):
                data = f"{self.name}-t{k}-{seq}\n".encode()
                c = await self.call(task, "write", inside, lambda: self.fs.write(self.abs(inside), data),
                                    payload=data)
                if c.acked:
                    have_tree = True
                    if self.rng.random() < 0.6:
                        # Removed whole right after an acknowledged write inside it.
                        c = await self.call(task, "rm", tree, lambda: self.fs.rm(self.abs(tree), recursive=True),
                                            arg="-r", first_step=True)
                        if c.acked:
                            have_tree = False
                            await self.exists(task, inside, "read-back", self.spelling(inside, k))
                    else:
                        await self.read(task, inside, "read-back", self.spelling(inside, k))
            elif op == "tree":
                src, dst = (tree, tree_moved) if have_tree else (tree_moved, tree)
                if self.rng.random() < 0.5:
                    c = await self.call(task, "rm", src, lambda: self.fs.rm(self.abs(src), recursive=True),
                                        arg="-r", first_step=True)
                    if c.acked:
                        have_tree = have_tree_moved = False
                        await self.exists(task, f"{src}/{self.layout.TREE_FILE}", "read-back")
                else:
                    c = await self.call(task, "mv", src, lambda: self.fs.mv(self.abs(src), self.abs(dst)),
                                        dest=dst, first_step=True)
                    if c.acked:
                        have_tree, have_tree_moved = dst == tree, dst == tree_moved
                        await self.read(task, f"{dst}/{self.layout.TREE_FILE}", "read-back",
                                        self.spelling(f"{dst}/{self.layout.TREE_FILE}", k))
                        await self.exists(task, f"{src}/{self.layout.TREE_FILE}", "read-back")
            else:
                look = self.rng.choice((self.read, self.mode, self.metadata))
                await look(task, p, "look")
                await self.read(task, moved, "look")
                await self.link_target(task, link, "look")
            if c is not None and (c.unknown or (c.refused and c.errno in (errno.ENOENT, errno.EEXIST))):
                # Reading back tells whether it landed (and whether what an
                # ENOENT or EEXIST said was so): look at everything it may
                # have changed before choosing the next call; after a call
                # cancelled at its first steps, first at what it changes,
                # at once.
                if c.cancel_steps is not None:
                    await self.at_once(task, c, (tree, tree_moved))
                have_p = (await self.read(task, p, "probe", self.spelling(p, k))).outcome == OK
                have_moved = (await self.read(task, moved, "probe", self.spelling(moved, k))).outcome == OK
                if c.kind == "chmod" and have_p:
                    await self.mode(task, p, "probe", self.spelling(p, k))
                elif c.kind == "set_metadata" and have_p:
                    await self.metadata(task, p, "probe")
                elif c.path == link:
                    have_link = (await self.link_target(task, link, "probe")).outcome == OK
                elif c.path in (tree, tree_moved, inside):
                    have_tree = (await self.read(task, inside, "probe", self.spelling(inside, k))).outcome == OK
                    have_tree_moved = (await self.read(task, inside_moved, "probe")).outcome == OK
                if c.cancel_steps is not None:
                    await asyncio.sleep(SETTLE_AFTER_CANCEL_S)
            await self.pause()

    async def at_once(self, task: str, c: Call, dirs: Sequence[str]):
        """The read a caller makes right after cancelling `c`: of what it
        changes (the file in it, for one of the directories `dirs`)."""
        path = f"{c.path}/{self.layout.TREE_FILE}" if c.path in dirs else c.path
        if c.kind in ("rm", "mv"):
            await self.exists(task, path, "probe", self.spelling(path))
        elif c.kind == "chmod":
            await self.mode(task, path, "probe", self.spelling(path))
        elif c.kind == "set_metadata":
            await self.metadata(task, path, "probe")
        elif c.kind == "symlink":
            await self.link_target(task, path, "probe")
        else:
            await self.read(task, path, "probe", self.spelling(path))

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
                await self.call(task, "rm", d, lambda: self.fs.rm(self.abs(d), recursive=True), arg="-r")
            else:
                dest = self.rng.choice([n for n in dirs if n != d])
                await self.call(task, "mv", d, lambda: self.fs.mv(self.abs(d), self.abs(dest)), dest=dest)
            await self.pause()

    # --------------------------------------------------------------- reader

    async def reader(self, k: int, elsewhere: Sequence[str]):
        """Reads this instance's own files while its writer changes them (by
        their names and through links), lists its own directory and the
        shared ones, reads the shared log (keeping only the lines it had not
        read before) and `elsewhere`: paths others write."""
        task, log = f"read{k}", self.layout.log
        p, moved = self.layout.own(self.name, 0)
        tree, tree_moved = self.layout.own_tree(self.name, 0)
        own_dir = self.layout.own_dir(self.name)
        dirs = ("churn",) + self.layout.churn_dirs
        seen = set()

        async def new_lines():
            content = await self.fs.read(self.abs(log))
            lines = [line for line in content.decode("utf-8", "replace").split("\n")[:-1] if line not in seen]
            seen.update(lines)
            return tuple(lines)

        while not self.stop.is_set():
            r = self.rng.random()
            if r < 0.12:
                await self.call(task, "read", log, new_lines, purpose="reader", cancellable=False)
            elif r < 0.22:
                if self.rng.random() < 0.5:
                    link = self.layout.own_dir_link(self.name) if self.rng.random() < 0.4 else None
                    await self.listing(task, own_dir, "reader", link)
                else:
                    await self.listing(task, self.rng.choice(dirs), "reader")
            elif r < 0.3:
                path = f"{self.rng.choice((tree, tree_moved))}/{self.layout.TREE_FILE}"
                look = self.rng.choice((self.read, self.exists))
                await look(task, path, "reader", self.spelling(path))
            elif r < 0.62:
                look = self.rng.choice((self.read, self.read, self.mode, self.exists))
                await look(task, p, "reader", self.spelling(p))
            else:
                path = moved if r < 0.66 else self.rng.choice(elsewhere)
                await self.read(task, path, "reader")
            await self.pause()
