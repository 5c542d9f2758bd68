"""Paths no filesystem holds, through the module over the fake service: a
path through a regular file is not a directory, a path longer than Linux
filesystems take is refused before anything is asked of the service, a name
longer than they take is refused where a call would make it but reached
like any other where the service holds it, and a service status too long
for gRPC's defaults fails only its own call."""

import asyncio
import errno

import pytest

from native_session import ROOT, bounded, connect


def service_calls(fake):
    """The calls made since the log was cleared, the watch streams aside."""
    return [c["method"] for c in fake.calls() if c["method"] not in ("WatchChangeOps", "WatchEvoLog")]


# Every path-taking method, with the path in each place it can stand.
def path_calls(fs, path):
    return [
        ("read", lambda: fs.read(path)),
        ("stat", lambda: fs.stat(path)),
        ("lstat", lambda: fs.lstat(path)),
        ("readdir", lambda: fs.readdir(path)),
        ("realpath", lambda: fs.realpath(path)),
        ("readlink", lambda: fs.readlink(path)),
        ("get_metadata", lambda: fs.get_metadata(path)),
        ("set_metadata", lambda: fs.set_metadata(path, {"k": "v"})),
        ("clear_metadata", lambda: fs.clear_metadata(path)),
        ("write", lambda: fs.write(path, b"x")),
        ("append", lambda: fs.append(path, b"x")),
        ("mkdir", lambda: fs.mkdir(path)),
        ("chmod", lambda: fs.chmod(path, 0o755)),
        ("rm", lambda: fs.rm(path)),
        ("symlink", lambda: fs.symlink("README.md", path)),
        ("mv to", lambda: fs.mv(f"{ROOT}/README.md", path)),
        ("mv from", lambda: fs.mv(path, f"{ROOT}/moved")),
        ("cp to", lambda: fs.cp(f"{ROOT}/README.md", path)),
        ("cp from", lambda: fs.cp(path, f"{ROOT}/copied")),
    ]


@pytest.mark.asyncio
async def test_a_path_through_a_regular_file_is_not_a_directory(native, fake_repo):
    fs = await connect(native, fake_repo)
    # Directly, and through a link that leads to the file (the error then
    # names the path as the link rewrote it, or as given).
    for path in (f"{ROOT}/README.md/x", f"{ROOT}/link/x/y"):
        for name, call in path_calls(fs, path):
            with pytest.raises(NotADirectoryError) as raised:
                await bounded(call())
            assert raised.value.errno == errno.ENOTDIR, name
            # Python appends the file name: the message names a path only
            # when it is another (the destination of a copy, a link's).
            shown = raised.value.strerror
            assert shown == "path is not a directory" or shown.startswith('path is not a directory: "'), name
            assert f'"{raised.value.filename}"' not in shown, name
            if "link" not in path:
                named = "" if raised.value.filename == path else f': "{path}"'
                assert shown == f"path is not a directory{named}", name
        assert await bounded(fs.exists(path)) is False
    result = await bounded(fs.bash(cwd=ROOT).exec(
        "echo hi > README.md/x; cat README.md/x; ls README.md/x; echo done"))
    assert result.stdout == b"done\n"
    assert result.stderr == (b"bash: README.md/x: Not a directory\n"
                             b"cat: README.md/x: Not a directory\n"
                             b"ls: cannot access 'README.md/x': Not a directory\n")
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"hello\n"
    assert not fake_repo.calls("ApplyOps")


@pytest.mark.asyncio
async def test_paths_longer_than_linux_takes_are_refused_before_any_call(native, fake_repo):
    fs = await connect(native, fake_repo)
    bash = fs.bash(cwd=ROOT)
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"hello\n"
    cases = [
        ("a path of 10 MB", f"{ROOT}/" + "a" * (10 << 20), 10 * (1 << 20) + len(ROOT) + 1, 4096),
        ("a path of 64 KiB", f"{ROOT}/" + "/".join(["abcdefg"] * 8192), len(ROOT) + 8192 * 8, 4096),
        ("5,000 levels", f"{ROOT}/" + "a/" * 5000 + "f", len(ROOT) + 10002, 4096),
    ]
    for what, path, length, limit in cases:
        fake_repo.clear_calls()
        message = f"name too long: {length} > {limit}"
        for name, call in path_calls(fs, path):
            with pytest.raises(OSError) as raised:
                await bounded(call())
            assert (raised.value.errno, raised.value.strerror) == (errno.ENAMETOOLONG, message), (what, name)
            assert path in (raised.value.filename, raised.value.filename2), (what, name)
        assert await bounded(fs.exists(path)) is False
        # (A script of megabytes is the shell's own limit to refuse.)
        if length < 1 << 20:
            relative = path[len(ROOT) + 1:]
            result = await bounded(bash.exec(f"cat {relative}; echo x > {relative}; ls {relative}; echo done"))
            assert result.stdout == b"done\n", what
            assert result.stderr.count(message.encode()) == 3, what
        assert service_calls(fake_repo) == [], what
    # Unrelated calls are unaffected, and at the limits everything still works.
    assert await bounded(fs.read(f"{ROOT}/src/main.py")) == b"print('hi')\n"
    longest_name = "n" * 255
    await bounded(fs.write(f"{ROOT}/{longest_name}", b"kept\n"))
    assert await bounded(fs.read(f"{ROOT}/{longest_name}")) == b"kept\n"
    assert await bounded(fs._close()) is None


LONG = "L" * 300


@pytest.mark.asyncio
async def test_a_name_over_255_bytes_the_service_holds_is_reached_like_any_other(native, fake_service):
    deep = "/".join(["x" * 250] * 14)  # a path of 3,900 bytes, names and all
    fake_service.seed_repo("acme", "test-key", "widgets", {
        f"d/{LONG}": "long\n", "d/ok.txt": "ok\n", f"e/{LONG}": "gone soon\n", f"{deep}/{LONG}": "deep\n"})
    fs = await connect(native, fake_service)
    d = f"{ROOT}/d"
    assert sorted(await bounded(fs.readdir(d))) == [LONG, "ok.txt"]
    assert await bounded(fs.read(f"{d}/{LONG}")) == b"long\n"
    assert (await bounded(fs.stat(f"{d}/{LONG}"))).size == 5
    assert await bounded(fs.exists(f"{d}/{LONG}")) is True
    assert await bounded(fs.read(f"{ROOT}/{deep}/{LONG}")) == b"deep\n"
    # In the shell, the listing, the glob and the walk all see both entries.
    result = await bounded(fs.bash(cwd=d).exec("ls; cat *; find . | sort"))
    assert (result.stdout.decode(), result.stderr, result.exit_code) == (
        f"{LONG}\nok.txt\nlong\nok\n.\n./{LONG}\n./ok.txt\n", b"", 0)
    # Written in place (it exists), moved away, removed.
    await bounded(fs.write(f"{d}/{LONG}", b"again\n"))
    await bounded(fs.mv(f"{d}/{LONG}", f"{d}/short.txt"))
    await bounded(fs.rm(f"{ROOT}/e/{LONG}"))
    assert await bounded(fs.readdir(f"{ROOT}/e")) == []
    result = await bounded(fs.bash(cwd=d).exec(f"cat short.txt; rm {ROOT}/{deep}/{LONG}; ls {ROOT}/{deep}"))
    assert (result.stdout, result.stderr, result.exit_code) == (b"again\n", b"", 0)
    assert await bounded(fs._close()) is None
    def on_service(path):
        return fake_service.control("/file", {"org": "acme", "repo": "widgets", "path": path})["content"]
    assert on_service("d/short.txt") == "again\n"
    for gone in (f"d/{LONG}", f"e/{LONG}", f"{deep}/{LONG}"):
        with pytest.raises(Exception, match="404|not found"):
            on_service(gone)


@pytest.mark.asyncio
async def test_a_name_over_255_bytes_is_refused_where_a_call_would_make_it(native, fake_repo):
    fs = await connect(native, fake_repo)
    bash = fs.bash(cwd=ROOT)
    name = "n" * 256
    path = f"{ROOT}/{name}"
    await bounded(fs.mkdir(f"{ROOT}/made"))
    for what, call, paths in [
        ("write", lambda: fs.write(path, b"x"), (path, None)),
        ("append", lambda: fs.append(path, b"x"), (path, None)),
        ("write below it", lambda: fs.write(f"{path}/f", b"x"), (f"{path}/f", None)),
        ("mkdir", lambda: fs.mkdir(path), (path, None)),
        ("mkdir recursive", lambda: fs.mkdir(f"{ROOT}/made/a/{name}/b", recursive=True),
         (f"{ROOT}/made/a/{name}/b", None)),
        ("symlink", lambda: fs.symlink("README.md", path), (path, None)),
        ("mv to", lambda: fs.mv(f"{ROOT}/README.md", path), (f"{ROOT}/README.md", path)),
        ("cp to", lambda: fs.cp(f"{ROOT}/README.md", path), (f"{ROOT}/README.md", path)),
    ]:
        with pytest.raises(OSError) as raised:
            await bounded(call())
        e = raised.value
        assert (e.errno, e.strerror, e.filename, e.filename2) == (errno.ENAMETOOLONG, "name too long: 256 > 255",
                                                                 *paths), what
    result = await bounded(bash.exec(f"echo x > {name}; mkdir {name}; ln -s README.md {name}; mv README.md {name}"))
    assert result.stderr.decode().count("name too long: 256 > 255") == 4, result.stderr
    # Nothing was made on the way, nor sent.
    assert sorted(await bounded(fs.readdir(ROOT))) == ["README.md", "link", "made", "src"]
    assert await bounded(fs.readdir(f"{ROOT}/made")) == []
    assert not fake_repo.calls("ApplyOps")
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
async def test_a_path_2000_levels_deep_works(native, fake_repo):
    fs = await connect(native, fake_repo)
    deep = f"{ROOT}/" + "/".join(["a"] * 2000)
    assert len(deep + "/f") <= 4096
    await bounded(fs.write(f"{deep}/f", b"deep\n"))
    assert await bounded(fs.read(f"{deep}/f")) == b"deep\n"
    assert await bounded(fs.readdir(deep)) == ["f"]
    assert (await bounded(fs.stat(f"{deep}/f"))).size == 5
    result = await bounded(fs.bash(cwd=deep).exec("cat f"))
    assert (result.stdout, result.exit_code) == (b"deep\n", 0)
    assert await bounded(fs._close()) is None
    file = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": deep[len(ROOT) + 1:] + "/f"})
    assert file["content"] == "deep\n"


@pytest.mark.asyncio
@pytest.mark.parametrize("length, code", [(64 * 1024, "NOT_FOUND"), (2 << 20, "UNAVAILABLE")],
                         ids=["longer-than-grpc-default", "over-the-clients-limit"])
async def test_a_long_status_message_fails_its_one_call(native, fake_repo, length, code):
    fs = await connect(native, fake_repo)
    assert await bounded(fs.read(f"{ROOT}/README.md")) == b"hello\n"
    fake_repo.wait("watchers", method="WatchEvoLog")
    watches = [c["seq"] for c in fake_repo.calls("WatchEvoLog")]
    fake_repo.clear_calls()
    fake_repo.add_fault("ResolvePath", "fail", code=code, message="m" * length, count=0,
                        match={"path": "missing.txt"})
    # The direct read's resolution fails (asked once more when the reply was
    # too long to read: a call that only shared its connection would get its
    # own answer then); the walk then answers.
    with pytest.raises(FileNotFoundError):
        await bounded(fs.read(f"{ROOT}/missing.txt"))
    asked = 1 if length < 1 << 20 else 2
    assert [c["request"]["path"] for c in fake_repo.calls("ResolvePath")] == ["missing.txt"] * asked
    assert await bounded(fs.read(f"{ROOT}/src/main.py")) == b"print('hi')\n"
    if length < 1 << 20:
        # Read whole, the status leaves the connection alone: the watch
        # opened before it still runs, and none was opened since.
        fake_repo.control("/calls/clear")
        assert await bounded(fs.stat(f"{ROOT}/src/lib/util.py"))
        assert fake_repo.calls("WatchEvoLog") == []
        assert fake_repo.wait("watchers", method="WatchEvoLog") == len(watches) == 1
    assert await bounded(fs._close()) is None
