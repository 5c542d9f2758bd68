"""The checker: given every call the instances made, the other writer's
record, the digest of the service's call log and the service's final state,
it names each call that breaks one of these rules:

  a. an acknowledged change is at the service exactly once: every
     acknowledged log line (the instances' and the other writer's) appears
     exactly once in the final log; each own file at the service holds the
     last acknowledged content, unless a later call of unknown outcome may
     have replaced it;
  b. a call that raised changed nothing: a raised append's line never
     appears at the service, a raised write's content was never applied, a
     raised move or removal left the file as it was; calls of unknown
     outcome (cancelled, or an error saying so) may land, each at most once;
  c. the calling instance reads its own landed change as soon as its call
     ends;
  d. once the writers stop, every instance reads what the service holds
     (judged by the run, which waits a bounded time for events);
  e. no call raises with a service status text or protocol wording;
  and no call hangs.
"""

from __future__ import annotations

from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

from .record import HUNG, OK, Call, protocol_wording, short
from .service import CallLog, Layout, OtherRecord, file_bytes, log_lines

CHANGES = ("write", "symlink", "rm", "mv")
ANY = b"\0any"          # a content the model cannot know (never a workload's content)
MAX_WORLDS = 512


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


# -------------------------------------------------------------- the shared log

def check_log(calls: Sequence[Call], other: OtherRecord, calllog: CallLog, final: Optional[bytes],
              out: Findings):
    counts = Counter(log_lines(final or b""))
    attempts: Dict[str, List[Call]] = defaultdict(list)
    for c in calls:
        if c.kind == "append" and c.payload is not None:
            attempts[c.payload.decode().rstrip("\n")].append(c)
    for line, tries in attempts.items():
        n = counts[line]
        acked = [c for c in tries if c.acked]
        unknown = [c for c in tries if c.unknown]
        refused = [c for c in tries if c.refused]
        told = "; attempts: " + "; ".join(c.describe() for c in tries)
        if acked and n > 1 and refused:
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


# ------------------------------------------------------------ own files, by task

ABSENT = None  # a world is (own file, its moved name), each a content or ABSENT


def _match(have, want) -> bool:
    return want is ANY or have == want


def _effect(call: Call, p: str, world):
    """The state after `call` lands in `world`, or None if it could not land there."""
    cur = {p: world[0], "moved": world[1]}
    name = lambda path: p if path == p else "moved"  # noqa: E731
    if call.kind in ("write", "symlink"):
        cur[name(call.path)] = call.payload
    elif call.kind == "rm":
        if cur[name(call.path)] is ABSENT:
            return None
        cur[name(call.path)] = ABSENT
    elif call.kind == "mv":
        src, dst = name(call.path), name(call.dest)
        if cur[src] is ABSENT:
            return None
        cur[dst], cur[src] = cur[src], ABSENT
    return (cur[p], cur["moved"])


def _final_fits(worlds, final) -> bool:
    return any(_match(final[0], w[0]) and _match(final[1], w[1]) for w in worlds)


class OwnModel:
    """Every state the task's own file and its moved name may be in, given the
    answers so far: an acknowledged call lands, a refused one does not, one of
    unknown outcome may."""

    def __init__(self, p: str, seed: Optional[bytes], landed_anyway: Optional[int] = None):
        self.p, self.landed_anyway = p, landed_anyway
        self.worlds: Set = {(seed, ABSENT)}
        self.overflow = False

    def step(self, call: Call) -> Set:
        """Takes `call` into account; answers the worlds it may have met."""
        before = self.worlds
        if call.kind not in CHANGES:
            return before
        landed = {w for w in (_effect(call, self.p, w) for w in before) if w is not None}
        if call.acked:
            self.worlds = landed or {_force(call, self.p, w) for w in before}
        elif call.unknown or call.n == self.landed_anyway:
            self.worlds = before | landed
        if len(self.worlds) > MAX_WORLDS:
            self.overflow = True
            self.worlds = {(ANY, ANY)}
        return before


def _force(call: Call, p: str, world):
    """An acknowledged call that no world allows (its source absent in every
    one): it landed on something the model did not foresee."""
    return _effect(call, p, tuple(ANY if side is ABSENT else side for side in world))


def check_own_task(task_calls: Sequence[Call], p: str, moved: str, seed: Optional[bytes],
                   final: Tuple[Optional[bytes], Optional[bytes]], out: Findings):
    model = OwnModel(p, seed)
    last_landing: Optional[Call] = None
    contents_before: Set = set()
    for c in task_calls:
        if c.purpose == "read-back":
            _check_read_back(c, last_landing, contents_before, out)
            continue
        if c.purpose or c.kind not in CHANGES:
            continue
        before = model.step(c)
        if c.acked:
            last_landing = c
            src = None if c.kind != "mv" else (0 if c.path == p else 1)
            contents_before = {w[src] for w in before if w[src] is not ABSENT} if src is not None else set()
        if c.acked and not any(_effect(c, p, w) is not None for w in before):
            out.add("a", f"acknowledged {c.kind} of a file said absent", c,
                    f"acknowledged {c.kind} of {c.path}, which every answer before it says was absent")
    if model.overflow:
        out.notes.append(f"{task_calls[0].inst}/{task_calls[0].task}: too many outcomes to follow")
        return
    if _final_fits(model.worlds, final):
        return
    # A raised call whose landing explains the final state broke rule b.
    for c in task_calls:
        if c.purpose or not c.refused or c.kind not in CHANGES:
            continue
        again = OwnModel(p, seed, landed_anyway=c.n)
        for d in task_calls:
            if not d.purpose:
                again.step(d)
        if _final_fits(again.worlds, final):
            out.add("b", f"raised {c.kind} landed ({c.exc_class} {c.errno})", c,
                    f"{c.describe()}, yet the service holds {p}={short(final[0])}, {moved}={short(final[1])}, "
                    "which only this call landing explains")
            return
    last = next((c for c in reversed(task_calls) if c.acked and c.kind in CHANGES), None)
    shown = lambda side: "?" if side is ANY else short(side)  # noqa: E731
    expected = " or ".join(f"({shown(w[0])}, {shown(w[1])})" for w in sorted(model.worlds, key=repr)[:4])
    out.add("a", "own file differs from its acknowledged changes", last,
            f"the service holds ({p}, {moved}) = ({short(final[0])}, {short(final[1])}); expected {expected}"
            + (f" after {last.describe()}" if last else ""), inst=task_calls[0].inst, task=task_calls[0].task)


def _ended(c: Call) -> str:
    return f"raised {c.exc_class}(errno {c.errno}) {c.message!r}" if c.exc_class else c.outcome


def _check_read_back(c: Call, landing: Optional[Call], contents_before: Set, out: Findings):
    if landing is None:
        return
    sig, after = f"{landing.kind}: own change not presented", f"after {landing.describe()}"
    if c.kind == "exists":
        if c.value is not False:
            out.add("c", sig, c, f"{after}, exists({c.path}) answered {c.value!r}")
        return
    if c.outcome != OK:
        out.add("c", sig, c, f"{after}, reading {c.path} {_ended(c)}")
        return
    want = {landing.payload} if landing.kind == "write" else contents_before
    if ANY in want or c.value in want:
        return
    out.add("c", sig, c, f"{after}, {c.path} read {short(c.value)}; expected "
            + " or ".join(short(w) for w in sorted(want)))


def check_log_read_backs(calls: Sequence[Call], final_counts: Counter, out: Findings):
    previous: Optional[Call] = None
    for c in calls:
        if c.kind == "append":
            previous = c
        elif c.kind == "read" and c.purpose == "read-back" and previous is not None:
            sig, after = "append: own line not presented", f"after {previous.describe()}"
            if c.outcome != OK:
                out.add("c", sig, c, f"{after}, reading the log {_ended(c)}")
            elif not c.value:
                line = previous.payload.decode().rstrip("\n")
                lost = "" if final_counts[line] else " (the service lost the line too: see rule a)"
                out.add("c", sig, c, f"{after}, the instance's log lacks the line{lost}")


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


# Episodes in which the service itself refuses changes or is out: a call
# that fails then answers with the service's own status (as any call of
# the client does), not one of the client's words for another writer.
SERVICE_REFUSING = {"apply_unavailable", "apply_exhausted", "apply_refused", "apply_outage_long",
                    "snapshot_outage_long", "snapshot_unavailable"}


def check_wording(calls: Iterable[Call], out: Findings):
    for c in calls:
        if c.outcome == HUNG:
            out.add("hang", f"{c.kind} hung", c, f"{c.describe()} did not end within the hang bound")
        elif c.exc_class:
            kind = protocol_wording(c.message)
            if kind == "status text" and SERVICE_REFUSING.intersection(c.episodes):
                continue
            if kind is not None:
                out.add("e", f"{kind}: {c.kind} {c.exc_class} {c.errno}", c, f"{c.describe()}: {kind}")


# ---------------------------------------------------------------------- all

def check(calls: Sequence[Call], layout: Layout, seed_files: Dict[str, str], other: OtherRecord,
          calllog: CallLog, service: Dict[str, dict]) -> Findings:
    out = Findings()
    check_wording(calls, out)
    final_log = file_bytes(service.get(layout.log))
    final_counts = Counter(log_lines(final_log or b""))
    check_log(calls, other, calllog, final_log, out)
    by_task: Dict[Tuple[str, str], List[Call]] = defaultdict(list)
    for c in calls:
        by_task[(c.inst, c.task)].append(c)
    for (inst, task), task_calls in sorted(by_task.items()):
        if task.startswith("append"):
            check_log_read_backs(task_calls, final_counts, out)
        elif task.startswith("write"):
            p, moved = layout.own(inst, int(task[len("write"):]))
            seed = seed_files.get(p)
            check_own_task(task_calls, p, moved, None if seed is None else seed.encode(),
                           (file_bytes(service.get(p)), file_bytes(service.get(moved))), out)
        elif task.startswith("churn"):
            # Each link a churn task makes has a name of its own: made, then removed.
            links: Dict[str, List[Call]] = defaultdict(list)
            for c in task_calls:
                if c.path.endswith(".lnk"):
                    links[c.path].append(c)
            for link, link_calls in sorted(links.items()):
                check_own_task(link_calls, link, link + ".moved", None,
                               (file_bytes(service.get(link)), None), out)
    check_raised_writes(calls, calllog, service, out)
    return out


def outcome_counts(calls: Iterable[Call]) -> Counter:
    counts: Counter = Counter()
    for c in calls:
        if c.purpose == "probe":
            continue
        kind = c.kind + (" (read-back)" if c.purpose == "read-back" else "")
        if c.exc_class:
            counts[(kind, f"{c.exc_class}/{c.errno}" + (" unknown" if c.unknown else ""))] += 1
        else:
            counts[(kind, c.outcome)] += 1
    return counts
