#!/usr/bin/env python3
"""Paired ratios of benchmarks run side by side, for noisy shared machines.

Runs a Google Benchmark binary several times with random interleaving and
prints, for each pair, the median of ours and of the reference and the
median (and range) of the per-round ratios ours / reference.

  bench/compare.py BINARY ROUNDS MIN_TIME OURS,REFERENCE,COUNTER ...

COUNTER is a JSON field of the benchmark (items_per_second,
bytes_per_second, or a user counter such as p50_us). Example:

  bench/compare.py build/bench/bench_client 9 0.5 \\
      BM_UnaryTask/real_time,BM_UnaryRaw/real_time/threads:1,p50_us
"""
import json
import statistics
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    binary, rounds, min_time = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    pairs = [spec.split(",") for spec in sys.argv[4:]]
    names = sorted({name for pair in pairs for name in pair[:2]})
    selector = "^(" + "|".join(names) + ")$"
    samples = {}
    for _ in range(rounds):
        out = subprocess.run([binary, f"--benchmark_filter={selector}", f"--benchmark_min_time={min_time}",
                              "--benchmark_format=json", "--benchmark_enable_random_interleaving=true"],
                             capture_output=True, text=True, check=True).stdout
        results = {b["name"]: b for b in json.loads(out)["benchmarks"]}
        for ours, reference, counter in pairs:
            if ours in results and reference in results:
                samples.setdefault((ours, reference, counter), []).append(
                    (results[ours][counter], results[reference][counter]))
    for (ours, reference, counter), values in samples.items():
        ratios = [o / r for o, r in values]
        print(f"{ours} vs {reference} [{counter}]: ours {statistics.median(o for o, _ in values):.1f}, "
              f"reference {statistics.median(r for _, r in values):.1f}, ratio {statistics.median(ratios):.3f} "
              f"(rounds {min(ratios):.2f}..{max(ratios):.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
