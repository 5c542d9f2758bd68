"""A seeded random workload against the fake service with a checker of what
a caller may rely on: several connected instances append to one shared log
and write, move and remove files of their own, beside another writer and
fault episodes, and every call's outcome is judged against what the service
holds. `run_workload(fake, Config(seed, seconds), native)` returns a
`Report`; scripts/workload_check.py runs it by hand."""

from .run import Config, Report, run_workload
from .service import ALL_KINDS, CLIENT_BUDGET_S, FAST_KINDS, FAULT_KINDS, Layout

__all__ = ["ALL_KINDS", "CLIENT_BUDGET_S", "FAST_KINDS", "FAULT_KINDS", "Config", "Layout", "Report",
           "run_workload"]
