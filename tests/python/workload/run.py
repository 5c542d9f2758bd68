"""One seeded run: seed the repository, connect the instances, run their
tasks beside the other writer and the fault episodes for the given time,
stop the writers, let things settle, compare every instance's view with the
service, close, and check."""

from __future__ import annotations

import asyncio
import concurrent.futures
import random
import threading
import time
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional

from .check import Bounds, Findings, Propagation, Violation, check, outcome_counts
from .child import ChildFs
from .instance import Instance
from .record import FAULT_MESSAGE, HANG_S, Call, Recorder, short
from .service import (ALL_KINDS, CLIENT_BUDGET_S, SLOW_STREAM_S, SNAPSHOT_REFUSAL_S, CallLog, FaultEpisodes,
                      Harvester, Layout, OtherWriter, file_bytes, file_mode, service_files, service_xattrs)

BOUND_S = 60  # bound of a settle step's single await: against a hang
CHILD = "k0"  # the instance in a child process, killed by the "kill" episodes
# How long snapshots stay refused after an instance connected afresh in a
# propagation episode, at most, and how they are refused.
OPENING_REFUSALS_S = 10.0
STALE = "expected_last_op_id does not match current change state"
REFUSALS = {"stale": {"code": "ABORTED", "message": STALE},
            "stale stating the last operation": {"code": "ABORTED", "message": STALE, "state_last_op": True},
            "denied": {"code": "PERMISSION_DENIED", "message": f"{FAULT_MESSAGE}: propagation"}}


@dataclass
class Config:
    seed: int
    seconds: float
    instances: int = 3
    appenders: int = 1     # tasks per instance
    writers: int = 1
    churners: int = 1
    readers: int = 1
    faults: frozenset = ALL_KINDS   # fault kinds (service.FAULT_KINDS, and "cancel")
    other_writer: bool = True
    cancel_rate: float = 0.04       # share of an instance's calls cancelled, with "cancel"
    first_step_rate: float = 0.04   # share of writers' and appenders' changes cancelled at the first
                                    # or second event loop step, with "cancel"
    settle_s: float = 20.0          # how long the instances may take to present the service's state
    keep_call_log: bool = False     # keep the service's whole call log for the report (by hand)
    propagation_s: float = 5.0      # another writer's unsnapshotted operation is shown by then (rule g)
    quiet_s: float = 3.0            # no change nor snapshot at the service this long before one: the
                                    # propagation episode's own operations are the only recent ones
    snapshot_refusal_s: float = SNAPSHOT_REFUSAL_S  # how long the *_minutes episodes refuse snapshots
    budget_margin_s: float = 5.0    # a call may end this much past one retry budget under them (rule h)
    snapshot_rate: float = 10.0     # SnapshotChange calls a second an instance may send under them (rule h)

    def bounds(self) -> Bounds:
        return Bounds(propagation_s=self.propagation_s, margin_s=self.budget_margin_s,
                      snapshot_rate=self.snapshot_rate, per_connection=self.instances)


@dataclass
class Report:
    config: Config
    findings: Findings
    counts: Counter
    episodes: Counter
    service_statuses: Counter
    other_counts: Counter
    calls: List[Call] = field(repr=False, default_factory=list)
    service_calls: List[dict] = field(repr=False, default_factory=list)  # with keep_call_log
    propagations: Counter = field(default_factory=Counter)  # complete propagation episodes, by what led

    @property
    def violations(self) -> List[Violation]:
        return self.findings.violations

    def text(self, limit: int = 25) -> str:
        cfg = self.config
        out = [f"workload seed {cfg.seed}: {cfg.seconds:g} s, {cfg.instances} instances, "
               f"faults {','.join(sorted(cfg.faults)) or 'none'}"
               + ("" if cfg.other_writer else ", no other writer")]
        out.append(f"calls {len(self.calls)}; fault episodes: "
                   + (", ".join(f"{k} {n}" for k, n in sorted(self.episodes.items())) or "none"))
        if self.propagations:
            out.append("  propagation episodes judged: "
                       + ", ".join(f"{k} {n}" for k, n in sorted(self.propagations.items())))
        by_kind: Dict[str, List[str]] = defaultdict(list)
        for (kind, outcome), n in sorted(self.counts.items()):
            by_kind[kind].append(f"{outcome} {n}")
        for kind, parts in sorted(by_kind.items()):
            out.append(f"  {kind}: {', '.join(parts)}")
        statuses = sorted(self.service_statuses.items())
        out.append("  service ApplyOps: " + ", ".join(f"{k} {n}" for k, n in statuses))
        if self.other_counts:
            others = sorted(self.other_counts.items())
            out.append("  other writer: " + ", ".join(f"{a} {o} {n}" for (a, o), n in others))
        rules = Counter(v.rule for v in self.violations)
        out.append(f"violations: {len(self.violations)}"
                   + (" (" + ", ".join(f"{r}: {n}" for r, n in sorted(rules.items())) + ")" if rules else ""))
        for (rule, sig), n in sorted(Counter((v.rule, v.sig) for v in self.violations).items()):
            first = next(v for v in self.violations if (v.rule, v.sig) == (rule, sig))
            where = f"{first.inst}/{first.task}" + (f" #{first.call}" if first.call is not None else "")
            out.append(f"  {rule}  {n:4d}  {sig} (first: {where})")
        shown: Counter = Counter()
        for v in self.violations:
            shown[v.rule] += 1
            if shown[v.rule] <= limit:
                out.append("  " + v.line(cfg.seed))
        for rule, n in sorted(shown.items()):
            if n > limit:
                out.append(f"  ... {n - limit} more of rule {rule}")
        for note in self.findings.notes:
            out.append(f"  note: {note}")
        return "\n".join(out)


async def compare_views(instances: List[Instance], fake, layout: Layout) -> Dict[str, List[str]]:
    """What each instance lists and reads (contents, modes, links, the
    metadata of files that hold some) that differs from the service."""
    files = service_files(fake, layout)
    xattrs = service_xattrs(fake, layout)
    children: Dict[str, set] = defaultdict(set)
    for path in files:
        parts = path.split("/")
        for i in range(len(parts)):
            children["/".join(parts[:i])].add(parts[i])
    found: Dict[str, List[str]] = {}
    for inst in instances:
        bad = []
        for d, names in sorted(children.items()):
            try:
                got = set(await asyncio.wait_for(inst.fs.readdir(layout.root + (f"/{d}" if d else "")), BOUND_S))
            except Exception as e:  # noqa: BLE001 - a difference like any other
                bad.append(f"readdir {d or '.'} raised {type(e).__name__}: {e}")
                continue
            if got != names:
                bad.append(f"readdir {d or '.'} lists {sorted(got - names)} the service lacks "
                           f"and lacks {sorted(names - got)}")
        for path, f in sorted(files.items()):
            try:
                if "symlink" in f:
                    got = await asyncio.wait_for(inst.fs.readlink(inst.abs(path)), BOUND_S)
                    want = f["symlink"]
                else:
                    got = await asyncio.wait_for(inst.fs.read(inst.abs(path)), BOUND_S)
                    want = file_bytes(f)
                    mode = (await asyncio.wait_for(inst.fs.stat(inst.abs(path)), BOUND_S)).mode & 0o777
                    if mode != file_mode(f):
                        bad.append(f"{path}: mode {oct(mode)}, the service holds {oct(file_mode(f))}")
                if path in xattrs:
                    shown = await asyncio.wait_for(inst.fs.get_metadata(inst.abs(path)), BOUND_S)
                    shown = {k: v for k, v in shown.items() if k not in ("org", "repo")}
                    if shown != xattrs[path]:
                        bad.append(f"{path}: metadata {shown}, the service holds {xattrs[path]}")
            except Exception as e:  # noqa: BLE001
                bad.append(f"{path}: raised {type(e).__name__}: {e}")
                continue
            if got != want:
                show = short if isinstance(got, bytes) else repr
                bad.append(f"{path}: reads {show(got)}, the service holds {show(want)}")
        found[inst.name] = bad
    return found


def wait_quiet(calllog: CallLog, bound: float, quiet: float = 1.0):
    """Until no ApplyOps runs at the service and none has started for `quiet` seconds."""
    end = time.monotonic() + bound
    last_seen, last_change = -1, time.monotonic()
    while time.monotonic() < end:
        running = calllog.harvest()
        seen = calllog.since + running
        if seen != last_seen or running:
            last_seen, last_change = seen, time.monotonic()
        elif time.monotonic() - last_change >= quiet:
            return True
        time.sleep(0.2)
    return False


class Episodes:
    """The episodes the workload makes itself, run on the fault thread (a
    hook each) with their asynchronous steps on the run's loop."""

    def __init__(self, fake, layout: Layout, loop, instances: List[Instance], connect, other: OtherWriter,
                 child: Optional[ChildFs], rng: random.Random, calllog: CallLog, rec: Recorder, bound: float,
                 quiet_s: float):
        self.fake, self.layout, self.loop, self.instances = fake, layout, loop, instances
        self.connect, self.other, self.child, self.rng = connect, other, child, rng
        self.calllog, self.rec, self.bound, self.quiet_s = calllog, rec, bound, quiet_s
        self.propagations: List[Propagation] = []
        self.background: List[concurrent.futures.Future] = []
        self.notes: List[str] = []

    def _on_loop(self, coro, bound: float):
        """Runs `coro` on the loop and waits for it at most `bound` seconds
        (then it goes on in the background; None)."""
        future = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return future.result(bound)
        except concurrent.futures.TimeoutError:
            self.background.append(future)
            self.notes.append(f"an episode's step ran past {bound:g} s")
            return None

    def hooks(self) -> Dict[str, Callable[[threading.Event], None]]:
        hooks = {"restart": self.restart, "restart_unsnapshotted": self.restart_unsnapshotted,
                 "restart_soon": self.restart_soon, "propagation": self.propagation}
        if self.child is not None:
            hooks["kill"] = self.kill
        return hooks

    def _connected(self) -> List[Instance]:
        return [i for i in self.instances if i.name != CHILD]

    def restart(self, stop: threading.Event):
        self._on_loop(self.rng.choice(self._connected()).restart(self.connect), 3 * HANG_S)

    def restart_soon(self, stop: threading.Event):
        """Closes an instance while its calls run and connects it afresh,
        without waiting for it: under an episode its calls (and so the
        restart) may take long."""
        inst = self.rng.choice(self._connected())
        self.background.append(asyncio.run_coroutine_threadsafe(inst.restart(self.connect, drain=False),
                                                                self.loop))

    def restart_unsnapshotted(self, stop: threading.Event):
        """Another writer appends to the log without a snapshot, then an
        instance connects afresh while the watch streams lag: the change
        holds an operation past the commit the new instance is shown."""
        for method in ("WatchEvoLog", "WatchChangeOps"):
            self.fake.add_fault(method, "delay_message", seconds=SLOW_STREAM_S, count=0)

        async def unsnapshotted():
            line = f"ow-u{self.other._next()}"
            await self.loop.run_in_executor(None, lambda: self.other.append(line, snapshot=False))

        try:
            self._on_loop(self.rng.choice(self._connected()).restart(self.connect, unsnapshotted), 3 * HANG_S)
            stop.wait(SLOW_STREAM_S + 1)  # its tasks write while the streams lag
        finally:
            for method in ("WatchEvoLog", "WatchChangeOps"):
                self.fake.control("/faults/clear", {"method": method})

    # ------------------------------------------------------------ propagation

    def propagation(self, stop: threading.Event):
        """Every writer quiet (the instances' tasks held between calls, the
        other writer paused, no change nor snapshot at the service for
        `quiet_s`), the other writer changes a file of its own without a
        snapshot: alone, or `delay` seconds after an instance's own write or
        after a snapshotted change of its own; now and then an instance
        then connects afresh while its snapshots are refused `refusals`
        times (as stale, stating the change's last operation or not, or
        denied). Every instance then reads the file until it shows the
        change or the bound has passed, and the instance that wrote (or
        connected) writes again (appends, after connecting)."""
        rng = self.rng
        lead = rng.choice(("alone", "own write", "snapshotted"))
        delay = rng.choice((0.0, 0.5, 1.5)) if lead != "alone" else 0.0
        opening = rng.random() < 0.4
        leader = rng.choice(self._connected())
        rec = Propagation(len(self.propagations), lead, delay, leader.name, path=self.layout.probe_unsnapshotted,
                          refusals=rng.choice((8, 9, 25)) if opening else 0,
                          refusal=rng.choice(tuple(REFUSALS)) if opening else "")
        everyone = list(self.instances)
        with self.other.acting:
            if not self._on_loop(self._hold(everyone), 3 * HANG_S):
                self.notes.append(f"propagation episode {rec.n}: the instances' calls did not end; not run")
                return
            try:
                if not self._quiet(stop, 2 * CLIENT_BUDGET_S):
                    self.notes.append(f"propagation episode {rec.n}: changes kept running at the service; not run")
                    return
                self.propagations.append(rec)
                if lead == "own write":
                    self._on_loop(self._write(leader, rec, "lead"), 2 * HANG_S)
                elif lead == "snapshotted":
                    self.other._apply([{"modify_file": {"path": self.layout.probe_snapshotted,
                                                        "content": f"ow-s{self.other._next()}\n"}}], snapshot=True)
                if stop.wait(delay):
                    return
                rec.content = f"ow-u{self.other._next()}\n".encode()
                self.other._apply([{"modify_file": {"path": rec.path, "content": rec.content.decode()}}],
                                  snapshot=False)
                rec.at = time.monotonic()
                if opening:
                    self._opening(leader, rec, stop)
                self._on_loop(self._probe(everyone, rec, stop), 2 * HANG_S)
                if stop.is_set():
                    return
                rec.complete = True
                self._on_loop(self._write(leader, rec, "quiet write"), 2 * HANG_S)
            finally:
                self._on_loop(self._release(everyone), BOUND_S)

    def _opening(self, leader: Instance, rec: Propagation, stop: threading.Event):
        """The leader connects afresh while its snapshots are refused
        `rec.refusals` times (or, when it stops asking before they are spent,
        for OPENING_REFUSALS_S after it connected); the bound counts from
        their end."""
        rule = self.fake.add_fault("SnapshotChange", "fail", count=rec.refusals, **REFUSALS[rec.refusal])
        try:
            self._on_loop(leader.restart(self.connect), 3 * HANG_S)
            deadline = time.monotonic() + OPENING_REFUSALS_S
            while not stop.wait(0.1) and time.monotonic() < deadline:
                if not any(r["id"] == rule for r in self.fake.control("/faults/list")["rules"]):
                    break
        finally:
            self.fake.control("/faults/clear", {"method": "SnapshotChange"})
            rec.at = time.monotonic()

    def _quiet(self, stop: threading.Event, bound: float) -> bool:
        """Until no change or snapshot has run at the service for `quiet_s`,
        for at most `bound` seconds."""
        deadline = time.monotonic() + bound
        methods = ("ApplyOps", "SetXattrs", "SnapshotChange")
        while not stop.is_set() and time.monotonic() < deadline:
            # The call-log reader digests an entry before the fake forgets it.
            entries = [e for e in self.fake.calls(since_seq=self.calllog.since) if e["method"] in methods]
            last = max([self.calllog.last_began] + [e["began_at"] or 0.0 for e in entries])
            if all(e["status"] is not None for e in entries) and time.monotonic() - last >= self.quiet_s:
                return True
            stop.wait(0.1)
        return False

    @staticmethod
    async def _hold(insts: List[Instance]) -> bool:
        held = await asyncio.gather(*(i.hold() for i in insts))
        if all(held):
            return True
        await asyncio.gather(*(i.release() for i, ok in zip(insts, held) if ok))
        return False

    @staticmethod
    async def _release(insts: List[Instance]):
        await asyncio.gather(*(i.release() for i in insts))

    async def _write(self, inst: Instance, rec: Propagation, purpose: str):
        """The leader's write (an append to the log after connecting afresh)."""
        if rec.refusals and purpose == "quiet write":
            path, data, kind = self.layout.log, f"{inst.name}-q{rec.n}\n".encode(), "append"
            make = lambda: inst.fs.append(inst.abs(path), data)  # noqa: E731
        else:
            path, data, kind = self.layout.own_probe(inst.name), f"{inst.name}-q{rec.n}-{purpose}\n".encode(), "write"
            make = lambda: inst.fs.write(inst.abs(path), data)  # noqa: E731
        await self.rec.run(Call(0, inst.name, "probe", kind, path, payload=data, purpose=purpose, episode=rec.n),
                           make)

    async def _probe(self, insts: List[Instance], rec: Propagation, stop: threading.Event):
        async def one(inst: Instance):
            while not stop.is_set():
                c = await self.rec.run(Call(0, inst.name, "probe", "read", rec.path, purpose="propagation",
                                            episode=rec.n), lambda: inst.fs.read(inst.abs(rec.path)))
                if (c.acked and c.value == rec.content) or c.t0 > rec.at + self.bound:
                    return
                await asyncio.sleep(0.2)
        await asyncio.gather(*(one(i) for i in insts))

    # ------------------------------------------------------------------ kill

    def kill(self, stop: threading.Event):
        """Holds every snapshot until a change of the child instance has been
        applied (a write whose content the service holds, or any change held
        that long), kills the child there (between its ApplyOps and its
        snapshot) and starts it again while no commit holds that change yet;
        then refuses the snapshots held meanwhile."""
        self.fake.add_fault("SnapshotChange", "hold", count=0)
        try:
            deadline = time.monotonic() + 10
            while not stop.is_set() and time.monotonic() < deadline:
                if any(self._applied(op, args, since) for op, args, since in self.child.pending()):
                    self._on_loop(self.child.kill(), BOUND_S)
                    self._on_loop(self.child.start(), 2 * BOUND_S)
                    stop.wait(0.5)  # its task reads back what the killed call may have done
                    return
                stop.wait(0.02)
        finally:
            self.fake.control("/faults/clear", {"method": "SnapshotChange"})
            self.fake.control("/release", {"method": "SnapshotChange", "code": "PERMISSION_DENIED",
                                           "message": f"{FAULT_MESSAGE}: kill"})

    def _applied(self, op: str, args: tuple, since: float) -> bool:
        if op == "write":
            path = args[0][len(self.layout.root) + 1:]
            return file_bytes(service_files(self.fake, self.layout).get(path)) == args[1]
        return op in ("rm", "mv", "chmod", "symlink", "set_metadata") and time.monotonic() - since > 0.5


async def run_workload(fake, cfg: Config, native, layout: Layout = Layout(),
                       build_python: Optional[Path] = None) -> Report:
    """One run. `build_python` is the directory the module comes from, which
    the child instance of the "kill" episodes imports it from (default: the
    module's own)."""
    loop = asyncio.get_running_loop()
    names = [f"i{i}" for i in range(cfg.instances)]
    with_child = "kill" in cfg.faults and cfg.writers > 0
    seed_files = layout.seed_files(names + ([CHILD] if with_child else []), cfg.writers)
    seed_links = layout.seed_links(names + ([CHILD] if with_child else []), cfg.writers)
    fake.seed_repo(layout.org, layout.key, layout.repo,
                   {**seed_files, **{path: {"symlink": target} for path, target in seed_links.items()}})
    calllog = CallLog(fake, layout, keep=cfg.keep_call_log)
    rec = Recorder()
    stop = asyncio.Event()
    config = native.NoluConfig(layout.org, layout.key, [native.RepoConfig(layout.repo)],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)

    async def connect():
        fs = await asyncio.wait_for(native._NativeNoluFileSystem.connect(config), BOUND_S)
        await asyncio.wait_for(fs.readdir(layout.root), BOUND_S)
        return fs

    fault_rng = random.Random(f"{cfg.seed}-faults")
    active = lambda: faults.active  # noqa: E731 - the fault thread is made below
    instances = []
    cancels = "cancel" in cfg.faults
    for name in names:
        instances.append(Instance(name, await connect(), layout, rec, random.Random(f"{cfg.seed}-{name}"),
                                  cfg.cancel_rate if cancels else 0.0, stop, active,
                                  cfg.first_step_rate if cancels else 0.0))
    child = None
    if with_child:
        child = ChildFs(build_python or Path(native.__file__).resolve().parents[1],
                        {"org": layout.org, "key": layout.key, "repo": layout.repo,
                         "rest": fake.rest_base_url, "grpc": fake.grpc_endpoint})
        await child.start()
        instances.append(Instance(CHILD, child, layout, rec, random.Random(f"{cfg.seed}-{CHILD}"), 0.0, stop))
    await loop.run_in_executor(None, lambda: fake.wait("watchers", method="WatchEvoLog",
                                                       count=len(instances), timeout=BOUND_S))
    other = OtherWriter(fake, layout, random.Random(f"{cfg.seed}-other"), calllog)
    episodes = Episodes(fake, layout, loop, instances, connect, other, child, random.Random(f"{cfg.seed}-episodes"),
                        calllog, rec, cfg.propagation_s, cfg.quiet_s)
    faults = FaultEpisodes(fake, fault_rng, cfg.faults, time.monotonic() + cfg.seconds, episodes.hooks(),
                           minutes_s=cfg.snapshot_refusal_s)
    findings = Findings()
    harvester = Harvester(calllog)
    threads = [harvester, faults] + ([other] if cfg.other_writer else [])
    for t in threads:
        t.start()
    tasks = []
    for inst in instances:
        if inst.name == CHILD:
            tasks += [asyncio.create_task(inst.writer(0))]
            continue
        elsewhere = ([layout.own(n, 0)[0] for n in names if n != inst.name and cfg.writers] + list(layout.churn)
                     + list(layout.other) + [f"{d}/c0.txt" for d in layout.churn_dirs])
        tasks += [asyncio.create_task(inst.appender(k)) for k in range(cfg.appenders)]
        tasks += [asyncio.create_task(inst.writer(k)) for k in range(cfg.writers)]
        tasks += [asyncio.create_task(inst.churner(k)) for k in range(cfg.churners)]
        tasks += [asyncio.create_task(inst.reader(k, elsewhere)) for k in range(cfg.readers if cfg.writers else 0)]
    try:
        await asyncio.sleep(cfg.seconds)
    finally:
        stop.set()
        faults.stop.set()
        other.stop.set()
        await loop.run_in_executor(None, faults.join)
        fake.control("/faults/clear", {})
        fake.control("/release", {})
        # A task ends after its call under way, which the hang bound limits.
        await asyncio.gather(*tasks)
        for future in episodes.background:
            await asyncio.wrap_future(future)
        if other.is_alive():
            await loop.run_in_executor(None, other.join)
    for t in threads:
        if t.error is not None:
            raise RuntimeError(f"{t.name} failed") from t.error
    harvester.stop.set()
    await loop.run_in_executor(None, harvester.join)
    settle_bound = 2 * CLIENT_BUDGET_S + 15
    if not await loop.run_in_executor(None, wait_quiet, calllog, settle_bound):
        findings.notes.append(f"ApplyOps calls still arrived {settle_bound:g} s after the writers stopped")

    # Once the writers stop, every instance reads what the service holds.
    deadline = time.monotonic() + cfg.settle_s
    while True:
        views = await compare_views(instances, fake, layout)
        if not any(views.values()) or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.5)
    for name, bad in views.items():
        for text in bad:
            findings.add("d", "view differs from the service after settling", None,
                         f"{cfg.settle_s:g} s after the writers stopped: {text}", inst=name, task="settled")
    settled = service_files(fake, layout)

    for inst in instances:
        await rec.run(Call(0, inst.name, "close", "close", ""), inst.fs._close)
    await loop.run_in_executor(None, wait_quiet, calllog, settle_bound)
    final = service_files(fake, layout)
    changed = sorted(p for p in set(settled) | set(final)
                     if file_bytes(settled.get(p)) != file_bytes(final.get(p)))
    if changed:
        pending = {c.path for c in rec.calls if c.unknown} | {c.dest for c in rec.calls if c.unknown}
        text = f"the service changed during _close(), after the writers had stopped: {changed}"
        if set(changed) - pending:
            findings.add("b", "service changed during _close()", None, text, inst="*", task="close")
        else:
            findings.notes.append(text + " (paths of calls of unknown outcome)")

    for c in rec.calls:
        c.episodes = tuple(sorted({e.kind for e in faults.episodes
                                   if e.start <= c.t1 and (e.end is None or e.end >= c.t0)}))
    checked = check(rec.calls, layout, seed_files, other.record, calllog, final, service_xattrs(fake, layout),
                    seed_links, faults.episodes, episodes.propagations, cfg.bounds(),
                    sole_writer=not cfg.other_writer and cfg.instances == 1 and not with_child
                    and not cfg.faults & {"propagation", "restart_unsnapshotted"})
    findings.violations = checked.violations + findings.violations
    findings.notes += checked.notes + episodes.notes
    return Report(cfg, findings, outcome_counts(rec.calls), Counter(e.kind for e in faults.episodes),
                  calllog.statuses, other.record.counts, rec.calls,
                  fake.calls() if cfg.keep_call_log else [],
                  Counter(f"{p.lead}" + (f" {p.delay:g} s" if p.lead != "alone" else "")
                          + (f", opening under {p.refusals} refused ({p.refusal})" if p.refusals else "")
                          for p in episodes.propagations
                          if p.complete))
