"""What the module raises for a failed call, over the fake service: every
OSError carries the errno its class names (or the one the failure has) and
the caller's paths as `filename` and `filename2`, and its text names paths,
never an inode number; a setting that cannot work is a ValueError at
`connect` naming its field."""

import errno

import pytest

from native_session import ROOT, bounded, connect

OTHER = "/acme/gadgets"


def loop_links(fs, fake):
    return [fs.symlink(f"{ROOT}/loop-b", f"{ROOT}/loop-a"), fs.symlink(f"{ROOT}/loop-a", f"{ROOT}/loop-b")]


def service_refuses(code, message):
    # The service's next ApplyOps refuses its content for its size.
    def setup(fs, fake):
        fake.add_fault("ApplyOps", "fail", code=code, message=message)
        return []
    return setup


# (what, setup, call, class, errno, filename, filename2, strerror); the
# strerror None when its wording is not what the case is about.
CASES = [
    ("a directory listed below a file", None, lambda fs: fs.readdir(f"{ROOT}/README.md/x"),
     NotADirectoryError, errno.ENOTDIR, f"{ROOT}/README.md/x", None,
     'path is not a directory'),
    ("a file listed as a directory", None, lambda fs: fs.readdir(f"{ROOT}/README.md"),
     NotADirectoryError, errno.ENOTDIR, f"{ROOT}/README.md", None, None),
    ("a directory read", None, lambda fs: fs.read(f"{ROOT}/src"),
     IsADirectoryError, errno.EISDIR, f"{ROOT}/src", None, 'path is a directory'),
    ("a missing file read", None, lambda fs: fs.read(f"{ROOT}/missing.txt"),
     FileNotFoundError, errno.ENOENT, f"{ROOT}/missing.txt", None, 'path not found'),
    ("a missing file's mode", None, lambda fs: fs.chmod(f"{ROOT}/nope/x", 0o600),
     FileNotFoundError, errno.ENOENT, f"{ROOT}/nope/x", None, None),
    ("an existing directory made", None, lambda fs: fs.mkdir(f"{ROOT}/src"),
     FileExistsError, errno.EEXIST, f"{ROOT}/src", None, 'path already exists'),
    ("directories made below a file", None, lambda fs: fs.mkdir(f"{ROOT}/README.md/x/y", recursive=True),
     NotADirectoryError, errno.ENOTDIR, f"{ROOT}/README.md/x/y", None,
     'path is not a directory'),
    ("directories made onto a file", None, lambda fs: fs.mkdir(f"{ROOT}/README.md", recursive=True),
     FileExistsError, errno.EEXIST, f"{ROOT}/README.md", None, 'path already exists'),
    ("a link onto an existing path", None, lambda fs: fs.symlink("README.md", f"{ROOT}/src/main.py"),
     FileExistsError, errno.EEXIST, f"{ROOT}/src/main.py", None, 'path already exists'),
    ("a link onto a dangling link", lambda fs, fake: [fs.symlink("nowhere", f"{ROOT}/dangling")],
     lambda fs: fs.symlink("README.md", f"{ROOT}/dangling"),
     FileExistsError, errno.EEXIST, f"{ROOT}/dangling", None, 'path already exists'),
    ("a file that is gone moved", None, lambda fs: fs.mv(f"{ROOT}/h.txt", f"{ROOT}/i.txt"),
     FileNotFoundError, errno.ENOENT, f"{ROOT}/h.txt", f"{ROOT}/i.txt", 'path not found'),
    ("a file that is gone copied", None, lambda fs: fs.cp(f"{ROOT}/h.txt", f"{ROOT}/i.txt"),
     FileNotFoundError, errno.ENOENT, f"{ROOT}/h.txt", f"{ROOT}/i.txt", None),
    ("a directory moved onto a non-empty one",
     lambda fs, fake: [fs.mkdir(f"{ROOT}/empty")], lambda fs: fs.mv(f"{ROOT}/empty", f"{ROOT}/src"),
     OSError, errno.ENOTEMPTY, f"{ROOT}/empty", f"{ROOT}/src", f"'src' in \"{ROOT}\" is not empty"),
    ("a directory removed without recursive", None, lambda fs: fs.rm(f"{ROOT}/src"),
     IsADirectoryError, errno.EISDIR, f"{ROOT}/src", None, None),
    ("a move between repositories", None, lambda fs: fs.mv(f"{ROOT}/README.md", f"{OTHER}/README.md"),
     OSError, errno.EXDEV, f"{ROOT}/README.md", f"{OTHER}/README.md",
     "operation crosses filesystem presentation roots"),
    ("a loop of links", loop_links, lambda fs: fs.read(f"{ROOT}/loop-a"),
     OSError, errno.ELOOP, f"{ROOT}/loop-a", None, 'symlink loop resolving the path'),
    ("a path too long", None, lambda fs: fs.stat(f"{ROOT}/" + "a" * 5000),
     OSError, errno.ENAMETOOLONG, f"{ROOT}/" + "a" * 5000, None, f"name too long: {len(ROOT) + 5001} > 4096"),
    ("a new name too long", None, lambda fs: fs.write(f"{ROOT}/" + "n" * 256, b"x"),
     OSError, errno.ENAMETOOLONG, f"{ROOT}/" + "n" * 256, None, "name too long: 256 > 255"),
    ("a write into a read-only repository", None, lambda fs: fs.write(f"{OTHER}/new.txt", b"x"),
     OSError, errno.EROFS, f"{OTHER}/new.txt", None, "repo is read-only"),
    ("a read in a repository not configured", None, lambda fs: fs.read("/acme/nosuch/README.md"),
     FileNotFoundError, errno.ENOENT, "/acme/nosuch/README.md", None, "repo 'acme/nosuch' not found"),
    ("a change of a missing repository", None, lambda fs: fs.current_change("no-such-repo"),
     FileNotFoundError, errno.ENOENT, None, None, "repo 'acme/no-such-repo' not found"),
    # A size refusal is EFBIG whoever refuses: the client (its own limit,
    # test_native_filesystem) or the service, whose words are not said.
    ("content the service refuses as over its limit",
     service_refuses("INVALID_ARGUMENT", "inline payload of 2 bytes exceeds the 1-byte per-file limit"),
     lambda fs: fs.write(f"{ROOT}/README.md", b"xx"), OSError, errno.EFBIG, f"{ROOT}/README.md", None,
     "file too large for the service to take"),
    ("a message larger than the service takes",
     service_refuses("RESOURCE_EXHAUSTED", "Received message larger than max (9 vs. 8)"),
     lambda fs: fs.write(f"{ROOT}/README.md", b"xx"), OSError, errno.EFBIG, f"{ROOT}/README.md", None,
     "file too large for the service to take"),
]


@pytest.mark.asyncio
async def test_every_oserror_carries_its_errno_and_the_callers_paths(native, fake_repo):
    fake_repo.seed_repo("acme", "test-key", "gadgets", {"README.md": "other\n"})
    config = native.NoluConfig("acme", "test-key",
                               [native.RepoConfig("widgets"), native.RepoConfig("gadgets", read_only=True)],
                               api_base_url=fake_repo.rest_base_url, vcs_url=fake_repo.grpc_endpoint)
    fs = await bounded(native._NativeNoluFileSystem.connect(config))
    for what, setup, call, cls, number, filename, filename2, strerror in CASES:
        for step in (setup(fs, fake_repo) if setup else []):
            await bounded(step)
        with pytest.raises(OSError) as raised:
            await bounded(call(fs))
        e = raised.value
        assert type(e) is cls, (what, repr(e))
        assert (e.errno, e.filename, e.filename2) == (number, filename, filename2), (what, repr(e))
        if strerror is not None:
            assert e.strerror == strerror, what
        assert "inode" not in str(e), (what, str(e))
        # Python appends the file names: the message does not name the
        # path it shows as the file name again.
        if filename is not None:
            assert f'"{filename}"' not in e.strerror, (what, str(e))
    assert await bounded(fs._close()) is None


@pytest.mark.asyncio
@pytest.mark.parametrize("path, message", [
    ("", 'disk_cache.path "" cannot be a path: it is empty'),
    ("/tmp/a\0b", 'disk_cache.path "/tmp/a\\u{0}b" cannot be a path: it holds a NUL character'),
])
async def test_a_disk_cache_path_that_cannot_work_is_refused_at_connect(native, fake_repo, tmp_path, monkeypatch,
                                                                       path, message):
    # Refused before anything is made: nothing lands in the working directory.
    monkeypatch.chdir(tmp_path)
    config = native.NoluConfig("acme", "test-key", [native.RepoConfig("widgets")],
                               disk_cache=native.DiskCacheConfig(path),
                               api_base_url=fake_repo.rest_base_url, vcs_url=fake_repo.grpc_endpoint)
    with pytest.raises(ValueError) as raised:
        await bounded(native._NativeNoluFileSystem.connect(config))
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []
