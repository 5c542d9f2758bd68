"""A short seeded run of the workload with its checker (tests/python/workload):
two connected instances (and one in a child process) append numbered lines
to one shared log, change files, links, modes and metadata of their own,
churn shared names and read beside the writes, beside another writer and
fault episodes that start and end (those that outlast no retry budget), and
every call's outcome and every read is judged against what the service
applied and holds. The checker is also shown records that break each rule,
small breaches of the kinds the client was seen to make among them, so a
quiet run means the client kept them, not that the checker looked away.
scripts/workload_check.py runs the workload for longer, by hand."""

from __future__ import annotations

import asyncio
import base64

import pytest

from workload import FAST_KINDS, Config, Layout, run_workload
from workload.check import check
from workload.record import CANCELLED, KILLED, OK, RAISED, Call
from workload.service import CallLog, OtherRecord

SEEDS = (3, 8)


@pytest.fixture(scope="module", params=SEEDS, ids=lambda s: f"seed{s}")
def report(request, fake_service_process, native):
    fake_service_process.reset()
    cfg = Config(seed=request.param, seconds=4, instances=2, faults=FAST_KINDS, settle_s=15)
    return asyncio.run(run_workload(fake_service_process, cfg, native))


def test_once_the_writers_stop_every_instance_reads_what_the_service_holds(report):
    assert report.counts, "the run made no calls"
    assert sum(n for (kind, outcome), n in report.counts.items() if kind == "append" and outcome == OK) > 0
    broken = [v for v in report.violations if v.rule in ("d", "hang")]
    assert not broken, report.text()


def test_every_call_keeps_the_outcome_it_answered(report):
    assert not report.violations, report.text()


# ------------------------------------------------------------ the checker's teeth

LAYOUT = Layout()
ROOT = LAYOUT.root


class _Calls:
    """A record of calls as the workload keeps it, one second apart, with what
    the service's call log would say it applied."""

    def __init__(self):
        self.calls = []
        self.calllog = CallLog(None, LAYOUT)

    def add(self, task, kind, path, outcome, payload=None, dest=None, purpose="", value=None, exc=None,
            arg=None, inst="i0", episodes=(), at=None):
        c = Call(len(self.calls), inst, task, kind, path, dest=dest, purpose=purpose, arg=arg,
                 payload=None if payload is None else payload.encode())
        c.outcome, c.value, c.episodes = outcome, value, tuple(episodes)
        c.t0 = float(c.n) if at is None else at
        c.t1 = c.t0 + 0.5
        if exc is not None:
            c.exc_class, c.errno, c.message = exc[:3]
            c.filename = exc[3] if len(exc) > 3 else f"{ROOT}/{path}"
        self.calls.append(c)
        return c

    def applied(self, c, at=None):
        """The service applied call `c` (while it ran, or at `at`)."""
        when = c.t0 + 0.25 if at is None else at
        if c.kind == "write":
            self.calllog.content_at[c.payload] = when
            self.calllog.applied.setdefault(c.path, set()).add(c.payload)
        elif c.kind == "symlink":
            self.calllog.link_at[(c.path, c.payload.decode())] = when
        elif c.kind == "set_metadata":
            self.calllog.meta_at[(c.path,) + tuple(c.arg)] = when
        return c


STALE = ("OSError", 116, "write is stale because the change was updated by another writer")


def _entry(spec):
    if isinstance(spec, dict):
        return spec
    return {"content_b64": base64.b64encode(spec.encode()).decode()}


def _findings(calls, files, other=None, xattrs=None):
    """Every (rule, call) the checker names. Acknowledged writes were applied."""
    for c in calls.calls:
        if c.kind == "write" and c.acked and c.payload not in calls.calllog.content_at:
            calls.applied(c)
    service = {path: _entry(spec) for path, spec in files.items()}
    if LAYOUT.log in files:  # the log's lines were published
        calls.calllog._publication(0, "a publication", base64.b64decode(service[LAYOUT.log]["content_b64"]), 0.0)
    found = check(calls.calls, LAYOUT, LAYOUT.seed_files(["i0", "k0"], 1), other or OtherRecord(),
                  calls.calllog, service, xattrs or {})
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


BREACHES = [_read_of_a_refused_write, _read_before_the_write_landed, _cancelled_write_read_as_landed,
            _killed_write_read_as_not_landed, _append_read_back_lacking_a_line_that_lands,
            _append_read_back_as_landed_then_lost,
            _cancelled_metadata_landing_after_the_next, _cancelled_chmod_landed_unseen,
            _cancelled_symlink_landed_unseen, _landed_change_not_read_between_calls,
            _other_task_misses_an_acknowledged_write, _write_raising_enoent, _untrue_enoent,
            _enoent_naming_another_path, _service_text_during_a_short_outage, _snapshot_text_in_a_later_call]


@pytest.mark.parametrize("breach", BREACHES, ids=lambda f: f.__name__.strip("_"))
def test_the_checker_names_each_crafted_breach(breach):
    calls = _Calls()
    files, xattrs, named = breach(calls)
    assert _findings(calls, files, xattrs=xattrs) == named
