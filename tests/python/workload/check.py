"""The checker: given every call the instances made, the other writer's
record, the digest of the service's call log and the service's final state,
it names each call that breaks one of these rules:

  a. an acknowledged change is at the service exactly once: every
     acknowledged log line (the instances' and the other writer's) appears
     exactly once in the final log; each own file, its mode, its metadata
     and each own link at the service are what the acknowledged calls made,
     unless a later call of unknown outcome may have changed them;
  b. a call that raised changed nothing: a raised append's line never
     appears at the service, a raised write's content was never applied, a
     raised move, removal, mode change, link or metadata change left things
     as they were; calls of unknown outcome (cancelled, killed, or an error
     saying so) may land, each at most once and before the next call on
     their path;
  c. an instance reads its own changes: every read a task makes of its own
     paths (content, existence, mode, link, metadata) shows a state the
     calls before it allow (an acknowledged change at once), and a read
     after a call of unknown outcome tells that outcome: what it shows is
     what the service holds until the next change (a line it lacks is not
     in the log; a write the service applied is shown); another task of
     the instance reads an acknowledged write, or a later one, once it
     returned;
  d. once the writers stop, every instance reads what the service holds
     (judged by the run, which waits a bounded time for events);
  e. a call answers success, ESTALE, "outcome unknown" (EIO), or the true
     ENOENT, EEXIST, ENOTEMPTY (ENOTDIR, EISDIR for moves and removals of
     shared names) naming the call's path: a write or append never raises
     ENOENT, an ENOENT of an own path its calls say exists is untrue, and
     no error carries a service status text or protocol wording. Only while
     the service itself refuses changes (a quota, a refusal, an outage past
     the retry budget) may a change fail otherwise, and only then may its
     error carry the service's status text;
  f. no read shows what the service never applied: every file content and
     log line a read returns was applied by an ApplyOps (or another writer,
     or seeded) before the read ended, every metadata value by a SetXattrs;
  and no call hangs.
"""

from __future__ import annotations

import errno as errnos
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

from .record import HUNG, OK, Call, protocol_wording, short
from .service import CallLog, Layout, OtherRecord, file_bytes, file_mode, log_lines

CHANGES = ("write", "symlink", "rm", "mv", "chmod")
READS = ("read", "exists", "stat", "readlink", "get_metadata")
ANY = b"\0any"          # a content or mode the model cannot know (never a workload's content)
MAX_WORLDS = 512
ABSENT = None
NEW_FILE_MODE = 0o644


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

    def __init__(self, names: Tuple[str, ...], initial: tuple, landed_anyway: Optional[int] = None):
        self.names, self.landed_anyway = names, landed_anyway
        self.worlds: Set = {initial}
        self.overflow = False

    def _effect(self, call: Call, world):
        """The state after `call` lands in `world`, or None if it could not land there."""
        cur = list(world)
        i = self.names.index(call.path)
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
            j = self.names.index(call.dest)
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


def _observation(c: Call):
    """What a read (or a refusal) says of its path's entry: a test of the
    entry, and its words; None when it says nothing."""
    if c.kind in READS and c.outcome == OK:
        value = c.value
        if c.kind == "read":
            return (lambda e: e is not ABSENT and _matches(e[0], value)), f"reads {short(value)}"
        if c.kind == "exists":
            return (lambda e: (e is not ABSENT) == bool(value)), f"exists answers {value!r}"
        if c.kind == "stat":
            return (lambda e: e is not ABSENT and _matches(e[1], value)), f"has mode {oct(value)}"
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
                calllog: CallLog, out: Findings, note: str):
    """Judges one task's calls on its own `names` (rules a, b, c, e)."""
    mine = [c for c in task_calls if c.path in names and c.kind in CHANGES + READS and c.kind != "get_metadata"]
    if not mine:
        return
    model, shadow = PathModel(names, initial), PathModel(names, initial)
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
        i = names.index(c.path)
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
        again = PathModel(names, initial, landed_anyway=c.n)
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
                out.add("f", "read shows bytes no ApplyOps applied", c,
                        f"{c.path} read {short(c.value)}, which "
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
SERVICE_REFUSING = {"apply_exhausted", "apply_outage_long", "apply_refused"}
SERVICE_STATUS_SHOWN = {"apply_exhausted", "apply_outage_long"}
STALE_TEXT = "write is stale because the change was updated by another writer"
# What a call may truly be refused with, in the words of its path.
TRUE_ERRORS = {
    errnos.ENOENT: {"rm", "mv", "chmod", "set_metadata", "read", "stat", "readlink", "get_metadata", "exists"},
    errnos.EEXIST: {"symlink", "mv"},
    errnos.ENOTEMPTY: {"rm", "mv"},
    errnos.ENOTDIR: {"rm", "mv"},
    errnos.EISDIR: {"rm", "mv"},
}


def check_errors(calls: Iterable[Call], root: str, out: Findings):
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
            continue
        if c.errno in TRUE_ERRORS and c.kind in TRUE_ERRORS[c.errno]:
            where = f"{root}/{c.path}"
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
          calllog: CallLog, service: Dict[str, dict], xattrs: Optional[Dict[str, Dict[str, str]]] = None
          ) -> Findings:
    out = Findings()
    xattrs = xattrs or {}
    check_errors(calls, layout.root, out)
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
    return out


def outcome_counts(calls: Iterable[Call]) -> Counter:
    counts: Counter = Counter()
    for c in calls:
        if c.purpose == "probe":
            continue
        kind = c.kind + (f" ({c.purpose})" if c.purpose in ("read-back", "reader") else "")
        if c.exc_class:
            counts[(kind, f"{c.exc_class}/{c.errno}" + (" unknown" if c.unknown else ""))] += 1
        else:
            counts[(kind, c.outcome)] += 1
    return counts
