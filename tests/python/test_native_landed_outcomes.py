"""What a write, append, removal or move answers when something fails around
the service applying it, each fault made as it happens on the fake: the
snapshot after a landed ApplyOps refused, the answer of a landed ApplyOps
lost, an answer arriving after the client's deadline, and another writer
changing the repository while links are made and modes set. The rules are
README's: a call that returns is on the service exactly once and this
instance presents it as the call ends; one that raises changed nothing,
unless its error says the outcome is unknown, and then this instance
presents what the service holds; no such error shows the service's status
text or the protocol's words.

The late answer waits out the client's whole retry budget (30 s, which
nothing a Python caller sets shortens): it runs only with
NOLU_SLOW_TESTS=1 (the C++ facade tests run it with a short budget)."""

from __future__ import annotations

import asyncio
import errno
import os
import threading

import pytest

from native_session import ROOT, bounded, connect, on_service, presented
from workload.record import error_says_outcome_unknown, protocol_wording
from workload.service import CLIENT_BUDGET_S

REPO = {"org": "acme", "repo": "widgets"}
SEED = {"log.txt": "l0\n", "f.txt": "f0\n", "keep": "k\n"}

# op: (the call, the paths it changes, what the service holds once it landed)
OPS = {
    "append": (lambda fs: fs.append(f"{ROOT}/log.txt", b"l1\n"), {"log.txt": b"l0\nl1\n"}),
    "write": (lambda fs: fs.write(f"{ROOT}/f.txt", b"f1\n"), {"f.txt": b"f1\n"}),
    "create": (lambda fs: fs.write(f"{ROOT}/n.txt", b"n1\n"), {"n.txt": b"n1\n"}),
    "rm": (lambda fs: fs.rm(f"{ROOT}/f.txt"), {"f.txt": None}),
    "mv": (lambda fs: fs.mv(f"{ROOT}/f.txt", f"{ROOT}/g.txt"), {"f.txt": None, "g.txt": b"f0\n"}),
}


async def differences(fs, fake, paths):
    """Where this instance's view of `paths` (and of the repository's root
    listing) differs from the service's."""
    found = []
    for path in paths:
        here, there = await presented(fs, path), on_service(fake, path)
        if here != there:
            found.append(f"{path}: reads {here!r}, the service holds {there!r}")
    state = fake.control("/state", REPO)
    files = next(c for c in state["changes"] if c["change_id"] == state["head_change_id"])["files"]
    names = {p.split("/", 1)[0] for p in files}
    listed = set(await bounded(fs.readdir(ROOT)))
    if listed != names:
        found.append(f"lists {sorted(listed)}, the service holds {sorted(names)}")
    return found


async def outcome(awaitable):
    try:
        await bounded(awaitable)
        return None
    except OSError as e:
        return e


def landed(fake, effect):
    return all(on_service(fake, p) == want for p, want in effect.items())


async def start(native, fake):
    fake.seed_repo("acme", "test-key", "widgets", SEED)
    fs = await connect(native, fake)
    assert await bounded(fs.read(f"{ROOT}/f.txt")) == b"f0\n"
    fake.wait("watchers", method="WatchEvoLog")
    return fs


async def call_under(native, fake, op, method, action, **fault):
    """Connects, adds the fault, makes the call `op`: the filesystem, the
    call's error (None when it returned) and what the call changes."""
    call, effect = OPS[op]
    fs = await start(native, fake)
    fake.add_fault(method, action, **fault)
    return fs, await outcome(call(fs)), effect


@pytest.mark.asyncio
@pytest.mark.parametrize("op", sorted(OPS))
async def test_a_landed_change_whose_snapshot_is_refused_is_presented_as_the_call_ends(native, fake_service, op):
    fs, raised, effect = await call_under(native, fake_service, op, "SnapshotChange", "fail",
                                          code="PERMISSION_DENIED", message="snapshots refused")
    assert raised is None, raised  # the service applied it: the call succeeded
    assert landed(fake_service, effect)
    assert await differences(fs, fake_service, effect) == []
    # The next change of this instance is built on it, not on the view before it.
    assert await outcome(fs.append(f"{ROOT}/log.txt", b"l2\n")) is None
    assert await outcome(fs.write(f"{ROOT}/keep", b"k2\n")) is None
    assert landed(fake_service, effect if op != "append" else {"log.txt": b"l0\nl1\nl2\n"})
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
@pytest.mark.parametrize("op", sorted(OPS))
async def test_a_lost_answer_is_never_answered_as_a_refusal(native, fake_service, op):
    fs, raised, effect = await call_under(native, fake_service, op, "ApplyOps", "fail_after",
                                          code="UNAVAILABLE", message="answer lost")
    assert landed(fake_service, effect)  # the fault lets the operation through
    if raised is not None:
        assert protocol_wording(raised.strerror or "") is None, raised
        assert error_says_outcome_unknown(type(raised).__name__, raised.errno, str(raised)), raised
        assert raised.errno != errno.ESTALE, raised
    # Whatever it answered, this instance presents what the service holds.
    assert await differences(fs, fake_service, effect) == []
    assert await bounded(fs._close()) is None


async def held(fake, method):
    for _ in range(1000):  # bounded against a hang
        calls = [h for h in fake.control("/held")["held"] if h["method"] == method]
        if calls:
            return calls[0]["id"]
        await asyncio.sleep(0.01)
    raise AssertionError(f"no {method} call was held")


# call: (the call, the path it changes, what the service then holds there)
LINKS_AND_MODES = {
    "symlink": (lambda fs: fs.symlink("f.txt", f"{ROOT}/l"), "l", {"symlink": "f.txt", "mode": "120000"}),
    "chmod": (lambda fs: fs.chmod(f"{ROOT}/f.txt", 0o755), "f.txt", {"content": "f0\n", "mode": "100755"}),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("op", sorted(LINKS_AND_MODES))
async def test_a_link_or_mode_whose_snapshot_another_writer_overtakes_succeeds(native, fake_service, op):
    call, path, want = LINKS_AND_MODES[op]
    fs = await start(native, fake_service)
    assert (await bounded(fs.stat(f"{ROOT}/f.txt"))).size == 3
    # The operation lands; another writer's follows before its snapshot.
    fake_service.add_fault("SnapshotChange", "hold")
    pending = asyncio.ensure_future(outcome(call(fs)))
    hold = await held(fake_service, "SnapshotChange")
    fake_service.control("/changes/apply_ops", {**REPO, "ops": [{"modify_file": {"path": "keep", "content": "k2\n"}}]})
    fake_service.control("/release", {"id": hold})
    raised = await pending
    entry = fake_service.control("/file", {**REPO, "path": path})
    assert {k: entry.get(k) for k in want} == want  # the service applied it
    assert raised is None, raised
    assert await bounded(fs._close()) is None


STALE = "write is stale because the change was updated by another writer"


@pytest.mark.asyncio
async def test_chmod_and_symlink_beside_another_writer_answer_success_or_stale(native, fake_service):
    fs = await start(native, fake_service)
    await bounded(fs.mkdir(f"{ROOT}/here-only"))  # local state, as a session has
    stop = threading.Event()

    def other_writer():
        i = 0
        while not stop.wait(0.03):
            fake_service.control("/changes/apply_ops", {**REPO, "ops": [
                {"modify_file": {"path": "keep", "content": f"k{i}\n"}}]})
            i += 1

    thread = threading.Thread(target=other_writer)
    thread.start()
    answers, raised_links = [], []
    try:
        for i in range(40):
            raised = await outcome(fs.chmod(f"{ROOT}/f.txt", 0o755 if i % 2 else 0o644))
            answers.append(("chmod", raised))
            raised = await outcome(fs.symlink("f.txt", f"{ROOT}/l{i}"))
            answers.append(("symlink", raised))
            if raised is not None:
                raised_links.append(f"l{i}")
    finally:
        stop.set()
        thread.join()
    wrong = [f"{name}: {e}" for name, e in answers if e is not None and e.strerror != STALE]
    assert wrong == []
    # A symlink that raised made no link at the service.
    assert [link for link in raised_links if on_service(fake_service, link) is not None] == []
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
@pytest.mark.skipif(os.environ.get("NOLU_SLOW_TESTS") != "1", reason="waits out the client's retry budget")
async def test_a_change_answered_after_the_deadline_is_presented_once_it_lands(native, fake_service):
    fs = await start(native, fake_service)
    fake_service.add_fault("ApplyOps", "delay", seconds=CLIENT_BUDGET_S + 2)
    raised = await asyncio.wait_for(outcome(fs.write(f"{ROOT}/f.txt", b"f1\n")), 3 * CLIENT_BUDGET_S)
    if raised is not None:
        assert protocol_wording(str(raised)) is None, raised
        assert error_says_outcome_unknown(type(raised).__name__, raised.errno, str(raised)), raised
    fake_service.wait("finished", method="ApplyOps", timeout=2 * CLIENT_BUDGET_S)
    assert on_service(fake_service, "f.txt") == b"f1\n"
    # Landed after the call ended: it reaches this view as another writer's
    # change does, once a commit holds it (the next publication's snapshot).
    fake_service.control("/changes/snapshot", REPO)
    for _ in range(100):  # bounded against a hang
        if await presented(fs, "f.txt") == b"f1\n":
            break
        await asyncio.sleep(0.1)
    assert await presented(fs, "f.txt") == b"f1\n"
    assert await bounded(fs._close()) is None
