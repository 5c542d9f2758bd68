"""Process exit: a program that used the module ends with the status it chose,
whichever way it ends (with or without `_close()`, after a refused connect,
while its first connect is still starting,
right after listing a large directory while the prefetcher walks it, with
calls still held at the service), and leaves no temporary directory behind.

Each case runs a short program in a fresh interpreter many times, a few side
by side: a crash at exit struck in about one run in four. NOLU_EXIT_RUNS
raises the number of runs per case and NOLU_EXIT_BIG_ENTRIES the size of the
large directory (the acceptance run: 200 runs, 100,000 entries)."""

from __future__ import annotations

import collections
import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import textwrap

import pytest

from conftest import NATIVE_PATH, PYTHON

RUNS = int(os.environ.get("NOLU_EXIT_RUNS", "10"))
BIG_ENTRIES = int(os.environ.get("NOLU_EXIT_BIG_ENTRIES", "2000"))
SIDE_BY_SIDE = 4
STATUS = 7  # what every program chooses; anything else is a failure
# Seconds: bounds against a hang, not measurements. A program takes about
# half a second here, and was seen to take 34 s on two busy cores beside
# the three others of its wave.
HANG = 300

FILES = {"README.md": "hello\n", "src/lib/util.py": "x = 1\n"}

PROGRAM = textwrap.dedent("""
    import asyncio, json, sys
    import nolu_sdk._native as m

    case, repo, cache, rest, grpc, arg = sys.argv[1:]
    root = f"/acme/{repo}"
    FORKS = 5  # children forked after connect in one run of the "fork" case
    CHILD_HANG = 120  # seconds: a bound against a child that never exits
    STATUS = %d

    def config(key="test-key", layout=None):
        disk = m.DiskCacheConfig(cache) if cache else None
        return m.NoluConfig("acme", key, [m.RepoConfig(repo)], layout=layout, disk_cache=disk,
                            api_base_url=rest, vcs_url=grpc)

    async def main():
        if case == "refused_first":
            # A layout is resolved at the service while connecting: with a
            # wrong key the service refuses, after the caches were opened.
            layout = json.dumps({"/w": {"kind": "repo", "name": repo, "mode": "rw"}})
            try:
                await m._NativeNoluFileSystem.connect(config("wrong-key", layout))
            except OSError:
                pass
            else:
                sys.exit("a connect with a wrong key succeeded")
        if case == "exit_while_connecting":
            # The exit comes while the process's first connect is still
            # starting the runtime's workers and gRPC.
            global connecting
            connecting = m._NativeNoluFileSystem.connect(config())
            return
        fs = await m._NativeNoluFileSystem.connect(config())
        if case == "list_big":
            assert len(await fs.readdir(f"{root}/d")) == int(arg)
            await fs._close()
            return
        if case.startswith("in_flight"):
            # Held at the service: none of these ends before the exit.
            global pending
            pending = [fs.read(f"{root}/README.md"), fs.write(f"{root}/run-{arg}.txt", b"held")]
            asyncio.ensure_future(fs.read(f"{root}/src/lib/util.py"))
            await asyncio.sleep(0.2)
            return
        await fs.write(f"{root}/run-{arg}.txt", b"written")
        assert await fs.read(f"{root}/run-{arg}.txt") == b"written"
        assert await fs.read(f"{root}/README.md") == b"hello\\n"
        if case == "killed":
            import os, signal
            os.kill(os.getpid(), signal.SIGKILL)
        if case == "fork":
            await forked_children(fs)
            assert await fs.read(f"{root}/README.md") == b"hello\\n"
        if case == "close":
            await fs._close()

    def refuses_every_use(fs):
        # In a child forked after connect: each use raises at once.
        for use in (lambda: fs.read(f"{root}/README.md"), lambda: fs.bash(), lambda: fs.watch(),
                    lambda: m._NativeNoluFileSystem.connect(config())):
            try:
                use()
            except RuntimeError as e:
                assert "fork or spawn" in str(e), e
            else:
                raise AssertionError("a forked child used the module")

    async def forked_children(fs):
        import multiprocessing, os, time
        for n in range(FORKS):
            pid = os.fork()
            if pid == 0:
                refuses_every_use(fs)
                sys.exit(STATUS)  # the interpreter's whole exit, in the child
            deadline = time.monotonic() + CHILD_HANG
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    sys.exit(f"forked child {n} did not exit")
                await asyncio.sleep(0.01)
            if os.waitstatus_to_exitcode(status) != STATUS:
                sys.exit(f"forked child {n} ended with {status}")
        child = multiprocessing.get_context("fork").Process(target=refuses_every_use, args=(fs,))
        child.start()
        child.join(CHILD_HANG)
        if child.exitcode != 0:
            child.kill()
            sys.exit(f"multiprocessing child ended with {child.exitcode}")

    asyncio.run(main())
    sys.exit(STATUS)
""" % STATUS)


def run_case(fake, case, *, cache=lambda run: True, repo=None, arg=None, between_waves=None):
    """Runs the program RUNS times, SIDE_BY_SIDE at once (slot n uses
    repository w{n} unless `repo` is given; `cache(run)`: whether that run
    has a disk cache); returns the failures."""

    def one(slot, run):
        work = tempfile.mkdtemp(prefix="nolu-exit-test-")
        try:
            tmp = os.path.join(work, "tmp")
            os.mkdir(tmp)
            args = [case, repo or f"w{slot}", os.path.join(work, "cache") if cache(run) else "", fake.rest_base_url,
                    fake.grpc_endpoint, str(arg if arg is not None else run)]
            env = dict(os.environ, TMPDIR=tmp, PYTHONPATH=str(NATIVE_PATH))
            out = subprocess.run([PYTHON, "-c", PROGRAM, *args], capture_output=True, env=env, timeout=HANG)
            left = sorted(os.listdir(tmp))
            if out.returncode != STATUS or left:
                return (out.returncode, left, out.stderr.decode(errors="replace")[-600:])
            return None
        finally:
            shutil.rmtree(work, ignore_errors=True)

    failures = []
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        for wave in range(0, RUNS, SIDE_BY_SIDE):
            runs = range(wave, min(wave + SIDE_BY_SIDE, RUNS))
            failures += [f for f in pool.map(lambda r: one(r - wave, r), runs) if f]
            if between_waves:
                between_waves()
    return failures


def report(failures):
    statuses = collections.Counter(status for status, _, _ in failures)
    first = failures[0] if failures else None
    return (f"{len(failures)} of {RUNS} runs ended badly (exit statuses {dict(statuses)}); "
            f"first: status {first[0]}, left in TMPDIR {first[1]}, stderr:\n{first[2]}" if first else "")


@pytest.fixture
def slots(fake_service):
    for n in range(SIDE_BY_SIDE):
        fake_service.seed_repo("acme", "test-key", f"w{n}", FILES)
    return fake_service


@pytest.mark.parametrize("case", ["close", "no_close", "refused_first", "exit_while_connecting"])
def test_exit_after_writing_and_reading_with_a_disk_cache(slots, case):
    failures = run_case(slots, case)
    assert not failures, report(failures)


# A child forked after connect (os.fork with the interpreter's whole exit,
# and multiprocessing's fork start): every use of the module raises at once,
# and the child exits with its status instead of waiting for good in the
# databases' static teardown; the parent goes on using its filesystem.
@pytest.mark.parametrize("disk_cache", [True, False], ids=["disk-cache", "no-disk-cache"])
def test_a_child_forked_after_connect_refuses_the_module_and_exits(slots, disk_cache):
    failures = run_case(slots, "fork", cache=lambda run: disk_cache)
    assert not failures, report(failures)


# A process killed with SIGKILL leaves its private temporary directories
# (the write-back buffer's and the ephemeral heap's, with its bytes in them);
# the next process that connects with the same TMPDIR removes them.
def test_a_killed_processs_temporary_directories_go_at_the_next_start(slots):
    work = tempfile.mkdtemp(prefix="nolu-exit-test-")
    try:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp, PYTHONPATH=str(NATIVE_PATH))

        def program(case, run):
            return subprocess.run([PYTHON, "-c", PROGRAM, case, "w0", "", slots.rest_base_url, slots.grpc_endpoint,
                                   str(run)], capture_output=True, env=env, timeout=HANG)

        # Each start removes what the run killed before it left.
        for run in range(3):
            out = program("killed", run)
            assert out.returncode == -9, out.stderr.decode(errors="replace")[-600:]
            left = sorted(os.listdir(tmp))
            assert [name.split("-")[:2] for name in left] == [["nolufs", "ephemeral"], ["nolufs", "wal"]], left
        out = program("close", 3)
        assert out.returncode == STATUS, out.stderr.decode(errors="replace")[-600:]
        assert os.listdir(tmp) == []
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_exit_right_after_listing_a_large_directory_while_prefetching(fake_service):
    fake_service.seed_repo("acme", "test-key", "big", {f"d/f{i}": f"{i}\n" for i in range(BIG_ENTRIES)})
    failures = run_case(fake_service, "list_big", repo="big", arg=BIG_ENTRIES)
    assert not failures, report(failures)


def test_exit_with_calls_held_in_flight(slots):
    for method in ("GetBlob", "ApplyOps"):
        slots.add_fault(method, "hold", count=0)
    # Every other run without a disk cache: its heaps are in TMPDIR then.
    # Each wave's programs have exited before their calls are let go.
    failures = run_case(slots, "in_flight", cache=lambda run: run % 2 == 0,
                        between_waves=lambda: slots.control("/release", {}))
    assert not failures, report(failures)

