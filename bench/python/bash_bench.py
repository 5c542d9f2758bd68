"""The cost of one Bash.exec() from Python, against a reference measured in
the same run:

  Bash.exec("true") awaited one at a time (latency)  vs  loop.run_in_executor(None, no-op)
                                                         and fs.exists("/") (the boundary alone)
  Bash.exec("grep -rn ...") over N files (--grep N),  vs  GNU grep -rn over the same files on tmpfs
  warm (each file read once before), wall time and
  the process's CPU time (every thread)

Starts its own fake service (testing/fake_service). Run with the module's
directory on the path:

  PYTHONPATH=build/python /usr/bin/python3 bench/python/bash_bench.py [--rounds 5] [--grep 20000]
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import tempfile
import time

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


def grep_files(count):
    """`count` small files, 100 to a directory, one line in ten matching."""
    return {f"d{i // 100:04d}/f{i % 100:02d}.txt": "".join(
        f"line {j} of file {i}{' needle' if j % 10 == 3 else ''}\n" for j in range(20)) for i in range(count)}


def process_cpu_s():
    return time.clock_gettime(time.CLOCK_PROCESS_CPUTIME_ID)


async def grep_run(fake, count, rounds):
    fake.seed_repo("bench", "bench-key", "grepped", grep_files(count))
    config = native.NoluConfig("bench", "bench-key", [native.RepoConfig("grepped")],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)
    fs = await native._NativeNoluFileSystem.connect(config)
    command = "grep -rn needle /bench/grepped | wc -l"
    # The cold pass (every file fetched) may take longer than the default
    # limit; the warm ones run under it.
    start = time.perf_counter()
    cold = await fs.bash(timeout_ms=3_600_000).exec(command)
    cold_s = time.perf_counter() - start
    bash = fs.bash()
    assert cold.exit_code == 0 and int(cold.stdout) == 2 * count, (cold.exit_code, cold.stdout, cold.stderr[-300:])
    walls, cpus = [], []
    for _ in range(rounds):
        cpu, start = process_cpu_s(), time.perf_counter()
        warm = await bash.exec(command)
        walls.append(time.perf_counter() - start)
        cpus.append(process_cpu_s() - cpu)
        assert warm.exit_code == 0 and int(warm.stdout) == 2 * count
    await fs._close()
    return cold_s, statistics.median(walls), statistics.median(cpus)


def gnu_grep_s(count, rounds):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as root:
        for path, content in grep_files(count).items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(content)
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            subprocess.run(["grep", "-rn", "needle", root], check=True, capture_output=True)
            times.append(time.perf_counter() - start)
        return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--grep", type=int, metavar="FILES", help="only grep -rn over this many files")
    args = parser.parse_args()
    fake = load_launcher().FakeService()
    try:
        if args.grep:
            grep = asyncio.run(grep_run(fake, args.grep, args.rounds))
        else:
            exec_us, executor_us, exists_us = asyncio.run(run(fake, args.rounds))
    finally:
        fake.stop()
    print(f"cores: {os.cpu_count()}, load: {os.getloadavg()[0]:.1f}, rounds: {args.rounds} (medians)")
    if args.grep:
        cold_s, warm_s, cpu_s = grep
        print(f"grep -rn over {args.grep:,} files through Bash.exec: cold {cold_s:.2f} s, warm {warm_s:.2f} s wall,"
              f" {cpu_s:.2f} CPU-seconds; GNU grep on tmpfs {gnu_grep_s(args.grep, args.rounds):.3f} s")
        return
    print(f'awaited Bash.exec("true") median latency: {exec_us:.1f} us; run_in_executor no-op: {executor_us:.1f} us;'
          f" ratio {exec_us / executor_us:.2f}; exists('/'): {exists_us:.1f} us, ratio {exec_us / exists_us:.2f}")


if __name__ == "__main__":
    main()
