"""Compiled code of the fake's modules, kept between starts.

Every test process starts a fake of its own, so start-up time counts many
times over. Two costs are avoidable: running protoc on the schema, and
compiling the fake's own modules (Python writes no bytecode when
PYTHONDONTWRITEBYTECODE is set, and none into a source tree it may not
write). Both results are kept as marshalled code objects in a per-user cache,
named by a hash of everything they derive from, so an edit to a source or to
the schema, or another Python, simply misses.

Marshalled code runs when loaded, so the cache is used only when nobody else
could have written it: the directory is opened without following links and
must be the caller's own, mode 0700; entries are read through that open
directory and must be the caller's own regular files, written by no one
else. New entries get unpredictable temporary names and are renamed into
place. When the cache cannot be used, everything is compiled afresh, as if
there were no cache.
"""

from __future__ import annotations

import hashlib
import importlib.machinery
import marshal
import os
import stat
import sys
import time
import types
from typing import Callable, Dict, Optional

CACHE_NAME = "nolu-fake-service"
# Every edit of a source leaves its old entry behind: entries unused this
# long are removed whenever a new one is written.
STALE_SECONDS = 7 * 24 * 3600


def _open_private_dir() -> Optional[int]:
    """The cache directory, opened, when it is the caller's own and owner-only."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, CACHE_NAME)
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) & 0o077:
        os.close(fd)
        return None
    return fd


class CodeCache:
    def __init__(self) -> None:
        self.dir_fd = _open_private_dir()

    def code(self, label: str, key_material: bytes, filename: str,
             source: Callable[[], bytes]) -> types.CodeType:
        """The code compiled from `source()`, from the cache when an entry for
        `key_material` (everything the source derives from) is there."""
        key = hashlib.sha256(key_material + b"\0" + sys.version.encode()).hexdigest()[:40]
        name = f"{label}-{key}.code"
        cached = self._read(name)
        if cached is not None:
            try:
                loaded = marshal.loads(cached)
            except (EOFError, ValueError, TypeError):
                loaded = None
            if isinstance(loaded, types.CodeType):
                self._touch(name)
                return loaded
            # A damaged entry: compiled afresh and replaced below.
        code = compile(source(), filename, "exec", dont_inherit=True)
        self._write(name, marshal.dumps(code))
        return code

    def _read(self, name: str) -> Optional[bytes]:
        if self.dir_fd is None:
            return None
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.dir_fd)
        except OSError:
            return None
        try:
            st = os.fstat(fd)
            if (not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid()
                    or stat.S_IMODE(st.st_mode) & 0o077):
                return None
            with os.fdopen(fd, "rb", closefd=False) as f:
                return f.read()
        except OSError:
            return None
        finally:
            os.close(fd)

    def _write(self, name: str, data: bytes) -> None:
        if self.dir_fd is None:
            return
        tmp = f".{name}.{os.urandom(8).hex()}.tmp"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600, dir_fd=self.dir_fd)
        except OSError:
            return
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            # Processes starting together may race here: each writes the same
            # code, and the rename makes one of them the entry.
            os.replace(tmp, name, src_dir_fd=self.dir_fd, dst_dir_fd=self.dir_fd)
        except OSError:
            try:
                os.unlink(tmp, dir_fd=self.dir_fd)
            except OSError:
                pass
        self._prune()

    def _touch(self, name: str) -> None:
        """Marks an entry used now (its modification time), so pruning keeps it."""
        try:
            os.utime(name, dir_fd=self.dir_fd, follow_symlinks=False)
        except OSError:
            pass

    def _prune(self) -> None:
        """Removes entries (and the temporary files of writers that died)
        unused for STALE_SECONDS."""
        now = time.time()
        try:
            with os.scandir(self.dir_fd) as entries:
                for entry in entries:
                    try:
                        if now - entry.stat(follow_symlinks=False).st_mtime > STALE_SECONDS:
                            os.unlink(entry.name, dir_fd=self.dir_fd)
                    except OSError:
                        pass
        except OSError:
            pass


class _CachedSourceLoader(importlib.machinery.SourceFileLoader):
    def __init__(self, fullname: str, path: str, cache: CodeCache):
        super().__init__(fullname, path)
        self.cache = cache

    def get_code(self, fullname: str) -> types.CodeType:
        source = self.get_data(self.path)
        return self.cache.code(fullname, self.path.encode() + b"\0" + source, self.path,
                               lambda: source)


class _LocalModuleFinder:
    """Finds the named modules of one directory and loads them through the cache."""

    def __init__(self, directory: str, names, cache: CodeCache):
        self.paths: Dict[str, str] = {n: os.path.join(directory, n + ".py") for n in names}
        self.cache = cache

    def find_spec(self, fullname, path=None, target=None):
        source = self.paths.get(fullname)
        if source is None or not os.path.isfile(source):
            return None
        loader = _CachedSourceLoader(fullname, source, self.cache)
        spec = importlib.machinery.ModuleSpec(fullname, loader, origin=source)
        spec.has_location = True  # sets __file__, as for any module loaded from a file
        return spec

    def invalidate_caches(self) -> None:
        pass


def install(directory: str, names, cache: CodeCache) -> None:
    """Imports of `names` (modules in `directory`) go through `cache` from now on."""
    finder = _LocalModuleFinder(directory, names, cache)
    sys.meta_path.insert(0, finder)
