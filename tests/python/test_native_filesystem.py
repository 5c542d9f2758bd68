"""The filesystem object over the fake service: connecting, the reading,
metadata, change and bookmark methods, argument errors raised at the call,
cancellation, lifetimes, and the watcher."""

import array
import asyncio
import errno
import gc
import json
import pathlib
import re
import textwrap
import threading

import pytest

ROOT = "/acme/widgets"
WAIT = 20  # seconds: a bound against a hang, not a measurement


def make_config(native, fake, repos=None, **extra):
    return native.NoluConfig("acme", "test-key", repos or [native.RepoConfig("widgets")],
                             api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint, **extra)


async def connect(native, fake, repos=None, **extra):
    config = make_config(native, fake, repos, **extra)
    return await asyncio.wait_for(native._NativeNoluFileSystem.connect(config), WAIT)


def bounded(awaitable):
    return asyncio.wait_for(awaitable, WAIT)


# ------------------------------------------------------------------ connect


def test_connect_outside_a_loop_and_with_a_wrong_config_raise_at_the_call(native, fake_service):
    with pytest.raises(TypeError, match=r"^argument 'config': "):
        native._NativeNoluFileSystem.connect("acme")
    with pytest.raises(RuntimeError, match="no running event loop"):
        native._NativeNoluFileSystem.connect(make_config(native, fake_service))


@pytest.mark.asyncio
@pytest.mark.parametrize("repos, extra, message", [
    (lambda n: [n.RepoConfig("widgets", bookmark="main", change_id="k" * 32)], {},
     "^bookmark and change_id are mutually exclusive$"),
    (lambda n: [n.RepoConfig("widgets", change_id="nothex")], {}, "^invalid reverse-hex change ID 'nothex': "),
    (lambda n: None, {"layout": "["}, "^layout must be a valid LayoutSpec JSON document: "),
], ids=["both-revisions", "bad-change-id", "bad-layout"])
async def test_configuration_errors_are_raised_when_awaited(native, fake_repo, repos, extra, message):
    awaitable = native._NativeNoluFileSystem.connect(make_config(native, fake_repo, repos(native), **extra))
    assert asyncio.isfuture(awaitable)
    with pytest.raises(ValueError, match=message):
        await bounded(awaitable)


@pytest.mark.asyncio
@pytest.mark.parametrize("field, settings", [
    ("api_key", {"api_key": "test-key\r\n"}),
    ("api_key", {"api_key": "test\x00key"}),
    ("api_base_url", {"api_base_url": "ht!tp://fake"}),
    ("vcs_url", {"vcs_url": "nonsense"}),
    ("org", {"org": "ac/me"}),
    ("repos[0].name", {"repos": lambda n: [n.RepoConfig("wid\ngets")]}),
    ("repos[0].bookmark", {"repos": lambda n: [n.RepoConfig("widgets", bookmark="ma\x00in")]}),
    ("mounted_repos[0]", {"mounted_repos": [".."]}),
    ("disk_cache.path", {"disk_cache": lambda n, cache: n.DiskCacheConfig(f"{cache}\x00more")}),
])
async def test_settings_that_cannot_work_are_refused_at_connect_naming_the_field(native, fake_repo, tmp_path, field,
                                                                               settings):
    # Each used to connect to an empty or misplaced filesystem without a word.
    cache = tmp_path / "cache"
    values = {"org": "acme", "api_key": "test-key", "repos": lambda n: [n.RepoConfig("widgets")],
              "api_base_url": fake_repo.rest_base_url, "vcs_url": fake_repo.grpc_endpoint}
    values.update(settings)
    if "disk_cache" in values:
        values["disk_cache"] = values["disk_cache"](native, cache)
    values["repos"] = values["repos"](native)
    config = native.NoluConfig(values.pop("org"), values.pop("api_key"), values.pop("repos"), **values)
    fake_repo.clear_calls()
    with pytest.raises(ValueError, match=rf"^{re.escape(field)} "):
        await bounded(native._NativeNoluFileSystem.connect(config))
    assert fake_repo.calls() == [], "nothing may be asked of the service"
    assert not cache.exists(), "nothing may be made at a cut-off path"


# ------------------------------------------------------------------ reading


@pytest.mark.asyncio
async def test_reading_methods_give_contents_listings_and_status(native, fake_repo):
    fs = await connect(native, fake_repo)
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"hello\n"
    assert await bounded(fs.readdir("/")) == ["acme"]
    assert sorted(await bounded(fs.readdir(ROOT))) == ["README.md", "link", "src"]
    assert await bounded(fs.readlink(f"{ROOT}/link")) == "README.md"
    assert await bounded(fs.realpath(f"{ROOT}/link")) == f"{ROOT}/README.md"
    assert fs.resolve_path(f"{ROOT}/src", "../README.md") == f"{ROOT}/README.md"
    metadata = await bounded(fs.get_metadata(f"{ROOT}/README.md"))
    assert metadata["org"] == "acme" and metadata["repo"] == "widgets"

    # (method, path, is_file, is_directory, is_symbolic_link, mode, size)
    for method, path, *expected in [
        ("stat", f"{ROOT}/README.md", True, False, False, 0o644, 6),
        ("stat", f"{ROOT}/src/main.py", True, False, False, 0o755, 12),
        ("stat", f"{ROOT}/link", True, False, False, 0o644, 6),
        ("lstat", f"{ROOT}/link", False, False, True, None, None),
        ("stat", f"{ROOT}/src", False, True, False, 0o755, None),
    ]:
        st = await bounded(getattr(fs, method)(path))
        got = [st.is_file, st.is_directory, st.is_symbolic_link, st.mode, st.size]
        assert [g if e is not None else None for g, e in zip(got, expected)] == expected, (method, path)
        assert isinstance(st.mtime_ms, float)
        with pytest.raises(AttributeError):
            st.size = 1

    for path, found in [("/", True), ("relative", False), (f"{ROOT}/missing", False), (f"{ROOT}/link", True),
                        ("/../x", False)]:
        assert await bounded(fs.exists(path)) is found, path


ERRNO_OF = {FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR, NotADirectoryError: errno.ENOTDIR}


@pytest.mark.asyncio
@pytest.mark.parametrize("method, path, error, message", [
    ("read", f"{ROOT}/missing.txt", FileNotFoundError, "path not found"),
    ("read", f"{ROOT}/src", IsADirectoryError, None),
    ("read", "relative.txt", ValueError, "invalid argument: path must be absolute, got 'relative.txt'"),
    ("readdir", f"{ROOT}/README.md", NotADirectoryError, None),
    ("readlink", f"{ROOT}/README.md", ValueError, "invalid argument: not a symlink"),
    ("stat", f"{ROOT}/nope/deeper", FileNotFoundError, None),
])
async def test_failures_reach_the_awaiting_coroutine_as_mapped_exceptions(native, fake_repo, method, path, error,
                                                                          message):
    fs = await connect(native, fake_repo)
    awaitable = getattr(fs, method)(path)
    with pytest.raises(error) as raised:
        await bounded(awaitable)
    assert type(raised.value) is error
    if issubclass(error, OSError):
        # The errno its class names, and the path the call was given.
        assert (raised.value.errno, raised.value.filename) == (ERRNO_OF[error], path)
        if message is not None:
            assert raised.value.strerror == message
    elif message is not None:
        assert str(raised.value) == message


@pytest.mark.asyncio
async def test_argument_errors_are_raised_at_the_call(native, fake_repo):
    fs = await connect(native, fake_repo)
    for call, error, pattern in [
        (lambda: fs.read(1), TypeError, r"^argument 'path': "),
        (lambda: fs.read(pathlib.PurePosixPath(ROOT)), TypeError, r"^argument 'path': "),
        (lambda: fs.read(), TypeError, r"missing required argument 'path'"),
        (lambda: fs.read(ROOT, ROOT), TypeError, r"at most 1 positional argument"),
        (lambda: fs.resolve_path(ROOT, 2), TypeError, r"^argument 'path': "),
        (lambda: fs.list_changes("widgets", limit=-1), TypeError, r"^argument 'limit': "),
        (lambda: fs.list_changes("widgets", limit=None), TypeError, r"^argument 'limit': "),
        (lambda: fs.list_changes("widgets", 5), TypeError, r"at most 1 positional argument"),
        (lambda: fs.move_bookmark("widgets", "main", "k" * 32, 1), TypeError, r"^argument 'allow_backwards': "),
        (lambda: fs.new_change("widgets"), ValueError, r"^specify either bookmark or change_id$"),
        (lambda: fs.edit_change("widgets", bookmark=None), ValueError, r"^specify either bookmark or change_id$"),
        (lambda: fs.new_change("widgets", bookmark="main", change_id="x"), ValueError,
         r"^bookmark and change_id are mutually exclusive$"),
        (lambda: fs.move_bookmark("widgets", "main", "nothex"), ValueError,
         r"^invalid reverse-hex change ID 'nothex': "),
        (lambda: fs.resolve_path("relative", "x"), ValueError, r"^invalid argument: path must be absolute"),
    ]:
        with pytest.raises(error, match=pattern):
            call()


def test_conversion_comes_before_the_loop_is_asked_for(native, fake_repo):
    fs = asyncio.run(connect(native, fake_repo))
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        fs.read(1)
    with pytest.raises(ValueError, match="specify either bookmark or change_id"):
        fs.new_change("widgets")
    with pytest.raises(RuntimeError, match="no running event loop"):
        fs.read(f"{ROOT}/README.md")
    assert fs.resolve_path("/a", "b") == "/a/b"


# ------------------------------------------------------------------ writing


@pytest.mark.asyncio
async def test_write_and_append_reach_the_service_before_they_return(native, fake_repo):
    fs = await connect(native, fake_repo)
    path = f"{ROOT}/README.md"
    assert await bounded(fs.write(path, b"bye\n")) is None
    stored = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "README.md"})
    assert stored["content"] == "bye\n"
    assert await bounded(fs.append(path, bytearray(b"more"))) is None
    assert fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "README.md"})["content"] == "bye\nmore"
    # Any sequence of small ints is bytes too.
    assert await bounded(fs.write(path, [104, 105])) is None
    assert await bounded(fs.read(path)) == b"hi"
    # Any object with a buffer is its bytes in order, as bytes() gives them,
    # held or copied, in one piece or not.
    large = bytes(range(256)) * 8192
    for content in (memoryview(b"abc"), memoryview(b"abcdef")[::2], array.array("H", [0x6968]),
                    memoryview(large), bytearray(large), memoryview(large)[1::3], memoryview(large)[::-1],
                    memoryview(array.array("I", range(1000)))[::-3], memoryview(bytes(range(24))).cast("B", (4, 6))):
        assert await bounded(fs.write(path, content)) is None
        assert await bounded(fs.read(path)) == bytes(content), type(content)
    assert fake_repo.calls("ApplyOps"), "no ApplyOps reached the service"


@pytest.mark.asyncio
async def test_content_is_taken_at_the_call_and_the_buffer_is_the_callers_again(native, fake_repo):
    # What is written is the content as it was when write() or append() was
    # called, and the caller's buffer is free as soon as the call returns:
    # a bytearray resized right after the call, and again right after the
    # await, never raises BufferError (3-5 of 40 did, while the write held
    # a view of it released later on another thread).
    fs = await connect(native, fake_repo)
    path = f"{ROOT}/taken.bin"
    buf = bytearray(b"a" * ((1 << 20) + 4096))
    for round in range(40):
        taken = bytes(buf)
        pending = fs.write(path, buf)
        buf[:8] = b"changed!"
        buf.extend(b"y")
        await bounded(pending)
        buf.extend(b"z")
        if round % 10 == 0:
            assert await bounded(fs.read(path)) == taken, round
    assert await bounded(fs.read(path)) == taken
    # So for views and arrays, in one piece or strided, written or appended.
    items = array.array("B", b"v" * 300_000)
    for view, call in [(memoryview(items), fs.write), (memoryview(items)[::-2], fs.append)]:
        before = await bounded(fs.read(path)) if call == fs.append else b""
        taken = bytes(view)
        pending = call(path, view)
        items[0:4] = array.array("B", b"WXYZ")
        items[-4:] = array.array("B", b"WXYZ")
        await bounded(pending)
        assert await bounded(fs.read(path)) == before + taken
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
async def test_write_failures(native, fake_repo):
    fs = await connect(native, fake_repo)
    for call, pattern in [
        (lambda: fs.write(f"{ROOT}/README.md", "text"), r"^argument 'content': "),
        (lambda: fs.write(f"{ROOT}/README.md", [1, 300]), r"^argument 'content': item 1 "),
        (lambda: fs.append(f"{ROOT}/README.md", None), r"^argument 'content': "),
        (lambda: fs.write(b"/acme", b""), r"^argument 'path': "),
    ]:
        with pytest.raises(TypeError, match=pattern):
            call()
    with pytest.raises(IsADirectoryError):
        await bounded(fs.write(f"{ROOT}/src", b"x"))
    with pytest.raises(IsADirectoryError):
        await bounded(fs.append(f"{ROOT}/src", b""))


@pytest.mark.asyncio
async def test_directories_new_files_and_links(native, fake_repo):
    fs = await connect(native, fake_repo)
    # One byte to a path whose directories do not exist: made, and sent.
    assert await bounded(fs.write(f"{ROOT}/a/b/c/new.txt", b"1")) is None
    stored = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "a/b/c/new.txt"})
    assert stored["content"] == "1" and stored["mode"] == "100644"
    assert (await bounded(fs.stat(f"{ROOT}/a/b/c/new.txt"))).mode == 0o644
    # An append to a missing file writes it.
    assert await bounded(fs.append(f"{ROOT}/fresh.txt", b"first")) is None
    assert await bounded(fs.read(f"{ROOT}/fresh.txt")) == b"first"

    assert await bounded(fs.mkdir(f"{ROOT}/made")) is None
    assert (await bounded(fs.stat(f"{ROOT}/made"))).is_directory
    with pytest.raises(FileExistsError):
        await bounded(fs.mkdir(f"{ROOT}/made"))
    assert await bounded(fs.mkdir(f"{ROOT}/made", recursive=True)) is None
    assert await bounded(fs.mkdir(f"{ROOT}/deep/er/est", recursive=True)) is None
    with pytest.raises(FileNotFoundError):
        await bounded(fs.mkdir(f"{ROOT}/nope/child"))
    with pytest.raises(TypeError, match=r"^argument 'recursive': "):
        fs.mkdir(f"{ROOT}/x", recursive=1)

    assert await bounded(fs.symlink("README.md", f"{ROOT}/to-readme")) is None
    assert await bounded(fs.readlink(f"{ROOT}/to-readme")) == "README.md"
    assert await bounded(fs.read(f"{ROOT}/to-readme")) == b"hello\n"
    with pytest.raises(OSError) as too_long:
        await bounded(fs.symlink("x" * 5000, f"{ROOT}/long"))
    assert (too_long.value.errno, too_long.value.strerror) == (errno.ENAMETOOLONG, "name too long: 5000 > 4096")
    # An existing name refused by the inode layer keeps its errno.
    with pytest.raises(FileExistsError) as raised:
        await bounded(fs.symlink("README.md", f"{ROOT}/to-readme"))
    assert raised.value.errno == errno.EEXIST
    # A dangling link: missing for exists(), present for lstat().
    assert await bounded(fs.symlink("nowhere", f"{ROOT}/dangling")) is None
    assert await bounded(fs.exists(f"{ROOT}/dangling")) is False
    assert (await bounded(fs.lstat(f"{ROOT}/dangling"))).is_symbolic_link


@pytest.mark.asyncio
async def test_copies_and_moves(native, fake_repo):
    fs = await connect(native, fake_repo)
    assert await bounded(fs.cp(f"{ROOT}/README.md", f"{ROOT}/copy.md")) is None
    assert await bounded(fs.read(f"{ROOT}/copy.md")) == b"hello\n"
    with pytest.raises(IsADirectoryError):
        await bounded(fs.cp(f"{ROOT}/src", f"{ROOT}/src2"))
    assert await bounded(fs.cp(f"{ROOT}/src", f"{ROOT}/src2", recursive=True)) is None
    assert await bounded(fs.read(f"{ROOT}/src2/lib/util.py")) == b"x = 1\n"
    with pytest.raises(FileExistsError):
        await bounded(fs.cp(f"{ROOT}/src", f"{ROOT}/src2", recursive=True))
    with pytest.raises(ValueError, match="cannot copy a directory into itself"):
        await bounded(fs.cp(f"{ROOT}/src", f"{ROOT}/src/inner", recursive=True))

    assert await bounded(fs.mv(f"{ROOT}/copy.md", f"{ROOT}/moved.md")) is None
    assert await bounded(fs.exists(f"{ROOT}/copy.md")) is False
    assert await bounded(fs.read(f"{ROOT}/moved.md")) == b"hello\n"
    with pytest.raises(FileNotFoundError):
        await bounded(fs.mv(f"{ROOT}/copy.md", f"{ROOT}/again.md"))
    with pytest.raises(TypeError, match=r"^argument 'recursive': "):
        fs.cp(f"{ROOT}/src", f"{ROOT}/x", recursive=1)
    with pytest.raises(TypeError, match=r"^argument 'dest': "):
        fs.mv(f"{ROOT}/moved.md", pathlib.PurePosixPath(f"{ROOT}/x"))


@pytest.mark.asyncio
async def test_mode_times_and_removal(native, fake_repo):
    fs = await connect(native, fake_repo)
    readme = f"{ROOT}/README.md"
    # A file takes 0o755 for any execute bit, else 0o644.
    assert await bounded(fs.chmod(readme, 0o700)) is None
    assert (await bounded(fs.stat(readme))).mode == 0o755
    assert await bounded(fs.chmod(readme, 0o600)) is None
    assert (await bounded(fs.stat(readme))).mode == 0o644
    assert await bounded(fs.utimes(readme, -1500.0, 1_700_000_000_000.0)) is None

    with pytest.raises(IsADirectoryError):
        await bounded(fs.rm(f"{ROOT}/src"))
    with pytest.raises(FileNotFoundError):
        await bounded(fs.rm(f"{ROOT}/missing"))
    assert await bounded(fs.rm(f"{ROOT}/missing", force=True)) is None
    assert await bounded(fs.rm(f"{ROOT}/src", recursive=True, force=None)) is None
    assert not await bounded(fs.exists(f"{ROOT}/src"))
    state = fake_repo.control("/state", {"org": "acme", "repo": "widgets"})
    head = [c for c in state["changes"] if c["change_id"] == state["head_change_id"]]
    assert head and not any(p.startswith("src/") for p in head[0]["files"]), head

    tail = ": cannot convert float seconds to Duration: value is either too big or NaN"
    for call, error, pattern in [
        (lambda: fs.chmod(readme, -1), TypeError, r"^argument 'mode': "),
        (lambda: fs.chmod(readme, 2 ** 32), TypeError, r"^argument 'mode': "),
        (lambda: fs.chmod(readme, "0o644"), TypeError, r"^argument 'mode': "),
        (lambda: fs.rm(readme, recursive=1), TypeError, r"^argument 'recursive': "),
        (lambda: fs.rm(readme, force="yes"), TypeError, r"^argument 'force': "),
        (lambda: fs.utimes(readme, "now", 0.0), TypeError, r"^argument 'atime_ms': "),
        (lambda: fs.utimes(readme, float("nan"), 0.0), ValueError, "^invalid atime_ms NaN" + tail),
        (lambda: fs.utimes(readme, 0.0, 1e16), ValueError, "^invalid mtime_ms 10000000000000000" + tail),
    ]:
        with pytest.raises(error, match=pattern):
            call()


@pytest.mark.asyncio
async def test_a_write_into_a_read_only_repository_is_erofs(native, fake_repo):
    fs = await connect(native, fake_repo, repos=[native.RepoConfig("widgets", read_only=True)])
    with pytest.raises(OSError) as raised:
        await bounded(fs.write(f"{ROOT}/README.md", b"x"))
    assert raised.value.errno == errno.EROFS
    assert raised.value.strerror == "repo is read-only"


@pytest.mark.asyncio
async def test_a_path_holding_a_nul_is_refused_and_close_and_checkpoint_still_work(native, fake_repo):
    fs = await connect(native, fake_repo)
    nul = f"{ROOT}/n\x00ul.txt"
    for call in [
        lambda: fs.write(nul, b"x"),
        lambda: fs.append(nul, b"x"),
        lambda: fs.mkdir(f"{ROOT}/d\x00ir", recursive=True),
        lambda: fs.symlink("README.md", nul),
        lambda: fs.symlink("READ\x00ME.md", f"{ROOT}/link2"),
        lambda: fs.mv(f"{ROOT}/README.md", nul),
        lambda: fs.read(nul),
    ]:
        with pytest.raises(ValueError, match="NUL byte"):
            await bounded(call())
    assert await bounded(fs.exists(nul)) is False
    assert sorted(await bounded(fs.readdir(ROOT))) == ["README.md", "link", "src"]
    assert not fake_repo.calls("ApplyOps")
    await bounded(fs.write(f"{ROOT}/README.md", b"kept\n"))
    assert await bounded(fs.checkpoint("widgets", "after a refused path")) is not None
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
async def test_a_write_the_service_refuses_as_invalid_fails_once_and_queues_nothing(native, fake_repo):
    fs = await connect(native, fake_repo)
    # The service refuses the next two operations for good: one modifies a
    # file, one creates one. Each write fails and leaves the file as it was;
    # nothing stays queued to fail every later close or checkpoint.
    fake_repo.add_fault("ApplyOps", "fail", code="INVALID_ARGUMENT", message="refused", count=2)
    for path, before in ((f"{ROOT}/README.md", b"hello\n"), (f"{ROOT}/new.txt", None)):
        with pytest.raises(OSError, match="the service refused it as invalid"):
            await bounded(fs.write(path, b"refused content"))
        if before is None:
            assert await bounded(fs.exists(path)) is False
        else:
            assert await bounded(fs.read(path)) == before
            assert (await bounded(fs.stat(path))).size == len(before)
    assert await bounded(fs.checkpoint("widgets", "nothing refused is left")) is not None
    assert await bounded(fs._close()) is None
    assert len(fake_repo.calls("ApplyOps")) == 2
    # Written again, a file is published again.
    await bounded(fs.write(f"{ROOT}/new.txt", b"accepted"))
    assert fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "new.txt"})["content"] == "accepted"


@pytest.mark.asyncio
async def test_content_over_the_clients_own_limit_is_refused_at_once_and_wedges_nothing(native, fake_repo):
    # The service's policy lets no operation carry more than 1000 bytes
    # inline: the client refuses such content before sending it, every time.
    # Each way of writing fails at once; nothing stays queued to fail (or
    # hold up) a later write, checkpoint, shell run or close.
    fake_repo.control("/settings", {"apply_ops_policy": {"max_inline_data_bytes": 1000}})
    fs = await connect(native, fake_repo)
    big = b"x" * 5000
    for name, call in [
        ("README.md", lambda: fs.write(f"{ROOT}/README.md", big)),
        ("new.txt", lambda: fs.write(f"{ROOT}/new.txt", big)),
        ("src/lib/util.py", lambda: fs.append(f"{ROOT}/src/lib/util.py", big)),
    ]:
        with pytest.raises(OSError, match="file too large: 5[0-9]{3} bytes, over the 1000-byte limit of one file"):
            await bounded(call())
    result = await bounded(fs.bash(cwd=ROOT).exec("printf '%05000d' 0 > shell.txt; echo done"))
    assert result.stdout == b"done\n" and b"shell.txt: file too large: 5000 bytes, over the 1000-byte limit" in result.stderr
    # A local-only file is never sent: no limit of the service's applies.
    await bounded(fs.write(f"{ROOT}/local.swp", big))
    assert await bounded(fs.read(f"{ROOT}/local.swp")) == big
    refused = len(fake_repo.calls("ApplyOps"))
    await bounded(fs.write(f"{ROOT}/other.txt", b"small\n"))
    assert await bounded(fs.checkpoint("widgets", "nothing refused is left")) is not None
    assert (await bounded(fs.bash(cwd=ROOT).exec("ls other.txt"))).exit_code == 0
    assert await bounded(fs._close()) is None
    # Only the write of other.txt was sent since; the refused content never was.
    sent = [json.dumps(c) for c in fake_repo.calls("ApplyOps")[refused:]]
    assert sent and all("other.txt" in c for c in sent)
    for path in ("README.md", "src/lib/util.py"):
        assert "xxxx" not in fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": path})["content"]
    for path in ("new.txt", "shell.txt"):
        with pytest.raises(Exception, match="404|not found"):
            fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": path})


# For a child process: its peak resident memory, and a reset of that peak.
_PEAK_MEMORY = textwrap.dedent("""
    def peak_kib():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
""")


def _warmed_child(fake, body):
    """Code for a child process: `body` runs in `main()` with `fs`
    connected to acme/widgets after a first write (the repository's limits
    are known, threads are up), _PEAK_MEMORY's helpers at hand."""
    return _PEAK_MEMORY + textwrap.dedent(f"""
        import array, asyncio, mmap, sys, time
        import nolu_sdk._native as m

        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           api_base_url={fake.rest_base_url!r}, vcs_url={fake.grpc_endpoint!r})
        async def main():
            fs = await m._NativeNoluFileSystem.connect(cfg)
            await fs.write("{ROOT}/warm.txt", b"warm")
        """) + textwrap.indent(textwrap.dedent(body), "    ") + "\nasyncio.run(main())\n"


def test_content_over_the_limit_is_refused_before_it_is_copied(run_python, fake_repo):
    # Content over the client's per-file limit is refused before anything
    # copies it, whatever object holds it: the process's peak memory does
    # not grow by the content's size (it grew by three times that for bytes,
    # and by more for a memoryview, read item by item), and the files stay
    # as they were.
    fake_repo.control("/settings", {"apply_ops_policy": {"max_inline_data_bytes": 4 << 20}})
    code = _warmed_child(fake_repo, f"""
            big = b"x" * (64 << 20)
            view, mutable, items = memoryview(big), bytearray(big), array.array("B", big)
            # 512 MiB seen through strides: untouched anonymous pages, so
            # only a copy would make them resident.
            mapped = mmap.mmap(-1, 1 << 30)
            strided, reversed_view = memoryview(mapped)[::2], memoryview(mapped)[: 512 << 20][::-1]
            for name, call in [("write new", lambda: fs.write("{ROOT}/new.bin", big)),
                               ("write existing", lambda: fs.write("{ROOT}/README.md", big)),
                               ("append", lambda: fs.append("{ROOT}/README.md", big)),
                               ("write memoryview", lambda: fs.write("{ROOT}/new.bin", view)),
                               ("write bytearray", lambda: fs.write("{ROOT}/README.md", mutable)),
                               ("append array", lambda: fs.append("{ROOT}/README.md", items)),
                               ("write strided", lambda: fs.write("{ROOT}/new.bin", strided)),
                               ("append reversed", lambda: fs.append("{ROOT}/README.md", reversed_view))]:
                reset_peak()
                before = peak_kib()
                start = time.process_time()
                try:
                    await call()
                    print(name, "written")
                except OSError as e:
                    print(name, type(e).__name__, e.errno, e.strerror)
                print(name, "used CPU", time.process_time() - start)
                print(name, "grew", (peak_kib() - before) // 1024, "MiB")
            print("README", await fs.read("{ROOT}/README.md"))
            print("new.bin exists", await fs.exists("{ROOT}/new.bin"))
            # A large write within the limit still lands, and its content
            # object (held, not copied) is released once the write is done.
            fits = bytes(range(256)) * 4096 * 2
            held = sys.getrefcount(fits)
            await fs.write("{ROOT}/fits.bin", fits)
            for _ in range(200):
                if sys.getrefcount(fits) == held:
                    break
                await asyncio.sleep(0.01)
            print("fits", await fs.read("{ROOT}/fits.bin") == fits, sys.getrefcount(fits) == held)
            await fs._close()
        """)
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    lines = out.stdout.decode().splitlines()
    for name, size in [("write new", 64 << 20), ("write existing", 64 << 20), ("append", (64 << 20) + 6),
                       ("write memoryview", 64 << 20), ("write bytearray", 64 << 20),
                       ("append array", (64 << 20) + 6), ("write strided", 512 << 20),
                       ("append reversed", (512 << 20) + 6)]:
        # A file too large, as the system says it, the size it would have.
        assert f"{name} OSError {errno.EFBIG} file too large: {size} bytes, over the 4194304-byte limit of one " \
               f"file in this repository" in lines, lines
        grew = next(int(line.split()[-2]) for line in lines if line.startswith(f"{name} grew"))
        assert grew < 16, (name, grew)
        # At once: a refusal takes under a millisecond of work, copying the
        # strided views first 1-32 s. A bound against that, in CPU time
        # (which a busy machine does not stretch), not a measurement.
        used = next(float(line.split()[-1]) for line in lines if line.startswith(f"{name} used CPU"))
        assert used < 0.5, (name, used)
    assert "README b'hello\\n'" in lines and "new.bin exists False" in lines, lines
    assert "fits True True" in lines, lines
    sent = json.dumps(fake_repo.calls("ApplyOps"))
    assert "new.bin" not in sent and "xxxx" not in sent


def test_content_over_the_limit_is_copied_on_a_first_call_only(run_python, fake_repo):
    # The first call a filesystem makes may be the large write: its limits
    # and the ignore rules of the directories down to the file are not known
    # yet. The call does not wait for them (it held the loop meanwhile): it
    # takes its content once, as it is at the call, and the write refuses
    # it. What decides it is learned meanwhile, so the next such call on the
    # path is refused before anything copies it (512 MiB through strides
    # took 10.9 s and 1.5 GiB when copied).
    fake_repo.control("/settings", {"apply_ops_policy": {"max_inline_data_bytes": 32 << 20, "max_total_inline_data_bytes": 32 << 20}})
    code = _PEAK_MEMORY + textwrap.dedent(f"""
        import asyncio, mmap, time
        import nolu_sdk._native as m

        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           api_base_url={fake_repo.rest_base_url!r}, vcs_url={fake_repo.grpc_endpoint!r})
        mapped = mmap.mmap(-1, 1 << 30)
        strided, reversed_view = memoryview(mapped)[::2], memoryview(mapped)[: 512 << 20][::-1]
        over = bytearray(b"o" * (80 << 20))
        fits = bytearray(b"f" * (20 << 20))
        async def call(name, pending):
            reset_peak()
            before = peak_kib()
            start = time.process_time()
            try:
                await pending()
                print(name, "written")
            except OSError as e:
                print(name, type(e).__name__, e.errno, e.strerror)
            print(name, "used CPU", time.process_time() - start)
            print(name, "grew", (peak_kib() - before) // 1024, "MiB")
        async def first_call(name, first, again=None):
            fs = await m._NativeNoluFileSystem.connect(cfg)
            def taken():
                pending = first(fs)
                fits[0:4] = b"late"  # after the call: not what is written
                return pending
            await call(name, taken)
            if again:
                await call(name + " again", lambda: again(fs))
            await fs._close()
            fits[0:4] = b"ffff"
        async def main():
            await first_call("write strided", lambda fs: fs.write("{ROOT}/new.bin", memoryview(over)[::2]),
                             lambda fs: fs.write("{ROOT}/new.bin", strided))
            await first_call("append deep", lambda fs: fs.append("{ROOT}/src/lib/util.py", memoryview(over)[::-1]),
                             lambda fs: fs.append("{ROOT}/src/lib/util.py", reversed_view))
            await first_call("write fits", lambda fs: fs.write("{ROOT}/fits.bin", fits))
            # Over the limit, but the ignore rules keep it local: written.
            await first_call("write ignored", lambda fs: fs.write("{ROOT}/local.swp", strided[: 40 << 20]))
        asyncio.run(main())
        """)
    out = run_python(code, timeout=180)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    lines = out.stdout.decode().splitlines()
    # What one file may carry: 32 MiB by the policy, less what a 32 MiB
    # message holds beside it.
    limit = 32 * 1024 * 1024 - 37
    for name, size, copied in [("write strided", 40 << 20, 40), ("write strided again", 512 << 20, 0),
                               ("append deep", (80 << 20) + 6, 80), ("append deep again", (512 << 20) + 6, 0)]:
        refusal = f"{name} OSError {errno.EFBIG} file too large: {size} bytes, over the {limit}-byte limit of one " \
                  f"file in this repository"
        assert refusal in lines, lines
        # Copied once at most: no second copy of the content, and none once
        # its limit is known.
        grew = next(int(line.split()[-2]) for line in lines if line.startswith(f"{name} grew"))
        assert grew < copied + 24, (name, grew)
        # Copying 512 MiB through strides took 1-11 s of work, refusing it
        # under a millisecond, copying what a first call copies 0.1-0.25 s:
        # bounds in CPU time, which a busy machine does not stretch.
        used = next(float(line.split()[-1]) for line in lines if line.startswith(f"{name} used CPU"))
        assert used < (5 if copied else 0.5), (name, used)
    assert "write fits written" in lines and "write ignored written" in lines, lines
    content = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "fits.bin"})["content"]
    assert content == "f" * (20 << 20)
    sent = json.dumps(fake_repo.calls("ApplyOps"))
    assert "new.bin" not in sent and "local.swp" not in sent


def test_content_no_request_message_can_carry_is_refused_before_it_is_copied(run_python, fake_repo):
    # Files of up to 256 MiB by the policy, but a request message holds at
    # most 32 MiB (its default): 200 MiB cannot be sent whatever the file
    # limit says. Such content is refused as soon as the call is made,
    # before anything copies it, in words of the call: it held the loop
    # while it was copied, grew the process by 600-740 MiB, and was refused
    # only by the publication, in the protocol's words ("request exceeds VCS
    # apply-ops limits: a single operation exceeds ..."). The call and the
    # refusal cost a small part of one copy of the content (the process's
    # CPU time, against such a copy made in the same run), and an unrelated
    # read made meanwhile answers.
    fake_repo.control("/settings", {"apply_ops_policy": {"max_inline_data_bytes": 256 << 20,
                                                         "max_total_inline_data_bytes": 256 << 20}})
    code = _warmed_child(fake_repo, f"""
            big, mutable = b"x" * (200 << 20), bytearray(b"y" * (200 << 20))
            # 200 MiB seen through strides of untouched anonymous pages: only
            # a copy would make them resident.
            strided = memoryview(mmap.mmap(-1, 400 << 20))[::2]
            start = time.process_time()
            copied = bytes(mutable)
            print("copy cpu", time.process_time() - start)
            del copied
            for name, call in [("write bytes", lambda: fs.write("{ROOT}/big.bin", big)),
                               ("write bytearray", lambda: fs.write("{ROOT}/big.bin", mutable)),
                               ("write strided", lambda: fs.write("{ROOT}/big.bin", strided)),
                               ("append bytearray", lambda: fs.append("{ROOT}/README.md", mutable))]:
                reset_peak()
                before = peak_kib()
                start, loop_start = time.process_time(), time.thread_time()
                pending = call()
                print(name, "call cpu", time.thread_time() - loop_start)
                read = asyncio.ensure_future(fs.read("{ROOT}/src/lib/util.py"))
                try:
                    await pending
                    print(name, "written")
                except OSError as e:
                    print(name, type(e).__name__, e.errno, repr(e.strerror), repr(str(e)))
                print(name, "cpu", time.process_time() - start)
                print(name, "read", await read)
                print(name, "grew MiB", (peak_kib() - before) // 1024)
            print("README", await fs.read("{ROOT}/README.md"))
            print("big.bin exists", await fs.exists("{ROOT}/big.bin"))
            # What a message carries is written.
            await fs.write("{ROOT}/fits.bin", mutable[: 30 << 20])
            print("fits", await fs.read("{ROOT}/fits.bin") == mutable[: 30 << 20])
            await fs._close()
        """)
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    lines = out.stdout.decode().splitlines()
    print(lines)

    def figure(prefix):
        return float(next(line for line in lines if line.startswith(prefix)).split()[-1])

    copy_cpu = figure("copy cpu")
    limit = 32 * 1024 * 1024 - 37  # what a 32 MiB message holds beside the content
    for name, path, size in [("write bytes", "big.bin", 200 << 20), ("write bytearray", "big.bin", 200 << 20),
                             ("write strided", "big.bin", 200 << 20),
                             ("append bytearray", "README.md", (200 << 20) + 6)]:
        # Said once, the path Python appends as the file name.
        words = f"file too large: {size} bytes, over the {limit}-byte limit of one file in this repository"
        shown = f"[Errno {errno.EFBIG}] {words}: {ROOT + '/' + path!r}"
        assert f"{name} OSError {errno.EFBIG} {words!r} {shown!r}" in lines, lines
        assert f"{name} read b'x = 1\\n'" in lines, lines
        assert figure(f"{name} grew MiB") < 16, name
        assert figure(f"{name} call cpu") < copy_cpu / 10, (name, copy_cpu)
        assert figure(f"{name} cpu") < copy_cpu / 4, (name, copy_cpu)
    assert "README b'hello\\n'" in lines and "big.bin exists False" in lines, lines
    assert "fits True" in lines, lines
    sent = json.dumps(fake_repo.calls("ApplyOps"))
    assert "big.bin" not in sent and "yyyy" not in sent


def test_a_large_first_write_whose_limits_are_slow_to_come_holds_no_loop(run_python, fake_repo):
    # The service holds its limits until the test lets them go. Large first
    # writes, one that fits and one over the limit, do not wait for them on
    # the loop's thread (each slept there 2 s; here it would wait until the
    # guard lets them go): each takes its content as it
    # is at the call, and the write's own path lands it or refuses it.
    # Meanwhile the loop serves everything else, an unrelated read among it.
    fake_repo.control("/settings", {"apply_ops_policy": {"max_inline_data_bytes": 32 << 20, "max_total_inline_data_bytes": 32 << 20}})
    fake_repo.add_fault("GetApplyOpsPolicy", "hold", count=1)
    code = textwrap.dedent(f"""
        import asyncio, json, sys, urllib.request
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from held import HeldCall
        import nolu_sdk._native as m
        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           api_base_url={fake_repo.rest_base_url!r}, vcs_url={fake_repo.grpc_endpoint!r})
        def control(path, body):
            asked = urllib.request.Request("http://127.0.0.1:{fake_repo.control_port}" + path,
                                           json.dumps(body).encode(), {{"Content-Type": "application/json"}})
            return json.load(urllib.request.urlopen(asked, timeout={WAIT}))
        limits = {{"method": "GetApplyOpsPolicy"}}
        def held_limits():
            control("/wait", {{"condition": "held", **limits, "timeout": {WAIT}}})
        async def main():
            fs = await m._NativeNoluFileSystem.connect(cfg)
            fits, over = bytearray(b"s" * (20 << 20)), bytearray(b"o" * (34 << 20))
            loop = asyncio.get_running_loop()
            with HeldCall(held_limits, lambda: control("/release", limits)) as held:
                writes = [asyncio.ensure_future(fs.write("{ROOT}/slow.bin", fits)),
                          asyncio.ensure_future(fs.write("{ROOT}/over.bin", over))]
                for content in (fits, over):
                    content[0:4] = b"late"
                    content.clear()  # the caller's again at once
                await loop.run_in_executor(None, held_limits)
                print("read", await asyncio.wait_for(fs.read("{ROOT}/README.md"), {WAIT}))
                print("writes done while the limits were held", sum(w.done() for w in writes))
                held.passed()
            print("limits released before the calls and the read got past", held.released_first)
            await loop.run_in_executor(None, control, "/release", limits)
            for name, outcome in zip(("slow.bin", "over.bin"), await asyncio.gather(*writes, return_exceptions=True)):
                print(name, "written" if outcome is None else f"{{type(outcome).__name__}} {{outcome.errno}}")
            await fs._close()
        asyncio.run(main())
        """)
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    lines = out.stdout.decode().splitlines()
    print(lines)
    assert "slow.bin written" in lines and f"over.bin OSError {errno.EFBIG}" in lines, lines
    # The writes waited for the limits; the read did not.
    assert "read b'hello\\n'" in lines and "writes done while the limits were held 0" in lines, lines
    # The calls only copied: they and the read got past while the service
    # still held the limits.
    assert "limits released before the calls and the read got past False" in lines, lines
    content = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "slow.bin"})["content"]
    assert content == "s" * (20 << 20)
    assert "over.bin" not in json.dumps(fake_repo.calls("ApplyOps"))


@pytest.mark.asyncio
async def test_a_write_whose_limits_cannot_be_had_goes_on_and_lands(native, fake_repo):
    # The first call for the policy, made before the content is buffered,
    # fails: the write's ask tries again and the write lands, the policy
    # asked for twice and then kept.
    fake_repo.add_fault("GetApplyOpsPolicy", "fail", code="UNAVAILABLE", count=1)
    fs = await connect(native, fake_repo)
    await bounded(fs.write(f"{ROOT}/README.md", b"still written\n"))
    assert fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "README.md"})["content"] == \
        "still written\n"
    assert len(fake_repo.calls("GetApplyOpsPolicy")) == 2
    assert await bounded(fs._close()) is None


# ------------------------------------------------------------------ metadata


@pytest.mark.asyncio
async def test_metadata_is_merged_read_with_its_synthetic_keys_and_cleared(native, fake_repo):
    fs = await connect(native, fake_repo)
    path = f"{ROOT}/README.md"
    assert await bounded(fs.set_metadata(path, {"a": "1", "b": "2", "c": "3"})) is None
    assert await bounded(fs.set_metadata(path, {"b": None, "c": ""})) is None
    assert await bounded(fs.get_metadata(path)) == {"a": "1", "org": "acme", "repo": "widgets"}
    assert await bounded(fs.clear_metadata(path)) is None
    assert await bounded(fs.clear_metadata(path)) is None
    assert await bounded(fs.get_metadata(path)) == {"org": "acme", "repo": "widgets"}

    with pytest.raises(TypeError, match=r"^argument 'entries': "):
        fs.set_metadata(path, {"a": 1})
    with pytest.raises(TypeError, match=r"^argument 'entries': "):
        fs.set_metadata(path, [("a", "1")])
    with pytest.raises(ValueError, match=r"^invalid argument: 'org' is a reserved, read-only metadata key$"):
        await bounded(fs.set_metadata(path, {"org": "x"}))
    with pytest.raises(OSError) as raised:
        await bounded(fs.set_metadata("/acme", {"a": "1"}))
    assert raised.value.errno == errno.ENOTSUP


@pytest.mark.asyncio
async def test_writing_metadata_of_a_read_only_repository_is_erofs(native, fake_repo):
    fs = await connect(native, fake_repo, repos=[native.RepoConfig("widgets", read_only=True)])
    with pytest.raises(OSError) as raised:
        await bounded(fs.set_metadata(f"{ROOT}/README.md", {"a": "1"}))
    assert raised.value.errno == errno.EROFS
    assert raised.value.strerror == "repo is read-only"
    # Reading still works.
    assert (await bounded(fs.get_metadata(f"{ROOT}/README.md")))["repo"] == "widgets"


# ------------------------------------------------------ changes, bookmarks

CHANGE_LETTERS = set("zyxwvutsrqponmlk")
HEX = set("0123456789abcdef")


@pytest.mark.asyncio
async def test_change_and_bookmark_methods(native, fake_repo):
    fs = await connect(native, fake_repo)
    first = await bounded(fs.current_change("widgets"))
    assert len(first.change_id) == 32 and set(first.change_id) <= CHANGE_LETTERS
    assert len(first.commit_oid) == 40 and set(first.commit_oid) <= HEX
    assert await bounded(fs.list_bookmarks("widgets")) == ["main"]

    new_id = await bounded(fs.new_change("widgets", bookmark="main", message="work"))
    assert len(new_id) == 32 and set(new_id) <= CHANGE_LETTERS and new_id != first.change_id
    assert (await bounded(fs.current_change("widgets"))).change_id == new_id
    # The new change's files are the bookmark's.
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"hello\n"

    assert await bounded(fs.edit_change("widgets", change_id=first.change_id)) == first.change_id
    assert (await bounded(fs.current_change("widgets"))).change_id == first.change_id

    one = await bounded(fs.list_changes("widgets", limit=1))
    assert [c.change_id for c in one] == [first.change_id]
    assert one[0].commit_oid == first.commit_oid

    assert await bounded(fs.create_bookmark("widgets", "feature")) is None
    assert sorted(await bounded(fs.list_bookmarks("widgets"))) == ["feature", "main"]
    # A pattern that matches nothing moves nothing and succeeds.
    assert await bounded(fs.move_bookmark("widgets", "nomatch-*", new_id)) is None


@pytest.mark.asyncio
async def test_checkpoint_saves_the_change_and_moves_to_a_descendant(native, fake_repo):
    fs = await connect(native, fake_repo)
    before = await bounded(fs.current_change("widgets"))
    await bounded(fs.write(f"{ROOT}/README.md", b"saved\n"))
    result = await bounded(fs.checkpoint("widgets", "first save"))
    assert type(result).__name__ == "CheckpointResult"
    assert result.saved_change_oid == before.change_id
    assert result.active_change_oid != result.saved_change_oid
    assert len(result.active_change_oid) == 32 and set(result.active_change_oid) <= CHANGE_LETTERS
    assert (await bounded(fs.current_change("widgets"))).change_id == result.active_change_oid
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"saved\n"

    # Off every bookmark a checkpoint is refused, nothing done.
    await bounded(fs.edit_change("widgets", change_id=result.saved_change_oid))
    fake_repo.control("/changes/create", {"org": "acme", "repo": "widgets"})
    off = await bounded(fs.new_change("widgets", change_id=result.saved_change_oid))
    with pytest.raises(ValueError, match="^checkpoint requires the current checkout to be on a bookmark$"):
        await bounded(fs.checkpoint("widgets"))
    assert (await bounded(fs.current_change("widgets"))).change_id == off
    with pytest.raises(TypeError, match=r"^argument 'message': "):
        fs.checkpoint("widgets", 5)


@pytest.mark.asyncio
async def test_change_methods_on_a_missing_repository_raise_oserror(native, fake_repo):
    fs = await connect(native, fake_repo)
    with pytest.raises(OSError) as raised:
        await bounded(fs.current_change("no-such-repo"))
    # Not there, as a missing file is.
    assert raised.value.errno == errno.ENOENT


# ------------------------------------------------- cancellation, lifetimes


@pytest.mark.asyncio
async def test_cancelling_a_held_read_frees_the_path_and_delivers_nothing(native, fake_repo):
    fs = await connect(native, fake_repo)
    fake_repo.add_fault("GetBlob", "hold")
    read = asyncio.ensure_future(fs.read(f"{ROOT}/README.md"))
    fake_repo.wait("held", method="GetBlob", timeout=WAIT)
    read.cancel()
    with pytest.raises(asyncio.CancelledError):
        await read
    # A write of the same path is not blocked by the abandoned read, even
    # while its call is still held at the service.
    assert await bounded(fs.write(f"{ROOT}/README.md", b"after\n")) is None
    fake_repo.control("/release", {"method": "GetBlob"})
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"after\n"
    # The cancelled read's future stays cancelled: nothing was set on it.
    await asyncio.sleep(0.05)
    assert read.cancelled()


@pytest.mark.asyncio
async def test_calls_held_at_the_service_together_each_get_their_own_result(native, fake_repo):
    fs = await connect(native, fake_repo)
    fake_repo.add_fault("GetBlob", "hold", count=2)
    readme = asyncio.ensure_future(fs.read(f"{ROOT}/README.md"))
    util = asyncio.ensure_future(fs.read(f"{ROOT}/src/lib/util.py"))
    fake_repo.wait("held", method="GetBlob", count=2, timeout=WAIT)
    assert not readme.done() and not util.done()
    # Meanwhile other calls are served.
    assert await bounded(fs.exists(f"{ROOT}/src")) is True
    fake_repo.control("/release", {"method": "GetBlob"})
    assert await bounded(util) == b"x = 1\n"
    assert await bounded(readme) == b"hello\n"


def test_loops_in_several_threads_call_one_filesystem_at_once(native, fake_repo):
    # Reads, lookups and small writes take their first steps on the calling
    # loop's thread: four loops, each in its own thread, write, read back,
    # look up and stat their own files all at once on one filesystem, and
    # each sees its own; every write reaches the service, and a write too
    # large for the loop's thread (its steps are the runtime's) and an
    # append among them too.
    async def open_fs():
        return await connect(native, fake_repo)

    fs = asyncio.run(open_fs())
    failures = []

    def loop_thread(n):
        async def calls():
            paths = [f"{ROOT}/t{n}-{i}.txt" for i in range(16)]
            contents = [f"{n}:{i}".encode() * (i + 1) for i in range(16)]
            contents[-1] = bytes([n]) * (200 * 1024)
            await bounded(asyncio.gather(*(fs.write(p, c) for p, c in zip(paths, contents))))
            await bounded(fs.append(paths[0], b"+"))
            contents[0] += b"+"
            assert await bounded(asyncio.gather(*(fs.read(p) for p in paths))) == contents
            assert await bounded(asyncio.gather(*(fs.exists(p) for p in paths))) == [True] * 16
            stats = await bounded(asyncio.gather(*(fs.stat(p) for p in paths)))
            assert [st.size for st in stats] == [len(c) for c in contents]

        try:
            asyncio.run(calls())
        except BaseException as failure:  # reported below, from the test's thread
            failures.append((n, failure))

    threads = [threading.Thread(target=loop_thread, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 3)
    assert not any(thread.is_alive() for thread in threads), "a loop's calls did not end"
    assert failures == []
    for n in range(4):
        stored = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": f"t{n}-1.txt"})
        assert stored["content"] == f"{n}:1" * 2
        stored = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": f"t{n}-0.txt"})
        assert stored["content"] == f"{n}:0+"


@pytest.mark.asyncio
async def test_a_call_outlives_the_dropped_filesystem_object(native, fake_repo):
    fs = await connect(native, fake_repo)
    fake_repo.add_fault("GetBlob", "hold")
    read = fs.read(f"{ROOT}/README.md")
    del fs
    gc.collect()
    fake_repo.wait("held", method="GetBlob", timeout=WAIT)
    fake_repo.control("/release", {"method": "GetBlob"})
    assert await bounded(read) == b"hello\n"


def test_interpreter_exit_with_calls_in_flight_is_clean(run_python, fake_repo):
    fake_repo.add_fault("GetBlob", "hold")
    code = textwrap.dedent(f"""
        import asyncio
        import nolu_sdk._native as m
        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           api_base_url={fake_repo.rest_base_url!r}, vcs_url={fake_repo.grpc_endpoint!r})
        async def main():
            fs = await m._NativeNoluFileSystem.connect(cfg)
            global pending
            pending = [fs.read("{ROOT}/README.md") for _ in range(4)]
            await asyncio.sleep(0.2)
        asyncio.run(main())
        print("done", flush=True)
    """)
    out = run_python(code)
    fake_repo.control("/release", {"method": "GetBlob"})
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    assert out.stdout == b"done\n"
    assert b"Fatal crash" not in out.stderr


# ------------------------------------------------------------------ watcher


@pytest.mark.asyncio
async def test_watcher_sees_another_writers_change(native, fake_repo):
    fs = await connect(native, fake_repo)
    watcher = fs.watch()
    # Opening the repository starts its realtime watch.
    await bounded(fs.current_change("widgets"))
    fake_repo.wait("watchers", method="WatchEvoLog", timeout=WAIT)
    pending = asyncio.ensure_future(watcher.next())
    fake_repo.control("/changes/apply_ops", {"org": "acme", "repo": "widgets",
                                             "ops": [{"create_file": {"path": "new.txt", "content": "x"}}]})
    event = await bounded(pending)
    assert type(event).__name__ == "_NativeWatchEvent"
    assert event.path.startswith(ROOT) and isinstance(event.recursive, bool)
    await bounded(watcher.close())


@pytest.mark.asyncio
async def test_close_wakes_a_pending_next_and_later_nexts_give_none(native, fake_repo):
    fs = await connect(native, fake_repo)
    watcher = fs.watch()
    pending = asyncio.ensure_future(watcher.next())
    await asyncio.sleep(0.05)
    assert not pending.done()
    assert await bounded(watcher.close()) is None
    assert await bounded(pending) is None
    assert await bounded(watcher.next()) is None
    assert await bounded(watcher.close()) is None


@pytest.mark.asyncio
async def test_dropping_the_filesystem_ends_its_watchers(native, fake_repo):
    fs = await connect(native, fake_repo)
    watcher = fs.watch()
    pending = asyncio.ensure_future(watcher.next())
    await asyncio.sleep(0.05)
    del fs
    gc.collect()
    assert await bounded(pending) is None
    assert await bounded(watcher.next()) is None


@pytest.mark.asyncio
async def test_close_flushes_and_may_be_repeated(native, fake_repo):
    fs = await connect(native, fake_repo)
    await bounded(fs.readdir(ROOT))
    assert await bounded(fs._close()) is None
    assert await bounded(fs._close()) is None
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"hello\n"
