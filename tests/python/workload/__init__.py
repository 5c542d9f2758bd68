"""A seeded random workload against the fake service with a checker of what
a caller may rely on: several connected instances append to one shared log,
change files and links of their own, churn shared names and read beside
the writes in flight, beside another writer, fault episodes, restarts and
a killed instance process, and every call's outcome and every read is
judged against what the service applied and holds.
`run_workload(fake, Config(seed, seconds), native)` returns a `Report`;
scripts/workload_check.py runs it by hand."""

from .run import Config, Report, run_workload
from .service import ALL_KINDS, CLIENT_BUDGET_S, FAST_KINDS, FAULT_KINDS, Layout

__all__ = ["ALL_KINDS", "CLIENT_BUDGET_S", "FAST_KINDS", "FAULT_KINDS", "Config", "Layout", "Report",
           "run_workload"]
