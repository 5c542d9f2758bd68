"""The cost of the Python boundary of `_native`, each against a reference
measured in the same run:

  exists("/") awaited one at a time (latency)     vs  loop.run_in_executor(None, no-op)
  10,000 exists("/") gathered (calls per second)  vs  10,000 gathered run_in_executor no-ops
  read() of a memory-cached 16 MiB file (GB/s)    vs  open().read() of the same bytes on tmpfs

Starts its own fake service (testing/fake_service). Run with the module's
directory on the path:

  PYTHONPATH=build/python /usr/bin/python3 bench/python/boundary_bench.py [--rounds 5]
"""

import argparse
import asyncio
import importlib.util
import os
import statistics
import tempfile
import time
from pathlib import Path

import nolu_sdk._native as native

ROOT = Path(__file__).resolve().parents[2]
BIG = 16 * 1024 * 1024


def load_launcher():
    path = ROOT / "testing" / "fake_service" / "launcher.py"
    spec = importlib.util.spec_from_file_location("nolu_fake_launcher", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


async def latencies(make, count):
    out = []
    for _ in range(count):
        start = time.perf_counter_ns()
        await make()
        out.append(time.perf_counter_ns() - start)
    return out


async def gathered_rate(make, count):
    start = time.perf_counter()
    await asyncio.gather(*(make() for _ in range(count)))
    return count / (time.perf_counter() - start)


async def read_rate(fs, path, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        data = await fs.read(path)
    elapsed = time.perf_counter() - start
    assert len(data) == BIG
    return BIG * repeat / elapsed / 1e9


def tmpfs_read_rate(payload, repeat):
    with tempfile.NamedTemporaryFile(dir="/dev/shm", delete=False) as f:
        f.write(payload)
        path = f.name
    try:
        start = time.perf_counter()
        for _ in range(repeat):
            with open(path, "rb") as f:
                data = f.read()
        elapsed = time.perf_counter() - start
        assert len(data) == BIG
        return BIG * repeat / elapsed / 1e9
    finally:
        os.unlink(path)


async def run(fake, rounds):
    payload = os.urandom(BIG)
    fake.seed_repo("bench", "bench-key", "big", {"blob.bin": {"content_b64": __import__("base64").b64encode(payload).decode()}})
    config = native.NoluConfig("bench", "bench-key", [native.RepoConfig("big")],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)
    fs = await native._NativeNoluFileSystem.connect(config)
    loop = asyncio.get_running_loop()
    noop = lambda: None  # noqa: E731
    path = "/bench/big/blob.bin"
    assert await fs.read(path) == payload  # fetched once, cached from here on

    rows = {k: [] for k in ("exists_us", "executor_us", "exists_rate", "executor_rate", "read_gbs", "tmpfs_gbs")}
    for _ in range(rounds):
        await latencies(lambda: fs.exists("/"), 200)  # warm
        rows["exists_us"].append(statistics.median(await latencies(lambda: fs.exists("/"), 2000)) / 1000)
        rows["executor_us"].append(
            statistics.median(await latencies(lambda: loop.run_in_executor(None, noop), 2000)) / 1000)
        rows["exists_rate"].append(await gathered_rate(lambda: fs.exists("/"), 10_000))
        rows["executor_rate"].append(await gathered_rate(lambda: loop.run_in_executor(None, noop), 10_000))
        rows["read_gbs"].append(await read_rate(fs, path, 20))
        rows["tmpfs_gbs"].append(tmpfs_read_rate(payload, 20))
    await fs._close()
    return {k: statistics.median(v) for k, v in rows.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    fake = load_launcher().FakeService()
    try:
        m = asyncio.run(run(fake, args.rounds))
    finally:
        fake.stop()
    print(f"cores: {os.cpu_count()}, load: {os.getloadavg()[0]:.1f}, rounds: {args.rounds} (medians)")
    print(f"awaited exists('/') median latency: {m['exists_us']:.1f} us;"
          f" run_in_executor no-op: {m['executor_us']:.1f} us; ratio {m['exists_us'] / m['executor_us']:.2f}")
    print(f"10,000 gathered exists('/'): {m['exists_rate']:,.0f} calls/s;"
          f" run_in_executor no-ops: {m['executor_rate']:,.0f} calls/s;"
          f" ratio {m['exists_rate'] / m['executor_rate']:.2f}")
    print(f"read() of a cached 16 MiB file: {m['read_gbs']:.2f} GB/s; open().read() on tmpfs:"
          f" {m['tmpfs_gbs']:.2f} GB/s; ratio {m['read_gbs'] / m['tmpfs_gbs']:.2f}")


if __name__ == "__main__":
    main()
