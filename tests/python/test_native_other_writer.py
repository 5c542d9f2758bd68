"""Another writer changing the repository on the fake service while local
calls run: read-only calls answer from whatever state the change has reached
and never fail because of it, and a write another writer overtook answers as
such (or makes the file anew), never with the service's own wording, leaving
the file presented as the service holds it."""

import asyncio
import time

import pytest

from native_session import ROOT, OtherWriter, bounded, connect

STALE = "write is stale because the change was updated by another writer"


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

    async def reader(k, going):
        names = list(calls)
        while going():
            m, f = k % 8, (k // 8) % 10
            name = names[k % len(names)]
            try:
                answer = await bounded(calls[name](f"{ROOT}/pkg/m{m}/f{f}.txt", f"{ROOT}/pkg/m{m}"))
                if answer is False:
                    failures.append(f"{name}: False")
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                failures.append(f"{name}: {type(e).__name__}: {e}")
            k += 17

    async def shell(going):
        bash = fs.bash(cwd=f"{ROOT}/pkg")
        while going():
            result = await bounded(bash.exec("cat m1/f1.txt; ls m2; test -e m3/f3.txt && readlink l; ls -l m4"))
            if result.exit_code != 0 or result.stderr:
                failures.append(f"shell: {result.exit_code} {result.stderr!r}")

    for period in (0.1, 0.2):
        with OtherWriter(fake_service, period,
                         lambda i: {"modify_file": {"path": "other/e.txt", "content": f"{i}\n"}}) as other:
            start = time.monotonic()

            def going():
                # At least 3 s, then until the other writer has applied ten
                # operations (up to a bound against a hang): a busy machine
                # applies fewer in the 3 s.
                ran = time.monotonic() - start
                return ran < 3 or (other.applied < 10 and ran < 120)

            await asyncio.gather(*(reader(k, going) for k in range(16)), shell(going))
        assert other.applied >= 10
        assert failures == [], period
    assert await bounded(fs._close()) is None


async def presented(fs, path):
    try:
        return await bounded(fs.read(path))
    except FileNotFoundError:
        return None


def on_service(fake, path):
    state = fake.control("/state", {"org": "acme", "repo": "widgets"})
    file = state["changes"][0]["files"].get(path)
    return None if file is None else file["content"].encode()


OPS = {
    "delete": lambda p: {"delete": {"path": p}},
    "move": lambda p: {"move": {"from_path": p, "to_path": p + ".moved"}},
}


@pytest.mark.asyncio
@pytest.mark.parametrize("op", sorted(OPS))
@pytest.mark.parametrize("walked", [True, False], ids=["presented-by-inodes", "read-directly"])
async def test_a_write_overtaken_by_a_removal_the_watermark_counts(native, fake_service, op, walked):
    # The removal's operation reaches the client (its watermark is current)
    # while its evolution-log entry, which resets the presentation, waits.
    fake_service.seed_repo("acme", "test-key", "widgets", {"f7.txt": "orig\n", "dw/keep.txt": "k\n"})
    fs = await connect(native, fake_service)
    assert await bounded(fs.read(f"{ROOT}/f7.txt")) == b"orig\n"
    if walked:
        assert (await bounded(fs.stat(f"{ROOT}/f7.txt"))).size == 5
    fake_service.wait("watchers", method="WatchEvoLog")
    fake_service.wait("watchers", method="WatchChangeOps")
    sent = sum(c["messages_sent"] for c in fake_service.calls("WatchChangeOps"))
    fake_service.add_fault("WatchEvoLog", "hold_message")
    fake_service.control("/changes/apply_ops", {"org": "acme", "repo": "widgets", "ops": [OPS[op]("f7.txt")]})
    fake_service.wait("held")
    for _ in range(3000):  # bounded against a hang
        if sum(c["messages_sent"] for c in fake_service.calls("WatchChangeOps")) > sent:
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.2)

    try:
        await bounded(fs.write(f"{ROOT}/f7.txt", b"local\n"))
        written = b"local\n"
    except OSError as e:
        assert e.strerror == STALE
        written = None
    if walked:
        assert written is None  # the modification went out and was refused
    assert await presented(fs, f"{ROOT}/f7.txt") == written
    fake_service.control("/release")
    assert await bounded(fs._close()) is None
    assert await presented(fs, f"{ROOT}/f7.txt") == written
    assert on_service(fake_service, "f7.txt") == written


@pytest.mark.asyncio
@pytest.mark.parametrize("op", sorted(OPS))
async def test_writes_racing_removals_elsewhere_answer_without_protocol_wording(native, fake_service, op):
    fake_service.seed_repo("acme", "test-key", "widgets", {"dw/keep.txt": "k\n"})
    fs = await connect(native, fake_service)
    await bounded(fs.readdir(f"{ROOT}/dw"))
    fake_service.wait("watchers", method="WatchEvoLog")
    loop = asyncio.get_running_loop()
    answers = []
    for r in range(20):
        path = f"dw/r{r}.txt"
        fake_service.control("/changes/apply_ops", {"org": "acme", "repo": "widgets",
                                                    "ops": [{"create_file": {"path": path, "content": "orig\n"}}]})
        for _ in range(500):  # bounded against a hang
            if await presented(fs, f"{ROOT}/{path}") == b"orig\n":
                break
            await asyncio.sleep(0.01)
        await bounded(fs.stat(f"{ROOT}/{path}"))
        other = loop.run_in_executor(None, lambda: fake_service.control(
            "/changes/apply_ops", {"org": "acme", "repo": "widgets", "ops": [OPS[op](path)]}))
        await asyncio.sleep(0.002 * (r % 10))
        try:
            await bounded(fs.write(f"{ROOT}/{path}", b"local\n"))
            answers.append("written")
        except OSError as e:
            answers.append(e.strerror)
        await other
        # A write that raised changed nothing: the service never holds its
        # bytes, where it was written nor where the other writer moved it.
        if answers[-1] != "written":
            assert b"local\n" not in (on_service(fake_service, path), on_service(fake_service, path + ".moved")), r
    for answer in answers:
        assert answer in ("written", STALE), answer
    assert await bounded(fs._close()) is None
    for r, answer in enumerate(answers):
        if answer != "written":
            path = f"dw/r{r}.txt"
            assert b"local\n" not in (on_service(fake_service, path), on_service(fake_service, path + ".moved")), r


# A recursive removal's tree, by what the service holds of it before the
# write (paths below the directory) and the file the write then makes or
# replaces.
TREES = {
    "made by the write": ({}, "f.txt"),
    "held with a sibling": ({"f.txt": "s\n", "g.txt": "g\n"}, "f.txt"),
    "nested, made by the write": ({}, "s/f.txt"),
    "nested, held with a sibling directory": ({"s/f.txt": "s\n", "t/g.txt": "g\n"}, "s/f.txt"),
}


@pytest.mark.asyncio
async def test_a_recursive_removal_right_after_a_write_inside_succeeds_beside_another_writer(native, fake_service):
    # The service drops a directory with its last entry: once the removal
    # has taken a directory's entries, the directory may be gone at the
    # service, and from the presentation as soon as another writer's change
    # resets it, before the removal reaches it. That is the removal done,
    # never a FileNotFoundError after entries went (5 to 47 of 60 rounds
    # raised so, by tree).
    rounds = 25
    seed = {"other/e.txt": "0\n"}
    for t, (held, _) in enumerate(TREES.values()):
        for r in range(rounds):
            seed.update({f"t{t}/d{r}/{path}": content for path, content in held.items()})
    fake_service.seed_repo("acme", "test-key", "widgets", seed)
    fs = await connect(native, fake_service)
    assert await bounded(fs.read(f"{ROOT}/other/e.txt")) == b"0\n"
    fake_service.wait("watchers", method="WatchEvoLog")
    failures = []
    with OtherWriter(fake_service, 0.02,
                     lambda i: {"modify_file": {"path": "other/e.txt", "content": f"{i}\n"}}) as other:
        for t, (tree, (_, written)) in enumerate(TREES.items()):
            for r in range(rounds):
                d = f"t{t}/d{r}"
                for _ in range(20):  # the other writer may overtake the write: it is made again
                    try:
                        await bounded(fs.write(f"{ROOT}/{d}/{written}", b"x\n"))
                        break
                    except OSError as e:
                        assert e.strerror == STALE, (tree, r, repr(e))
                else:
                    pytest.fail(f"{tree}: round {r}'s write never landed")
                try:
                    await bounded(fs.rm(f"{ROOT}/{d}", recursive=True))
                except OSError as e:
                    failures.append((tree, r, repr(e)))
                if await bounded(fs.exists(f"{ROOT}/{d}")):
                    failures.append((tree, r, "still presented"))
    assert other.applied >= 20
    assert failures == []
    assert await bounded(fs._close()) is None
    held = fake_service.control("/state", {"org": "acme", "repo": "widgets"})["changes"][0]["files"]
    assert [path for path in held if path != "other/e.txt"] == []
