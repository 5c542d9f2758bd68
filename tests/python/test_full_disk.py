"""The module on a full disk and on a damaged cache directory, as a program
meets them: small real filesystems (an ext4 image on a loop device, a
size-limited tmpfs) holding the disk cache, and cache directories with a
file or directory where the other belongs. Each program runs in its own
interpreter, so a crash fails the test instead of ending the run."""

import contextlib
import errno
import os
import shutil
import subprocess
import tempfile
import textwrap

import pytest

ROOT = "/acme/widgets"
KIB = 1024
MIB = 1024 * KIB


@contextlib.contextmanager
def small_disk(kind, size):
    """A fresh filesystem of `size` bytes mounted on a private directory;
    unmounted and removed afterwards. Skips where mounting is not allowed."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small filesystem needs root")
    work = tempfile.mkdtemp(prefix="nolu-disk-")
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    try:
        if kind == "tmpfs":
            cmd = ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", mnt]
        else:
            image = os.path.join(work, "ext4.img")
            with open(image, "wb") as f:
                f.truncate(size)
            made = subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True)
            if made.returncode != 0:
                pytest.skip("mkfs.ext4 failed: " + made.stderr.decode(errors="replace"))
            cmd = ["mount", "-o", "loop", image, mnt]
        mounted = subprocess.run(cmd, capture_output=True)
        if mounted.returncode != 0:
            pytest.skip(f"mounting {kind} failed: " + mounted.stderr.decode(errors="replace"))
        try:
            yield mnt
        finally:
            if subprocess.run(["umount", mnt], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", mnt], capture_output=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fill(mnt, leave):
    """Takes every free block (root's reserve too) with one file, then gives
    `leave` bytes of it back. Returns the file's path."""
    path = os.path.join(mnt, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        at = 0
        st = os.statvfs(mnt)
        step = st.f_bfree * st.f_frsize
        while step >= 4096:
            try:
                os.posix_fallocate(fd, at, step)
                at += step
            except OSError:
                step //= 2
        # What a large range's extent tree kept back, block by block.
        block = b"f" * 1024
        while True:
            try:
                os.pwrite(fd, block, at)
                os.fsync(fd)
            except OSError:
                break
            at += len(block)
        if leave:
            os.ftruncate(fd, max(at - leave, 0))
            os.fsync(fd)
    finally:
        os.close(fd)
    os.sync()
    return path


def program(fake, cache, body):
    """A program that connects with `cache` as its disk cache and runs
    `body` (statements of an async function, with `fs` bound); prints
    "done" at the end."""
    head = textwrap.dedent(f"""\
        import asyncio, errno, os
        import nolu_sdk._native as m
        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           disk_cache=m.DiskCacheConfig({cache!r}, max_size_bytes={64 * MIB}),
                           api_base_url={fake.rest_base_url!r}, vcs_url={fake.grpc_endpoint!r})
        def wait(awaitable):
            return asyncio.wait_for(awaitable, 20)
        async def refused(awaitable):
            try:
                await wait(awaitable)
            except OSError as e:
                assert e.errno == errno.ENOSPC, repr(e)
                return
            raise AssertionError("a write that needs disk succeeded on a full disk")
        async def main():
            fs = await wait(m._NativeNoluFileSystem.connect(cfg))
        """)
    # The program ends with os._exit: what it checks is done by then, and
    # the interpreter's own exit is another test's subject.
    tail = textwrap.dedent("""\
            await wait(fs._close())
        asyncio.run(main())
        print("done", flush=True)
        os._exit(0)
        """)
    return head + textwrap.indent(textwrap.dedent(body).strip("\n") + "\n", "    ") + tail


def run_program(run_python, code, env=None):
    out = run_python(code, timeout=120, env=env)
    assert out.returncode == 0, f"exit status {out.returncode}\n" + out.stderr.decode(errors="replace")[-3000:]
    assert out.stdout.endswith(b"done\n"), out.stdout


@pytest.fixture
def ignoring_repo(fake_service):
    fake_service.seed_repo("acme", "test-key", "widgets", {
        "README.md": "hello\n",
        ".gitignore": "*.log\n",
    })
    return fake_service


# A filesystem that starts on a disk with no room (a cache left there by an
# earlier run, or none yet): it connects and reads; each write that needs
# disk fails with ENOSPC (a tracked file through the write-back buffer, an
# ignored one through the ephemeral heap) and the process lives on; once
# the disk has room again, the same process writes both.
@pytest.mark.parametrize("kind,leave,earlier_run", [
    ("ext4", 0, True), ("ext4", 64 * KIB, False), ("ext4", 512 * KIB, True),
    ("tmpfs", 0, False), ("tmpfs", 64 * KIB, True), ("tmpfs", 512 * KIB, False),
], ids=["ext4-0-cache-left", "ext4-64k-no-cache", "ext4-512k-cache-left",
        "tmpfs-0-no-cache", "tmpfs-64k-cache-left", "tmpfs-512k-no-cache"])
def test_a_full_disk_leaves_reads_working_and_refuses_only_writes(run_python, ignoring_repo, kind, leave,
                                                                  earlier_run):
    with small_disk(kind, 32 * MIB) as mnt:
        cache = os.path.join(mnt, "cache")
        if earlier_run:
            run_program(run_python, program(ignoring_repo, cache, f"""
                assert await wait(fs.read("{ROOT}/README.md")) == b"hello\\n"
                await wait(fs.write("{ROOT}/README.md", b"hello again\\n"))
                await wait(fs.write("{ROOT}/notes.log", b"local"))
            """))
        filler = fill(mnt, leave)
        big = 4 * MIB
        run_program(run_python, program(ignoring_repo, cache, f"""
            assert await wait(fs.read("{ROOT}/README.md")) in (b"hello\\n", b"hello again\\n")
            await refused(fs.write("{ROOT}/big.txt", bytes({big})))
            await refused(fs.write("{ROOT}/big.log", bytes({big})))
            # A new file whose write failed is not left behind, empty.
            await refused(fs.write("{ROOT}/never.txt", bytes({big})))
            await refused(fs.append("{ROOT}/sub/never.txt", bytes({big})))
            for path in ("{ROOT}/never.txt", "{ROOT}/sub/never.txt"):
                assert not await wait(fs.exists(path)), path
            assert "never.txt" not in await wait(fs.readdir("{ROOT}"))
            os.remove({filler!r})
            os.sync()
            await wait(fs.write("{ROOT}/big.txt", b"b" * {big}))
            await wait(fs.write("{ROOT}/big.log", b"l" * {big}))
            assert await wait(fs.read("{ROOT}/big.log")) == b"l" * {big}
        """))
    stored = ignoring_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "big.txt"})
    assert len(stored["content"]) == big
    assert_never_sent(ignoring_repo, "never.txt", "sub/never.txt")


def assert_never_sent(fake, *paths):
    for path in paths:
        assert not any(path in str(call) for call in fake.calls("ApplyOps")), path


# Without a disk cache the write-back buffer lives in $TMPDIR: a full one
# fails a new file's write the same way, and leaves no empty file that the
# sweeper or the close would publish.
def test_a_full_tmpdir_fails_a_new_files_write_and_leaves_nothing(run_python, ignoring_repo):
    with small_disk("tmpfs", 256 * KIB) as mnt:
        code = textwrap.dedent(f"""\
            import asyncio, errno, os
            import nolu_sdk._native as m
            cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                               api_base_url={ignoring_repo.rest_base_url!r}, vcs_url={ignoring_repo.grpc_endpoint!r})
            async def main():
                fs = await asyncio.wait_for(m._NativeNoluFileSystem.connect(cfg), 20)
                try:
                    await asyncio.wait_for(fs.write("{ROOT}/new.txt", bytes(400_000)), 20)
                    raise AssertionError("written")
                except OSError as e:
                    assert e.errno == errno.ENOSPC, repr(e)
                assert not await fs.exists("{ROOT}/new.txt")
                await asyncio.sleep(1.5)  # a sweep's worth
                await asyncio.wait_for(fs._close(), 20)
            asyncio.run(main())
            print("done", flush=True)
            os._exit(0)
            """)
        run_program(run_python, code, env=dict(os.environ, TMPDIR=mnt))
    assert_never_sent(ignoring_repo, "new.txt")


def make_odd(cache):
    """Puts a file where the cache keeps a directory, and a directory where
    a database keeps a file."""
    for name in ("blobs", "trees", "wal", "ephemeral"):
        path = os.path.join(cache, name)
        shutil.rmtree(path, ignore_errors=True)
        with open(path, "w") as f:
            f.write("not a directory")
    lock = os.path.join(cache, "conflicts", "LOCK")
    if os.path.isfile(lock):
        os.remove(lock)
    os.makedirs(os.path.join(lock, "inside"), exist_ok=True)


def make_odd_inside(cache):
    """A LOCK and a table file of each database that are directories."""
    for name in ("blobs", "trees"):
        db = os.path.join(cache, name)
        os.remove(os.path.join(db, "LOCK"))
        os.makedirs(os.path.join(db, "LOCK", "inside"))
        tables = [f for f in os.listdir(db) if f.endswith(".sst")]
        for table in tables[:1]:
            os.remove(os.path.join(db, table))
            os.makedirs(os.path.join(db, table, "inside"))


def assert_cache_on_disk(cache):
    for name in ("blobs", "trees", "conflicts"):
        db = os.path.join(cache, name)
        assert os.path.isdir(db) and not os.path.islink(db), name
        assert os.path.isfile(os.path.join(db, "CURRENT")), name
        assert os.path.isfile(os.path.join(db, "LOCK")), name
    for name in ("wal", "ephemeral"):
        assert os.path.isdir(os.path.join(cache, name)), name


# A cache directory with a file where a directory belongs, or a directory
# where a file belongs, as a crash or a user's cleanup leaves it: the start,
# reads and writes go on, the cache's own names are made whole again, and
# the next start uses the disk tiers (nothing stays memory-only for good).
@pytest.mark.parametrize("damage", [make_odd, make_odd_inside], ids=["files-for-directories",
                                                                     "directories-for-files"])
def test_a_damaged_cache_directory_never_stops_a_start(run_python, ignoring_repo, tmp_path, damage):
    cache = str(tmp_path / "cache")
    work = f"""
        assert await wait(fs.read("{ROOT}/README.md")) in (b"hello\\n", b"hello again\\n")
        await wait(fs.write("{ROOT}/README.md", b"hello again\\n"))
        await wait(fs.write("{ROOT}/notes.log", b"local"))
        assert await wait(fs.read("{ROOT}/notes.log")) == b"local"
    """
    run_program(run_python, program(ignoring_repo, cache, work))
    damage(cache)
    run_program(run_python, program(ignoring_repo, cache, work))
    assert_cache_on_disk(cache)
    run_program(run_python, program(ignoring_repo, cache, work))
