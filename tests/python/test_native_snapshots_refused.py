"""Snapshots that cannot be had, and other writers' operations no commit
holds, as they happen on the fake. SnapshotChange refused for good
(denied, unavailable, or "stale" whatever it is sent against) while every
other method is served: each call lands, ends without waiting for a
snapshot, reads back and lists at once as the service holds it, builds on
the last, and the commit holding them all follows once snapshots pass. An
instance asks for snapshots at a bounded rate meanwhile. Another writer's
operation that no snapshot records reaches an open instance even when it
arrives right behind another event, and an opening whose snapshots were
refused settles once they pass. Every await is bounded against a hang;
nothing here measures how fast anything is."""

from __future__ import annotations

import asyncio
import errno

import pytest

from native_session import REPO, ROOT, bounded, connect, on_service, presented

STALE_FOR_GOOD = ("expected_last_op_id does not match current change state "
                  "(expected 1, current 999999999)")

# How SnapshotChange is refused for good.
REFUSALS = {
    "denied": {"code": "PERMISSION_DENIED"},
    "unavailable": {"code": "UNAVAILABLE"},
    "stale": {"code": "ABORTED", "message": STALE_FOR_GOOD},
}

SNAPSHOTS_PER_SECOND = 10


def head_change(fake):
    state = fake.control("/state", REPO)
    return next(c for c in state["changes"] if c["change_id"] == state["head_change_id"])


def most_calls_in_a_second(calls):
    times = sorted(c["began_at"] for c in calls)
    most, first = 0, 0
    for last, at in enumerate(times):
        while at - times[first] >= 1.0:
            first += 1
        most = max(most, last - first + 1)
    return most


async def until(check, what, tries=600, pause=0.05):
    """Polls `check` (an async callable) until it holds; a bound against a hang."""
    for _ in range(tries):
        if await check():
            return
        await asyncio.sleep(pause)
    raise AssertionError(f"never: {what}")


@pytest.mark.asyncio
@pytest.mark.parametrize("refusal", sorted(REFUSALS))
async def test_calls_land_and_read_back_while_snapshots_are_refused(native, fake_service, refusal):
    fake_service.seed_repo("acme", "test-key", "widgets",
                           {"log.txt": "l0\n", "keep.txt": "k0\n", "gone.txt": "g\n", "run.sh": "#!/bin/sh\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "log.txt") == b"l0\n"
    first = fake_service.calls()[-1]["seq"]
    fake_service.add_fault("SnapshotChange", "fail", count=0, **REFUSALS[refusal])
    # A modification, a new file in a new directory, an append and a write
    # of another path, started together; then calls that build on them.
    await bounded(asyncio.gather(
        fs.write(f"{ROOT}/keep.txt", b"k1\n"),
        fs.write(f"{ROOT}/sub/new.txt", b"n\n"),
        fs.append(f"{ROOT}/log.txt", b"l1\n"),
        fs.write(f"{ROOT}/other.txt", b"o\n")))
    await bounded(fs.append(f"{ROOT}/log.txt", b"l2\n"))
    await bounded(fs.rm(f"{ROOT}/gone.txt"))
    await bounded(fs.mv(f"{ROOT}/other.txt", f"{ROOT}/sub/moved.txt"))
    await bounded(fs.chmod(f"{ROOT}/run.sh", 0o755))
    await bounded(fs.symlink("keep.txt", f"{ROOT}/link"))
    for path in ("log.txt", "keep.txt", "sub/new.txt", "sub/moved.txt", "other.txt", "gone.txt"):
        assert await presented(fs, path) == on_service(fake_service, path), path
    assert await presented(fs, "log.txt") == b"l0\nl1\nl2\n"
    assert sorted(await bounded(fs.readdir(ROOT))) == ["keep.txt", "link", "log.txt", "run.sh", "sub"]
    assert sorted(await bounded(fs.readdir(f"{ROOT}/sub"))) == ["moved.txt", "new.txt"]
    assert (await bounded(fs.stat(f"{ROOT}/run.sh"))).mode & 0o111 == 0o111
    assert await bounded(fs.readlink(f"{ROOT}/link")) == "keep.txt"
    assert await presented(fs, "link") == b"k1\n"
    snapshots = [c for c in fake_service.calls("SnapshotChange") if c["seq"] > first]
    assert most_calls_in_a_second(snapshots) <= SNAPSHOTS_PER_SECOND
    # Once snapshots pass, the commit holding every one of them comes.
    fake_service.control("/faults/clear")

    async def committed():
        change = head_change(fake_service)
        return change["commit_tree_oid"] == change["tree_oid"]

    await until(committed, "a commit holding the landed operations")
    await bounded(fs.append(f"{ROOT}/log.txt", b"l3\n"))
    assert on_service(fake_service, "log.txt") == b"l0\nl1\nl2\nl3\n"
    assert await presented(fs, "sub/new.txt") == b"n\n"
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
async def test_close_and_later_calls_do_not_wait_for_snapshots(native, fake_service):
    """Refused for good from the first write on: `_close()` and a call
    after it end; nothing waits for a snapshot."""
    fake_service.seed_repo("acme", "test-key", "widgets", {"log.txt": "l0\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "log.txt") == b"l0\n"
    fake_service.add_fault("SnapshotChange", "fail", count=0, code="UNAVAILABLE")
    await bounded(fs.append(f"{ROOT}/log.txt", b"l1\n"))
    assert await bounded(fs._close()) is None
    await bounded(fs.append(f"{ROOT}/log.txt", b"l2\n"))
    assert await presented(fs, "log.txt") == on_service(fake_service, "log.txt") == b"l0\nl1\nl2\n"


def apply_elsewhere(fake, ops, snapshot=True):
    return fake.control("/changes/apply_ops", {**REPO, "ops": ops, "snapshot": snapshot})


@pytest.mark.asyncio
@pytest.mark.parametrize("after", ["own write", "snapshotted elsewhere"])
async def test_an_unsnapshotted_operation_right_behind_another_event_is_shown(native, fake_service, after):
    fake_service.seed_repo("acme", "test-key", "widgets", {"log.txt": "l0\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "log.txt") == b"l0\n"
    fake_service.wait("watchers", method="WatchChangeOps", timeout=20)
    for n, gap in enumerate((0, 0.5, 1.5)):
        # The first event's operation is seen on the change-op stream before
        # any commit holding it is presented, so this instance waits on it.
        if after == "own write":
            fake_service.add_fault("SnapshotChange", "delay", seconds=0.5, count=1)
            await bounded(fs.write(f"{ROOT}/mine{n}.txt", b"m\n"))
        else:
            fake_service.add_fault("WatchEvoLog", "delay_message", seconds=1.0, count=1)
            apply_elsewhere(fake_service, [{"create_file": {"path": f"snap{n}.txt", "content": "s\n"}}])
        await asyncio.sleep(gap)
        apply_elsewhere(fake_service, [{"create_file": {"path": f"u{n}.txt", "content": f"u{n}\n"}}],
                        snapshot=False)

        async def shown():
            return await presented(fs, f"u{n}.txt") == f"u{n}\n".encode()

        await until(shown, f"the unsnapshotted operation {n} shown")
        # Nothing is missing, so nothing is refused as stale.
        await bounded(fs.append(f"{ROOT}/log.txt", f"n{n}\n".encode()))
    assert on_service(fake_service, "log.txt") == b"l0\nn0\nn1\nn2\n"
    assert await bounded(fs._close()) is None


# row: another writer's operation that no commit records, and the path of
# the one event a watcher then gets
UNRECORDED = {
    "modified": ({"modify_file": {"path": "a.txt", "content": "a1\n"}}, "a.txt"),
    "created": ({"create_file": {"path": "sub/new.txt", "content": "n\n"}}, "sub/new.txt"),
    "removed": ({"delete": {"path": "a.txt"}}, "a.txt"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("row", sorted(UNRECORDED))
async def test_a_watcher_hears_of_another_writers_operation_no_commit_records(native, fake_service, row):
    """This instance makes the commit that presents the operation; the
    watcher hears of it as of any commit of another writer's, once it is
    shown, and of nothing written here."""
    op, path = UNRECORDED[row]
    fake_service.seed_repo("acme", "test-key", "widgets", {"a.txt": "a0\n", "mine.txt": "m0\n"})
    fs = await connect(native, fake_service)
    watcher = fs.watch()
    assert await presented(fs, "a.txt") == b"a0\n"
    fake_service.wait("watchers", method="WatchChangeOps", timeout=20)
    await bounded(fs.write(f"{ROOT}/mine.txt", b"m1\n"))
    apply_elsewhere(fake_service, [op], snapshot=False)
    event = await bounded(watcher.next())
    assert (event.path, event.recursive) == (f"{ROOT}/{path}", False)
    assert await presented(fs, path) == on_service(fake_service, path)
    # Nothing else was heard of before the next commit of another writer's
    # (its event names its file, or the whole repository when its hints
    # came late): our own write is no event.
    apply_elsewhere(fake_service, [{"create_file": {"path": "later.txt", "content": "l\n"}}])
    event = await bounded(watcher.next())
    assert (event.path, event.recursive) in ((f"{ROOT}/later.txt", False), (ROOT, True))
    assert await bounded(fs._close()) is None


# row: the refusals of SnapshotChange while an instance opens beside another
# writer's operation no commit holds
OPENING_REFUSALS = {
    "stale nine times": {"code": "ABORTED", "message": STALE_FOR_GOOD, "count": 9},
    "denied three times": {"code": "PERMISSION_DENIED", "count": 3},
}


@pytest.mark.asyncio
@pytest.mark.parametrize("row", sorted(OPENING_REFUSALS))
async def test_an_opening_whose_snapshots_were_refused_settles_once_they_pass(native, fake_service, row):
    fake_service.seed_repo("acme", "test-key", "widgets", {"log.txt": "l0\n"})
    apply_elsewhere(fake_service, [{"modify_file": {"path": "log.txt", "content": "l0\nother\n"}}], snapshot=False)
    rule = fake_service.add_fault("SnapshotChange", "fail", **OPENING_REFUSALS[row])
    fs = await connect(native, fake_service)
    await presented(fs, "log.txt")

    async def refusals_spent():
        rules = fake_service.control("/faults/list")["rules"]
        return not any(r["id"] == rule for r in rules)

    await until(refusals_spent, "the refusals spent")

    async def shown():
        return await presented(fs, "log.txt") == b"l0\nother\n"

    await until(shown, "the other writer's operation shown")
    await bounded(fs.append(f"{ROOT}/log.txt", b"mine\n"))
    assert on_service(fake_service, "log.txt") == b"l0\nother\nmine\n"
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
async def test_a_write_right_after_another_writers_commit_whose_snapshot_is_refused_reads_back(native, fake_service):
    """The presentation another writer's commit moved it to is what the
    trees of the next write are computed from, however it was reset."""
    fake_service.seed_repo("acme", "test-key", "widgets", {"own/a.txt": "a0\n", "log.txt": "l0\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "own/a.txt") == b"a0\n"
    fake_service.wait("watchers", method="WatchEvoLog", timeout=20)
    for n in range(3):
        apply_elsewhere(fake_service, [{"create_file": {"path": f"other/o{n}.txt", "content": "o\n"}}])

        async def advanced():
            return await presented(fs, f"other/o{n}.txt") == b"o\n"

        await until(advanced, "the other writer's commit shown")
        fake_service.add_fault("SnapshotChange", "fail", code="ABORTED", message=STALE_FOR_GOOD, count=0)
        content = f"a{n + 1}\n".encode()
        await bounded(fs.write(f"{ROOT}/own/a.txt", content))
        await bounded(fs.write(f"{ROOT}/own/new{n}.txt", content))
        assert await presented(fs, "own/a.txt") == content == on_service(fake_service, "own/a.txt")
        assert await presented(fs, f"own/new{n}.txt") == content == on_service(fake_service, f"own/new{n}.txt")
        assert sorted(await bounded(fs.readdir(f"{ROOT}/own"))) == ["a.txt"] + [f"new{k}.txt" for k in range(n + 1)]
        assert await presented(fs, f"other/o{n}.txt") == b"o\n"
        fake_service.control("/faults/clear")
    assert await bounded(fs._close()) is None
