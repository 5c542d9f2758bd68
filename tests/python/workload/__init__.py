"""A seeded random workload against the fake service with a checker of what
a caller may rely on: several connected instances append to one shared log,
change files, links and directories of their own, churn shared names,
read (through links too) and list beside the writes in flight, beside
another writer, fault episodes (snapshots refused for minutes among them),
restarts, a killed instance process and quiet windows in which another
writer's unsnapshotted change must reach every instance, and every call's
outcome and every read is judged against what the service applied and
held, and when.
`run_workload(fake, Config(seed, seconds), native)` returns a `Report`;
scripts/workload_check.py runs it by hand."""

from .run import Config, Report, run_workload
from .service import (ALL_KINDS, CLIENT_BUDGET_S, FAST_KINDS, FAULT_KINDS, MINUTES_KINDS, SNAPSHOT_REFUSAL_S,
                      Layout)

__all__ = ["ALL_KINDS", "CLIENT_BUDGET_S", "FAST_KINDS", "FAULT_KINDS", "MINUTES_KINDS", "SNAPSHOT_REFUSAL_S",
           "Config", "Layout", "Report", "run_workload"]
