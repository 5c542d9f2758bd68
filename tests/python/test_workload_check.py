"""A short seeded run of the workload with its checker (tests/python/workload):
two connected instances (and one in a child process) append numbered lines
to one shared log, change files, links, directories, modes and metadata of
their own, churn shared names, read (through links too) and list beside the
writes, beside another writer and fault episodes that start and end (those
that outlast no retry budget; one run with a quiet window in which another
writer's unsnapshotted change must reach every instance), and every call's
outcome, every read and every listing is judged against what the service
applied and held. What today's client is known to get wrong (reads by
another spelling, listings, calls cancelled at their first event loop
steps, directories removed whole, such unsnapshotted changes) is judged
apart, as an expected failure, so that the rest stays a gate. The checker
is also shown records that break each rule, small breaches of the kinds the
client was seen to make among them, so a quiet run means the client kept
them, not that the checker looked away. scripts/workload_check.py runs the
workload for longer, by hand."""

from __future__ import annotations

import asyncio
import base64

import pytest

from workload import FAST_KINDS, Config, Layout, run_workload
from workload.check import Propagation, check
from workload.record import CANCELLED, KILLED, OK, RAISED, Call
from workload.service import CallLog, Episode, OtherRecord

# seed -> (seconds, fault kinds): seed 22 draws a propagation episode first.
RUNS = {3: (4, FAST_KINDS - {"propagation"}), 22: (9, FAST_KINDS)}


@pytest.fixture(scope="module", params=sorted(RUNS), ids=lambda s: f"seed{s}")
def report(request, fake_service_process, native):
    fake_service_process.reset()
    seconds, faults = RUNS[request.param]
    cfg = Config(seed=request.param, seconds=seconds, instances=2, faults=faults, settle_s=15, quiet_s=1)
    return asyncio.run(run_workload(fake_service_process, cfg, native))


def test_once_the_writers_stop_every_instance_reads_what_the_service_holds(report):
    assert report.counts, "the run made no calls"
    assert sum(n for (kind, outcome), n in report.counts.items() if kind == "append" and outcome == OK) > 0
    broken = [v for v in report.violations if v.rule in ("d", "hang")]
    assert not broken, report.text()


def test_every_call_keeps_the_outcome_it_answered(report):
    broken = [v for v in report.violations if v.rule not in ("d", "hang")]
    assert not broken, report.text()


# ------------------------------------------------------------ the checker's teeth

LAYOUT = Layout()
ROOT = LAYOUT.root


class _Calls:
    """A record of calls as the workload keeps it, one second apart, with what
    the service's call log would say it applied, and the episodes' records."""

    def __init__(self):
        self.calls = []
        self.calllog = CallLog(None, LAYOUT)
        self.landed = set()
        self.episodes = []
        self.propagations = []
        self.sole_writer = False

    def add(self, task, kind, path, outcome, payload=None, dest=None, purpose="", value=None, exc=None,
            arg=None, inst="i0", episodes=(), at=None, via=None, size=None, steps=None, took=0.5, episode=None):
        c = Call(len(self.calls), inst, task, kind, path, dest=dest, purpose=purpose, arg=arg, via=via,
                 payload=None if payload is None else payload.encode(), cancel_steps=steps, episode=episode)
        c.outcome, c.value, c.episodes, c.size = outcome, value, tuple(episodes), size
        c.t0 = float(c.n) if at is None else at
        c.t1 = c.t0 + took
        if exc is not None:
            c.exc_class, c.errno, c.message = exc[:3]
            c.filename = exc[3] if len(exc) > 3 else f"{ROOT}/{via or path}"
        self.calls.append(c)
        return c

    def applied(self, c, at=None):
        """The service applied call `c` (while it ran, or at `at`)."""
        when = c.t0 + 0.25 if at is None else at
        self.landed.add(c.n)
        if c.kind == "write":
            self.calllog.content_at[c.payload] = when
            self.calllog.applied.setdefault(c.path, set()).add(c.payload)
        elif c.kind == "symlink":
            self.calllog.link_at[(c.path, c.payload.decode())] = when
        elif c.kind == "set_metadata":
            self.calllog.meta_at[(c.path,) + tuple(c.arg)] = when
            self.calllog.meta_history.setdefault((c.path, c.arg[0]), []).append((when, c.arg[1]))
        elif c.kind == "append":
            self.calllog.line_at[c.payload.decode().rstrip("\n")] = when
        op = {"write": ("put", c.path, c.payload, None), "symlink": ("link", c.path, c.payload),
              "rm": ("delete", c.path), "mv": ("move", c.path, c.dest), "chmod": ("mode", c.path, c.arg)}.get(c.kind)
        self.calllog.history.add(when, when, [op])
        return c


STALE = ("OSError", 116, "write is stale because the change was updated by another writer")


def _entry(spec):
    if isinstance(spec, dict):
        return spec
    return {"content_b64": base64.b64encode(spec.encode()).decode()}


def _findings(calls, files, other=None, xattrs=None):
    """Every (rule, call) the checker names. Acknowledged changes were applied."""
    for c in calls.calls:
        if c.kind in ("write", "symlink", "rm", "mv", "chmod", "set_metadata") and c.acked \
                and c.n not in calls.landed:
            calls.applied(c)
    service = {path: _entry(spec) for path, spec in files.items()}
    if LAYOUT.log in files:  # the log's lines were published
        calls.calllog._publication(0, "a publication", base64.b64decode(service[LAYOUT.log]["content_b64"]), 0.0)
    found = check(calls.calls, LAYOUT, LAYOUT.seed_files(["i0", "k0"], 1), other or OtherRecord(),
                  calls.calllog, service, xattrs or {}, LAYOUT.seed_links(["i0", "k0"], 1), calls.episodes,
                  calls.propagations, sole_writer=calls.sole_writer)
    return {(v.rule, v.call) for v in found.violations}


def test_the_checker_names_each_broken_rule_of_the_shared_log():
    calls = _Calls()
    lost = calls.add("append0", "append", LAYOUT.log, OK, "i0-a0-1\n")
    calls.add("append0", "read", LAYOUT.log, OK, "i0-a0-1\n", purpose="read-back", value=0)
    refused = calls.add("append0", "append", LAYOUT.log, RAISED, "i0-a0-2\n", exc=STALE)
    twice = calls.add("append0", "append", LAYOUT.log, CANCELLED, "i0-a0-3\n")
    calls.add("append0", "append", LAYOUT.log, CANCELLED, "i0-a0-4\n")  # may land once
    worded = calls.add("append0", "append", LAYOUT.log, RAISED, "i0-a0-5\n",
                       exc=("OSError", 5, "modify_file on shared/log.txt: code: 'Deadline expired'"))
    other = OtherRecord(lines={"ow-1": "ok"})
    found = _findings(calls, {LAYOUT.log: "log\ni0-a0-2\ni0-a0-3\ni0-a0-3\ni0-a0-4\n"}, other)
    assert found == {("a", lost.n), ("c", lost.n + 1), ("b", refused.n), ("b", twice.n), ("e", worded.n),
                     ("a", None)}


def test_the_checker_follows_own_files_through_moves_and_unknown_outcomes():
    p, moved = LAYOUT.own("i0", 0)
    calls = _Calls()
    calls.add("write0", "write", p, OK, "v1\n")
    calls.add("write0", "read", p, OK, purpose="read-back", value=b"v1\n")
    mv = calls.add("write0", "mv", p, OK, dest=moved)
    stale_read = calls.add("write0", "read", moved, OK, purpose="read-back", value=b"i0-w0-0\n")
    calls.add("write0", "exists", p, OK, purpose="read-back", value=False)
    calls.add("write0", "write", p, CANCELLED, "v2\n")
    # The moved file holds v1 and the cancelled write may or may not have landed.
    assert _findings(calls, {moved: "v1\n", p: "v2\n"}) == {("c", stale_read.n)}
    assert _findings(calls, {moved: "v1\n"}) == {("c", stale_read.n)}
    refused = calls.add("write0", "rm", moved, RAISED, exc=STALE)
    # The refused removal landed: only it explains the moved name's absence.
    assert _findings(calls, {p: "v2\n"}) == {("c", stale_read.n), ("b", refused.n)}
    # The acknowledged move is undone at the service: nothing explains that.
    assert ("a", mv.n) in _findings(calls, {p: "v1\n"})


# Small records that each break one rule the way the client was seen to:
# (the record, the service's final files, its metadata) -> what it names.
P, MOVED = LAYOUT.own("i0", 0)
LINK = LAYOUT.own_link("i0", 0)
SEED = "i0-w0-0\n"
NOT_FOUND = ("FileNotFoundError", 2, "path not found")


def _read_of_a_refused_write(calls):
    """Another task reads the content of a write in flight that then fails."""
    calls.add("write0", "write", P, RAISED, "v1\n", exc=STALE, at=1.0)
    bad = calls.add("read0", "read", P, OK, purpose="reader", value=b"v1\n", at=1.1)
    return {P: SEED}, {}, {("f", bad.n)}


def _read_before_the_write_landed(calls):
    """A read ends before the service applies what it shows."""
    w = calls.add("write0", "write", P, OK, "v1\n", at=1.0)
    calls.applied(w, at=3.0)
    early = calls.add("read0", "read", P, OK, purpose="reader", value=b"v1\n", at=1.1)
    return {P: "v1\n"}, {}, {("f", early.n)}


def _cancelled_write_read_as_landed(calls):
    """A write cancelled and never applied is read back as landed."""
    calls.add("write0", "write", P, CANCELLED, "v1\n")
    probe = calls.add("write0", "read", P, OK, purpose="probe", value=b"v1\n")
    return {P: SEED}, {}, {("f", probe.n), ("c", probe.n)}


def _killed_write_read_as_not_landed(calls):
    """A process killed after its ApplyOps: restarted, it reads the old
    version, and its next write hides the difference at the service."""
    p = LAYOUT.own("k0", 0)[0]
    calls.applied(calls.add("write0", "write", p, KILLED, "v1\n", inst="k0"))
    stale = calls.add("write0", "read", p, OK, purpose="probe", value=b"k0-w0-0\n", inst="k0")
    calls.add("write0", "write", p, OK, "v2\n", inst="k0")
    return {P: SEED, p: "v2\n"}, {}, {("c", stale.n)}


def _append_read_back_lacking_a_line_that_lands(calls):
    """A cancelled append read back without its line, re-appended as advised:
    the line lands twice."""
    calls.add("append0", "append", LAYOUT.log, CANCELLED, "i0-a0-1\n")
    back = calls.add("append0", "read", LAYOUT.log, OK, "i0-a0-1\n", purpose="read-back", value=0)
    calls.add("append0", "append", LAYOUT.log, OK, "i0-a0-1\n")
    calls.add("append0", "read", LAYOUT.log, OK, "i0-a0-1\n", purpose="read-back", value=1)
    return {LAYOUT.log: "log\ni0-a0-1\ni0-a0-1\n"}, {}, {("c", back.n)}


def _append_read_back_as_landed_then_lost(calls):
    """A cancelled append read back with its line, which a later publication
    drops."""
    calls.add("append0", "append", LAYOUT.log, CANCELLED, "i0-a0-1\n")
    back = calls.add("append0", "read", LAYOUT.log, OK, "i0-a0-1\n", purpose="read-back", value=1)
    calls.calllog._publication(0, "a publication", b"log\ni0-a0-1\n", 0.25)
    return {LAYOUT.log: "log\n"}, {}, {("a", back.n)}


def _cancelled_metadata_landing_after_the_next(calls):
    """A cancelled set_metadata lands after the next one, which returned."""
    calls.applied(calls.add("write0", "set_metadata", P, CANCELLED, arg=("w", "m1")))
    second = calls.add("write0", "set_metadata", P, OK, arg=("w", "m2"))
    calls.applied(second)
    return {P: SEED}, {P: {"w": "m1"}}, {("a", second.n)}


def _cancelled_chmod_landed_unseen(calls):
    """A cancelled chmod the service applied is read back as not landed."""
    calls.add("write0", "chmod", P, CANCELLED, arg=0o755)
    probe = calls.add("write0", "stat", P, OK, purpose="probe", value=0o644)
    return {P: {**_entry(SEED), "mode": "100755"}}, {}, {("c", probe.n)}


def _cancelled_symlink_landed_unseen(calls):
    """A cancelled symlink the service applied is never shown."""
    calls.applied(calls.add("write0", "symlink", LINK, CANCELLED, "t1"))
    probe = calls.add("write0", "readlink", LINK, RAISED, purpose="probe", exc=NOT_FOUND)
    return {P: SEED, LINK: {**_entry("t1"), "symlink": "t1"}}, {}, {("c", probe.n)}


def _landed_change_not_read_between_calls(calls):
    """A read between calls (not right after one) misses an acknowledged write."""
    calls.add("write0", "write", P, OK, "v1\n")
    calls.add("write0", "chmod", P, OK, arg=0o755)
    look = calls.add("write0", "read", P, OK, purpose="look", value=SEED.encode())
    return {P: {**_entry("v1\n"), "mode": "100755"}}, {}, {("c", look.n)}


def _other_task_misses_an_acknowledged_write(calls):
    """The reader task reads the old content after the writer's write returned."""
    calls.add("write0", "write", P, OK, "v1\n", at=1.0)
    late = calls.add("read0", "read", P, OK, purpose="reader", value=SEED.encode(), at=2.0)
    return {P: "v1\n"}, {}, {("c", late.n)}


def _write_raising_enoent(calls):
    """A write beside another writer raises FileNotFoundError."""
    bad = calls.add("churn0", "write", LAYOUT.churn[0], RAISED, "c1\n", exc=NOT_FOUND)
    return {P: SEED}, {}, {("e", bad.n)}


def _untrue_enoent(calls):
    """A removal of an own file that exists raises FileNotFoundError."""
    bad = calls.add("write0", "rm", P, RAISED, exc=NOT_FOUND)
    return {P: SEED}, {}, {("e", bad.n)}


def _enoent_naming_another_path(calls):
    bad = calls.add("churn0", "rm", LAYOUT.churn[0], RAISED, exc=NOT_FOUND[:3] + (f"{ROOT}/churn",))
    return {P: SEED}, {}, {("e", bad.n)}


def _service_text_during_a_short_outage(calls):
    """A removal fails with the service's NOT_FOUND text while ApplyOps is out
    for a moment."""
    bad = calls.add("churn0", "rm", "churn/d0", RAISED, episodes=("apply_unavailable",),
                    exc=("OSError", 5, "delete on churn/d0: code: 'Some requested entity was not found'"))
    return {P: SEED}, {}, {("e", bad.n)}


def _snapshot_text_in_a_later_call(calls):
    """A call fails with the text of a snapshot it never made."""
    bad = calls.add("append0", "append", LAYOUT.log, RAISED, "i0-a0-1\n", episodes=("snapshot_denied_4",),
                    exc=("OSError", 5, "snapshot on abc: code: 'The caller does not have permission'"))
    return {P: SEED}, {}, {("e", bad.n)}


# Reads through links and listings, beside writes in flight.
VIA, DIR_LINK = LAYOUT.own_via("i0", 0), LAYOUT.own_dir_link("i0")
THROUGH = LAYOUT.through_dir_link(P)
TREE = LAYOUT.own_tree("i0", 0)[0]
INSIDE = f"{TREE}/{LAYOUT.TREE_FILE}"
OWN_DIR = LAYOUT.own_dir("i0")
OWN_NAMES = ("keep", "w0.txt", "w0.via")


def _link_read_of_a_refused_write(calls):
    """Read through the link to the file, a write in flight that then fails
    shows."""
    calls.add("write0", "write", P, RAISED, "v1\n", exc=STALE, at=1.0)
    bad = calls.add("read0", "read", P, OK, purpose="reader", value=b"v1\n", via=VIA, at=1.1)
    return {P: SEED}, {}, {("f", bad.n)}


def _directory_link_stat_of_a_refused_write(calls):
    """stat through the link to the directory shows the size of a write in
    flight that then fails."""
    calls.add("write0", "write", P, RAISED, "a longer one\n", exc=STALE, at=1.0)
    bad = calls.add("read0", "stat", P, OK, purpose="reader", value=0o644, size=13, via=THROUGH, at=1.1)
    return {P: SEED}, {}, {("f", bad.n)}


def _directory_link_shows_a_creation_that_never_lands(calls):
    """After the file's acknowledged removal, exists through the directory
    link answers True while its creation is in flight, then refused."""
    calls.add("write0", "rm", P, OK, at=1.0)
    calls.add("write0", "write", P, RAISED, "v1\n", exc=STALE, at=2.0)
    bad = calls.add("read0", "exists", P, OK, purpose="reader", value=True, via=THROUGH, at=2.1)
    return {}, {}, {("f", bad.n)}


def _link_stat_misses_an_acknowledged_chmod(calls):
    """stat through the link, after the chmod returned, shows the old mode."""
    calls.add("write0", "chmod", P, OK, arg=0o755, at=1.0)
    late = calls.add("read0", "stat", P, OK, purpose="reader", value=0o644, size=len(SEED), via=VIA, at=2.0)
    return {P: {**_entry(SEED), "mode": "100755"}}, {}, {("c", late.n)}


def _listing_shows_a_refused_creation(calls):
    """A listing (through the directory link) shows the file whose creation
    is in flight after its removal, then refused."""
    calls.add("write0", "rm", P, OK, at=1.0)
    calls.add("write0", "write", P, RAISED, "v1\n", exc=STALE, at=2.0)
    bad = calls.add("read0", "readdir", OWN_DIR, OK, purpose="reader", value=OWN_NAMES, via=DIR_LINK, at=2.1)
    return {}, {}, {("f", bad.n)}


def _listing_shows_an_acknowledged_removal(calls):
    calls.add("write0", "rm", P, OK, at=1.0)
    bad = calls.add("read0", "readdir", OWN_DIR, OK, purpose="reader", value=OWN_NAMES, at=2.0)
    return {}, {}, {("c", bad.n)}


def _listing_lacks_an_acknowledged_link(calls):
    calls.add("write0", "symlink", LINK, OK, "t1", at=1.0)
    bad = calls.add("read0", "readdir", OWN_DIR, OK, purpose="reader", value=OWN_NAMES, at=2.0)
    return {P: SEED, LINK: {**_entry("t1"), "symlink": "t1"}}, {}, {("c", bad.n)}


def _listing_hides_a_cancelled_removal_before_it_lands(calls):
    """`rm -r` of the writer's directory, cancelled, lands only after a
    listing that no longer showed it."""
    calls.add("write0", "write", INSIDE, OK, "t\n", at=1.0)
    calls.applied(calls.add("write0", "rm", TREE, CANCELLED, arg="-r", at=2.0), at=3.0)
    bad = calls.add("read0", "readdir", OWN_DIR, OK, purpose="reader", value=OWN_NAMES, at=2.1)
    calls.add("write0", "read", INSIDE, RAISED, purpose="probe", exc=NOT_FOUND, at=3.5)
    return {P: SEED}, {}, {("f", bad.n)}


def _shared_listing_shows_a_refused_creation(calls):
    """A listing of a shared directory shows a name whose creation by this
    instance is in flight, then refused."""
    d = LAYOUT.churn_dirs[0]
    calls.add("churn0", "write", f"{d}/c1.txt", RAISED, "c1\n", exc=STALE, at=1.0)
    bad = calls.add("read0", "readdir", d, OK, purpose="reader", value=("c1.txt", "s.txt"), at=1.1)
    return {P: SEED}, {}, {("f", bad.n)}


def _rm_r_after_a_write_inside_raises_enoent(calls):
    """`rm -r` right after an acknowledged write inside removes it, then
    raises FileNotFoundError for the directory."""
    calls.add("write0", "write", INSIDE, OK, "t\n")
    bad = calls.add("write0", "rm", TREE, RAISED, arg="-r", exc=NOT_FOUND)
    calls.add("write0", "read", INSIDE, RAISED, purpose="probe", exc=NOT_FOUND)
    return {P: SEED}, {}, {("e", bad.n)}


def _chmod_cancelled_at_once_overtaken_by_its_read_back(calls):
    """A chmod cancelled at the first loop step lands after the stat read
    back at once said it had not; a later chmod hides it at the end."""
    chmod = calls.add("write0", "chmod", P, CANCELLED, arg=0o755, steps=0, at=1.0)
    probe = calls.add("write0", "stat", P, OK, purpose="probe", value=0o644, size=len(SEED), at=1.6)
    calls.applied(chmod, at=2.3)
    calls.add("write0", "chmod", P, OK, arg=0o644, at=3.0)
    return {P: SEED}, {}, {("c", probe.n)}


def _unsnapshotted_operation_not_shown_in_time(calls):
    """Another writer's unsnapshotted change, after an instance's own write,
    is read by it for 6 s without showing; its next write is refused as
    stale with no writer acting."""
    calls.propagations.append(Propagation(0, "own write", 0.5, "i0", LAYOUT.probe_unsnapshotted, b"ow-u1\n",
                                          at=10.0, complete=True))
    reads = [calls.add("probe", "read", LAYOUT.probe_unsnapshotted, OK, purpose="propagation", episode=0,
                       value=b"seed u\n", at=10.0 + t, took=0.1) for t in (0.2, 2.0, 4.0, 6.0)]
    shown = calls.add("probe", "read", LAYOUT.probe_unsnapshotted, OK, purpose="propagation", episode=0,
                      value=b"ow-u1\n", inst="i1", at=10.3, took=0.1)
    calls.calllog.content_at[shown.value] = 9.9
    stale = calls.add("probe", "write", LAYOUT.own_probe("i0"), RAISED, "q\n", purpose="quiet write", episode=0,
                      exc=STALE, at=16.5)
    return {P: SEED}, {}, {("g", reads[-1].n), ("g", stale.n)}


def _calls_outlast_the_budget_while_snapshots_are_refused(calls):
    """While snapshots are denied for minutes, a write returns after 90 s,
    `_close()` after 70 s, and a client sends 30 snapshots in one second."""
    calls.episodes.append(Episode("snapshot_denied_minutes", 0.0, 200.0))
    slow = calls.add("write0", "write", P, OK, "v1\n", episodes=("snapshot_denied_minutes",), took=90.0)
    calls.add("write0", "read", P, OK, purpose="read-back", value=b"v1\n", at=91.0)
    close = calls.add("restart", "close", "", OK, episodes=("snapshot_denied_minutes",), at=100.0, took=70.0)
    calls.calllog.snapshots += [(50.0 + i / 40, "ipv4:127.0.0.1:5000", "PERMISSION_DENIED") for i in range(30)]
    calls.calllog.snapshots += [(50.0 + i / 5, "ipv4:127.0.0.1:5001", "PERMISSION_DENIED") for i in range(30)]
    return {P: "v1\n"}, {}, {("h", slow.n), ("h", close.n), ("h", None)}


def _stale_with_no_other_writer(calls):
    """The only writer's append is refused as stale while snapshots are
    refused as stale; a write that landed reads back old."""
    calls.sole_writer = True
    stale = calls.add("append0", "append", LAYOUT.log, RAISED, "i0-a0-1\n", exc=STALE,
                      episodes=("snapshot_stale_minutes",))
    calls.add("write0", "write", P, OK, "v1\n", episodes=("snapshot_stale_minutes",))
    old = calls.add("write0", "read", P, OK, purpose="read-back", value=SEED.encode())
    return {P: "v1\n", LAYOUT.log: "log\n"}, {}, {("e", stale.n), ("c", old.n)}


BREACHES = [_read_of_a_refused_write, _read_before_the_write_landed, _cancelled_write_read_as_landed,
            _killed_write_read_as_not_landed, _append_read_back_lacking_a_line_that_lands,
            _append_read_back_as_landed_then_lost,
            _cancelled_metadata_landing_after_the_next, _cancelled_chmod_landed_unseen,
            _cancelled_symlink_landed_unseen, _landed_change_not_read_between_calls,
            _other_task_misses_an_acknowledged_write, _write_raising_enoent, _untrue_enoent,
            _enoent_naming_another_path, _service_text_during_a_short_outage, _snapshot_text_in_a_later_call,
            _link_read_of_a_refused_write, _directory_link_stat_of_a_refused_write,
            _directory_link_shows_a_creation_that_never_lands, _link_stat_misses_an_acknowledged_chmod,
            _listing_shows_a_refused_creation, _listing_shows_an_acknowledged_removal,
            _listing_lacks_an_acknowledged_link, _listing_hides_a_cancelled_removal_before_it_lands,
            _shared_listing_shows_a_refused_creation, _rm_r_after_a_write_inside_raises_enoent,
            _chmod_cancelled_at_once_overtaken_by_its_read_back, _unsnapshotted_operation_not_shown_in_time,
            _calls_outlast_the_budget_while_snapshots_are_refused, _stale_with_no_other_writer]


@pytest.mark.parametrize("breach", BREACHES, ids=lambda f: f.__name__.strip("_"))
def test_the_checker_names_each_crafted_breach(breach):
    calls = _Calls()
    files, xattrs, named = breach(calls)
    assert _findings(calls, files, xattrs=xattrs) == named
