"""What an instance presents is what the service holds, and what it sends
against is what it presents: each fault made as it happens on the fake.
Another writer's operation no snapshot holds yet when an instance opens,
with the watch streams late; an instance process killed between its
ApplyOps and its snapshot, then started again; a reader beside a writer
whose writes are refused or cancelled; writes and appends cancelled a few
milliseconds in and read back at once; set_metadata, chmod and symlink
cancelled while the service delays them; snapshots refused again and again
after a change landed; instances writing, moving and removing shared files
and directories; a large first write while the repository's limits are
learned; and the memory `_close()` gives back. Every await is bounded
against a hang; nothing here times how fast anything is."""

from __future__ import annotations

import asyncio
import base64
import errno
import json
import os
import random
import time

import pytest

from conftest import NATIVE_PATH, ControlError
from native_session import REPO, ROOT, OtherWriter, bounded, connect, on_service, presented
from held import HeldCall
from workload.child import ChildFs
from workload.record import Killed, error_says_outcome_unknown, protocol_wording

STALE = "write is stale because the change was updated by another writer"
SLOW_STREAM_S = 3.0


def entry_on_service(fake, path):
    try:
        return fake.control("/file", {**REPO, "path": path})
    except ControlError as e:
        if e.status == 404:
            return None
        raise


def apply_elsewhere(fake, ops, snapshot=True):
    return fake.control("/changes/apply_ops", {**REPO, "ops": ops, "snapshot": snapshot})


def edit_elsewhere(i):
    return {"modify_file": {"path": "elsewhere.txt", "content": f"{i}\n"}}


async def settled(fake, method="ApplyOps", quiet=0.1):
    """Until no call of `method` runs at the service and none has started for
    `quiet` seconds (bounded against a hang)."""
    loop = asyncio.get_running_loop()
    last, since = None, time.monotonic()
    for _ in range(1000):
        calls = await loop.run_in_executor(None, fake.calls, method)
        now = (len(calls), sum(c["status"] is None for c in calls))
        if now != last:
            last, since = now, time.monotonic()
        elif not now[1] and time.monotonic() - since >= quiet:
            return
        await asyncio.sleep(0.05)
    raise AssertionError(f"{method} calls never settled")


# ----------------------------------------- an opening beside an unsnapshotted operation

# row: (seed files, the other writer's unsnapshotted operations, the path appended to,
#       what the service holds there once both the other writer's and ours landed)
OPENINGS = {
    "appended line": ({"log.txt": "l0\n"}, [[{"modify_file": {"path": "log.txt", "content": "l0\nother\n"}}]],
                      "log.txt", b"l0\nother\nmine\n"),
    "new file": ({"log.txt": "l0\n"}, [[{"create_file": {"path": "new.txt", "content": "other\n"}}]],
                 "new.txt", b"other\nmine\n"),
    "two operations": ({"log.txt": "l0\n"},
                       [[{"modify_file": {"path": "log.txt", "content": "l0\no1\n"}}],
                        [{"modify_file": {"path": "log.txt", "content": "l0\no1\no2\n"}}]],
                       "log.txt", b"l0\no1\no2\nmine\n"),
    "removed file": ({"log.txt": "l0\n", "gone.txt": "g\n"}, [[{"delete": {"path": "gone.txt"}}]],
                     "gone.txt", b"mine\n"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("run", range(2))
@pytest.mark.parametrize("row", sorted(OPENINGS))
async def test_an_instance_opened_beside_an_unsnapshotted_operation_keeps_it(native, fake_service, row, run):
    seed, operations, path, want = OPENINGS[row]
    fake_service.seed_repo("acme", "test-key", "widgets", seed)
    for ops in operations:
        apply_elsewhere(fake_service, ops, snapshot=False)
    before = on_service(fake_service, path)
    for method in ("WatchEvoLog", "WatchChangeOps"):
        fake_service.add_fault(method, "delay_message", seconds=SLOW_STREAM_S, count=0)
    fs = await connect(native, fake_service)
    opened = await presented(fs, path)  # the change as the service holds it
    for _ in range(3):  # a stale append is safe to make again
        try:
            await bounded(fs.append(f"{ROOT}/{path}", b"mine\n"))
            break
        except OSError as e:
            assert e.errno == errno.ESTALE and e.strerror == STALE, e
    assert (opened, on_service(fake_service, path)) == (before, want)
    assert await presented(fs, path) == want
    assert await bounded(fs._close()) is None


# ------------------------------------------- a process killed between ApplyOps and snapshot

def child_config(fake):
    return {"org": "acme", "key": "test-key", "repo": "widgets", "rest": fake.rest_base_url,
            "grpc": fake.grpc_endpoint}


@pytest.mark.asyncio
async def test_a_process_killed_between_its_apply_ops_and_its_snapshot_restarts_on_the_service_state(
        native, fake_service):
    fake_service.seed_repo("acme", "test-key", "widgets", {f"f{r}.txt": "v0\n" for r in range(3)})
    child = ChildFs(NATIVE_PATH, child_config(fake_service))
    await child.start()
    try:
        for r in range(3):
            path = f"f{r}.txt"
            assert await bounded(child.read(f"{ROOT}/{path}")) == b"v0\n"
            fake_service.add_fault("SnapshotChange", "hold", count=0)
            pending = asyncio.ensure_future(child.write(f"{ROOT}/{path}", b"v1\n"))
            for _ in range(1000):  # until the service applied it (bounded against a hang)
                if on_service(fake_service, path) == b"v1\n":
                    break
                await asyncio.sleep(0.01)
            await bounded(child.kill())
            with pytest.raises(Killed):
                await pending
            fake_service.control("/faults/clear", {"method": "SnapshotChange"})
            # The killed process's snapshot never comes.
            fake_service.control("/release", {"method": "SnapshotChange", "code": "UNAVAILABLE"})
            assert on_service(fake_service, path) == b"v1\n"
            await bounded(child.start())
            restarted = await bounded(child.read(f"{ROOT}/{path}"))
            # No other writer: its first write lands.
            try:
                await bounded(child.write(f"{ROOT}/{path}", b"v2\n"))
                written = "ok"
            except OSError as e:
                written = str(e)
            assert (r, restarted, written, on_service(fake_service, path)) == (r, b"v1\n", "ok", b"v2\n")
    finally:
        if child.ready.is_set():
            await bounded(child._close())


# ------------------------------------ a reader beside a writer whose writes fail

@pytest.mark.asyncio
async def test_a_reader_beside_failing_writes_reads_only_what_the_service_applied(native, fake_service):
    fake_service.seed_repo("acme", "test-key", "widgets", {"f.txt": "seed\n", "elsewhere.txt": "0\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "f.txt") == b"seed\n"
    fake_service.wait("watchers", method="WatchEvoLog")
    rng = random.Random(74)
    reads, answers = [], []

    kinds = {"ok", "cancelled", STALE}  # some land, some are given up, some refused

    def going(until, guard):
        # At least until `until`, and on until every kind of answer came
        # (a slow machine refuses fewer in the same time), bounded by `guard`.
        now = time.monotonic()
        return now < guard and (now < until or not kinds <= set(answers))

    async def writer(until, guard):
        i = 0
        while going(until, guard):
            i += 1
            data = f"w{i}\n".encode()
            # Most are given up within a few milliseconds; the rest wait for
            # their answer, which a refusal gives once the instance has
            # caught up with the other writer.
            patience = rng.uniform(0.0005, 0.03) if rng.random() < 0.75 else 5.0
            try:
                await asyncio.wait_for(fs.write(f"{ROOT}/f.txt", data), patience)
                answers.append("ok")
            except asyncio.TimeoutError:
                answers.append("cancelled")
            except OSError as e:
                answers.append(e.strerror)

    async def reader(until, guard):
        while going(until, guard):
            value = await presented(fs, "f.txt")
            reads.append((value, time.monotonic()))

    # The other writer's edits elsewhere make some of the writes stale.
    with OtherWriter(fake_service, 0.02, edit_elsewhere):
        until = time.monotonic() + 4
        await asyncio.gather(writer(until, until + 120), reader(until, until + 120))
    await settled(fake_service)
    applied = {}
    for call in fake_service.calls("ApplyOps"):
        if call["ran"]:
            for op in call["request"]["messages"][0]["ops"]:
                for spec in op.values():
                    if spec.get("path") == "f.txt" and "inline_data" in spec:
                        applied.setdefault(base64.b64decode(spec["inline_data"]), call["applying_at"])
    assert kinds <= set(answers)
    never = [v for v, t in reads if v not in (b"seed\n", None) and (v not in applied or applied[v] > t)]
    assert never == [], f"{len(never)} of {len(reads)} reads showed bytes no ApplyOps had applied"
    assert await bounded(fs._close()) is None


# ----------------------------- cancelled writes and appends, read back at once

@pytest.mark.asyncio
async def test_cancelled_writes_and_appends_read_back_at_once_tell_their_outcome(native, fake_service):
    fake_service.seed_repo("acme", "test-key", "widgets", {"f.txt": "v0\n", "log.txt": "", "elsewhere.txt": "0\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "f.txt") == b"v0\n"
    fake_service.wait("watchers", method="WatchEvoLog")
    # Each change takes the service 10 ms: most are cancelled while it holds them.
    fake_service.add_fault("ApplyOps", "delay", seconds=0.01, count=0)
    rng = random.Random(7)
    wrong, acked = [], []
    with OtherWriter(fake_service, 0.02, edit_elsewhere):
        await cancelled_rounds(fs, fake_service, rng, wrong, acked)
    fake_service.control("/faults/clear", {})
    log = on_service(fake_service, "log.txt").splitlines(keepends=True)
    doubled = sorted({line for line in log if log.count(line) > 1})
    assert (wrong, doubled, [line for line in acked if line not in log]) == ([], [], [])
    assert await bounded(fs._close()) is None


async def cancelled_rounds(fs, fake_service, rng, wrong, acked):
    for r in range(25):
        data = f"v{r + 1}\n".encode()
        try:
            await asyncio.wait_for(fs.write(f"{ROOT}/f.txt", data), rng.uniform(0.0005, 0.03))
        except (asyncio.TimeoutError, OSError):
            pass  # cancelled, or refused beside the other writer
        shown = await presented(fs, "f.txt")  # at once: it tells whether the write landed
        await settled(fake_service)
        if shown != on_service(fake_service, "f.txt"):
            wrong.append(f"write {r}: read back {shown!r}, the service holds {on_service(fake_service, 'f.txt')!r}")

        line = f"line {r}\n".encode()
        try:
            await asyncio.wait_for(fs.append(f"{ROOT}/log.txt", line), rng.uniform(0.0005, 0.03))
        except (asyncio.TimeoutError, OSError):
            pass
        shown = await presented(fs, "log.txt")
        await settled(fake_service)
        if shown != on_service(fake_service, "log.txt"):
            wrong.append(f"append {r}: read back {shown!r}, the service holds {on_service(fake_service, 'log.txt')!r}")
        for _ in range(10):  # as README advises: only when missing, and again while stale
            if line in (await presented(fs, "log.txt")).splitlines(keepends=True):
                break
            try:
                await bounded(fs.append(f"{ROOT}/log.txt", line))
                acked.append(line)
            except OSError as e:
                assert e.errno == errno.ESTALE, e


# ------------------------ cancelled set_metadata, chmod, symlink the service delays

# kind: (the fault delaying it, the call, the next call on its path, what the
#        instance shows and what the service holds of it)
DELAYED = {
    "set_metadata": (("SetXattrs", {}),
                     lambda fs, v: fs.set_metadata(f"{ROOT}/f.txt", {"k": v}),
                     lambda fs: fs.get_metadata(f"{ROOT}/f.txt"),
                     lambda fake: fake.control("/state", REPO)["xattrs"].get("f.txt", {})),
    "chmod": (("ApplyOps", {"match": {"op_kind": "set_mode"}}),
              lambda fs, v: fs.chmod(f"{ROOT}/f.txt", v),
              lambda fs: fs.stat(f"{ROOT}/f.txt"),
              lambda fake: entry_on_service(fake, "f.txt")["mode"]),
    "symlink": (("ApplyOps", {"match": {"op_kind": "symlink"}}),
                lambda fs, v: fs.symlink(v, f"{ROOT}/l"),
                lambda fs: fs.readlink(f"{ROOT}/l"),
                lambda fake: (entry_on_service(fake, "l") or {}).get("symlink")),
}
VALUES = {"set_metadata": ("1", "2"), "chmod": (0o755, 0o644), "symlink": ("a", "b")}


def shown_value(kind, shown):
    if kind == "set_metadata":
        return shown.get("k")
    if kind == "chmod":
        return shown.mode & 0o777
    return shown


def held_value(kind, held):
    if kind == "set_metadata":
        return held.get("k")
    if kind == "chmod":
        return int(str(held), 8) & 0o777
    return held


async def shown_or_absent(fs, kind, read):
    try:
        return shown_value(kind, await bounded(read(fs)))
    except FileNotFoundError:
        return None


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", sorted(DELAYED))
async def test_a_cancelled_call_the_service_delays_lands_before_the_next_and_is_shown(native, fake_service, kind):
    (method, extra), call, read, held = DELAYED[kind]
    first, second = VALUES[kind]
    fake_service.seed_repo("acme", "test-key", "widgets", {"f.txt": "f\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "f.txt") == b"f\n"

    # Given up while the service holds it; then the next call on its path.
    fake_service.add_fault(method, "delay", seconds=1.0, **extra)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call(fs, first), 0.3)
    try:
        await bounded(call(fs, second))
        want = second  # acknowledged: the next call wins
    except FileExistsError:
        want = first   # the link was there already: the cancelled call landed first
    await settled(fake_service, method)
    assert held_value(kind, held(fake_service)) == want
    assert await shown_or_absent(fs, kind, read) == want

    # Given up, then landed: shown within a second.
    if kind == "symlink":
        await bounded(fs.rm(f"{ROOT}/l"))
    fake_service.add_fault(method, "delay", seconds=0.6, **extra)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(call(fs, first), 0.2)
    await settled(fake_service, method)
    assert held_value(kind, held(fake_service)) == first
    for _ in range(10):
        if await shown_or_absent(fs, kind, read) == first:
            break
        await asyncio.sleep(0.1)
    assert await shown_or_absent(fs, kind, read) == first
    assert await bounded(fs._close()) is None


# ------------------------------- snapshots refused again and again after a landed change

# op: (the call, what it changes: path -> content afterwards)
LANDED = {
    "write": (lambda fs: fs.write(f"{ROOT}/new.txt", b"n\n"), {"new.txt": b"n\n"}),
    "append": (lambda fs: fs.append(f"{ROOT}/log.txt", b"l1\n"), {"log.txt": b"l0\nl1\n"}),
    "rm": (lambda fs: fs.rm(f"{ROOT}/gone.txt"), {"gone.txt": None}),
    "mv": (lambda fs: fs.mv(f"{ROOT}/f.txt", f"{ROOT}/g.txt"), {"f.txt": None, "g.txt": b"f\n"}),
}
REFUSALS = {"denied": ("PERMISSION_DENIED", "snapshots refused"),
            "stale": ("ABORTED", "expected_last_op_id does not match current change state")}


@pytest.mark.asyncio
@pytest.mark.parametrize("times", [2, 4, 9, 25])
@pytest.mark.parametrize("refusal", sorted(REFUSALS))
async def test_a_landed_change_is_read_back_at_once_however_often_its_snapshot_is_refused(
        native, fake_service, refusal, times):
    fake_service.seed_repo("acme", "test-key", "widgets",
                           {"log.txt": "l0\n", "f.txt": "f\n", "gone.txt": "g\n", "keep.txt": "k\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "f.txt") == b"f\n"
    code, message = REFUSALS[refusal]
    unread, errors = [], []
    for op in sorted(LANDED):
        call, effect = LANDED[op]
        fake_service.add_fault("SnapshotChange", "fail", code=code, message=message, count=times)
        try:
            await bounded(call(fs))
        except OSError as e:  # no other writer: nothing may refuse it
            errors.append(f"{op}: {e}")
        else:
            for path, want in effect.items():
                shown, there = await presented(fs, path), on_service(fake_service, path)
                if (shown, there) != (want, want):
                    unread.append(f"{op}: {path} reads {shown!r}, the service holds {there!r}")
        # The next change of this caller speaks of its own path, if it fails at all.
        try:
            await bounded(fs.write(f"{ROOT}/keep.txt", f"{op}\n".encode()))
        except OSError as e:
            errors.append(f"write after {op}: {e}")
        fake_service.control("/faults/clear", {"method": "SnapshotChange"})
    assert (unread, errors) == ([], [])
    assert await bounded(fs._close()) is None


# ---------------------------- instances writing, moving, removing shared names

@pytest.mark.asyncio
async def test_writes_moves_and_removals_of_shared_files_and_directories_answer_in_the_paths_words(
        native, fake_service):
    names = [f"s/f{k}.txt" for k in range(3)]
    dirs = [f"s/d{k}" for k in range(3)]
    fake_service.seed_repo("acme", "test-key", "widgets",
                           {"s/keep": "k\n", **{n: "0\n" for n in names}, **{f"{d}/x.txt": "0\n" for d in dirs}})
    instances = [await connect(native, fake_service) for _ in range(3)]
    for fs in instances:
        await bounded(fs.readdir(f"{ROOT}/s"))
    wrong, counts = [], {}

    def judge(what, path, e):
        words = protocol_wording(str(e))
        true = {errno.ENOENT, errno.EEXIST, errno.ENOTEMPTY, errno.ENOTDIR, errno.EISDIR}
        if words is not None:
            wrong.append(f"{what} {path}: {words}: {e}")
        elif isinstance(e, FileNotFoundError) and what == "write":
            wrong.append(f"write {path}: {e}")
        elif e.errno == errno.ESTALE or error_says_outcome_unknown(type(e).__name__, e.errno, str(e)):
            return
        elif e.errno not in true or not str(e.filename or "").startswith(f"{ROOT}/s/"):
            wrong.append(f"{what} {path}: {e}")

    async def task(fs, rng, until):
        while time.monotonic() < until:
            r = rng.random()
            d, n = rng.choice(dirs), rng.choice(names)
            if r < 0.3:
                what, path, call = "write", n, fs.write(f"{ROOT}/{n}", b"w\n")
            elif r < 0.45:
                what, path, call = "write", f"{d}/y.txt", fs.write(f"{ROOT}/{d}/y.txt", b"y\n")
            elif r < 0.6:
                what, path, call = "rm", n, fs.rm(f"{ROOT}/{n}")
            elif r < 0.7:
                dest = rng.choice(names)
                what, path, call = "mv", n, fs.mv(f"{ROOT}/{n}", f"{ROOT}/{dest}")
            elif r < 0.85:
                what, path, call = "rm", d, fs.rm(f"{ROOT}/{d}", recursive=True)
            else:
                dest = rng.choice(dirs)
                what, path, call = "mv", d, fs.mv(f"{ROOT}/{d}", f"{ROOT}/{dest}")
            try:
                await bounded(call)
                counts["ok"] = counts.get("ok", 0) + 1
            except OSError as e:
                counts[e.errno] = counts.get(e.errno, 0) + 1
                judge(what, path, e)

    until = time.monotonic() + 20
    await asyncio.gather(*(task(fs, random.Random(f"{i}-{k}"), until)
                           for i, fs in enumerate(instances) for k in range(2)))
    assert counts.get("ok", 0) > 0
    assert wrong == [], f"{len(wrong)} wrong answers of {sum(counts.values())}: {json.dumps(counts)}"
    for fs in instances:
        assert await bounded(fs._close()) is None


# ---------------------------------------- the loop while a large first write learns limits

@pytest.mark.asyncio
async def test_a_large_first_write_learning_the_limits_leaves_the_loop_free(native, fake_service):
    fake_service.seed_repo("acme", "test-key", "widgets", {"a.txt": "a\n"})
    fs = await connect(native, fake_service)
    assert await presented(fs, "a.txt") == b"a\n"
    fake_service.add_fault("GetApplyOpsPolicy", "hold")
    # Over the repository's 10 MiB per-file limit (the fake's default): refused
    # once the limit is known. Made before the call, so that the call is all
    # that runs on the loop's thread here.
    content = b"x" * (20 << 20)
    limits = {"method": "GetApplyOpsPolicy"}
    loop = asyncio.get_running_loop()
    # The call and the reads get past while the service holds the limits (a
    # call that waited for them on the loop's thread slept there 2 s; here
    # it would wait until the guard lets them go).
    with HeldCall(lambda: fake_service.wait("held", **limits),
                  lambda: fake_service.control("/release", limits)) as held:
        writing = asyncio.ensure_future(fs.write(f"{ROOT}/big.bin", content))
        await loop.run_in_executor(None, lambda: fake_service.wait("held", **limits))
        # While the service holds the limits, the loop serves reads; the write waits.
        for _ in range(3):
            assert await presented(fs, "a.txt") == b"a\n"
        assert not writing.done()
        held.passed()
    assert not held.released_first
    fake_service.control("/release", limits)
    with pytest.raises(OSError) as refused:
        await bounded(writing)
    assert refused.value.errno == errno.EFBIG and on_service(fake_service, "big.bin") is None
    assert await bounded(fs._close()) is None


# --------------------------------------------------------- the memory _close() gives back

RSS_CHILD = r"""
import asyncio, gc, json, os
from nolu_sdk import _native as native

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

async def given_back(started, read):
    # The resident size once a quarter of what the reads took is given back
    # (the release has run; the test asks more), or after a bound against a
    # hang (20 s): read when that happened, not after a fixed pause.
    for _ in range(400):
        if rss_mib() - started < (read - started) * 3 / 4:
            break
        await asyncio.sleep(0.05)
    return rss_mib()

async def main(rest, grpc, n):
    fs = await native._NativeNoluFileSystem.connect(native.NoluConfig(
        "acme", "test-key", [native.RepoConfig("widgets")], api_base_url=rest, vcs_url=grpc))
    started = rss_mib()
    for i in range(n):
        await fs.read(f"/acme/widgets/f{i}.bin")
    read = rss_mib()
    await fs._close()
    gc.collect()
    closed = await given_back(started, read)
    del fs
    gc.collect()
    print(json.dumps({"started": started, "read": read, "closed": closed,
                      "deleted": await given_back(started, read)}))

asyncio.run(main(os.environ["FAKE_REST"], os.environ["FAKE_GRPC"], int(os.environ["FILES"])))
"""
# What `_close()` may keep beyond what deleting the object keeps.
CLOSE_KEEPS_MIB = 16


def test_close_gives_the_caches_back(fake_service, run_python):
    n = 16
    rng = random.Random(9)
    fake_service.seed_repo("acme", "test-key", "widgets", {
        f"f{i}.bin": {"content_b64": base64.b64encode(rng.randbytes(2 << 20)).decode()} for i in range(n)})
    env = dict(os.environ, FAKE_REST=fake_service.rest_base_url, FAKE_GRPC=fake_service.grpc_endpoint, FILES=str(n))
    done = run_python(RSS_CHILD, timeout=120, env=env)
    assert done.returncode == 0, done.stderr.decode()
    rss = json.loads(done.stdout.decode().strip().splitlines()[-1])
    # The reads filled the caches. (What deleting gives back of it depends
    # on the allocator's heaps; closing must give back as much.)
    assert rss["read"] - rss["started"] > 2 * CLOSE_KEEPS_MIB, rss
    assert rss["closed"] - rss["deleted"] < CLOSE_KEEPS_MIB, rss
