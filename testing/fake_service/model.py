"""In-memory model of the version-control service behind the fake.

Everything here is plain Python (no protobuf, no gRPC) so that the gRPC
front-end, the REST front-end and the control API share one state and one set
of rules.  Object ids are computed exactly as Git computes them, so ids that a
client computes locally (blob ids in particular) match the fake's.

Concurrency: one re-entrant lock (`Model.lock`) guards the whole state; the
condition `Model.changed` (on the same lock) is notified after every mutation
that watch streams may care about.
"""

from __future__ import annotations

import hashlib
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Tuple

ZERO_OID = bytes(20)
ZERO_CHANGE = bytes(16)

MODE_REGULAR = "100644"
MODE_EXECUTABLE = "100755"
MODE_SYMLINK = "120000"
MODE_SUBMODULE = "160000"
MODE_TREE = "40000"

# TreeEntryKind numbers of the protocol.
KIND_BLOB = 1
KIND_TREE = 2
KIND_COMMIT = 3
KIND_SYMLINK = 4

_CHANGE_ALPHABET = "zyxwvutsrqponmlk"


class FakeError(Exception):
    """A request the service refuses: `code` is a gRPC status code name."""

    def __init__(self, code: str, message: str):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


def now_ns() -> int:
    return time.time_ns()


# --------------------------------------------------------------- identifiers

def change_text(change_id: bytes) -> str:
    out = []
    for b in change_id:
        out.append(_CHANGE_ALPHABET[b >> 4])
        out.append(_CHANGE_ALPHABET[b & 15])
    return "".join(out)


def parse_change_text(text: str) -> bytes:
    if len(text) != 32 or any(c not in _CHANGE_ALPHABET for c in text):
        raise FakeError("INVALID_ARGUMENT", f"invalid change id: '{text}'")
    return bytes(
        (_CHANGE_ALPHABET.index(text[2 * i]) << 4) | _CHANGE_ALPHABET.index(text[2 * i + 1])
        for i in range(16))


def parse_hex_oid(text: str) -> bytes:
    try:
        raw = bytes.fromhex(text)
    except (ValueError, TypeError):
        raise FakeError("INVALID_ARGUMENT", f"invalid object id: '{text}'") from None
    if len(raw) != 20:
        raise FakeError("INVALID_ARGUMENT", f"invalid object id: '{text}'")
    return raw


# --------------------------------------------------------------- Git objects

def git_object_id(kind: str, body: bytes) -> bytes:
    return hashlib.sha1(f"{kind} {len(body)}".encode() + b"\0" + body).digest()


def blob_id(data: bytes) -> bytes:
    return git_object_id("blob", data)


@dataclass(frozen=True)
class TreeItem:
    name: str
    mode: str       # Git mode text without a leading zero ("40000" for trees)
    oid: bytes
    kind: int       # protocol TreeEntryKind number
    size: int       # content size in bytes (0 for trees and submodules)
    symlink_target: str = ""


def _git_sort_key(item: TreeItem) -> bytes:
    # Git orders tree entries by name, comparing a tree as if its name ended in "/".
    name = item.name.encode()
    return name + b"/" if item.mode == MODE_TREE else name


def tree_body(items: Iterable[TreeItem]) -> bytes:
    out = bytearray()
    for it in sorted(items, key=_git_sort_key):
        out += f"{it.mode} {it.name}".encode() + b"\0" + it.oid
    return bytes(out)


EMPTY_TREE = git_object_id("tree", b"")


@dataclass
class Commit:
    oid: bytes
    tree: bytes
    parents: List[bytes]
    author_name: str
    author_email: str
    time_ns: int
    message: str
    has_conflicts: bool = False


def commit_body(tree: bytes, parents: List[bytes], name: str, email: str, time_ns: int,
                message: str) -> bytes:
    secs = time_ns // 1_000_000_000
    lines = [f"tree {tree.hex()}"]
    lines += [f"parent {p.hex()}" for p in parents]
    lines.append(f"author {name} <{email}> {secs} +0000")
    lines.append(f"committer {name} <{email}> {secs} +0000")
    return ("\n".join(lines) + "\n\n" + message).encode()


# --------------------------------------------------------------------- paths

def check_path(path: str, what: str = "path") -> str:
    """A repository-relative path: non-empty components, no '.', '..' or NUL."""
    if not isinstance(path, str) or path == "" or path.startswith("/") or path.endswith("/") \
            or "\0" in path:
        raise FakeError("INVALID_ARGUMENT", f"invalid {what}: '{path}'")
    for comp in path.split("/"):
        if comp in ("", ".", ".."):
            raise FakeError("INVALID_ARGUMENT", f"invalid {what}: '{path}'")
    return path


def parent_dirs(path: str) -> List[str]:
    """The directories above `path`, nearest first, ending with the root ""."""
    out = []
    while "/" in path:
        path = path.rsplit("/", 1)[0]
        out.append(path)
    out.append("")
    return out


# Mode values of file operations are the octal digits read as decimal.
_OP_MODES = {100644: MODE_REGULAR, 100755: MODE_EXECUTABLE}


def op_mode(value: int, allow_zero: bool) -> str:
    if value == 0 and allow_zero:
        return MODE_REGULAR
    if value not in _OP_MODES:
        raise FakeError("INVALID_ARGUMENT", f"unsupported file mode {value}")
    return _OP_MODES[value]


# ------------------------------------------------------------------ records

@dataclass
class FileEntry:
    mode: str
    oid: bytes


@dataclass
class OpEventRec:
    change_id: bytes
    op_id: int
    time_ns: int
    invalidations: List[Tuple[str, bool]]


@dataclass
class EvoLogRec:
    id: int
    change_id: bytes
    commit_oid: bytes
    time_ns: int
    compacted_through_op_id: int


@dataclass
class ConflictRec:
    path: str
    adds: List[bytes]
    removes: List[bytes]


@dataclass
class Change:
    id: bytes
    commit: bytes
    created_ns: int
    updated_ns: int
    parent_change_ids: List[bytes]
    files: Dict[str, FileEntry]          # the change's live state (ops land here)
    last_op_id: int = 0
    evolog_id: int = 0
    conflicts: List[ConflictRec] = field(default_factory=list)
    dirty_dirs: set = field(default_factory=set)  # directories touched since the last snapshot
    dirty: bool = False
    ops: List[OpEventRec] = field(default_factory=list)
    evolog: List[EvoLogRec] = field(default_factory=list)
    tree_cache: Optional[tuple] = None


@dataclass
class Ref:
    target: bytes
    update_seq: int
    updated_ns: int


@dataclass
class Org:
    name: str
    api_key: str
    repos: Dict[str, "Repo"] = field(default_factory=dict)
    # Other names a repository answers to (alias -> repository name), as a
    # service that matches names loosely or keeps old names would.
    aliases: Dict[str, str] = field(default_factory=dict)


class Repo:
    def __init__(self, model: "Model", org: str, name: str, repo_id: str, default_bookmark: str,
                 created_ns: int, tags: Dict[str, str], upstream):
        self.model = model
        self.org = org
        self.name = name
        self.id = repo_id
        self.default_bookmark = default_bookmark
        self.created_ns = created_ns
        self.tags = dict(tags)
        self.upstream = upstream
        self.blobs: Dict[bytes, bytes] = {}
        self.trees: Dict[bytes, List[TreeItem]] = {EMPTY_TREE: []}
        self.commits: Dict[bytes, Commit] = {
            ZERO_OID: Commit(ZERO_OID, EMPTY_TREE, [], "", "", 0, "")}
        self.changes: Dict[bytes, Change] = {}
        self.refs: Dict[str, Ref] = {}
        self.xattrs: Dict[str, Dict[str, bytes]] = {}
        self.op_seq = 0
        self.evolog_seq = 0
        self.ref_seq = 0
        self.change_seq = 0

    # ------------------------------------------------------------- objects

    def put_blob(self, data: bytes) -> bytes:
        oid = blob_id(data)
        self.blobs[oid] = data
        return oid

    def blob(self, oid: bytes) -> bytes:
        data = self.blobs.get(oid)
        if data is None:
            raise FakeError("NOT_FOUND", f"blob {oid.hex()} not found")
        return data

    def tree(self, oid: bytes) -> List[TreeItem]:
        items = self.trees.get(oid)
        if items is None:
            raise FakeError("NOT_FOUND", f"tree {oid.hex()} not found")
        return items

    def commit(self, oid: bytes) -> Commit:
        c = self.commits.get(oid)
        if c is None:
            raise FakeError("NOT_FOUND", f"commit {oid.hex()} not found")
        return c

    def build_tree(self, files: Dict[str, FileEntry]) -> Tuple[bytes, Dict[str, bytes]]:
        """Stores the trees of a flat file map; returns the root id and every directory's id."""
        dirs: Dict[str, Dict[str, object]] = {"": {}}
        for path in files:
            parts = path.split("/")
            cur = ""
            for comp in parts[:-1]:
                nxt = f"{cur}/{comp}" if cur else comp
                if nxt not in dirs:
                    dirs[nxt] = {}
                    dirs[cur][comp] = ("dir", nxt)
                cur = nxt
            dirs[cur][parts[-1]] = ("file", path)
        ids: Dict[str, bytes] = {}
        # Deepest directories first, so each finds its subdirectories built
        # (no recursion: a path may be thousands of directories deep).
        for dirpath in sorted(dirs, key=lambda d: d.count("/") + (d != ""), reverse=True):
            items = []
            for name, (kind, ref) in dirs[dirpath].items():
                if kind == "dir":
                    items.append(TreeItem(name, MODE_TREE, ids[ref], KIND_TREE, 0))
                else:
                    items.append(self._file_item(name, files[ref]))
            items.sort(key=_git_sort_key)
            oid = git_object_id("tree", tree_body(items))
            self.trees[oid] = items
            ids[dirpath] = oid
        return ids[""], ids

    def _file_item(self, name: str, entry: FileEntry) -> TreeItem:
        if entry.mode == MODE_SUBMODULE:
            return TreeItem(name, entry.mode, entry.oid, KIND_COMMIT, 0)
        data = self.blobs[entry.oid]
        if entry.mode == MODE_SYMLINK:
            return TreeItem(name, entry.mode, entry.oid, KIND_SYMLINK, len(data),
                            data.decode("utf-8", "replace"))
        return TreeItem(name, entry.mode, entry.oid, KIND_BLOB, len(data))

    def files_of_tree(self, tree: bytes) -> Dict[str, FileEntry]:
        out: Dict[str, FileEntry] = {}

        pending = [(tree, "")]
        while pending:
            oid, prefix = pending.pop()
            for it in self.tree(oid):
                path = f"{prefix}{it.name}"
                if it.mode == MODE_TREE:
                    pending.append((it.oid, path + "/"))
                else:
                    out[path] = FileEntry(it.mode, it.oid)
        return out

    def lookup(self, root: bytes, path: str) -> Tuple[Optional[TreeItem], bytes]:
        """The entry at `path` below tree `root` (None when absent) and its parent tree id."""
        if path == "":
            return None, root
        parent = root
        comps = path.split("/")
        for i, comp in enumerate(comps):
            items = self.trees.get(parent, [])
            found = next((it for it in items if it.name == comp), None)
            if found is None:
                return None, parent
            if i == len(comps) - 1:
                return found, parent
            if found.mode != MODE_TREE:
                return None, parent
            parent = found.oid
        return None, parent  # not reached

    def new_commit(self, tree: bytes, parents: List[bytes], message: str,
                   has_conflicts: bool = False) -> bytes:
        author = self.model.settings["author"]
        t = now_ns()
        # Commits made within the same second with identical content would share
        # an id; a rewrite must always produce a fresh commit, so bump the time.
        while True:
            oid = git_object_id("commit", commit_body(tree, parents, author["name"],
                                                      author["email"], t, message))
            if oid not in self.commits:
                break
            t += 1_000_000_000
        self.commits[oid] = Commit(oid, tree, list(parents), author["name"], author["email"], t,
                                   message, has_conflicts)
        return oid

    def ancestors(self, commit: bytes) -> set:
        """The commit and every commit reachable from it through parents."""
        seen = set()
        stack = [commit]
        while stack:
            c = stack.pop()
            if c in seen or c not in self.commits:
                continue
            seen.add(c)
            stack.extend(self.commits[c].parents)
        return seen

    def is_ancestor(self, ancestor: bytes, commit: bytes) -> bool:
        return ancestor in self.ancestors(commit)

    # ------------------------------------------------------------- changes

    def change(self, change_id: bytes) -> Change:
        ch = self.changes.get(change_id)
        if ch is None:
            raise FakeError("NOT_FOUND", f"change {change_text(change_id)} not found")
        return ch

    def change_of_commit(self, commit: bytes) -> Optional[Change]:
        best = None
        for ch in self.changes.values():
            if ch.commit == commit and (best is None or ch.updated_ns >= best.updated_ns):
                best = ch
        return best

    def create_change(self, bases: List[bytes], message: str) -> Change:
        if not bases:
            raise FakeError("INVALID_ARGUMENT", "at least one base commit is required")
        for b in bases:
            self.commit(b)
        tree = self.commits[bases[0]].tree
        # A change on a conflicted commit carries that commit's conflicts on.
        inherited = []
        if self.commits[bases[0]].has_conflicts:
            base_change = self.change_of_commit(bases[0])
            if base_change is not None:
                inherited = [ConflictRec(c.path, list(c.adds), list(c.removes))
                             for c in base_change.conflicts]
        commit = self.new_commit(tree, [b for b in bases if b != ZERO_OID], message,
                                 bool(inherited))
        self.change_seq += 1
        cid = hashlib.sha1(f"{self.id}/change/{self.change_seq}".encode()).digest()[:16]
        t = now_ns()
        parents = []
        for b in bases:
            pc = self.change_of_commit(b)
            if pc is not None:
                parents.append(pc.id)
        ch = Change(cid, commit, t, t, parents, self.files_of_tree(tree), conflicts=inherited)
        self.changes[cid] = ch
        self._log_evolution(ch)
        return ch

    def seed_change(self, base: bytes, files: Dict[str, FileEntry], message: str) -> Change:
        """A change whose commit holds `files` on top of `base`, as another writer made it."""
        self.commit(base)
        for path in files:
            check_path(path)
            Repo._check_parent(self, files, path)
        tree, _ = self.build_tree(files)
        commit = self.new_commit(tree, [base] if base != ZERO_OID else [], message)
        self.change_seq += 1
        cid = hashlib.sha1(f"{self.id}/change/{self.change_seq}".encode()).digest()[:16]
        t = now_ns()
        base_change = self.change_of_commit(base)
        ch = Change(cid, commit, t, t, [base_change.id] if base_change else [], dict(files))
        self.changes[cid] = ch
        self._log_evolution(ch)
        return ch

    def _log_evolution(self, ch: Change):
        self.evolog_seq += 1
        ch.evolog_id = self.evolog_seq
        ch.evolog.append(EvoLogRec(self.evolog_seq, ch.id, ch.commit, now_ns(), ch.last_op_id))
        self.model.changed.notify_all()

    def rewrite(self, ch: Change, new_commit: bytes):
        """Moves a change to a new commit; bookmarks on the old commit follow it."""
        old = ch.commit
        ch.commit = new_commit
        ch.updated_ns = now_ns()
        for ref in self.refs.values():
            if ref.target == old:
                self.ref_seq += 1
                ref.target = new_commit
                ref.update_seq = self.ref_seq
                ref.updated_ns = ch.updated_ns
        self._log_evolution(ch)

    def change_tree(self, ch: Change) -> Tuple[bytes, Dict[str, bytes]]:
        """Root tree id and directory tree ids of the change's live state. File maps are
        replaced, never edited in place, so the map's identity keys the cache."""
        cached = ch.tree_cache
        if cached is None or cached[0] is not ch.files:
            root, ids = self.build_tree(ch.files)
            ch.tree_cache = (ch.files, root, ids)
        return ch.tree_cache[1], ch.tree_cache[2]

    def set_ref(self, name: str, target: bytes):
        self.ref_seq += 1
        self.refs[name] = Ref(target, self.ref_seq, now_ns())

    def unique_prefix_len(self, change_id: bytes) -> int:
        text = change_text(change_id)
        others = [change_text(c) for c in self.changes if c != change_id]
        n = 1
        while n < 32 and any(o.startswith(text[:n]) for o in others):
            n += 1
        return n

    # ----------------------------------------------------------- operations

    def apply_ops(self, ch: Change, ops: List[tuple], expected_last_op_id: Optional[int]
                  ) -> Tuple[int, int, List[int]]:
        """Applies operations atomically, blobs included: a refused request stores
        nothing. Returns (previous, last op id, op ids)."""
        if expected_last_op_id is not None and expected_last_op_id != ch.last_op_id:
            raise FakeError(
                "ABORTED",
                "expected_last_op_id does not match current change state "
                f"(expected {expected_last_op_id}, current {ch.last_op_id})")
        files = dict(ch.files)
        staged: Dict[bytes, bytes] = {}
        touched: List[Tuple[List[Tuple[str, bool]], set]] = []
        written: set = set()
        for op in ops:
            invalidations, dirs, content_set = self._apply_one(files, op, staged)
            touched.append((invalidations, dirs))
            written |= content_set
        self.blobs.update(staged)
        previous = ch.last_op_id
        op_ids = []
        t = now_ns()
        for invalidations, dirs in touched:
            op_ids.append(self.next_op(ch, t, invalidations))
            ch.dirty_dirs |= dirs
        if ops:
            self._set_files(ch, files, written)
            ch.updated_ns = t
            ch.dirty = True
            self.model.changed.notify_all()
        return previous, ch.last_op_id, op_ids

    def next_op(self, ch: Change, t: int, invalidations: List[Tuple[str, bool]]) -> int:
        self.op_seq += 1
        ch.ops.append(OpEventRec(ch.id, self.op_seq, t, invalidations))
        ch.last_op_id = self.op_seq
        return self.op_seq

    @staticmethod
    def _set_files(ch: Change, files: Dict[str, FileEntry], written: set):
        """Replaces the live state. Writing a conflicted path resolves its conflict,
        and a path that is gone has none."""
        ch.files = files
        ch.conflicts = [c for c in ch.conflicts if c.path in files and c.path not in written]

    @staticmethod
    def _is_dir(files: Dict[str, FileEntry], path: str) -> bool:
        prefix = path + "/"
        return any(p.startswith(prefix) for p in files)

    def _check_parent(self, files: Dict[str, FileEntry], path: str):
        for d in parent_dirs(path)[:-1]:
            if d in files:
                raise FakeError("FAILED_PRECONDITION", f"parent is not a directory: '{d}'")

    def _content(self, content, staged: Dict[bytes, bytes]) -> bytes:
        if content is None:
            content = ("inline", b"")
        kind, value = content
        if kind == "blob":
            if value not in staged:
                self.blob(value)  # must exist
            return value
        oid = blob_id(value)
        staged[oid] = value
        return oid

    def _apply_one(self, files: Dict[str, FileEntry], op: tuple, staged: Dict[bytes, bytes]):
        """Applies one operation to `files`; returns its invalidations, the directories
        it touched and the paths whose content it set."""
        kind = op[0]
        if kind == "create_file":
            _, path, content, mode = op
            check_path(path)
            mode_text = op_mode(mode, allow_zero=True)
            if self._is_dir(files, path):
                raise FakeError("FAILED_PRECONDITION", f"path is a directory: '{path}'")
            self._check_parent(files, path)
            files[path] = FileEntry(mode_text, self._content(content, staged))
            return [(path, False)], set(parent_dirs(path)), {path}
        if kind == "modify_file":
            _, path, content = op
            check_path(path)
            if self._is_dir(files, path):
                raise FakeError("FAILED_PRECONDITION", f"path is a directory: '{path}'")
            cur = files.get(path)
            if cur is None:
                raise FakeError("NOT_FOUND", f"path not found: '{path}'")
            mode = cur.mode if cur.mode in (MODE_REGULAR, MODE_EXECUTABLE) else MODE_REGULAR
            files[path] = FileEntry(mode, self._content(content, staged))
            return [(path, False)], set(parent_dirs(path)), {path}
        if kind == "delete":
            _, path, recursive = op
            check_path(path)
            if path in files:
                del files[path]
                return [(path, False)], set(parent_dirs(path)), set()
            if self._is_dir(files, path):
                if not recursive:
                    raise FakeError("FAILED_PRECONDITION",
                                    f"path is a directory (delete it recursively): '{path}'")
                prefix = path + "/"
                gone = [p for p in files if p.startswith(prefix)]
                dirs = set(parent_dirs(path)) | {path}
                for p in gone:
                    del files[p]
                    dirs |= set(parent_dirs(p))
                return [(path, True)], dirs, set()
            raise FakeError("NOT_FOUND", f"path not found: '{path}'")
        if kind == "move":
            _, src, dst = op
            check_path(src, "source path")
            check_path(dst, "destination path")
            if dst == src:
                if src not in files and not self._is_dir(files, src):
                    raise FakeError("NOT_FOUND", f"path not found: '{src}'")
                return [(src, self._is_dir(files, src))], set(parent_dirs(src)), set()
            if dst.startswith(src + "/"):
                raise FakeError("INVALID_ARGUMENT",
                                f"cannot move '{src}' into itself ('{dst}')")
            if self._is_dir(files, dst):
                raise FakeError("FAILED_PRECONDITION", f"destination is a directory: '{dst}'")
            self._check_parent(files, dst)
            dirs = set(parent_dirs(src)) | set(parent_dirs(dst))
            if src in files:
                files[dst] = files.pop(src)
                return [(src, False), (dst, False)], dirs, {dst}
            if not self._is_dir(files, src):
                raise FakeError("NOT_FOUND", f"path not found: '{src}'")
            if dst in files:
                raise FakeError("FAILED_PRECONDITION", f"destination is a file: '{dst}'")
            prefix = src + "/"
            moved = set()
            for p in [p for p in files if p.startswith(prefix)]:
                newp = dst + p[len(src):]
                files[newp] = files.pop(p)
                moved.add(newp)
                dirs |= set(parent_dirs(p)) | set(parent_dirs(newp))
            return [(src, True), (dst, True)], dirs, moved
        if kind == "set_mode":
            _, path, mode = op
            check_path(path)
            mode_text = op_mode(mode, allow_zero=False)
            cur = files.get(path)
            if cur is None:
                if self._is_dir(files, path):
                    raise FakeError("FAILED_PRECONDITION", f"path is a directory: '{path}'")
                raise FakeError("NOT_FOUND", f"path not found: '{path}'")
            if cur.mode not in (MODE_REGULAR, MODE_EXECUTABLE):
                raise FakeError("FAILED_PRECONDITION", f"not a regular file: '{path}'")
            files[path] = FileEntry(mode_text, cur.oid)
            return [(path, False)], set(parent_dirs(path)), set()
        if kind == "symlink":
            _, path, target = op
            check_path(path)
            if target == "":
                raise FakeError("INVALID_ARGUMENT", f"empty symlink target for '{path}'")
            if self._is_dir(files, path):
                raise FakeError("FAILED_PRECONDITION", f"path is a directory: '{path}'")
            self._check_parent(files, path)
            files[path] = FileEntry(MODE_SYMLINK, self._content(("inline", target.encode()),
                                                                staged))
            return [(path, False)], set(parent_dirs(path)), {path}
        raise FakeError("INVALID_ARGUMENT", "operation has no kind")

    def snapshot(self, ch: Change, expected_last_op_id: Optional[int],
                 message: Optional[str]) -> Tuple[List[Tuple[str, Optional[bytes]]], bytes]:
        """Records the change's live state as its commit; returns (path tree states, root tree)."""
        if expected_last_op_id is not None and expected_last_op_id != ch.last_op_id:
            raise FakeError(
                "ABORTED",
                "expected_last_op_id does not match current change state "
                f"(expected {expected_last_op_id}, current {ch.last_op_id})")
        root, dir_ids = self.change_tree(ch)
        cur = self.commits[ch.commit]
        new_message = cur.message if message is None else message
        states: List[Tuple[str, Optional[bytes]]] = []
        if root != cur.tree or new_message != cur.message or ch.dirty:
            dirs = set(ch.dirty_dirs)
            if root != cur.tree:
                dirs.add("")
            # A directory that the operations removed has no tree any more:
            # it is left out, so a client learns of it by listing.
            states = [(d, dir_ids[d]) for d in sorted(dirs) if d in dir_ids]
            self.recommit(ch, new_message)
        return states, root

    def recommit(self, ch: Change, message: str):
        """Moves the change to a new commit of its live state: every commit the
        service makes for a change holds every operation up to its `last_op_id`,
        which the evolution-log entry records."""
        root, _ = self.change_tree(ch)
        cur = self.commits[ch.commit]
        new = self.new_commit(root, cur.parents, message, bool(ch.conflicts))
        ch.dirty_dirs = set()
        ch.dirty = False
        self.rewrite(ch, new)

    def describe(self, ch: Change, description: Optional[str]) -> bool:
        """Sets the change's description; returns False when nothing changed."""
        cur = self.commits[ch.commit]
        if description is None or description == cur.message:
            return False
        self.recommit(ch, description)
        return True

    def rewrite_files(self, ch: Change, files: Dict[str, FileEntry], message: str):
        """Another writer replaces the change's content: one operation (its op
        event invalidates every path that differs), then a new commit."""
        old = ch.files
        changed = sorted(p for p in set(old) | set(files) if old.get(p) != files.get(p))
        t = now_ns()
        self.next_op(ch, t, [(p, False) for p in changed])
        self._set_files(ch, files, {p for p in changed if p in files})
        ch.updated_ns = t
        self.recommit(ch, message)

    def set_conflicts(self, ch: Change, conflicts: List[ConflictRec]):
        """Conflicts name files of the change's tree."""
        for c in conflicts:
            check_path(c.path)
            if c.path not in ch.files:
                raise FakeError("INVALID_ARGUMENT",
                                f"conflict path is not a file of the change: '{c.path}'")
        ch.conflicts = conflicts
        self.recommit(ch, self.commits[ch.commit].message)

    # ----------------------------------------------------------- revisions

    def resolve_revspec(self, spec: str) -> Change:
        if spec == "":
            raise FakeError("INVALID_ARGUMENT", "empty revision")
        if spec in ("@", "HEAD"):
            spec = self.default_bookmark
        for name in (spec, "refs/heads/" + spec):
            ref = self.refs.get(name)
            if ref is not None:
                ch = self.change_of_commit(ref.target)
                if ch is None:
                    raise FakeError("FAILED_PRECONDITION",
                                    f"revision '{spec}' selects no change")
                return ch
        if all(c in _CHANGE_ALPHABET for c in spec) and len(spec) <= 32:
            hits = [c for c in self.changes.values() if change_text(c.id).startswith(spec)]
            if len(hits) == 1:
                return hits[0]
            if len(hits) > 1:
                raise FakeError("INVALID_ARGUMENT", f"change id prefix '{spec}' is ambiguous")
        if all(c in "0123456789abcdef" for c in spec) and 4 <= len(spec) <= 40:
            hits = [oid for oid in self.commits if oid.hex().startswith(spec)]
            if len(hits) == 1:
                ch = self.change_of_commit(hits[0])
                if ch is not None:
                    return ch
                raise FakeError("FAILED_PRECONDITION", f"revision '{spec}' selects no change")
            if len(hits) > 1:
                raise FakeError("INVALID_ARGUMENT", f"commit id prefix '{spec}' is ambiguous")
        raise FakeError("NOT_FOUND", f"revision '{spec}' not found")

    def bookmark_change(self, name: str) -> Change:
        ref = self.refs.get("refs/heads/" + name)
        if ref is None:
            raise FakeError("NOT_FOUND", f"bookmark '{name}' not found")
        ch = self.change_of_commit(ref.target)
        if ch is None:
            raise FakeError("FAILED_PRECONDITION", f"bookmark '{name}' selects no change")
        return ch

    def head_change(self) -> Optional[Change]:
        ref = self.refs.get("refs/heads/" + self.default_bookmark)
        return self.change_of_commit(ref.target) if ref else None


DEFAULT_SETTINGS = {
    "default_page_size": 100,
    "max_page_size": 1000,
    "blob_chunk_size": 65536,
    "max_bundle_trees": 256,
    "mode_form": "decimal",
    "response_compression": "none",
    "rest_default_page_size": 20,
    "author": {"name": "Nolu Fake", "email": "fake@nolu.invalid"},
    "apply_ops_policy": {
        "inline_data_enabled": True,
        "max_inline_data_bytes": 0,
        "max_ops_per_message": 0,
        "max_messages_per_stream": 0,
        "max_total_ops_per_stream": 0,
        "max_total_inline_data_bytes": 0,
        "max_request_message_bytes": 0,
    },
}


class Model:
    def __init__(self):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.generation = 0
        self._reset_state()

    def _reset_state(self):
        import copy
        self.orgs: Dict[str, Org] = {}
        self.repos_by_id: Dict[str, Repo] = {}
        self.settings = copy.deepcopy(DEFAULT_SETTINGS)
        self.repo_seq = 0

    def reset(self):
        with self.lock:
            self._reset_state()
            self.generation += 1
            self.changed.notify_all()

    # ------------------------------------------------------------ tenants

    def create_org(self, name: str, api_key: str) -> Org:
        if not name:
            raise FakeError("INVALID_ARGUMENT", "organisation name is required")
        if name in self.orgs:
            raise FakeError("ALREADY_EXISTS", f"organisation '{name}' already exists")
        org = Org(name, api_key)
        self.orgs[name] = org
        return org

    def org_for_key(self, authorization: Optional[str]) -> Optional[Org]:
        if not authorization or not authorization.startswith("Bearer "):
            return None
        key = authorization[len("Bearer "):]
        for org in self.orgs.values():
            if org.api_key and org.api_key == key:
                return org
        return None

    def create_repo(self, org_name: str, name: str, default_bookmark: str = "main",
                    repo_id: Optional[str] = None, created_ns: Optional[int] = None,
                    tags: Optional[Dict[str, str]] = None, upstream=None) -> Repo:
        org = self.orgs.get(org_name)
        if org is None:
            raise FakeError("NOT_FOUND", f"organisation '{org_name}' not found")
        if not name:
            raise FakeError("INVALID_ARGUMENT", "repository name is required")
        if name in org.repos:
            raise FakeError("ALREADY_EXISTS", f"repository '{org_name}/{name}' already exists")
        self.repo_seq += 1
        if repo_id is None:
            digest = hashlib.sha1(f"{org_name}/{name}/{self.repo_seq}".encode()).hexdigest()
            repo_id = f"repo_{digest[:20]}"
        if repo_id in self.repos_by_id:
            raise FakeError("ALREADY_EXISTS", f"repository id '{repo_id}' already exists")
        repo = Repo(self, org_name, name, repo_id, default_bookmark,
                    created_ns if created_ns is not None else now_ns(), tags or {}, upstream)
        org.repos[name] = repo
        self.repos_by_id[repo_id] = repo
        return repo

    def repo_by_name(self, org_name: str, name: str) -> Repo:
        org = self.orgs.get(org_name)
        repo = org.repos.get(name) if org else None
        if repo is None and org is not None and name in org.aliases:
            repo = org.repos.get(org.aliases[name])
        if repo is None:
            raise FakeError("NOT_FOUND", f"repository '{org_name}/{name}' not found")
        return repo

    def delete_repo(self, org_name: str, name: str) -> Repo:
        """Removes the repository and its aliases; a repository created later under
        the same name gets a new id."""
        repo = self.repo_by_name(org_name, name)
        org = self.orgs[org_name]
        del org.repos[repo.name]
        for alias in [a for a, target in org.aliases.items() if target == repo.name]:
            del org.aliases[alias]
        self.repos_by_id.pop(repo.id, None)
        return repo

    def add_alias(self, org_name: str, name: str, alias: str) -> Repo:
        repo = self.repo_by_name(org_name, name)
        org = self.orgs[org_name]
        if not alias or alias in org.repos or alias in org.aliases:
            raise FakeError("ALREADY_EXISTS", f"repository name '{org_name}/{alias}' is taken")
        org.aliases[alias] = repo.name
        return repo
