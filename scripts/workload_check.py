"""The seeded workload with its checker, run by hand against a fake service
of its own: several connected instances (and one in a child process, for
the "kill" episodes) append numbered lines to one shared log, write, move,
remove, chmod and set metadata on files of their own, make links, churn
shared files and directories and read beside the writes in flight, beside
another writer and fault episodes (tests/python/workload). Prints a report
per seed, with the violations counted per rule (see tests/python/workload/
check.py), and exits 1 when any call broke a rule, 2 when the run itself
failed.

    cmake --build build -j 3 --target nolu_native
    /usr/bin/python3 scripts/workload_check.py --seed 7 --seconds 120 --instances 3

--faults takes a comma-separated list of kinds (see --list-faults), or
"all" (the default), "fast" (none that outlasts the client's 30 s retry
budget) or "none". The episodes refusing snapshots for minutes last
--snapshot-refusal-s (120 s) and need a run that long and 10 s more. The
module comes from $NOLU_BUILD_DIR/python, else build/python.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "testing" / "fake_service"))
BUILD_PYTHON = Path(os.environ.get("NOLU_BUILD_DIR") or ROOT / "build").resolve() / "python"
sys.path.insert(0, str(BUILD_PYTHON))

import workload  # noqa: E402
from launcher import FakeService  # noqa: E402
from workload import record  # noqa: E402


def fault_kinds(text: str) -> frozenset:
    if text == "all":
        return workload.ALL_KINDS
    if text == "fast":
        return workload.FAST_KINDS
    if text == "none":
        return frozenset()
    kinds = frozenset(k for k in text.split(",") if k)
    unknown = kinds - workload.ALL_KINDS
    if unknown:
        raise SystemExit(f"unknown fault kinds: {sorted(unknown)} (see --list-faults)")
    return kinds


def dump(where: Path, seed: int, report) -> None:
    where.mkdir(parents=True, exist_ok=True)
    with open(where / f"calls-{seed}.jsonl", "w") as out:
        for c in report.calls:
            fields = dict(vars(c))
            fields["payload"] = None if c.payload is None else c.payload.decode("utf-8", "replace")
            if isinstance(c.value, bytes):
                fields["value"] = c.value.decode("utf-8", "replace")
            out.write(json.dumps(fields) + "\n")
    with open(where / f"service-calls-{seed}.json", "w") as out:
        json.dump(report.service_calls, out)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, action="append", help="a seed (repeatable); default 1")
    ap.add_argument("--seconds", type=float, default=60.0, help="how long the writers run (default 60)")
    ap.add_argument("--instances", type=int, default=3, help="connected instances (default 3)")
    ap.add_argument("--faults", default="all", help="fault kinds: all, fast, none or a list")
    ap.add_argument("--no-other-writer", action="store_true", help="no writer through the control API")
    ap.add_argument("--no-churn", action="store_true", help="no tasks on names the instances share")
    ap.add_argument("--no-readers", action="store_true", help="no reader tasks beside the writes")
    ap.add_argument("--cancel-rate", type=float, default=0.04, help="share of calls cancelled")
    ap.add_argument("--first-step-rate", type=float, default=0.04,
                    help="share of writers' and appenders' changes cancelled at the first or second event loop step")
    ap.add_argument("--propagation-s", type=float, default=5.0,
                    help="bound by which another writer's unsnapshotted operation is shown (default 5)")
    ap.add_argument("--quiet-s", type=float, default=3.0,
                    help="how long nothing changes at the service before a propagation episode's steps (default 3)")
    ap.add_argument("--snapshot-refusal-s", type=float, default=workload.SNAPSHOT_REFUSAL_S,
                    help="how long the *_minutes episodes refuse snapshots (default 120)")
    ap.add_argument("--budget-margin-s", type=float, default=5.0,
                    help="how far past one retry budget a call may end while snapshots are refused (default 5)")
    ap.add_argument("--snapshot-rate", type=float, default=10.0,
                    help="SnapshotChange calls a second an instance may send while they are refused (default 10)")
    ap.add_argument("--unknown-outcome-text", action="append", default=[],
                    help="a message fragment by which an error says its outcome is unknown")
    ap.add_argument("--all", action="store_true", help="print every violation")
    ap.add_argument("--dump", metavar="DIR", help="write every call made (calls-SEED.jsonl) and the "
                    "service's whole call log (service-calls-SEED.json) there")
    ap.add_argument("--list-faults", action="store_true", help="list the fault kinds and exit")
    args = ap.parse_args()
    if args.list_faults:
        budget = workload.CLIENT_BUDGET_S
        lasts = {"short": " (0.3-3 s)", "spent": " (until they have acted, at most 10 s)", "slow": " (3-8 s)",
                 "instant": "", "budget": f" ({budget + 2:g} s, past the retry budget)", "hook": "",
                 "minutes": f" ({args.snapshot_refusal_s:g} s, --snapshot-refusal-s)"}
        for kind, fault in sorted(workload.FAULT_KINDS.items()):
            length = "" if kind == "late_answer" else lasts[fault.length]
            print(f"{kind}: {fault.text}{length}")
        print("cancel: calls cancelled a few milliseconds in (asyncio.wait_for, task.cancel()), and at the "
              "first or second event loop step")
        return 0
    record.UNKNOWN_OUTCOME_TEXTS.extend(args.unknown_outcome_text)
    from nolu_sdk import _native as native
    failed = False
    for seed in args.seed or [1]:
        cfg = workload.Config(seed=seed, seconds=args.seconds, instances=args.instances,
                              churners=0 if args.no_churn else 1, readers=0 if args.no_readers else 1,
                              faults=fault_kinds(args.faults),
                              other_writer=not args.no_other_writer, cancel_rate=args.cancel_rate,
                              first_step_rate=args.first_step_rate, keep_call_log=bool(args.dump),
                              propagation_s=args.propagation_s, quiet_s=args.quiet_s,
                              snapshot_refusal_s=args.snapshot_refusal_s,
                              budget_margin_s=args.budget_margin_s, snapshot_rate=args.snapshot_rate)
        fake = FakeService()
        try:
            report = asyncio.run(workload.run_workload(fake, cfg, native, build_python=BUILD_PYTHON))
        finally:
            fake.stop()
        print(report.text(limit=10**9 if args.all else 25), flush=True)
        if args.dump:
            dump(Path(args.dump), seed, report)
        failed = failed or bool(report.violations)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception:  # noqa: BLE001 - the run itself failed
        import traceback
        traceback.print_exc()
        sys.exit(2)
