"""The checker: given every call the instances made, the other writer's
record, the digest of the service's call log (with the history of what
each path and directory held), the service's final state and the records
of the episodes, it names each call that breaks one of these rules:

  a. an acknowledged change is at the service exactly once: every
     acknowledged log line (the instances' and the other writer's) appears
     exactly once in the final log; each own file, its mode, its metadata,
     each own link and each own directory at the service are what the
     acknowledged calls made, unless a later call of unknown outcome may
     have changed them;
  b. a call that raised changed nothing: a raised append's line never
     appears at the service, a raised write's content was never applied, a
     raised move, removal, mode change, link or metadata change left things
     as they were; calls of unknown outcome (cancelled, killed, or an error
     saying so) may land, each at most once and before the next call on
     their path;
  c. an instance reads its own changes: every read a task makes of its own
     paths (content, size, existence, mode, link, metadata; by the path's
     name, through a link to it or to a directory above it) shows a state
     the calls before it allow (an acknowledged change at once), and a read
     after a call of unknown outcome tells that outcome: what it shows is
     what the service holds until the next change (a line it lacks is not
     in the log; a write the service applied is shown), and after a call
     cancelled at the first or second event loop step it is what the
     service holds 0.5 s later; another task of the instance reads an
     acknowledged change, or a later one, once it returned: what it shows
     the service held at some instant between the landing of the last such
     change and the read's end; a listing of a directory shows every own
     name the service held throughout that time, and no own name an
     acknowledged removal took away;
  d. once the writers stop, every instance reads what the service holds
     (judged by the run, which waits a bounded time for events);
  e. a call answers success, ESTALE (only while another writer acts),
     "outcome unknown" (EIO), or the true
     ENOENT, EEXIST, ENOTEMPTY (ENOTDIR, EISDIR for moves and removals of
     shared names) naming the call's path: a write or append never raises
     ENOENT, an ENOENT of an own path (a file, a link, a directory removed
     whole) its calls say exists is untrue, and no error carries a service
     status text or protocol wording. Only while the service itself
     refuses changes (a quota, a refusal, an outage past the retry budget,
     snapshots refused for minutes) may a change fail otherwise, and only
     in the first of those may its error carry the service's status text;
  f. no read shows what the service never applied: every file content and
     log line a read returns was applied by an ApplyOps (or another writer,
     or seeded) before the read ended, every metadata value by a SetXattrs;
     a size, an existence or a listed name of an instance's own paths that
     the service never held since the instance's last acknowledged change
     of it is a change that had not landed (or never did), and so is a name
     a listing shows beside the instance's own creation of it under way or
     refused while the service held no such name for 15 s before, and an
     own name a listing hides while its removal is under way;
  g. another writer's operation left unsnapshotted reaches every open
     instance within the bound (5 s; alone, or 0, 0.5 or 1.5 s after an
     instance's own write or another writer's snapshotted operation, and
     before an instance connects afresh under snapshots refused, as stale
     or denied, 8, 9 or 25 times):
     the instances' reads show it from then on; and in a window where no
     other writer acts, an instance's write lands;
  h. while snapshots are refused for minutes (denied, unavailable, or as
     stale), every call, `_close()` and connecting afresh end within one
     retry budget (and a margin), and no instance sends more than 10
     SnapshotChange calls in a second;
  and no call hangs.
"""

from __future__ import annotations

import errno as errnos
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

from .history import ABSENT, ANY, NEVER, NEW_FILE_MODE, History
from .record import HUNG, META_KEY, OK, Call, protocol_wording, short
from .service import (CLIENT_BUDGET_S, LONG_KINDS, MINUTES_KINDS, CallLog, Layout, OtherRecord, file_bytes,
                      file_mode, log_lines)

CHANGES = ("write", "symlink", "rm", "mv", "chmod")
READS = ("read", "exists", "stat", "readlink", "get_metadata")
MAX_WORLDS = 512


@dataclass
class Bounds:
    """The bounds rules g and h hold the client to."""

    propagation_s: float = 5.0     # another writer's operation shown by then
    budget_s: float = CLIENT_BUDGET_S
    margin_s: float = 5.0          # a call may end this long past one retry budget
    snapshot_rate: float = 10.0    # SnapshotChange calls a second, per instance
    per_connection: int = 1        # instances that share one connection to the service (one process's)
    settle_after_cancel_s: float = 0.5  # a first-step cancelled call has its outcome by then


@dataclass
class Propagation:
    """One propagation episode: the other writer's unsnapshotted operation
    (`content` at `path`, applied before `at`, or the snapshot refusals'
    end for an opening) and what came before it."""

    n: int
    lead: str                  # "alone", "own write", "snapshotted"
    delay: float
    leader: str                # the instance that wrote before, connected afresh, writes after
    path: str = ""
    content: bytes = b""
    at: float = 0.0
    refusals: int = 0          # the leader connected afresh after it under this many snapshot refusals
    refusal: str = ""          # how: "stale", "stale stating the last operation", "denied"
    complete: bool = False     # the probes ran past the bound


@dataclass
class Violation:
    rule: str
    sig: str                 # the violation's class, for the report's summary
    inst: str
    task: str
    call: Optional[int]
    text: str

    def line(self, seed) -> str:
        where = f"{self.inst}/{self.task}" + (f" #{self.call}" if self.call is not None else "")
        return f"[{self.rule}] seed {seed} {where}: {self.text}"


@dataclass
class Findings:
    violations: List[Violation] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)

    def add(self, rule: str, sig: str, call: Optional[Call], text: str, inst: str = "", task: str = "",
            also: Sequence[Call] = ()):
        """Names a violation by `call`; the fault episodes under way while it
        (or any of `also`) ran are told with it."""
        episodes = sorted({e for c in ([call] if call else []) + list(also) for e in c.episodes})
        if episodes:
            text += f" [during {', '.join(episodes)}]"
        self.violations.append(Violation(rule, sig, call.inst if call else inst, call.task if call else task,
                                         call.n if call else None, text))


def _ended(c: Call) -> str:
    return f"raised {c.exc_class}(errno {c.errno}) {c.message!r}" if c.exc_class else c.outcome


def _shown(c: Call) -> str:
    if c.outcome != OK:
        return _ended(c)
    if isinstance(c.value, bytes):
        return short(c.value)
    return repr(c.value) if not isinstance(c.value, int) or isinstance(c.value, bool) else oct(c.value)


# -------------------------------------------------------------- the shared log

def check_log(calls: Sequence[Call], other: OtherRecord, calllog: CallLog, final: Optional[bytes],
              out: Findings):
    counts = Counter(log_lines(final or b""))
    attempts: Dict[str, List[Call]] = defaultdict(list)
    said_missing: Dict[str, Call] = {}  # line -> a read back after an attempt of unknown outcome lacking it
    said_there: Dict[str, Call] = {}    # line -> one showing it
    last_append: Dict[Tuple[str, str], Call] = {}
    for c in calls:
        if c.kind == "append" and c.payload is not None:
            attempts[c.payload.decode().rstrip("\n")].append(c)
            last_append[(c.inst, c.task)] = c
        elif c.kind == "read" and c.purpose == "read-back" and c.payload is not None and c.outcome == OK:
            before = last_append.get((c.inst, c.task))
            if before is not None and before.unknown and before.payload == c.payload:
                (said_there if c.value else said_missing)[c.payload.decode().rstrip("\n")] = c
    for line, tries in attempts.items():
        n = counts[line]
        acked = [c for c in tries if c.acked]
        unknown = [c for c in tries if c.unknown]
        refused = [c for c in tries if c.refused]
        told = "; attempts: " + "; ".join(c.describe() for c in tries)
        missing = said_missing.get(line)
        # Attempts before a read back that lacked the line never land; those
        # after it may.
        later = [c for c in tries if missing is not None and c.n > missing.n]
        if missing is not None and n > sum(1 for c in later if c.acked or c.unknown):
            out.add("c", "append of unknown outcome landed after its read back lacked it", missing,
                    f"#{missing.n} read the log back without {line!r} after an append of unknown outcome, "
                    f"yet the line is in the service's log {n} times" + told, also=tries)
        elif line in said_there and n == 0 and calllog.ever_applied(line) and not acked:
            shown = said_there[line]
            out.add("a", "append of unknown outcome read back as landed, then lost", shown,
                    f"#{shown.n} read the log back with {line!r} after an append of unknown outcome, yet the "
                    "service's log lacks it" + drop_diagnosis(calllog, line) + told, also=tries)
        elif acked and n > 1 and refused:
            out.add("b", "append raised, landed, and its retry too", refused[0],
                    f"the line {line!r} is in the service's log {n} times: a raised attempt landed as well"
                    + told, also=tries)
        elif acked:
            if n != 1:
                text = f"acknowledged line {line!r} is in the service's log {n} times"
                if n == 0:
                    text += drop_diagnosis(calllog, line)
                elif len(tries) > 1:
                    text += told
                out.add("a", "acknowledged log line " + ("lost" if n == 0 else "repeated"), acked[0], text)
        elif unknown:
            if n > 1:
                out.add("b", "line of unknown outcome landed twice", unknown[0],
                        f"line {line!r} of a call of unknown outcome is in the log {n} times")
        elif refused and (n > 0 or calllog.ever_applied(line)):
            where = f"in the final log {n} times" if n else "in a publication the service applied"
            out.add("b", "raised append landed", refused[-1],
                    f"the line {line!r} of a raised append is {where}" + told, also=tries)
    for line, outcome in other.lines.items():
        n = counts[line]
        if outcome == "ok" and n != 1:
            text = f"the other writer's acknowledged line {line!r} is in the service's log {n} times"
            if n == 0:
                text += drop_diagnosis(calllog, line)
            out.add("a", "other writer's acknowledged line " + ("lost" if n == 0 else "repeated"), None, text,
                    inst="other", task="append")
        elif outcome != "ok" and n:
            out.add("b", "other writer's refused line present", None,
                    f"the other writer's refused line {line!r} is in the log {n} times",
                    inst="other", task="append")


def drop_diagnosis(calllog: CallLog, line: str) -> str:
    if not calllog.ever_applied(line):
        return "; no publication the service applied ever held it"
    first, last = calllog.first[line], calllog.last[line]
    dropped = calllog.dropped_by(line)
    text = (f"; first published after op {first}, last held by the publication after op {last}")
    if dropped is not None:
        text += (f"; dropped by {dropped.source} whose expected operation id {dropped.expected} "
                 f"already counts the line's operation ({first + 1}), without the line")
    return text


def check_log_read_backs(calls: Sequence[Call], calllog: CallLog, out: Findings):
    """The appender reads the log back after each append: after an
    acknowledged one it holds the line once; after one of unknown outcome it
    holds it at most once, and only if the service applied it."""
    previous: Optional[Call] = None
    for c in calls:
        if c.kind == "append":
            previous = c
            continue
        if c.kind != "read" or c.purpose != "read-back" or previous is None:
            continue
        line = previous.payload.decode().rstrip("\n")
        after = f"after {previous.describe()}"
        if c.outcome != OK:
            if previous.acked:
                out.add("c", "append: own line not presented", c, f"{after}, reading the log {_ended(c)}")
        elif c.value and not calllog.ever_applied(line):
            out.add("f", "read shows a log line no publication applied", c,
                    f"{after}, the instance's log holds the line, which no publication the service applied held")
        elif c.value > 1:
            out.add("c", "append: own line presented twice", c, f"{after}, the instance's log holds the line "
                    f"{c.value} times")
        elif previous.acked and not c.value:
            out.add("c", "append: own line not presented", c, f"{after}, the instance's log lacks the line")


# ------------------------------------------------------------ own paths, by task

def _matches(have, want) -> bool:
    return want is ANY or have is ANY or have == want


def _entry_fits(have, want) -> bool:
    """Whether an entry the service holds (or a read shows) fits one a world
    allows."""
    if have is ABSENT or want is ABSENT:
        return have is want
    return _matches(have[0], want[0]) and _matches(have[1], want[1])


class PathModel:
    """Every state a task's own paths may be in, given the answers so far: an
    acknowledged change lands, a refused one does not, one of unknown
    outcome may. A state is one entry per name: ABSENT, or (content, mode)
    (a link's content is its target, its mode None). Reads narrow the
    states to those they show (`observe`); `shadow` takes the changes only."""

    def __init__(self, names: Tuple[str, ...], initial: tuple, landed_anyway: Optional[int] = None,
                 aliases: Optional[Dict[str, str]] = None):
        self.names, self.landed_anyway = names, landed_anyway
        # A directory holding one file is that file: removed or moved whole with it.
        self.aliases = aliases or {}
        self.worlds: Set = {initial}
        self.overflow = False

    def index(self, path: str) -> int:
        return self.names.index(self.aliases.get(path, path))

    def _effect(self, call: Call, world):
        """The state after `call` lands in `world`, or None if it could not land there."""
        cur = list(world)
        i = self.index(call.path)
        entry = cur[i]
        if entry is not ABSENT and entry is not ANY:
            content, mode = entry
        else:
            content, mode = ANY, ANY
        if call.kind == "write":
            cur[i] = (call.payload, NEW_FILE_MODE if entry is ABSENT else mode)
        elif call.kind == "symlink":
            if entry is not ABSENT:
                return None
            cur[i] = (call.payload, None)
        elif entry is ABSENT:
            return None  # a removal, move or mode change of nothing
        elif call.kind == "rm":
            cur[i] = ABSENT
        elif call.kind == "chmod":
            cur[i] = (content, call.arg)
        elif call.kind == "mv":
            j = self.index(call.dest)
            cur[j], cur[i] = cur[i], ABSENT
        return tuple(cur)

    def _force(self, call: Call, world):
        """An acknowledged call that no world allows: it landed on something
        the model did not foresee."""
        return self._effect(call, tuple(ANY if e is ABSENT else e for e in world)) or world

    def step(self, call: Call) -> Set:
        """Takes the change `call` into account; answers the worlds it may have met."""
        before = self.worlds
        landed = {w for w in (self._effect(call, w) for w in before) if w is not None}
        if call.acked:
            self.worlds = landed or {self._force(call, w) for w in before}
        elif call.unknown or call.n == self.landed_anyway:
            self.worlds = before | landed
        if len(self.worlds) > MAX_WORLDS:
            self.overflow = True
            self.worlds = {tuple(ANY for _ in self.names)}
        return before

    def unsettle(self, i: int):
        """Entry `i` is no longer known (a call did what no world allowed):
        later reads tell what it is."""
        self.worlds = {tuple(e if j != i else v for j, e in enumerate(w)) for w in self.worlds
                       for v in ((ANY, ANY), ABSENT)}

    def observe(self, i: int, test) -> Optional[bool]:
        """Narrows the worlds to those whose entry `i` passes `test`: whether
        that left some out, or None if none passed (the worlds are then left
        as they were)."""
        kept = {w for w in self.worlds if w[i] is ANY or test(w[i])}
        if not kept:
            return None
        narrowed = kept != self.worlds
        self.worlds = kept
        return narrowed

    def fits(self, final) -> bool:
        return any(all(_entry_fits(have, want) for have, want in zip(final, w)) for w in self.worlds)

    def text(self) -> str:
        def entry(e):
            if e is ABSENT:
                return "absent"
            if e is ANY:
                return "?"
            content, mode = e
            return ("?" if content is ANY else short(content)) + (
                "" if mode is None else " ?" if mode is ANY else f" {oct(mode)}")
        worlds = sorted(self.worlds, key=repr)[:4]
        return " or ".join("(" + ", ".join(entry(e) for e in w) + ")" for w in worlds)


def _size_fits(content, size: int) -> bool:
    return content is ANY or len(content) == size


# The calls an instance made while it could be shown only the commit its
# opening found (_blind_windows): what they read says nothing of the
# service's state since.
_BLIND: Set[int] = set()


def _observation(c: Call):
    """What a read (or a refusal) says of its path's entry: a test of the
    entry, and its words; None when it says nothing."""
    if c.n in _BLIND:
        return None
    if c.kind in READS and c.outcome == OK:
        value = c.value
        if c.kind == "read":
            return (lambda e: e is not ABSENT and _matches(e[0], value)), f"reads {short(value)}"
        if c.kind == "exists":
            # exists follows a link: a link whose target is missing (the
            # workload's need not exist) answers False.
            return ((lambda e: (e is not ABSENT and e[1] is None) or (e is not ABSENT) == bool(value)),
                    f"exists answers {value!r}")
        if c.kind == "stat":
            size = c.size
            if size is None:
                return (lambda e: e is not ABSENT and _matches(e[1], value)), f"has mode {oct(value)}"
            return ((lambda e: e is not ABSENT and _matches(e[1], value) and _size_fits(e[0], size)),
                    f"has mode {oct(value)} and size {size}")
        if c.kind == "readlink":
            target = value.encode() if isinstance(value, str) else value
            return (lambda e: e is not ABSENT and _matches(e[0], target)), f"links to {value!r}"
        return None
    if c.outcome == "raised" and c.errno == errnos.ENOENT and c.kind != "symlink":
        return (lambda e: e is ABSENT), f"raised ENOENT ({c.kind})"
    if c.outcome == "raised" and c.errno == errnos.EEXIST and c.kind == "symlink":
        return (lambda e: e is not ABSENT), "raised EEXIST (symlink)"
    return None


def judge_paths(task_calls: Sequence[Call], names: Tuple[str, ...], initial: tuple, final: tuple,
                calllog: CallLog, out: Findings, note: str, aliases: Optional[Dict[str, str]] = None):
    """Judges one task's calls on its own `names` (rules a, b, c, e);
    `aliases`: directories that each hold one of the names."""
    aliases = aliases or {}
    mine = [c for c in task_calls if (c.path in names or c.path in aliases) and c.kind in CHANGES + READS
            and c.kind != "get_metadata"]
    if not mine:
        return
    model, shadow = PathModel(names, initial, aliases=aliases), PathModel(names, initial, aliases=aliases)
    last: Optional[Call] = None
    narrowed_by: Optional[Tuple[Call, Call]] = None  # the last read that decided a call of unknown outcome
    told = _unknown_writes_told(mine, calllog, out)
    for c in mine:
        if c.kind in CHANGES:
            before = model.step(c)
            shadow.step(c)
            if c.acked and not any(model._effect(c, w) is not None for w in before):
                out.add("a", f"acknowledged {c.kind} where the calls before it say it could not be", c,
                        f"acknowledged {c.kind} of {c.path}, which every answer before it says "
                        + ("exists" if c.kind == "symlink" else "was absent"))
            if c.outcome != "raised":
                last = c
        seen = _observation(c)
        if seen is None:
            continue
        test, words = seen
        i = model.index(c.path)
        result = model.observe(i, test)
        explained = {w for w in shadow.worlds if w[i] is ANY or test(w[i])}
        if result is None and narrowed_by is not None and explained:
            # The call a read said had not landed (or had) did otherwise: that
            # read did not tell its outcome. Go on from what this one shows.
            read, unknown = narrowed_by
            if not told:
                out.add("c", f"read after {unknown.kind} of unknown outcome did not tell it", read,
                        f"after {unknown.describe()}, {read.path} {_observation(read)[1]}; later #{c.n} "
                        f"{c.path} {words}")
            told, narrowed_by = True, None
            model.worlds = explained
        elif result is None:
            if c.kind in CHANGES:
                out.add("e", f"untrue {c.errno and errnos.errorcode.get(c.errno)} from {c.kind}", c,
                        f"{c.describe()}, while every answer before it says {c.path} "
                        + ("is absent" if c.errno == errnos.EEXIST else "exists") + f": {model.text()}")
            else:
                out.add("c", _read_sig(last), c, (f"after {last.describe()}, " if last else "")
                        + f"{c.path} {words}; the calls allow {model.text()}")
            # One call that did what no answer allowed is named once: what
            # the path holds is known again from the next read.
            model.unsettle(i)
            shadow.unsettle(i)
            if c.kind not in CHANGES:
                model.observe(i, test)
                shadow.observe(i, test)
        elif result and last is not None and last.unknown:
            narrowed_by = (c, last)
    if model.overflow:
        out.notes.append(f"{note}: too many outcomes to follow")
        return
    if model.fits(final):
        return
    shown = PathModel(names, initial)
    shown.worlds = {final}
    if shadow.fits(final):
        if narrowed_by is not None and not told:
            read, unknown = narrowed_by
            out.add("c", f"read after {unknown.kind} of unknown outcome did not tell it", read,
                    f"after {unknown.describe()}, {read.path} {_observation(read)[1]}, yet the service ends "
                    f"with {shown.text()}")
        return
    # A raised call whose landing explains the final state broke rule b.
    for c in mine:
        if not c.refused or c.kind not in CHANGES:
            continue
        again = PathModel(names, initial, landed_anyway=c.n, aliases=aliases)
        for d in mine:
            if d.kind in CHANGES:
                again.step(d)
        if again.fits(final):
            out.add("b", f"raised {c.kind} landed ({c.exc_class} {c.errno})", c,
                    f"{c.describe()}, yet the service holds {shown.text()} for {names}, "
                    "which only this call landing explains")
            return
    acked = next((c for c in reversed(mine) if c.acked and c.kind in CHANGES), None)
    inst, task = task_calls[0].inst, task_calls[0].task
    out.add("a", "own path differs from its acknowledged changes", acked,
            f"the service holds {names} = {shown.text()}; expected {model.text()}"
            + (f" after {acked.describe()}" if acked else ""), inst=inst, task=task)


def _read_sig(last: Optional[Call]) -> str:
    if last is None:
        return "read shows a state no call made"
    if last.acked:
        return f"{last.kind}: own change not presented"
    return f"read after {last.kind} of unknown outcome shows neither outcome"


def _unknown_writes_told(calls: Sequence[Call], calllog: CallLog, out: Findings) -> bool:
    """A write or link of unknown outcome that the service applied is shown by
    the task's reads of its path until its next change: reading back tells.
    Answers whether one was not."""
    found = False
    for i, c in enumerate(calls):
        if not c.unknown or c.kind not in ("write", "symlink") or c.payload is None:
            continue
        if c.kind == "write":
            at = calllog.content_at.get(c.payload)
        else:
            at = calllog.link_at.get((c.path, c.payload.decode()))
        if at is None:
            continue
        for r in calls[i + 1:]:
            if r.kind in CHANGES:
                break
            if r.path != c.path or r.kind not in READS:
                continue
            seen = _observation(r)
            if seen is None:
                continue
            test, words = seen
            if not test((c.payload, ANY)):
                when = "before the read began" if at <= r.t0 else "after the read ended" if at >= r.t1 \
                    else "while the read ran"
                out.add("c", f"read after {c.kind} of unknown outcome did not show it landed", r,
                        f"after {c.describe()}, {r.path} {words}, yet the service applied it {when}")
                found = True
                break
    return found


def judge_metadata(task_calls: Sequence[Call], path: str, key: str, final: Optional[str], calllog: CallLog,
                   out: Findings):
    """One task's metadata key on its own file: a register the same rules
    govern (rules a, b, c, f)."""
    mine = [c for c in task_calls if c.path == path and c.kind in ("set_metadata", "get_metadata")]
    if not mine:
        return
    values: Set[Optional[str]] = {None}
    shadow: Set[Optional[str]] = {None}
    last: Optional[Call] = None
    last_unknown: Optional[Call] = None
    told = False
    for c in mine:
        if c.kind == "set_metadata":
            value = c.arg[1]
            if c.acked:
                values, shadow = {value}, {value}
            elif c.unknown:
                values, shadow = values | {value}, shadow | {value}
                last_unknown = c
            if c.outcome != "raised":
                last = c
            continue
        if c.outcome != OK:
            continue
        at = calllog.meta_at.get((path, key, c.value))
        if c.value is not None and (at is None or at > c.t1):
            out.add("f", "read shows metadata no call applied", c,
                    f"get_metadata({path}) shows {c.value!r}, which "
                    + ("no SetXattrs the service applied held" if at is None else "the service applied only "
                       f"{at - c.t1:.3f} s after the read ended"))
        if c.value not in values and c.value in shadow and last_unknown is not None:
            if not told:
                out.add("c", "read after set_metadata of unknown outcome did not tell it", c,
                        f"after {last_unknown.describe()}, a read decided its outcome; later get_metadata({path}) "
                        f"shows {c.value!r}")
            told = True
            values = {c.value}
            continue
        if c.value in values:
            if last is not None and last.unknown and len(values) > 1:
                applied = calllog.meta_at.get((path, key, last.arg[1]))
                if applied is not None and c.value != last.arg[1] and not told:
                    out.add("c", "read after set_metadata of unknown outcome did not show it landed", c,
                            f"after {last.describe()}, get_metadata({path}) shows {c.value!r}, yet the service "
                            "applied it")
                    told = True
            values = {c.value}
        else:
            out.add("c", _read_sig(last), c, (f"after {last.describe()}, " if last else "")
                    + f"get_metadata({path}) shows {c.value!r}; the calls allow {sorted(values, key=repr)}")
    if final in values:
        return
    if final in shadow:
        if not told:
            out.add("c", "read after set_metadata of unknown outcome did not tell it", last,
                    f"the service ends with {path} metadata {final!r}, which the reads after "
                    f"{last.describe() if last else 'it'} said it did not hold")
        return
    raised = [c for c in mine if c.kind == "set_metadata" and c.refused and c.arg[1] == final]
    if raised:
        out.add("b", f"raised set_metadata landed ({raised[0].exc_class} {raised[0].errno})", raised[0],
                f"{raised[0].describe()}, yet the service holds {final!r} for {path}")
        return
    acked = next((c for c in reversed(mine) if c.acked and c.kind == "set_metadata"), None)
    out.add("a", "own metadata differs from its acknowledged changes", acked,
            f"the service holds {path} metadata {final!r}; expected one of {sorted(shadow, key=repr)}",
            inst=mine[0].inst, task=mine[0].task)


def _final_entry(service: Dict[str, dict], path: str):
    f = service.get(path)
    if f is None:
        return ABSENT
    if "symlink" in f:
        return (f["symlink"].encode(), None)
    return (file_bytes(f), file_mode(f))


# --------------------------------------------------- reads beside writes in flight

def check_reads_applied(calls: Sequence[Call], calllog: CallLog, seeds: Set[bytes], out: Findings):
    """Rule f: a read shows only bytes the service applied before it ended."""
    for c in calls:
        if c.kind != "read" or c.outcome != OK:
            continue
        if isinstance(c.value, tuple):  # a reader's new log lines
            for line in c.value:
                at = calllog.line_at.get(line)
                if line == "log":
                    continue
                if at is None or at > c.t1:
                    out.add("f", "read shows a log line no publication applied", c,
                            f"reading the log showed {line!r}, which "
                            + ("no publication the service applied held" if at is None else
                               f"the service applied only {at - c.t1:.3f} s after the read ended"))
                    break
        elif isinstance(c.value, bytes) and c.value not in seeds:
            at = calllog.content_at.get(c.value)
            if at is None or at > c.t1:
                out.add("f", "read shows bytes no ApplyOps applied" + (" (through a link)" if c.via else ""), c,
                        f"{c.path}" + (f" (as {c.via})" if c.via else "") + f" read {short(c.value)}, which "
                        + ("no ApplyOps the service applied held" if at is None else
                           f"the service applied only {at - c.t1:.3f} s after the read ended"))


def check_reader(reads: Sequence[Call], writes: Sequence[Call], p: str, moved: str, out: Findings):
    """Another task of the instance reads the writer's acknowledged write of
    its file, or one made after it, once it returned (rule c)."""
    changes = [c for c in writes if c.kind in CHANGES and c.path in (p, moved)]
    for r in reads:
        if r.path != p or r.kind != "read":
            continue
        done = [c for c in changes if c.acked and c.t1 < r.t0]
        if not done:
            continue
        a = done[-1]
        since = [c for c in changes if a.t1 < c.t0 < r.t1]
        if a.kind != "write" or a.path != p or any(c.kind != "write" or c.path != p for c in since):
            continue
        allowed = {a.payload} | {c.payload for c in since}
        if r.outcome == OK and r.value in allowed:
            continue
        if r.outcome != OK and r.errno not in (errnos.ENOENT,):
            continue  # rule e judges it
        out.add("c", "another task's read missed this instance's acknowledged write", r,
                f"after {a.describe()} returned, {r.path} " + (f"read {short(r.value)}" if r.outcome == OK
                                                               else _ended(r))
                + (f"; writes since: {', '.join(f'#{c.n}' for c in since)}" if since else ""))


# ------------------------------------- other tasks' reads and listings of own paths

def _through(c: Call) -> str:
    return " (through a link)" if c.via else ""


def _affects(c: Call, path: str) -> bool:
    """Whether change `c` may change `path` (a name it makes, moves or
    removes, one under it, or a directory above it)."""
    return any(x and (x == path or path.startswith(x + "/") or x.startswith(path + "/"))
               for x in (c.path, c.dest))


def _creates(c: Call, path: str) -> bool:
    """Whether change `c` may make `path` (or a name under it) exist."""
    made = c.dest if c.kind == "mv" else c.path if c.kind in ("write", "symlink") else None
    return bool(made) and (made == path or made.startswith(path + "/") or path.startswith(made + "/"))


def _own_changes(calls: Sequence[Call]) -> Dict[str, List[Call]]:
    out: Dict[str, List[Call]] = defaultdict(list)
    for c in calls:
        if c.kind in CHANGES:
            out[c.inst].append(c)
    return out


def _since_acked(changes: Sequence[Call], path: str, before: float) -> Tuple[float, List[Call]]:
    """The end of the last acknowledged change of `path` that returned before
    `before` (NEVER if none), and the changes of `path`."""
    mine = [c for c in changes if _affects(c, path)]
    lo = max((c.t1 for c in mine if c.acked and c.t1 <= before), default=NEVER)
    return lo, mine


def _in_flight(mine: Sequence[Call], lo: float, until: float) -> List[Call]:
    """Changes under way (or refused) between `lo` and `until`: those that
    had not returned acknowledged by `lo`."""
    return [c for c in mine if c.t0 < until and c.t1 > lo]


def check_own_reads(calls: Sequence[Call], history: History, layout: Layout, out: Findings):
    """Reads of an instance's own paths by its reader tasks, through links
    too (rules c and f): each shows a state the service held at some
    instant between the end of the last acknowledged change of the path
    that returned before the read began and the read's end."""
    changes = _own_changes(calls)
    for r in calls:
        if r.purpose != "reader" or r.kind not in ("read", "stat", "exists") or layout.owner(r.path) != r.inst:
            continue
        seen = _observation(r)
        if seen is None:
            continue
        test, words = seen
        lo, mine = _since_acked(changes[r.inst], r.path, r.t0)
        if any(e is ANY or test(e) for e in history.states(r.path, lo, r.t1)):
            continue
        pending = _in_flight(mine, lo, r.t1)
        spelled = f"{r.path}" + (f" (as {r.via})" if r.via else "")
        if pending or not any(e is ANY or test(e) for e in history.states(r.path, NEVER, r.t1)):
            out.add("f", f"{r.kind} of own path shows a change that had not landed" + _through(r), r,
                    f"{spelled} {words}, which the service did not hold at any instant "
                    + (f"since #{max(c.n for c in mine if c.acked and c.t1 <= r.t0)} returned"
                       if lo != NEVER else "before the read ended")
                    + (f"; under way or refused: {'; '.join(c.describe() for c in pending[-3:])}" if pending else ""),
                    also=pending)
        else:
            last = next(c for c in reversed(mine) if c.acked and c.t1 <= r.t0)
            out.add("c", f"another task's {r.kind} missed this instance's acknowledged change" + _through(r), r,
                    f"after {last.describe()} returned, {spelled} {words}")


# A shared name the service has not held for this long is not shown by a
# client merely late with another writer's removal (slow watch streams
# included): if the instance's own creation of it is under way or refused,
# that is what the listing shows.
SHARED_STALE_S = 15.0


def check_listings(calls: Sequence[Call], history: History, layout: Layout, bound: float, out: Findings):
    """Listings (rules c and f): an own name (the instance's own directory,
    its links among the shared names) is shown when the service held it
    throughout the time since the instance's last acknowledged change of it
    returned, and not shown when it held it at no instant of that time; a
    shared name never shows the instance's creation of it under way (within
    `bound` before the listing) or refused while the service held no such
    name for SHARED_STALE_S before."""
    changes = _own_changes(calls)
    for r in calls:
        if r.kind != "readdir" or r.outcome != OK:
            continue
        shown = set(r.value)
        spelled = f"{r.path or '.'}" + (f" (as {r.via})" if r.via else "")
        recent, _ = history.names(r.path, r.t0 - SHARED_STALE_S, r.t1)
        _, throughout = history.names(r.path, r.t0, r.t1)
        mine_names = {n for n in throughout if layout.owner(f"{r.path}/{n}") == r.inst}
        for n in sorted(shown | mine_names):
            path = f"{r.path}/{n}"
            own = layout.owner(path) == r.inst
            if not own:
                if n in shown and n not in recent:
                    _, mine = _since_acked(changes[r.inst], path, r.t0)
                    pending = [c for c in _in_flight(mine, r.t0 - bound, r.t1)
                               if _creates(c, path) and not (c.acked and c.t1 <= r.t0)]
                    if pending:
                        out.add("f", "listing shows a name whose creation had not landed" + _through(r), r,
                                f"readdir {spelled} lists {n!r}, which the service did not hold within "
                                f"{SHARED_STALE_S:g} s before the listing nor while it ran; under way or refused: "
                                + "; ".join(c.describe() for c in pending[-3:]), also=pending)
                continue
            lo, mine = _since_acked(changes[r.inst], path, r.t0)
            possible, certain = history.names(r.path, lo, r.t1)
            since = f"since #{max(c.n for c in mine if c.acked and c.t1 <= r.t0)} returned" if lo != NEVER else ""
            if n in shown and n not in possible:
                pending = _in_flight(mine, lo, r.t1)
                if pending or lo == NEVER:
                    out.add("f", "listing shows a name whose creation had not landed" + _through(r), r,
                            f"readdir {spelled} lists {n!r}, which the service did not hold at any instant "
                            f"{since or 'before the listing ended'}"
                            + (f"; under way or refused: {'; '.join(c.describe() for c in pending[-3:])}"
                               if pending else ""), also=pending)
                else:
                    out.add("c", "listing shows an own name an acknowledged removal took away" + _through(r), r,
                            f"readdir {spelled} lists {n!r}, which the service did not hold at any instant {since}")
            elif n not in shown and n in certain:
                pending = _in_flight(mine, lo, r.t1)
                if pending:
                    out.add("f", "listing hides a name whose removal had not landed" + _through(r), r,
                            f"readdir {spelled} lacks {n!r}, which the service held throughout "
                            f"{since or 'until the listing ended'}; under way or refused: "
                            + "; ".join(c.describe() for c in pending[-3:]), also=pending)
                else:
                    out.add("c", "listing lacks an own acknowledged name" + _through(r), r,
                            f"readdir {spelled} lacks {n!r}, which the service held throughout "
                            f"{since or 'until the listing ended'}")


def check_first_step_cancels(calls: Sequence[Call], history: History, calllog: CallLog, settle: float,
                             out: Findings):
    """Rule c: a read right after a call cancelled at the first or second
    event loop step (before the task's next change) shows what the service
    holds `settle` seconds after the read ended."""
    by_task: Dict[Tuple[str, str], List[Call]] = defaultdict(list)
    for c in calls:
        by_task[(c.inst, c.task)].append(c)
    for task_calls in by_task.values():
        cancelled: Optional[Call] = None
        for c in task_calls:
            if c.kind in CHANGES + ("append", "set_metadata"):
                cancelled = c if c.cancel_steps is not None and c.unknown else None
                continue
            if cancelled is None or c.purpose not in ("probe", "read-back") or c.outcome not in (OK, "raised"):
                continue
            t = c.t1 + settle
            if cancelled.kind == "append":
                if c.outcome != OK:
                    continue
                landed = calllog.line_at.get(cancelled.payload.decode().rstrip("\n"), float("inf")) <= t
                if bool(c.value) != landed:
                    out.add("c", "read after append cancelled at its first steps differs from the service", c,
                            f"after {cancelled.describe()}, the log read back "
                            + ("with" if c.value else "without") + " its line, which the service "
                            + ("held" if landed else "did not hold") + f" {settle:g} s later")
                continue
            if c.kind == "get_metadata":
                if c.outcome != OK:
                    continue
                held = calllog.metadata_at(c.path, META_KEY, t)
                if c.value not in held:
                    out.add("c", "get_metadata after set_metadata cancelled at its first steps differs from the "
                            "service", c, f"after {cancelled.describe()}, get_metadata({c.path}) shows {c.value!r}; "
                            f"the service held {held[-1]!r} {settle:g} s later")
                continue
            seen = _observation(c)
            if seen is None:
                continue
            test, words = seen
            held = history.at(c.path, t)
            if not any(e is ANY or test(e) for e in held):
                out.add("c", f"{c.kind} after {cancelled.kind} cancelled at its first steps differs from the service"
                        + _through(c), c, f"after {cancelled.describe()}, {c.path}"
                        + (f" (as {c.via})" if c.via else "")
                        + f" {words}; the service held {_entry_text(held[-1])} {settle:g} s later")


def _entry_text(e) -> str:
    if e is ABSENT:
        return "nothing there"
    if e is ANY:
        return "something"
    content, mode = e
    if mode is None:
        return f"a link to {content.decode('utf-8', 'replace')!r}"
    return f"{short(content) if content is not ANY else '?'} mode {oct(mode)}"


# ------------------------------------------------- episodes: propagation, refusals

def check_propagation(calls: Sequence[Call], records: Sequence[Propagation], bound: float, out: Findings):
    """Rule g: every instance shows the other writer's unsnapshotted
    operation by `bound` seconds after it; the write after it lands."""
    probes: Dict[int, List[Call]] = defaultdict(list)
    for c in calls:
        if c.purpose in ("propagation", "quiet write") and c.episode is not None:
            probes[c.episode].append(c)
    for rec in records:
        if not rec.complete:
            continue
        what = (f"the other writer's unsnapshotted change of {rec.path} ({rec.lead}"
                + (f" {rec.delay:g} s before" if rec.lead != "alone" else "")
                + (f"; then {rec.leader} connected afresh, {rec.refusals} snapshots refused ({rec.refusal})"
                   if rec.refusals else "") + ")")
        reads: Dict[str, List[Call]] = defaultdict(list)
        for c in probes[rec.n]:
            if c.purpose == "propagation":
                reads[c.inst].append(c)
            elif not c.acked:
                out.add("g", f"{c.kind} in a quiet window did not land", c,
                        f"after {what}, no other writer acting: {c.describe()}")
        for inst, rs in sorted(reads.items()):
            if any(r.acked and r.value == rec.content and r.t0 <= rec.at + bound for r in rs):
                continue
            last = rs[-1]
            out.add("g", "another writer's unsnapshotted operation not shown within the bound", last,
                    f"{what}: {len(rs)} reads over {last.t1 - rec.at:.1f} s after it did not show it "
                    f"within {bound:g} s; the last {_shown(last)}")


def check_snapshot_refusals(calls: Sequence[Call], episodes: Sequence, calllog: CallLog, bounds: Bounds,
                            out: Findings):
    """Rule h: while snapshots are refused for minutes, every call ends
    within one retry budget and a margin, and each instance sends at most
    `bounds.snapshot_rate` SnapshotChange calls a second (the instances of
    one process share a connection: its calls are counted against all of
    them)."""
    limit = bounds.budget_s + bounds.margin_s
    others = LONG_KINDS - MINUTES_KINDS
    for c in calls:
        during = MINUTES_KINDS.intersection(c.episodes)
        if not during or others.intersection(c.episodes) or c.cancel_after is not None \
                or c.cancel_steps is not None or c.outcome == "killed":
            continue
        took = c.t1 - c.t0
        if took > limit:
            out.add("h", f"{c.kind} outlasted the retry budget while snapshots were refused", c,
                    f"{c.describe()} took {took:.1f} s (more than {bounds.budget_s:g} + {bounds.margin_s:g} s)")
    for e in episodes:
        if e.kind not in MINUTES_KINDS:
            continue
        end = e.end if e.end is not None else float("inf")
        by_peer: Dict[str, List[float]] = defaultdict(list)
        for began, peer, _ in calllog.snapshots:
            if e.start <= began <= end:
                by_peer[peer].append(began)
        for peer, times in sorted(by_peer.items()):
            times.sort()
            most, first, j = 0, 0.0, 0
            for i, t in enumerate(times):
                while times[j] <= t - 1.0:
                    j += 1
                if i - j + 1 > most:
                    most, first = i - j + 1, times[j]
            if most > bounds.snapshot_rate * bounds.per_connection:
                out.add("h", "more SnapshotChange calls a second than the bound", None,
                        f"during {e.kind}, the connection {peer} carried {most} SnapshotChange calls within one "
                        f"second ({first - e.start:.1f} s into it; {len(times)} in "
                        f"{min(end, times[-1]) - e.start:.0f} s), more than {bounds.snapshot_rate:g} for each of "
                        f"the {bounds.per_connection} instances that may share it", inst=peer, task=e.kind)


# --------------------------------------------------------- contents of raised writes

def check_raised_writes(calls: Sequence[Call], calllog: CallLog, service: Dict[str, dict], out: Findings):
    at_service = {file_bytes(f): path for path, f in service.items() if "symlink" not in f}
    for c in calls:
        if c.kind != "write" or not c.refused or c.payload is None:
            continue
        sig = f"raised write landed ({c.exc_class} {c.errno})"
        if c.payload in calllog.applied.get(c.path, ()):
            out.add("b", sig, c, f"{c.describe()}, yet the service applied its content to {c.path}")
        elif c.payload in at_service:
            out.add("b", sig, c, f"{c.describe()}, yet the service holds its content at {at_service[c.payload]}")


# ------------------------------------------------------------------- errors

# Episodes in which the service itself refuses changes: a change that fails
# then may answer with an error of the service's, not one of the words for
# another writer. In those past the retry budget, and under a quota, its
# text may be the service's status too.
SERVICE_REFUSING = {"apply_exhausted", "apply_outage_long", "apply_refused"} | MINUTES_KINDS
SERVICE_STATUS_SHOWN = {"apply_exhausted", "apply_outage_long"}
STALE_TEXT = "write is stale because the change was updated by another writer"
# What a call may truly be refused with, in the words of its path.
TRUE_ERRORS = {
    errnos.ENOENT: {"rm", "mv", "chmod", "set_metadata", "read", "stat", "readlink", "get_metadata", "exists",
                    "readdir"},
    errnos.EEXIST: {"symlink", "mv"},
    errnos.ENOTEMPTY: {"rm", "mv"},
    errnos.ENOTDIR: {"rm", "mv"},
    errnos.EISDIR: {"rm", "mv"},
}


def check_errors(calls: Iterable[Call], root: str, out: Findings, sole_writer: bool = False):
    """`sole_writer`: no other writer acts (one instance, no other writer
    nor episode writing as one), so no change is stale."""
    for c in calls:
        if c.outcome == HUNG:
            out.add("hang", f"{c.kind} hung", c, f"{c.describe()} did not end within the hang bound")
            continue
        if not c.exc_class:
            continue
        kind = protocol_wording(c.message)
        if kind is not None and not (kind == "status text" and SERVICE_STATUS_SHOWN.intersection(c.episodes)):
            out.add("e", f"{kind}: {c.kind} {c.exc_class} {c.errno}", c, f"{c.describe()}: {kind}")
            continue
        if c.unknown:
            continue
        name = errnos.errorcode.get(c.errno, str(c.errno)) if c.errno is not None else c.exc_class
        if c.errno == errnos.ESTALE and c.kind not in READS and STALE_TEXT in c.message:
            if sole_writer:
                out.add("e", f"{c.kind} raised ESTALE with no other writer", c,
                        f"{c.describe()}, while no other writer acts")
            continue
        if c.errno in TRUE_ERRORS and c.kind in TRUE_ERRORS[c.errno]:
            where = f"{root}/{c.via or c.path}"  # the path as the call spelled it
            named = c.filename == where or (c.errno == errnos.ENOTEMPTY and str(c.filename or "").startswith(
                (where + "/", f"{root}/{c.dest}")))
            if not named:
                out.add("e", f"{name} from {c.kind} names another path", c,
                        f"{c.describe()}: names {c.filename!r}, not {where!r}")
            continue
        if c.kind in CHANGES + ("append", "set_metadata") and SERVICE_REFUSING.intersection(c.episodes):
            continue
        what = "a write or append raised ENOENT" if c.errno == errnos.ENOENT and c.kind in ("write", "append") \
            else f"{c.kind} raised {c.exc_class} {name}"
        out.add("e", what, c, f"{c.describe()}: neither success, ESTALE, outcome unknown, nor a true "
                "ENOENT, EEXIST or ENOTEMPTY of its path")


# ---------------------------------------------------------------------- all

def check(calls: Sequence[Call], layout: Layout, seed_files: Dict[str, str], other: OtherRecord,
          calllog: CallLog, service: Dict[str, dict], xattrs: Optional[Dict[str, Dict[str, str]]] = None,
          seed_links: Optional[Dict[str, str]] = None, episodes: Sequence = (),
          propagations: Sequence[Propagation] = (), bounds: Bounds = Bounds(), sole_writer: bool = False
          ) -> Findings:
    """`episodes`: the fault episodes (kind, start, end); `propagations`: the
    propagation episodes' records; `sole_writer`: whether the instance is
    the repository's only writer."""
    out = Findings()
    xattrs = xattrs or {}
    history = calllog.history
    _BLIND.clear()
    windows = _blind_windows(calls, episodes, bounds)
    _BLIND.update(c.n for c in calls if any(w[0] == c.inst and w[1] <= c.t0 <= w[2] for w in windows))
    initial = {path: (content.encode(), NEW_FILE_MODE) for path, content in seed_files.items()}
    initial.update({path: (target.encode(), None) for path, target in (seed_links or {}).items()})
    history.build(initial)
    check_errors(calls, layout.root, out, sole_writer)
    final_log = file_bytes(service.get(layout.log))
    check_log(calls, other, calllog, final_log, out)
    check_reads_applied(calls, calllog, {v.encode() for v in seed_files.values()}, out)
    by_task: Dict[Tuple[str, str], List[Call]] = defaultdict(list)
    for c in calls:
        by_task[(c.inst, c.task)].append(c)
    for (inst, task), task_calls in sorted(by_task.items()):
        if task.startswith("append"):
            check_log_read_backs(task_calls, calllog, out)
        elif task.startswith("write"):
            k = int(task[len("write"):])
            p, moved = layout.own(inst, k)
            link = layout.own_link(inst, k)
            seed = seed_files.get(p)
            initial = ((seed.encode(), NEW_FILE_MODE) if seed is not None else ABSENT, ABSENT)
            judge_paths(task_calls, (p, moved), initial, (_final_entry(service, p), _final_entry(service, moved)),
                        calllog, out, f"{inst}/{task}")
            judge_paths(task_calls, (link,), (ABSENT,), (_final_entry(service, link),), calllog, out,
                        f"{inst}/{task} link")
            tree, tree_moved = layout.own_tree(inst, k)
            inside = (f"{tree}/{layout.TREE_FILE}", f"{tree_moved}/{layout.TREE_FILE}")
            judge_paths(task_calls, inside, (ABSENT, ABSENT), tuple(_final_entry(service, q) for q in inside),
                        calllog, out, f"{inst}/{task} directory", aliases={tree: inside[0], tree_moved: inside[1]})
            key = next((c.arg[0] for c in task_calls if c.kind == "set_metadata"), None)
            if key is not None:
                judge_metadata(task_calls, p, key, xattrs.get(p, {}).get(key), calllog, out)
        elif task.startswith("read"):
            check_reader(task_calls, by_task.get((inst, "write0"), []), *layout.own(inst, 0), out)
        elif task.startswith("churn"):
            # Each link a churn task makes has a name of its own: made, then removed.
            links: Dict[str, List[Call]] = defaultdict(list)
            for c in task_calls:
                if c.path.endswith(".lnk"):
                    links[c.path].append(c)
            for link, link_calls in sorted(links.items()):
                judge_paths(link_calls, (link,), (ABSENT,), (_final_entry(service, link),), calllog, out,
                            f"{inst}/{task} {link}")
    check_raised_writes(calls, calllog, service, out)
    check_own_reads(calls, history, layout, out)
    check_listings(calls, history, layout, bounds.propagation_s, out)
    check_first_step_cancels(calls, history, calllog, bounds.settle_after_cancel_s, out)
    check_propagation(calls, propagations, bounds.propagation_s, out)
    check_snapshot_refusals(calls, episodes, calllog, bounds, out)
    out.violations = [v for v in out.violations if not _blind_after_reopening(v, calls, episodes, bounds, history)]
    # A call two checks name under one rule is named once.
    named: Set[Tuple[str, str, str, Optional[int]]] = set()
    kept = []
    for v in out.violations:
        key = (v.rule, v.inst, v.task, v.call)
        if v.call is None or key not in named:
            kept.append(v)
        named.add(key)
    out.violations = kept
    return out


def _blind_after_reopening(v: Violation, calls: Sequence[Call], episodes: Sequence, bounds: Bounds,
                           history: History) -> bool:
    """Whether `v` is a read (rule c, or rule f showing what the service held
    once, before the changes after it) or a refusal as stale (rule e) by an
    instance connected afresh while snapshots were refused, before they
    passed: its opening could present only the change's last commit, and
    what the service applied after it (this instance's own changes before
    it reconnected included) reaches it only once a snapshot can be had.
    The service's refusals of stale writes then answer for that commit.
    Bytes no ApplyOps ever applied are never excused."""
    if v.rule not in ("c", "e", "f") or v.call is None:
        return False
    c = calls[v.call]
    if v.rule == "e" and c.errno not in (errnos.ESTALE, errnos.ENOENT):
        return False
    if v.rule == "f":
        if "had not landed" not in v.sig:
            return False
        if c.kind != "readdir":
            seen = _observation(c)
            if seen is None or not any(e is ANY or seen[0](e) for e in history.states(c.path, NEVER, c.t1)):
                return False
    return c.n in _BLIND


def _blind_windows(calls: Sequence[Call], episodes: Sequence, bounds: Bounds) -> List[Tuple[str, float, float]]:
    """(instance, from, to): each instance connected afresh while snapshots
    were refused, from its connection until they passed and the bound to
    show what they pass on (see _blind_after_reopening)."""
    windows = []
    for opened in calls:
        if opened.kind != "connect" or not opened.acked:
            continue
        for e in episodes:
            if e.kind.startswith("snapshot_") and e.start <= opened.t1 and (e.end is None or opened.t0 <= e.end):
                windows.append((opened.inst, opened.t1, float("inf") if e.end is None else e.end + bounds.propagation_s))
    return windows


def outcome_counts(calls: Iterable[Call]) -> Counter:
    counts: Counter = Counter()
    for c in calls:
        if c.purpose == "probe":
            continue
        tags = [c.purpose] if c.purpose in ("read-back", "reader", "propagation", "quiet write") else []
        if c.via:
            tags.append("through a link")
        if c.cancel_steps is not None:
            tags.append("cancelled at the first steps")
        kind = c.kind + (" -r" if c.kind == "rm" and c.arg == "-r" else "") + (f" ({', '.join(tags)})" if tags else "")
        if c.exc_class:
            counts[(kind, f"{c.exc_class}/{c.errno}" + (" unknown" if c.unknown else ""))] += 1
        else:
            counts[(kind, c.outcome)] += 1
    return counts
