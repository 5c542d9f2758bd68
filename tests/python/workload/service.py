"""What acts on the fake service beside the instances, each on a thread of
its own (the control API is blocking HTTP): another writer, the fault
episodes, and the reader of the call log, which keeps of every ApplyOps what
the checker needs (which contents and log lines the service applied, and in
which order the shared log's publications landed)."""

from __future__ import annotations

import base64
import random
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set, Tuple

from .record import FAULT_MESSAGE


@dataclass(frozen=True)
class Layout:
    """The repository the workload runs on and who owns which path."""

    org: str = "acme"
    key: str = "test-key"
    repo: str = "workload"
    log: str = "shared/log.txt"
    churn: Tuple[str, ...] = tuple(f"churn/c{k}.txt" for k in range(4))
    other: Tuple[str, ...] = tuple(f"other/o{k}.txt" for k in range(4))

    @property
    def root(self) -> str:
        return f"/{self.org}/{self.repo}"

    def own(self, inst: str, task: int) -> Tuple[str, str]:
        """A writer task's own file and the name it moves it to."""
        return f"own/{inst}/w{task}.txt", f"own/{inst}/w{task}.moved"

    def seed_files(self, instances: List[str], writers: int) -> Dict[str, str]:
        files = {self.log: "log\n", "churn/keep": "keep\n", "other/keep": "keep\n"}
        for inst in instances:
            files[f"own/{inst}/keep"] = "keep\n"
            for t in range(writers):
                files[self.own(inst, t)[0]] = f"{inst}-w{t}-0\n"
        for path in self.churn + self.other:
            files[path] = f"seed {path}\n"
        return files


def head_change(state) -> dict:
    head = state["head_change_id"]
    return next(c for c in state["changes"] if c["change_id"] == head)


def service_files(fake, layout: Layout) -> Dict[str, dict]:
    """The live state of the repository's change: path -> file (content_b64,
    symlink when a link)."""
    return head_change(fake.control("/state", {"org": layout.org, "repo": layout.repo}))["files"]


def file_bytes(entry: Optional[dict]) -> Optional[bytes]:
    return None if entry is None else base64.b64decode(entry["content_b64"])


def log_lines(content: bytes) -> List[str]:
    return content.decode("utf-8", "replace").split("\n")[:-1] if content else []


# --------------------------------------------------------------- the call log

@dataclass
class Publication:
    """One publication of the shared log that the service applied."""

    expected: int          # the operation id it expected: it landed right after that one
    source: str            # "ApplyOps #seq" or "other writer"
    lines: int


class CallLog:
    """Digest of the service's ApplyOps calls and the other writer's
    publications of the shared log. Fed from two threads."""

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
        self.statuses: Counter = Counter()         # ApplyOps outcomes at the service
        self.running = 0

    def harvest(self) -> int:
        """Reads the finished ApplyOps entries not read yet, then lets the fake
        forget them. Answers how many are still running."""
        entries = self.fake.calls("ApplyOps", since_seq=self.since)
        running = [e["seq"] for e in entries if e["status"] is None]
        with self.lock:
            for e in entries:
                if e["status"] is not None and e["seq"] not in self.seen:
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
        fault = e.get("fault")
        applied = bool(e.get("ran"))  # the operations were applied, whatever the call ended with
        self.statuses[(e["status"] if not fault else f"{e['status']} ({fault})")] += 1
        if not applied:
            return
        messages = e["request"].get("messages", [])
        expected = messages[0].get("expected_last_op_id") if messages else None
        for message in messages:
            for op in message.get("ops", []):
                for kind in ("create_file", "modify_file"):
                    spec = op.get(kind)
                    if spec is None:
                        continue
                    data = base64.b64decode(spec.get("inline_data", ""))
                    if spec["path"] == self.layout.log:
                        if expected is not None:
                            self._publication(expected, f"ApplyOps seq {e['seq']}", data)
                    else:
                        self.applied.setdefault(spec["path"], set()).add(data)

    def _publication(self, expected: int, source: str, content: bytes):
        lines = log_lines(content)
        for line in lines:
            self.first.setdefault(line, expected)
            if self.first[line] > expected:
                self.first[line] = expected
            if self.last.get(line, -1) < expected:
                self.last[line] = expected
        self.publications.append(Publication(expected, source, len(lines)))

    def other_publication(self, expected: int, content: bytes):
        with self.lock:
            self._publication(expected, "other writer", content)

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
    on files of its own, on the names the instances' churn tasks share, and
    lines appended to the shared log (read, then modified at the operation
    id it read, so that it never drops a line itself)."""

    def __init__(self, fake, layout: Layout, rng: random.Random, calllog: CallLog):
        super().__init__(name="workload-other-writer", daemon=True)
        self.fake, self.layout, self.rng, self.calllog = fake, layout, rng, calllog
        self.record = OtherRecord()
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None

    def _apply(self, ops, **extra):
        return self.fake.control("/changes/apply_ops", {"org": self.layout.org, "repo": self.layout.repo,
                                                        "ops": ops, **extra})

    def run(self):
        seq = 0
        try:
            while not self.stop.wait(self.rng.uniform(0.02, 0.1)):
                r = self.rng.random()
                if r < 0.5:
                    self._other_file(seq)
                elif r < 0.75:
                    seq += 1
                    self._append(f"ow-{seq}")
                else:
                    self._churn(seq)
                seq += 1
        except Exception as e:  # noqa: BLE001 - reported by the run
            self.error = e

    def _try(self, what: str, ops):
        try:
            self._apply(ops)
            self.record.counts[(what, "ok")] += 1
        except Exception as e:  # noqa: BLE001 - the control API's refusal: nothing applied
            if getattr(e, "status", None) is None:
                raise
            self.record.counts[(what, "refused")] += 1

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

    def _append(self, line: str):
        for _ in range(10):
            change = head_change(self.fake.control("/state", {"org": self.layout.org, "repo": self.layout.repo}))
            entry = change["files"].get(self.layout.log)
            content = file_bytes(entry) or b""
            new = content + (line + "\n").encode()
            try:
                self._apply([{"modify_file": {"path": self.layout.log,
                                              "content_b64": base64.b64encode(new).decode()}}],
                            expected_last_op_id=change["last_op_id"])
            except Exception as e:  # noqa: BLE001
                if getattr(e, "status", None) is None:
                    raise
                if "ABORTED" in str(e):
                    continue  # another write came between the read and ours: read again
                self.record.lines[line] = f"refused: {e}"
                self.record.counts[("append", "refused")] += 1
                return
            self.calllog.other_publication(change["last_op_id"], new)
            self.record.lines[line] = "ok"
            self.record.counts[("append", "ok")] += 1
            return
        self.record.lines[line] = "gave up"
        self.record.counts[("append", "gave up")] += 1


# ------------------------------------------------------------ fault episodes

# The client's retry budget (sdk RetryConfig: 30 s). Nothing a Python caller
# configures shortens it, so an outage "longer than the budget" and a late
# answer (an ApplyOps answered after the client's deadline) last this long.
CLIENT_BUDGET_S = 30.0

FAULT_KINDS = {
    # kind: (method, action, code, how long it lasts, count)
    "apply_unavailable": ("ApplyOps", "fail", "UNAVAILABLE", "short", 0),
    "apply_exhausted": ("ApplyOps", "fail", "RESOURCE_EXHAUSTED", "short", 0),
    "apply_refused": ("ApplyOps", "fail", "PERMISSION_DENIED", "short", 2),
    "lost_answer": ("ApplyOps", "fail_after", "UNAVAILABLE", "short", 2),
    "snapshot_denied_once": ("SnapshotChange", "fail", "PERMISSION_DENIED", "short", 1),
    "snapshot_unavailable": ("SnapshotChange", "fail", "UNAVAILABLE", "short", 0),
    "streams_end": (None, None, "UNAVAILABLE", "instant", 0),
    "late_answer": ("ApplyOps", "delay", None, "budget", 1),
    "apply_outage_long": ("ApplyOps", "fail", "UNAVAILABLE", "budget", 0),
    "snapshot_outage_long": ("SnapshotChange", "fail", "UNAVAILABLE", "budget", 0),
}
# Kinds that last longer than the client's retry budget: at most one of each
# a run, and only when the run has that long left.
LONG_KINDS = {k for k, v in FAULT_KINDS.items() if v[3] == "budget"}
# What a few seconds' run can afford.
FAST_KINDS = frozenset(k for k in FAULT_KINDS if k not in LONG_KINDS) | {"cancel"}
ALL_KINDS = frozenset(FAULT_KINDS) | {"cancel"}


@dataclass
class Episode:
    kind: str
    start: float
    end: Optional[float] = None


class FaultEpisodes(threading.Thread):
    """Fault episodes that start and end: a quiet while, then one episode of
    a kind drawn from `kinds`, its rule cleared when it ends."""

    def __init__(self, fake, rng: random.Random, kinds, until: float):
        super().__init__(name="workload-faults", daemon=True)
        self.fake, self.rng, self.until = fake, rng, until
        self.kinds = sorted(k for k in kinds if k in FAULT_KINDS)
        self.episodes: List[Episode] = []
        self.stop = threading.Event()
        self.error: Optional[BaseException] = None
        self._lock = threading.Lock()

    def run(self):
        used_long: Set[str] = set()
        try:
            while self.kinds and not self.stop.wait(self.rng.uniform(0.5, 2.5)):
                left = self.until - time.monotonic()
                choices = [k for k in self.kinds
                           if k not in LONG_KINDS or (k not in used_long and left > CLIENT_BUDGET_S + 10)]
                if not choices:
                    continue
                kind = self.rng.choice(choices)
                if kind in LONG_KINDS:
                    used_long.add(kind)
                self._episode(kind)
        except Exception as e:  # noqa: BLE001 - reported by the run
            self.error = e
        finally:
            self._end_all()

    def _episode(self, kind: str):
        method, action, code, length, count = FAULT_KINDS[kind]
        episode = Episode(kind, time.monotonic())
        with self._lock:
            self.episodes.append(episode)
        message = f"{FAULT_MESSAGE}: {kind}"
        if kind == "streams_end":
            self.fake.control("/streams/end", {"code": code, "message": message})
        else:
            spec = {"count": count, "message": message}
            if code:
                spec["code"] = code
            if action == "delay":
                spec["seconds"] = CLIENT_BUDGET_S + 2
            self.fake.add_fault(method, action, **spec)
            hold = self.rng.uniform(0.3, 3.0) if length == "short" else CLIENT_BUDGET_S + 2
            if action == "delay":
                hold = 1.0  # the one delayed call has been taken once the rule is spent
            self.stop.wait(hold)
            self.fake.control("/faults/clear", {"method": method})
        with self._lock:
            episode.end = time.monotonic()

    def _end_all(self):
        try:
            self.fake.control("/faults/clear", {})
        finally:
            with self._lock:
                for e in self.episodes:
                    if e.end is None:
                        e.end = time.monotonic()
