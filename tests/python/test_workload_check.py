"""A short seeded run of the workload with its checker (tests/python/workload):
two connected instances append numbered lines to one shared log and write,
move and remove files of their own, beside another writer and fault
episodes that start and end (those that outlast no retry budget), and every
call's outcome is judged against what the service holds. The checker is
also shown records that break each rule, so a quiet run means the client
kept them, not that the checker looked away. scripts/workload_check.py runs
the workload for longer, by hand."""

from __future__ import annotations

import asyncio
import base64

import pytest

from workload import FAST_KINDS, Config, Layout, run_workload
from workload.check import check
from workload.record import CANCELLED, OK, RAISED, Call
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


class _Calls:
    def __init__(self):
        self.calls = []

    def add(self, task, kind, path, outcome, payload=None, dest=None, purpose="", value=None, exc=None):
        c = Call(len(self.calls), "i0", task, kind, path, dest=dest, purpose=purpose,
                 payload=None if payload is None else payload.encode())
        c.outcome, c.value = outcome, value
        if exc is not None:
            c.exc_class, c.errno, c.message = exc
        self.calls.append(c)
        return c


STALE = ("OSError", 116, "write is stale because the change was updated by another writer")


def _findings(calls, files, other=None):
    service = {path: {"content_b64": base64.b64encode(data.encode()).decode()}
               for path, data in files.items()}
    calllog = CallLog(None, LAYOUT)
    found = check(calls.calls, LAYOUT, LAYOUT.seed_files(["i0"], 1), other or OtherRecord(), calllog, service)
    return {(v.rule, v.call) for v in found.violations}


def test_the_checker_names_each_broken_rule_of_the_shared_log():
    calls = _Calls()
    lost = calls.add("append0", "append", LAYOUT.log, OK, "i0-a0-1\n")
    calls.add("append0", "read", LAYOUT.log, OK, purpose="read-back", value=0)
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
