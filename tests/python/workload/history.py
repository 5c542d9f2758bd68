"""What the service held, path by path and directory by directory, over
time: the seeded files, then every operation of an ApplyOps the service
applied (at its `applying_at`) and of the other writer (somewhere between
the instants its control call began and returned), replayed in order. A
read may show any state its path held at some instant of an interval; the
checker asks which those are (`states`, `names`), and what a path held at
an instant (`at`).

An entry is ABSENT (None), (content, mode) for a file, or (target, None)
for a link; ANY stands for a content the history does not keep (the shared
log's, which only its lines judge)."""

from __future__ import annotations

import base64
import bisect
import threading
from dataclasses import dataclass
from typing import Dict, FrozenSet, Iterable, List, Optional, Set, Tuple

ANY = b"\0any"          # a content or mode the model cannot know (never a workload's content)
ABSENT = None
NEW_FILE_MODE = 0o644
NEVER = float("-inf")


@dataclass
class Event:
    a: float     # the earliest instant it may have been applied at
    b: float     # the latest
    ops: List[tuple]


def _mode(number) -> Optional[int]:
    """A mode as the wire carries it (the octal digits read as decimal)."""
    if number in (None, 0):
        return None
    return 0o755 if int(str(number), 8) & 0o111 else 0o644


def ops_of_request(op: dict, skip_content: Iterable[str] = ()) -> Optional[tuple]:
    """One operation of an ApplyOps request's call-log JSON (or of the control
    API's apply_ops) as the history keeps it."""
    (kind, args), = op.items()
    path = args.get("path", "")

    def content() -> bytes:
        if path in skip_content:
            return ANY
        if "inline_data" in args:
            return base64.b64decode(args["inline_data"])
        if "content_b64" in args:
            return base64.b64decode(args["content_b64"])
        if "content" in args:
            return str(args["content"]).encode()
        return ANY if "blob_oid" in args else b""

    if kind == "create_file":
        return ("put", path, content(), _mode(args.get("mode")) or NEW_FILE_MODE)
    if kind == "modify_file":
        return ("put", path, content(), None)
    if kind == "delete":
        return ("delete", path)
    if kind == "move":
        return ("move", args["from_path"], args["to_path"])
    if kind == "set_mode":
        return ("mode", path, _mode(args.get("mode")))
    if kind == "symlink":
        return ("link", path, str(args.get("target", "")).encode())
    return None


def _under(path: str, top: str) -> bool:
    return path == top or path.startswith(top + "/")


def parent(path: str) -> str:
    return path.rsplit("/", 1)[0] if "/" in path else ""


def ancestors(path: str) -> List[str]:
    """The directories above `path`, nearest first; "" is the root."""
    out = []
    while path:
        path = parent(path)
        out.append(path)
    return out


class History:
    """Fed from several threads while the run goes on (`add`), read once it
    is built (`build`)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._events: List[Event] = []
        # path -> [(a, b, entry after)], dir -> [(a, b, names after)], from build()
        self._paths: Dict[str, List[Tuple[float, float, object]]] = {}
        self._dirs: Dict[str, List[Tuple[float, float, FrozenSet[str]]]] = {}
        self._built = False
        self._width = 0.0

    def add(self, a: float, b: float, ops: List[tuple]):
        ops = [op for op in ops if op is not None]
        if ops:
            with self._lock:
                self._events.append(Event(a, b, ops))
                self._built = False

    def build(self, initial: Dict[str, object]):
        """Replays the events in the order they were applied on `initial`
        (path -> entry)."""
        with self._lock:
            events = sorted(self._events, key=lambda e: e.a)
        files: Dict[str, object] = dict(initial)
        paths: Dict[str, List] = {p: [(NEVER, NEVER, e)] for p, e in files.items()}
        dirs: Dict[str, List] = {}
        children: Dict[str, Dict[str, int]] = {}   # dir -> name -> paths under it

        def count(path: str, delta: int):
            d, name = parent(path), path.rsplit("/", 1)[-1]
            while True:
                names = children.setdefault(d, {})
                names[name] = names.get(name, 0) + delta
                if not names[name]:
                    del names[name]
                if not d:
                    break
                d, name = parent(d), d.rsplit("/", 1)[-1]

        for p in files:
            count(p, 1)
        for d, names in children.items():
            dirs[d] = [(NEVER, NEVER, frozenset(names))]
        for ev in events:
            touched: Set[str] = set()
            before: Dict[str, FrozenSet[str]] = {}
            for op in ev.ops:
                for path, entry in self._apply(files, op):
                    for d in ancestors(path):
                        if d not in before:
                            before[d] = frozenset(children.get(d, ()))
                    had = path in files
                    if entry is ABSENT:
                        if had:
                            del files[path]
                            count(path, -1)
                    else:
                        files[path] = entry
                        if not had:
                            count(path, 1)
                    touched.add(path)
            for path in touched:
                entry = files.get(path, ABSENT)
                timeline = paths.setdefault(path, [(NEVER, NEVER, ABSENT)])
                if timeline[-1][2] != entry:
                    timeline.append((ev.a, ev.b, entry))
            for d, was in before.items():
                names = frozenset(children.get(d, ()))
                if was != names:
                    dirs.setdefault(d, [(NEVER, NEVER, frozenset())]).append((ev.a, ev.b, names))
        self._width = max((e.b - e.a for e in events), default=0.0)
        self._paths, self._dirs = paths, dirs
        self._built = True

    @staticmethod
    def _apply(files: Dict[str, object], op: tuple) -> List[Tuple[str, object]]:
        """The (path, entry) changes of one operation."""
        kind = op[0]
        if kind == "put":
            _, path, content, mode = op
            if mode is None:
                old = files.get(path)
                mode = old[1] if old is not ABSENT and old[1] is not None else NEW_FILE_MODE
            return [(path, (content, mode))]
        if kind == "link":
            return [(op[1], (op[2], None))]
        if kind == "mode":
            old = files.get(op[1])
            return [] if old is ABSENT else [(op[1], (old[0], op[2]))]
        if kind == "delete":
            return [(p, ABSENT) for p in files if _under(p, op[1])]
        if kind == "move":
            src, dst = op[1], op[2]
            moved = [(p, files[p]) for p in files if _under(p, src)]
            out = [(p, ABSENT) for p, _ in moved]
            out += [(dst + p[len(src):], e) for p, e in moved]
            return out
        return []

    def _spans(self, timeline: List[Tuple[float, float, object]], lo: float, hi: float) -> List[object]:
        """The values a timeline may have held at some instant of [lo, hi]: a
        value holds from its event's earliest instant to the next one's
        latest."""
        first = max(0, bisect.bisect_right(timeline, lo - self._width, key=lambda t: t[0]) - 1)
        out = []
        for i in range(first, len(timeline)):
            a, _, value = timeline[i]
            if a > hi:
                break
            end = timeline[i + 1][1] if i + 1 < len(timeline) else float("inf")
            if end >= lo:
                out.append(value)
        return out

    def states(self, path: str, lo: float, hi: float) -> List[object]:
        """Every entry `path` may have held at some instant of [lo, hi]."""
        assert self._built, "History.build() first"
        return self._spans(self._paths.get(path, [(NEVER, NEVER, ABSENT)]), lo, hi)

    def at(self, path: str, t: float) -> List[object]:
        return self.states(path, t, t)

    def names(self, d: str, lo: float, hi: float) -> Tuple[Set[str], Set[str]]:
        """The names directory `d` may have held at some instant of [lo, hi],
        and those it held throughout."""
        assert self._built, "History.build() first"
        sets = self._spans(self._dirs.get(d, [(NEVER, NEVER, frozenset())]), lo, hi)
        possible: Set[str] = set().union(*sets) if sets else set()
        certain: Set[str] = set(sets[0]).intersection(*sets[1:]) if sets else set()
        return possible, certain
