"""The cost of one Bash.exec() from Python, against a reference measured in
the same run:

  Bash.exec("true") awaited one at a time (latency)  vs  loop.run_in_executor(None, no-op)
                                                         and fs.exists("/") (the boundary alone)

Starts its own fake service (testing/fake_service). Run with the module's
directory on the path:

  PYTHONPATH=build/python /usr/bin/python3 bench/python/bash_bench.py [--rounds 5]
"""

import argparse
import asyncio
import os
import statistics

import nolu_sdk._native as native
from boundary_bench import latencies, load_launcher


async def median_latency_us(make, count):
    return statistics.median(await latencies(make, count)) / 1000


async def run(fake, rounds):
    fake.seed_repo("bench", "bench-key", "small", {"README.md": "hello\n"})
    config = native.NoluConfig("bench", "bench-key", [native.RepoConfig("small")],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)
    fs = await native._NativeNoluFileSystem.connect(config)
    bash = fs.bash()
    loop = asyncio.get_running_loop()
    noop = lambda: None  # noqa: E731
    exec_us, executor_us, exists_us = [], [], []
    for _ in range(rounds):
        await median_latency_us(lambda: bash.exec("true"), 200)  # warm
        exec_us.append(await median_latency_us(lambda: bash.exec("true"), 2000))
        executor_us.append(await median_latency_us(lambda: loop.run_in_executor(None, noop), 2000))
        exists_us.append(await median_latency_us(lambda: fs.exists("/"), 2000))
    await fs._close()
    return statistics.median(exec_us), statistics.median(executor_us), statistics.median(exists_us)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    fake = load_launcher().FakeService()
    try:
        exec_us, executor_us, exists_us = asyncio.run(run(fake, args.rounds))
    finally:
        fake.stop()
    print(f"cores: {os.cpu_count()}, load: {os.getloadavg()[0]:.1f}, rounds: {args.rounds} (medians)")
    print(f'awaited Bash.exec("true") median latency: {exec_us:.1f} us; run_in_executor no-op: {executor_us:.1f} us;'
          f" ratio {exec_us / executor_us:.2f}; exists('/'): {exists_us:.1f} us, ratio {exec_us / exists_us:.2f}")


if __name__ == "__main__":
    main()
