"""A read never shows a change that has not landed, however the program names
the file, and a call's place among the calls on its paths is taken when it
is called. Each case holds the fake's ApplyOps, or cancels a call as it is
made, and judges what the reads showed against what the service applied:
reads through a link to the file and through a link to a directory above
it, listings, reads under a directory being removed or moved, and the read
that follows a call cancelled before its task first ran. Every await is
bounded against a hang; nothing here times anything."""

from __future__ import annotations

import asyncio
import errno

import pytest

from native_session import REPO, ROOT, bounded, connect, on_service, presented
from test_native_presented_state import entry_on_service, settled

OLD, NEW = b"old\n", b"new, and longer\n"


async def outcome(call):
    """What the awaited call gave: its value, or the name of what it raised."""
    try:
        return await bounded(call)
    except FileNotFoundError:
        return "ENOENT"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


async def held_write(fs, fake, path, data):
    """A write of `path` whose ApplyOps the service holds (returned as a task)."""
    fake.add_fault("ApplyOps", "hold", count=1)
    writing = asyncio.ensure_future(fs.write(f"{ROOT}/{path}", data))
    await asyncio.get_running_loop().run_in_executor(None, lambda: fake.wait("held", method="ApplyOps"))
    assert not writing.done()
    return writing


async def let_go(fake, refuse):
    """Releases the held ApplyOps: served, or refused for good."""
    body = {"method": "ApplyOps"}
    if refuse:
        body.update(code="PERMISSION_DENIED", message="not today")
    await asyncio.get_running_loop().run_in_executor(None, lambda: fake.control("/release", body))



# ------------------------------------------- links, listings beside a held write

# row: (the file written while the service holds its ApplyOps,
#       reads that must wait for it: name -> (call, what it shows if the write lands, if it is refused),
#       reads that must not wait: name -> call)
HELD = {
    "modified file": ("d/f.txt", {
        "read through a file link": (lambda fs: fs.read(f"{ROOT}/lf"), NEW, OLD),
        "read through a directory link": (lambda fs: fs.read(f"{ROOT}/ld/f.txt"), NEW, OLD),
        "read by its own name": (lambda fs: fs.read(f"{ROOT}/d/f.txt"), NEW, OLD),
        "stat through a file link": (lambda fs: _size(fs.stat(f"{ROOT}/lf")), len(NEW), len(OLD)),
        "stat through a directory link": (lambda fs: _size(fs.stat(f"{ROOT}/ld/f.txt")), len(NEW), len(OLD)),
    }, {
        "another file": lambda fs: fs.read(f"{ROOT}/keep.txt"),
        "the directory above": lambda fs: fs.stat(f"{ROOT}/d"),
        "the directory link": lambda fs: fs.stat(f"{ROOT}/ld"),
        "the repository's listing": lambda fs: fs.readdir(ROOT),
    }),
    "new file": ("d/new.txt", {
        "exists through a directory link": (lambda fs: fs.exists(f"{ROOT}/ld/new.txt"), True, False),
        "listing of its directory": (lambda fs: _sorted(fs.readdir(f"{ROOT}/d")), ["f.txt", "new.txt"], ["f.txt"]),
        "listing through a directory link": (lambda fs: _sorted(fs.readdir(f"{ROOT}/ld")),
                                             ["f.txt", "new.txt"], ["f.txt"]),
        "read through a directory link": (lambda fs: fs.read(f"{ROOT}/ld/new.txt"), NEW, "ENOENT"),
    }, {
        "another file": lambda fs: fs.read(f"{ROOT}/keep.txt"),
        "a file beside it": lambda fs: fs.read(f"{ROOT}/d/f.txt"),
        "the directory above": lambda fs: fs.stat(f"{ROOT}/d"),
        "the repository's listing": lambda fs: fs.readdir(ROOT),
    }),
}


async def _size(stat):
    return (await stat).size


async def _sorted(listing):
    return sorted(await listing)


@pytest.mark.asyncio
@pytest.mark.parametrize("links", ["walked before", "never walked"])
@pytest.mark.parametrize("refuse", [True, False], ids=["refused", "landed"])
@pytest.mark.parametrize("row", sorted(HELD))
async def test_reads_by_any_spelling_wait_for_a_held_write_and_show_its_outcome(
        native, fake_service, row, refuse, links):
    path, waiting, free = HELD[row]
    fake_service.seed_repo("acme", "test-key", "widgets", {
        "d/f.txt": OLD.decode(), "keep.txt": "k\n", "lf": {"symlink": "d/f.txt"}, "ld": {"symlink": "d"}})
    fs = await connect(native, fake_service)
    assert await presented(fs, "keep.txt") == b"k\n"
    if links == "walked before":
        assert await bounded(fs.read(f"{ROOT}/lf")) == OLD
        assert await bounded(fs.readdir(f"{ROOT}/ld"))
    writing = await held_write(fs, fake_service, path, NEW)
    readers = {name: asyncio.ensure_future(outcome(call(fs))) for name, (call, _, _) in waiting.items()}
    # Reads of anything else answer while the write is held.
    for name, call in free.items():
        assert not isinstance(await outcome(call(fs)), str), name
    # ...and by then every read beside the write still waits for it.
    assert {name: r.result() for name, r in readers.items() if r.done()} == {}
    await let_go(fake_service, refuse)
    written = await outcome(writing)
    assert isinstance(written, str) if refuse else (written is None), written
    want = {name: (refused if refuse else landed) for name, (_, landed, refused) in waiting.items()}
    shown = {name: await r for name, r in readers.items()}
    assert shown == want
    assert on_service(fake_service, path) == (None if path == "d/new.txt" and refuse else
                                              OLD if refuse else NEW)
    assert await bounded(fs._close()) is None


# --------------------------- a read under a directory whose cancelled removal lands

# row: (the call on directory "d", cancelled while the service holds its first ApplyOps)
DIRECTORY_CALLS = {
    "rm -r": lambda fs: fs.rm(f"{ROOT}/d", recursive=True),
    "mv": lambda fs: fs.mv(f"{ROOT}/d", f"{ROOT}/e"),
}
UNDER = ["d/x.txt", "d/sub/y.txt", "e/x.txt"]


@pytest.mark.asyncio
@pytest.mark.parametrize("spelled", ["d", "a link to d"])
@pytest.mark.parametrize("row", sorted(DIRECTORY_CALLS))
async def test_a_read_under_a_directory_whose_cancelled_removal_or_move_lands_shows_it(
        native, fake_service, row, spelled):
    fake_service.seed_repo("acme", "test-key", "widgets", {
        "d/x.txt": "x\n", "d/sub/y.txt": "y\n", "keep.txt": "k\n", "ld": {"symlink": "d"}})
    fs = await connect(native, fake_service)
    assert await presented(fs, "d/x.txt") == b"x\n"
    fake_service.add_fault("ApplyOps", "hold", count=1)
    call = asyncio.ensure_future(DIRECTORY_CALLS[row](fs))
    await asyncio.get_running_loop().run_in_executor(None, lambda: fake_service.wait("held", method="ApplyOps"))
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    # At once, before the service answers the cancelled call's operation.
    prefix = "ld/" if spelled == "a link to d" else "d/"
    paths = [prefix + p[2:] if p.startswith("d/") else p for p in UNDER]
    readers = {p: asyncio.ensure_future(outcome(fs.read(f"{ROOT}/{p}"))) for p in paths}
    assert await presented(fs, "keep.txt") == b"k\n"
    await let_go(fake_service, refuse=False)
    await settled(fake_service)
    shown = {p: await r for p, r in readers.items()}
    there = {}
    for p in paths:
        held = on_service(fake_service, p.replace("ld/", "d/", 1))
        there[p] = "ENOENT" if held is None else held
    assert shown == there
    assert await bounded(fs._close()) is None


# --------------------------------- a call cancelled as it is made, then read back

def _mode(stat):
    return stat.mode & 0o777


async def _exists(fs, path):
    return await bounded(fs.exists(f"{ROOT}/{path}"))


async def _link(fs, path):
    try:
        return await bounded(fs.readlink(f"{ROOT}/{path}"))
    except FileNotFoundError:
        return None


BIG = 100 * 1024


# kind: (prepare the round (awaited), the call (cancelled 0 or 1 loop steps after it is made),
#        the read back, what the service holds of it)
def _service_link(fake):
    entry = entry_on_service(fake, "l")
    return None if entry is None else entry.get("symlink")


async def _prepare_rm(fs, r):
    await bounded(fs.write(f"{ROOT}/f.txt", f"f{r}\n".encode()))


async def _prepare_mv(fs, r):
    if await _exists(fs, "g.txt"):
        await bounded(fs.mv(f"{ROOT}/g.txt", f"{ROOT}/f.txt"))


async def _prepare_symlink(fs, r):
    if await _link(fs, "l") is not None:
        await bounded(fs.rm(f"{ROOT}/l"))


async def _nothing(fs, r):
    pass


async def _moved(fs):
    return (await _exists(fs, "f.txt"), await _exists(fs, "g.txt"))


CANCELLED = {
    "append": (_nothing, lambda fs, r: fs.append(f"{ROOT}/log.txt", f"line {r}\n".encode()),
               lambda fs: presented(fs, "log.txt"), lambda fake: on_service(fake, "log.txt")),
    "write 100 KiB": (_nothing, lambda fs, r: fs.write(f"{ROOT}/big.bin", bytes([65 + r % 26]) * BIG),
                      lambda fs: presented(fs, "big.bin"), lambda fake: on_service(fake, "big.bin")),
    "rm": (_prepare_rm, lambda fs, r: fs.rm(f"{ROOT}/f.txt"),
           lambda fs: _exists(fs, "f.txt"), lambda fake: on_service(fake, "f.txt") is not None),
    "mv": (_prepare_mv, lambda fs, r: fs.mv(f"{ROOT}/f.txt", f"{ROOT}/g.txt"), _moved,
           lambda fake: (on_service(fake, "f.txt") is not None, on_service(fake, "g.txt") is not None)),
    "chmod": (_nothing, lambda fs, r: fs.chmod(f"{ROOT}/f.txt", 0o755 if r % 2 == 0 else 0o644),
              lambda fs: _chmod_shown(fs), lambda fake: int(str(entry_on_service(fake, "f.txt")["mode"]), 8) & 0o777),
    "symlink": (_prepare_symlink, lambda fs, r: fs.symlink(f"t{r}", f"{ROOT}/l"),
                lambda fs: _link(fs, "l"), _service_link),
    "set_metadata": (_nothing, lambda fs, r: fs.set_metadata(f"{ROOT}/f.txt", {"k": str(r)}),
                     lambda fs: _metadata_shown(fs),
                     lambda fake: fake.control("/state", REPO)["xattrs"].get("f.txt", {}).get("k")),
}
ROUNDS = 16


async def _chmod_shown(fs):
    return _mode(await bounded(fs.stat(f"{ROOT}/f.txt")))


async def _metadata_shown(fs):
    return (await bounded(fs.get_metadata(f"{ROOT}/f.txt"))).get("k")


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", sorted(CANCELLED))
async def test_a_call_cancelled_as_it_is_made_is_read_back_as_the_service_holds_it(native, fake_service, kind):
    prepare, call, read_back, held = CANCELLED[kind]
    fake_service.seed_repo("acme", "test-key", "widgets", {"f.txt": "f\n", "log.txt": ""})
    fs = await connect(native, fake_service)
    assert await presented(fs, "f.txt") == b"f\n"
    wrong, lines = [], []
    for r in range(ROUNDS):
        await prepare(fs, r)
        await settled(fake_service)
        made = call(fs, r)
        for _ in range(r % 2):  # 0 or 1 loop steps
            await asyncio.sleep(0)
        made.cancel()
        shown = await read_back(fs)  # at once
        await settled(fake_service)
        there = held(fake_service)
        if shown != there:
            wrong.append(f"round {r}: read back {shown!r}, the service holds {there!r}")
        if kind == "append":
            line = f"line {r}\n".encode()
            lines.append(line)
            # As README advises: appended again only when missing.
            if line not in shown.splitlines(keepends=True):
                await bounded(fs.append(f"{ROOT}/log.txt", line))
        try:
            await made
        except (asyncio.CancelledError, OSError):
            pass
    assert wrong == []
    if kind == "append":
        log = on_service(fake_service, "log.txt").splitlines(keepends=True)
        assert sorted(log) == sorted(lines)
    assert await bounded(fs._close()) is None
