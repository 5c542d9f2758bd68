"""What `connect` costs, against one service round trip measured in the
same run (an awaited exists() of a repository file: one ResolvePath on
loopback):

  the first connect of a fresh process (what a program waits for; it also
      starts the runtime and the service client's machinery), without and
      with a disk cache already on disk
  later connects in the same process, each followed by _close, without and
      with that disk cache

With --bare (bench/grpc_bare_client, `ninja -C build grpc_bare_client`), the
first connect is set against what a fresh process of a bare C++ gRPC client
pays before its first call: gRPC's library start and its first channel.

Nothing is written, so neither heap makes a chunk: they are made when first
written. Starts its own fake service (testing/fake_service); the disk cache
lives in a fresh directory under $TMPDIR. Run with the module's directory on
the path:

  PYTHONPATH=build/python /usr/bin/python3 bench/python/connect_bench.py [--rounds 5] [--connects 20] \
      [--bare build/bench/grpc_bare_client]
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import nolu_sdk._native as native
from boundary_bench import load_launcher  # beside this script


def config(endpoints, cache):
    rest, grpc = endpoints
    disk = native.DiskCacheConfig(cache, max_size_bytes=1 << 30) if cache else None
    return native.NoluConfig("bench", "bench-key", [native.RepoConfig("small")], disk_cache=disk,
                             api_base_url=rest, vcs_url=grpc)


async def connect_close(cfg, count):
    """Median connect and _close times (ms) over `count` filesystems."""
    connects, closes = [], []
    for _ in range(count):
        start = time.perf_counter_ns()
        fs = await native._NativeNoluFileSystem.connect(cfg)
        connects.append(time.perf_counter_ns() - start)
        start = time.perf_counter_ns()
        await fs._close()
        closes.append(time.perf_counter_ns() - start)
        del fs
    return statistics.median(connects) / 1e6, statistics.median(closes) / 1e6


async def round_trip(cfg, count):
    """Median awaited exists() of a repository file (ms)."""
    fs = await native._NativeNoluFileSystem.connect(cfg)
    path = "/bench/small/README.md"
    assert await fs.exists(path)
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        await fs.exists(path)
        times.append(time.perf_counter_ns() - start)
    await fs._close()
    return statistics.median(times) / 1e6


def first_connect(endpoints, cache):
    """The connect time (ms) of a fresh interpreter's first filesystem."""
    code = (f"import asyncio, os, time\n"
            f"import connect_bench as b\n"
            f"async def main():\n"
            f"    cfg = b.config({endpoints!r}, {cache!r})\n"
            f"    start = time.perf_counter_ns()\n"
            f"    fs = await b.native._NativeNoluFileSystem.connect(cfg)\n"
            f"    print((time.perf_counter_ns() - start) / 1e6, flush=True)\n"
            f"    os._exit(0)\n"
            f"asyncio.run(main())\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, check=True)
    return float(out.stdout)


def bare_start(binary, target):
    """A fresh bare client's gRPC start and first channel (ms)."""
    out = subprocess.run([binary, "--start", target], capture_output=True, text=True, check=True, timeout=60)
    return json.loads(out.stdout)["start_ms"]


async def run(endpoints, cache, rounds, connects, bare=None):
    plain = config(endpoints, None)
    cached = config(endpoints, cache)
    rows = {k: [] for k in ("first_plain", "first_cached", "plain", "plain_close", "cached", "cached_close", "rtt")}
    for _ in range(rounds):
        rows["first_plain"].append(statistics.median(first_connect(endpoints, None) for _ in range(3)))
        rows["first_cached"].append(statistics.median(first_connect(endpoints, cache) for _ in range(3)))
        if bare:
            target = endpoints[1].split("://", 1)[-1]
            rows.setdefault("bare_start", []).append(statistics.median(bare_start(bare, target) for _ in range(3)))
        c, x = await connect_close(plain, connects)
        rows["plain"].append(c)
        rows["plain_close"].append(x)
        c, x = await connect_close(cached, connects)
        rows["cached"].append(c)
        rows["cached_close"].append(x)
        rows["rtt"].append(await round_trip(plain, 200))
    return {k: statistics.median(v) for k, v in rows.items()}


async def prepare(endpoints, cache):
    # The first start makes the cache's directories and databases.
    fs = await native._NativeNoluFileSystem.connect(config(endpoints, cache))
    await fs._close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connects", type=int, default=20)
    parser.add_argument("--bare", help="the bare client's binary (bench/grpc_bare_client)")
    args = parser.parse_args()
    fake = load_launcher().FakeService()
    cache = tempfile.mkdtemp(prefix="nolu-connect-bench-")
    try:
        fake.seed_repo("bench", "bench-key", "small", {"README.md": "hello\n"})
        endpoints = (fake.rest_base_url, fake.grpc_endpoint)
        asyncio.run(prepare(endpoints, cache))
        m = asyncio.run(run(endpoints, cache, args.rounds, args.connects, args.bare))
    finally:
        fake.stop()
        shutil.rmtree(cache, ignore_errors=True)
    print(f"cores: {os.cpu_count()}, load: {os.getloadavg()[0]:.1f}, rounds: {args.rounds} (medians)")
    print(f"one service round trip (awaited exists of a repository file): {m['rtt']:.2f} ms")
    for name, key in (("no disk cache", "plain"), ("disk cache on disk", "cached")):
        print(f"{name}: first connect of a process {m['first_' + key]:.1f} ms"
              f" ({m['first_' + key] / m['rtt']:.0f} round trips); later connects {m[key]:.2f} ms"
              f" ({m[key] / m['rtt']:.1f} round trips), _close {m[key + '_close']:.2f} ms")
    if "bare_start" in m:
        print(f"bare C++ gRPC client, fresh process: library start and first channel {m['bare_start']:.1f} ms;"
              f" first connect / that: {m['first_plain'] / m['bare_start']:.2f}")
    print(json.dumps({k: round(v, 3) for k, v in m.items()}))


if __name__ == "__main__":
    main()
