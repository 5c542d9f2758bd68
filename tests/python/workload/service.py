"""What acts on the fake service beside the instances, each on a thread of
its own (the control API is blocking HTTP): another writer, the fault
episodes, and the reader of the call log, which keeps of every ApplyOps and
SetXattrs what the checker needs (which contents, log lines, links and
metadata the service applied and from when on, and in which order the
shared log's publications landed)."""

from __future__ import annotations

import base64
import random
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Set, Tuple

from .history import History, ops_of_request
from .record import FAULT_MESSAGE


@dataclass(frozen=True)
class Layout:
    """The repository the workload runs on and who owns which path."""

    org: str = "acme"
    key: str = "test-key"
    repo: str = "workload"
    log: str = "shared/log.txt"
    churn: Tuple[str, ...] = tuple(f"churn/c{k}.txt" for k in range(4))
    churn_dirs: Tuple[str, ...] = tuple(f"churn/d{k}" for k in range(3))
    other: Tuple[str, ...] = tuple(f"other/o{k}.txt" for k in range(4))

    @property
    def root(self) -> str:
        return f"/{self.org}/{self.repo}"

    def own(self, inst: str, task: int) -> Tuple[str, str]:
        """A writer task's own file and the name it moves it to."""
        return f"own/{inst}/w{task}.txt", f"own/{inst}/w{task}.moved"

    def own_link(self, inst: str, task: int) -> str:
        """The link a writer task makes and removes."""
        return f"own/{inst}/w{task}.lnk"

    def own_via(self, inst: str, task: int) -> str:
        """A seeded link to a writer task's own file, never changed."""
        return f"own/{inst}/w{task}.via"

    def own_dir_link(self, inst: str) -> str:
        """A seeded link to an instance's own directory, never changed."""
        return f"own/{inst}.d"

    def through_dir_link(self, path: str) -> str:
        """`path` (own/INST/...) spelled through the link to its directory."""
        _, inst, rest = path.split("/", 2)
        return f"{self.own_dir_link(inst)}/{rest}"

    def own_tree(self, inst: str, task: int) -> Tuple[str, str]:
        """A directory a writer task makes (by writing a file in it), moves
        and removes whole, and the name it moves it to."""
        return f"own/{inst}/t{task}", f"own/{inst}/t{task}.m"

    TREE_FILE = "f.txt"  # the one file in a writer task's directory

    def own_probe(self, inst: str) -> str:
        """A file only the propagation episodes write, through one instance."""
        return f"own/{inst}/q.txt"

    def own_dir(self, inst: str) -> str:
        return f"own/{inst}"

    def owner(self, path: str) -> Optional[str]:
        """The instance whose tasks alone change `path` (and the names under
        it), if one does: its own directory, its links among the shared
        names."""
        parts = path.split("/")
        if len(parts) >= 3 and parts[0] == "own":
            return parts[1]
        if len(parts) == 2 and parts[0] == "churn" and parts[1].startswith("l-"):
            return parts[1].split("-")[1]
        return None

    # What the other writer changes in the propagation episodes: a file of
    # its own left without a snapshot, and one it snapshots.
    probe_unsnapshotted: str = "probe/u.txt"
    probe_snapshotted: str = "probe/s.txt"

    def seed_files(self, instances: List[str], writers: int) -> Dict[str, str]:
        files = {self.log: "log\n", "churn/keep": "keep\n", "other/keep": "keep\n",
                 self.probe_unsnapshotted: "seed u\n", self.probe_snapshotted: "seed s\n"}
        for inst in instances:
            files[f"own/{inst}/keep"] = "keep\n"
            for t in range(writers):
                files[self.own(inst, t)[0]] = f"{inst}-w{t}-0\n"
        for path in self.churn + self.other:
            files[path] = f"seed {path}\n"
        for d in self.churn_dirs:
            files[f"{d}/s.txt"] = f"seed {d}\n"
        return files

    def seed_links(self, instances: List[str], writers: int) -> Dict[str, str]:
        """Links seeded beside the files: path -> target."""
        links = {}
        for inst in instances:
            links[self.own_dir_link(inst)] = inst
            for t in range(writers):
                links[self.own_via(inst, t)] = self.own(inst, t)[0].rsplit("/", 1)[1]
        return links


def head_change(state) -> dict:
    head = state["head_change_id"]
    return next(c for c in state["changes"] if c["change_id"] == head)


def service_files(fake, layout: Layout) -> Dict[str, dict]:
    """The live state of the repository's change: path -> file (content_b64,
    symlink when a link)."""
    return head_change(fake.control("/state", {"org": layout.org, "repo": layout.repo}))["files"]


def service_xattrs(fake, layout: Layout) -> Dict[str, Dict[str, str]]:
    """The metadata the service holds: path -> {key: value}."""
    return fake.control("/state", {"org": layout.org, "repo": layout.repo})["xattrs"]


def file_bytes(entry: Optional[dict]) -> Optional[bytes]:
    return None if entry is None else base64.b64decode(entry["content_b64"])


def log_lines(content: bytes) -> List[str]:
    return content.decode("utf-8", "replace").split("\n")[:-1] if content else []


def file_mode(entry: Optional[dict]) -> Optional[int]:
    """A file's permission bits as the service holds them (0o644 or 0o755)."""
    return None if entry is None else int(str(entry.get("mode", "100644")), 8) & 0o777


# --------------------------------------------------------------- the call log

@dataclass
class Publication:
    """One publication of the shared log that the service applied."""

    expected: int          # the operation id it expected: it landed right after that one
    source: str            # "ApplyOps #seq" or "other writer"
    lines: int


def _earliest(where: Dict, key, at: Optional[float]):
    at = float("inf") if at is None else at
    if at < where.get(key, float("inf")):
        where[key] = at
    elif key not in where:
        where[key] = at


class CallLog:
    """Digest of the service's ApplyOps and SetXattrs calls and of the other
    writer's operations: what the service applied, and from when on (the
    fake's `applying_at`, on the monotonic clock this process reads too).
    Fed from two threads."""

    METHODS = ("ApplyOps", "SetXattrs", "SnapshotChange")

    def __init__(self, fake, layout: Layout, keep: bool = False):
        self.fake, self.layout, self.keep = fake, layout, keep
        self.lock = threading.Lock()
        self.since = 1
        self.seen: Set[int] = set()
        # Per log line: the expected op id of the first and of the last
        # publication holding it.
        self.first: Dict[str, int] = {}
        self.last: Dict[str, int] = {}
        self.publications: List[Publication] = []
        self.applied: Dict[str, Set[bytes]] = {}  # path -> contents the service applied there
        # What the service applied, each from the earliest instant it may have
        # been visible: contents of files (any path but the log), log lines,
        # link targets by path, metadata values by (path, key).
        self.content_at: Dict[bytes, float] = {}
        self.line_at: Dict[str, float] = {}
        self.link_at: Dict[Tuple[str, str], float] = {}
        self.meta_at: Dict[Tuple[str, str, Optional[str]], float] = {}
        self.statuses: Counter = Counter()         # ApplyOps outcomes at the service
        self.running = 0
        # Every operation the service applied, in order: what each path and
        # directory held over time.
        self.history = History()
        # Metadata values by (path, key), in the order the service applied them.
        self.meta_history: Dict[Tuple[str, str], List[Tuple[float, Optional[str]]]] = {}
        # Every SnapshotChange call: (when it began, the client's connection, its status).
        self.snapshots: List[Tuple[float, str, str]] = []
        self.last_began = 0.0  # when the latest ApplyOps, SetXattrs or SnapshotChange digested began

    CHANGES = ("ApplyOps", "SetXattrs")

    def harvest(self) -> int:
        """Reads the finished entries not read yet, then lets the fake forget
        them (and every other method's finished entries before them). Answers
        how many ApplyOps and SetXattrs calls are still running."""
        entries = self.fake.calls(since_seq=self.since)
        running = [e["seq"] for e in entries if e["status"] is None and e["method"] in self.CHANGES]
        with self.lock:
            for e in entries:
                # A snapshot is counted when it begins (one held long is still one).
                done = e["status"] is not None or e["method"] == "SnapshotChange"
                if e["method"] in self.METHODS and done and e["seq"] not in self.seen:
                    self.seen.add(e["seq"])
                    self._digest(e)
            self.running = len(running)
        upto = (min(running) if running else (entries[-1]["seq"] + 1 if entries else self.since))
        if upto > self.since:
            if not self.keep:
                self.fake.clear_calls(through_seq=upto - 1)
            with self.lock:
                self.seen = {s for s in self.seen if s >= upto}
            self.since = upto
        return len(running)

    def _digest(self, e: dict):
        applied = bool(e.get("ran"))  # the operations were applied, whatever the call ended with
        at = e.get("applying_at")
        self.last_began = max(self.last_began, e.get("began_at") or 0.0)
        if e["method"] == "SnapshotChange":
            self.snapshots.append((e.get("began_at") or 0.0, e.get("peer") or "?", e["status"] or "running"))
            return
        if e["method"] == "SetXattrs":
            if applied:
                request = e["request"]
                for entry in request.get("entries", []):
                    value = entry.get("value")
                    value = None if value is None else base64.b64decode(value).decode("utf-8", "replace")
                    key = (request.get("path", ""), entry.get("name", ""))
                    _earliest(self.meta_at, key + (value,), at)
                    self.meta_history.setdefault(key, []).append((at, value or None))
            return
        fault = e.get("fault")
        self.statuses[(e["status"] if not fault else f"{e['status']} ({fault})")] += 1
        if not applied:
            return
        messages = e["request"].get("messages", [])
        expected = messages[0].get("expected_last_op_id") if messages else None
        self.history.add(at, at, [ops_of_request(op, (self.layout.log,))
                                  for message in messages for op in message.get("ops", [])])
        for message in messages:
            for op in message.get("ops", []):
                link = op.get("symlink")
                if link is not None:
                    _earliest(self.link_at, (link["path"], link.get("target", "")), at)
                for kind in ("create_file", "modify_file"):
                    spec = op.get(kind)
                    if spec is None:
                        continue
                    data = base64.b64decode(spec.get("inline_data", ""))
                    if spec["path"] == self.layout.log:
                        if expected is not None:
                            self._publication(expected, f"ApplyOps seq {e['seq']}", data, at)
                    else:
                        self.applied.setdefault(spec["path"], set()).add(data)
                        _earliest(self.content_at, data, at)

    def _publication(self, expected: int, source: str, content: bytes, at: Optional[float]):
        lines = log_lines(content)
        for line in lines:
            self.first.setdefault(line, expected)
            if self.first[line] > expected:
                self.first[line] = expected
            if self.last.get(line, -1) < expected:
                self.last[line] = expected
            _earliest(self.line_at, line, at)
        self.publications.append(Publication(expected, source, len(lines)))

    def other_publication(self, expected: int, content: bytes, at: float):
        with self.lock:
            self._publication(expected, "other writer", content, at)

    def other_content(self, content: bytes, at: float):
        with self.lock:
            _earliest(self.content_at, content, at)

    def other_ops(self, ops: List[dict], began: float, ended: float):
        """The other writer's operations, applied between `began` and `ended`."""
        self.history.add(began, ended, [ops_of_request(op, (self.layout.log,)) for op in ops])

    def metadata_at(self, path: str, key: str, t: float) -> List[Optional[str]]:
        """The values metadata `key` of `path` may have held at instant `t`."""
        values: List[Optional[str]] = [None]
        for at, value in sorted(self.meta_history.get((path, key), []), key=lambda v: v[0]):
            if at < t:
                values = [value]
            elif at == t:
                values.append(value)
        return values

    def ever_applied(self, line: str) -> bool:
        return line in self.first

    def dropped_by(self, line: str) -> Optional[Publication]:
        """The first publication (in landing order) after the last one that held
        `line`: the one that dropped it."""
        last = self.last.get(line)
        if last is None:
            return None
        later = [p for p in self.publications if p.expected > last]
        return min(later, key=lambda p: p.expected) if later else None


class Harvester(threading.Thread):
    def __init__(self, calllog: CallLog, period: float = 0.5):
        super().__init__(name="workload-call-log", daemon=True)
        self.calllog, self.period = calllog, period
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None

    def run(self):
        while not self.stop.wait(self.period):
            try:
                self.calllog.harvest()
            except Exception as e:  # noqa: BLE001 - reported by the run
                self.error = e
                return


# ------------------------------------------------------------ another writer

@dataclass
class OtherRecord:
    lines: Dict[str, str] = field(default_factory=dict)  # line -> "ok" or the refusal
    counts: Counter = field(default_factory=Counter)


class OtherWriter(threading.Thread):
    """Another writer of the repository through the control API: operations
    on files of its own, on the names (files and directories) the instances'
    churn tasks share, and lines appended to the shared log (read, then
    modified at the operation id it read, so that it never drops a line
    itself). Some of its operations are left unsnapshotted, as a writer
    whose snapshot failed or has not come yet leaves them: the change then
    holds operations no commit holds."""

    UNSNAPSHOTTED = 0.3  # share of its operations left without a snapshot

    def __init__(self, fake, layout: Layout, rng: random.Random, calllog: CallLog):
        super().__init__(name="workload-other-writer", daemon=True)
        self.fake, self.layout, self.rng, self.calllog = fake, layout, rng, calllog
        self.record = OtherRecord()
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None
        self._lock = threading.Lock()
        self._seq = 0
        # Held around each of its operations: holding it keeps the writer quiet.
        self.acting = threading.Lock()

    def _next(self) -> int:
        with self._lock:
            self._seq += 1
            return self._seq

    def _count(self, what: str, outcome: str):
        with self._lock:
            self.record.counts[(what, outcome)] += 1

    def _apply(self, ops, snapshot: Optional[bool] = None, **extra):
        if snapshot is None:
            snapshot = self.rng.random() >= self.UNSNAPSHOTTED
        at = time.monotonic()  # no earlier than the operations became visible
        answer = self.fake.control("/changes/apply_ops", {"org": self.layout.org, "repo": self.layout.repo,
                                                          "ops": ops, "snapshot": snapshot, **extra})
        self.calllog.other_ops(ops, at, time.monotonic())
        for op in ops:
            for spec in op.values():
                if "content" in spec:
                    self.calllog.other_content(spec["content"].encode(), at)
        return answer

    def run(self):
        try:
            while not self.stop.wait(self.rng.uniform(0.02, 0.1)):
                r = self.rng.random()
                with self.acting:
                    if r < 0.45:
                        self._other_file(self._next())
                    elif r < 0.7:
                        self.append(f"ow-{self._next()}")
                    elif r < 0.85:
                        self._churn(self._next())
                    else:
                        self._churn_dir(self._next())
        except Exception as e:  # noqa: BLE001 - reported by the run
            self.error = e

    def _try(self, what: str, ops):
        try:
            self._apply(ops)
            self._count(what, "ok")
        except Exception as e:  # noqa: BLE001 - the control API's refusal: nothing applied
            if getattr(e, "status", None) is None:
                raise
            self._count(what, "refused")

    def _other_file(self, seq: int):
        path = self.rng.choice(self.layout.other)
        r = self.rng.random()
        if r < 0.6:
            self._try("modify", [{"modify_file": {"path": path, "content": f"ow {seq}\n"}}])
        elif r < 0.75:
            self._try("delete", [{"delete": {"path": path}}])
        elif r < 0.85:
            self._try("move", [{"move": {"from_path": path, "to_path": self.rng.choice(self.layout.other)}}])
        else:
            self._try("create", [{"create_file": {"path": path, "content": f"ow {seq}\n"}}])

    def _churn(self, seq: int):
        path = self.rng.choice(self.layout.churn)
        if self.rng.random() < 0.5:
            self._try("churn create", [{"create_file": {"path": path, "content": f"ow {seq}\n"}}])
        else:
            self._try("churn delete", [{"delete": {"path": path}}])

    def _churn_dir(self, seq: int):
        d = self.rng.choice(self.layout.churn_dirs)
        if self.rng.random() < 0.6:
            self._try("dir add", [{"create_file": {"path": f"{d}/o{seq % 3}.txt", "content": f"ow {seq}\n"}}])
        else:
            self._try("dir delete", [{"delete": {"path": d, "recursive": True}}])

    def append(self, line: str, snapshot: Optional[bool] = None):
        """Appends `line` to the shared log (thread-safe: the fault episodes
        append too)."""
        for _ in range(10):
            change = head_change(self.fake.control("/state", {"org": self.layout.org, "repo": self.layout.repo}))
            entry = change["files"].get(self.layout.log)
            content = file_bytes(entry) or b""
            new = content + (line + "\n").encode()
            at = time.monotonic()
            try:
                self._apply([{"modify_file": {"path": self.layout.log,
                                              "content_b64": base64.b64encode(new).decode()}}],
                            snapshot=snapshot, expected_last_op_id=change["last_op_id"])
            except Exception as e:  # noqa: BLE001
                if getattr(e, "status", None) is None:
                    raise
                if "ABORTED" in str(e):
                    continue  # another write came between the read and ours: read again
                self.record.lines[line] = f"refused: {e}"
                self._count("append", "refused")
                return
            self.calllog.other_publication(change["last_op_id"], new, at)
            self.record.lines[line] = "ok"
            self._count("append", "ok")
            return
        self.record.lines[line] = "gave up"
        self._count("append", "gave up")


# ------------------------------------------------------------ fault episodes

# The client's retry budget (sdk RetryConfig: 30 s). Nothing a Python caller
# configures shortens it, so an outage "longer than the budget" and a late
# answer (an ApplyOps answered after the client's deadline) last this long.
CLIENT_BUDGET_S = 30.0

# A slow watch stream: every event waits this long before it is sent.
SLOW_STREAM_S = 3.0
# A service slow to apply a mode, a link or metadata: long enough for a
# caller to give up on the call (workload calls cancelled then, see
# DELAY_CANCELS).
SLOW_APPLY_S = 0.5


# How long the episodes refusing every snapshot last, by default: minutes,
# as a key that may not snapshot or a long outage would.
SNAPSHOT_REFUSAL_S = 120.0


@dataclass(frozen=True)
class FaultKind:
    rules: Tuple[Tuple[str, str, Dict], ...]  # (method, action, rule fields) added at its start
    length: str   # "short" (0.3-3 s), "spent" (until its rules have acted), "slow" (3-8 s),
                  # "instant", "budget" (past the client's retry budget), "minutes" (the run's
                  # snapshot refusal length), "hook" (run by the workload)
    text: str     # what it does, for --list-faults


def _rules(*rules) -> Tuple[Tuple[str, str, Dict], ...]:
    return tuple(rules)


def _snapshot_refusals(n: int, stale: bool) -> FaultKind:
    if stale:
        spec = {"code": "ABORTED", "count": n,
                "message": "expected_last_op_id does not match current change state"}
        return FaultKind(_rules(("SnapshotChange", "fail", spec)), "spent",
                         f"the next {n} SnapshotChange calls refused as stale (ABORTED)")
    return FaultKind(_rules(("SnapshotChange", "fail", {"code": "PERMISSION_DENIED", "count": n})), "spent",
                     f"the next {n} SnapshotChange calls refused (PERMISSION_DENIED)")


FAULT_KINDS: Dict[str, FaultKind] = {
    "apply_unavailable": FaultKind(_rules(("ApplyOps", "fail", {"code": "UNAVAILABLE", "count": 0})), "short",
                                   "ApplyOps fails UNAVAILABLE"),
    "apply_exhausted": FaultKind(_rules(("ApplyOps", "fail", {"code": "RESOURCE_EXHAUSTED", "count": 0})),
                                 "short", "ApplyOps fails RESOURCE_EXHAUSTED"),
    "apply_refused": FaultKind(_rules(("ApplyOps", "fail", {"code": "PERMISSION_DENIED", "count": 2})), "short",
                               "the next 2 ApplyOps refused (PERMISSION_DENIED)"),
    "lost_answer": FaultKind(_rules(("ApplyOps", "fail_after", {"code": "UNAVAILABLE", "count": 2})), "short",
                             "the answers of the next 2 ApplyOps lost (applied, then UNAVAILABLE)"),
    "snapshot_denied_once": FaultKind(_rules(("SnapshotChange", "fail", {"code": "PERMISSION_DENIED",
                                                                          "count": 1})),
                                      "short", "the next SnapshotChange refused (PERMISSION_DENIED)"),
    **{f"snapshot_denied_{n}": _snapshot_refusals(n, stale=False) for n in (2, 4, 9, 25)},
    **{f"snapshot_stale_{n}": _snapshot_refusals(n, stale=True) for n in (2, 4, 9, 25)},
    "snapshot_unavailable": FaultKind(_rules(("SnapshotChange", "fail", {"code": "UNAVAILABLE", "count": 0})),
                                      "short", "SnapshotChange fails UNAVAILABLE"),
    "streams_end": FaultKind((), "instant", "every watch stream ends UNAVAILABLE"),
    "watch_slow": FaultKind(_rules(("WatchEvoLog", "delay_message", {"seconds": SLOW_STREAM_S, "count": 0}),
                                   ("WatchChangeOps", "delay_message", {"seconds": SLOW_STREAM_S, "count": 0})),
                            "slow", f"every watch stream event sent {SLOW_STREAM_S:g} s late"),
    "metadata_delayed": FaultKind(_rules(("SetXattrs", "delay", {"seconds": SLOW_APPLY_S, "count": 0})), "short",
                                  f"SetXattrs served {SLOW_APPLY_S:g} s late; set_metadata often cancelled"),
    "mode_link_delayed": FaultKind(
        _rules(("ApplyOps", "delay", {"seconds": SLOW_APPLY_S, "count": 0, "match": {"op_kind": "set_mode"}}),
               ("ApplyOps", "delay", {"seconds": SLOW_APPLY_S, "count": 0, "match": {"op_kind": "symlink"}})),
        "short", f"ApplyOps of modes and links served {SLOW_APPLY_S:g} s late; chmod and symlink often cancelled"),
    "late_answer": FaultKind(_rules(("ApplyOps", "delay", {"seconds": CLIENT_BUDGET_S + 2, "count": 1})),
                             "budget", f"one ApplyOps answered {CLIENT_BUDGET_S + 2:g} s late, past the "
                             "client's deadline"),
    "apply_outage_long": FaultKind(_rules(("ApplyOps", "fail", {"code": "UNAVAILABLE", "count": 0})), "budget",
                                   "ApplyOps fails UNAVAILABLE"),
    "snapshot_outage_long": FaultKind(_rules(("SnapshotChange", "fail", {"code": "UNAVAILABLE", "count": 0})),
                                      "budget", "SnapshotChange fails UNAVAILABLE"),
    # Snapshots that cannot be had for minutes while every other method is
    # served; an instance is closed and connected afresh in the middle.
    "snapshot_denied_minutes": FaultKind(
        _rules(("SnapshotChange", "fail", {"code": "PERMISSION_DENIED", "count": 0})), "minutes",
        "every SnapshotChange refused (PERMISSION_DENIED), as for a key that may not snapshot"),
    "snapshot_unavailable_minutes": FaultKind(
        _rules(("SnapshotChange", "fail", {"code": "UNAVAILABLE", "count": 0})), "minutes",
        "every SnapshotChange fails UNAVAILABLE"),
    "snapshot_stale_minutes": FaultKind(
        _rules(("SnapshotChange", "fail", {"code": "ABORTED", "count": 0, "state_last_op": True,
                                           "message": "expected_last_op_id does not match current change state"})),
        "minutes", "every SnapshotChange refused as stale (ABORTED), stating the change's last operation"),
    # Episodes the workload runs itself (run.py gives them as hooks).
    "restart": FaultKind((), "hook", "an instance closed and connected afresh, its tasks going on"),
    "restart_unsnapshotted": FaultKind(
        (), "hook", "an instance connected afresh beside another writer's unsnapshotted append to the log, "
        f"the watch streams {SLOW_STREAM_S:g} s late"),
    "kill": FaultKind((), "hook", "the instance in a child process killed between its ApplyOps and its "
                      "snapshot (held) and started again, the snapshots held meanwhile then refused"),
    "propagation": FaultKind(
        (), "hook", "every writer quiet, another writer's operation left unsnapshotted (alone, or 0, 0.5 or "
        "1.5 s after an instance's own write or another writer's snapshotted one; now and then an instance "
        "then connects afresh while 8, 9 or 25 snapshots are refused, as stale or denied); every instance "
        "reads until it shows it, then one writes"),
}
# Kinds that last longer than the client's retry budget: at most one of each
# a run, and only when the run has that long left.
LONG_KINDS = {k for k, v in FAULT_KINDS.items() if v.length in ("budget", "minutes")}
MINUTES_KINDS = frozenset(k for k, v in FAULT_KINDS.items() if v.length == "minutes")
# How often a kind is drawn, against 1 for the others.
KIND_WEIGHTS = {"propagation": 3}
# What a few seconds' run can afford.
FAST_KINDS = frozenset(k for k in FAULT_KINDS if k not in LONG_KINDS) | {"cancel"}
ALL_KINDS = frozenset(FAULT_KINDS) | {"cancel"}
# Calls cancelled more often while the service delays them: they are given
# up after 0.05-0.8 s, while the service may still apply them.
DELAY_CANCELS = {"metadata_delayed": ("set_metadata",), "mode_link_delayed": ("chmod", "symlink")}


@dataclass
class Episode:
    kind: str
    start: float
    end: Optional[float] = None


class FaultEpisodes(threading.Thread):
    """Fault episodes that start and end: a quiet while, then one episode of
    a kind drawn from `kinds`, its rules cleared when it ends. `hooks` run
    the kinds the workload makes itself (a restart, a kill), given the
    thread's stop event."""

    def __init__(self, fake, rng: random.Random, kinds, until: float,
                 hooks: Optional[Dict[str, Callable[[threading.Event], None]]] = None,
                 minutes_s: float = SNAPSHOT_REFUSAL_S):
        super().__init__(name="workload-faults", daemon=True)
        self.fake, self.rng, self.until = fake, rng, until
        self.hooks = hooks or {}
        self.minutes_s = minutes_s
        self.kinds = sorted(k for k in kinds
                            if k in FAULT_KINDS and (FAULT_KINDS[k].length != "hook" or k in self.hooks))
        self.episodes: List[Episode] = []
        self.active: frozenset = frozenset()  # kinds under way, read by the instances' tasks
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None
        self._lock = threading.Lock()

    def _length(self, kind: str) -> float:
        """How long an episode of `kind` lasts at least, if it is long."""
        length = FAULT_KINDS[kind].length
        return CLIENT_BUDGET_S + 2 if length == "budget" else self.minutes_s if length == "minutes" else 0.0

    def run(self):
        used_long: Set[str] = set()
        try:
            while self.kinds and not self.stop.wait(self.rng.uniform(0.5, 2.5)):
                left = self.until - time.monotonic()
                choices = [k for k in self.kinds if self._length(k) < 10
                           or (k not in used_long and left > self._length(k) + 10)]
                if not choices:
                    continue
                kind = self.rng.choices(choices, [KIND_WEIGHTS.get(k, 1) for k in choices])[0]
                if self._length(kind) >= 10:
                    used_long.add(kind)
                self._episode(kind)
        except Exception as e:  # noqa: BLE001 - reported by the run
            self.error = e
        finally:
            self._end_all()

    def _episode(self, kind: str):
        fault = FAULT_KINDS[kind]
        episode = Episode(kind, time.monotonic())
        with self._lock:
            self.episodes.append(episode)
            self.active = frozenset(self.active | {kind})
        try:
            if fault.length == "hook":
                self.hooks[kind](self.stop)
            elif kind == "streams_end":
                self.fake.control("/streams/end", {"code": "UNAVAILABLE", "message": f"{FAULT_MESSAGE}: {kind}"})
            else:
                ids = [self.fake.add_fault(method, action, **{"message": f"{FAULT_MESSAGE}: {kind}", **spec})
                       for method, action, spec in fault.rules]
                self._hold(kind, fault, ids)
                for method in {method for method, _, _ in fault.rules}:
                    self.fake.control("/faults/clear", {"method": method})
        finally:
            with self._lock:
                episode.end = time.monotonic()
                self.active = frozenset(self.active - {kind})

    def _hold(self, kind: str, fault: FaultKind, ids: List[int]):
        if fault.length == "short":
            self.stop.wait(self.rng.uniform(0.3, 3.0))
        elif fault.length == "slow":
            self.stop.wait(self.rng.uniform(SLOW_STREAM_S, SLOW_STREAM_S + 5))
        elif fault.length == "spent":
            deadline = time.monotonic() + 10
            while not self.stop.wait(0.2) and time.monotonic() < deadline:
                rules = self.fake.control("/faults/list")["rules"]
                if not any(r["id"] in ids for r in rules):
                    break
        elif kind == "late_answer":
            self.stop.wait(1.0)  # the one delayed call has been taken once the rule is spent
        elif fault.length == "minutes":
            # An instance closed and opened afresh while snapshots are refused.
            if not self.stop.wait(self.minutes_s / 3) and "restart_soon" in self.hooks:
                self.hooks["restart_soon"](self.stop)
            self.stop.wait(self.minutes_s * 2 / 3)
        else:
            self.stop.wait(CLIENT_BUDGET_S + 2)

    def _end_all(self):
        try:
            self.fake.control("/faults/clear", {})
        finally:
            with self._lock:
                for e in self.episodes:
                    if e.end is None:
                        e.end = time.monotonic()
