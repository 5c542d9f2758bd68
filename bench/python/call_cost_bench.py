"""What one call of `_native` costs: wall time and the CPU time of our own
threads per call, each against a reference measured in the same run.

  awaited exists("/") (asks the service nothing)  vs  loop.run_in_executor(None, no-op)
  cached read by path (one ResolvePath)           vs  the bare C++ client's ResolvePath
  write of 100 B (ApplyOps, SnapshotChange)       vs  the bare C++ client's same pair
  warm readdir of 100,000 entries, defaults       vs  os.listdir of as many files on tmpfs
  RSS after reading 2x and 4x the memory budget   vs  the budget (max(RAM / 32, 320 MiB)), and the
                                                      same with prefetching off

CPU per call is read from each thread's /proc/self/task/*/schedstat: "native"
is every thread but the interpreter's main one (the runtime, gRPC's threads,
the delivery thread; for run_in_executor, the executor's thread), "main" the
interpreter's own. The fake service runs in its own process, so it counts in
neither. The bare client (bench/grpc_bare_client.cpp, `ninja -C build
grpc_bare_client`) is measured in its own process: all its CPU is its
client's. Run with the module on the path, pinned for steadier numbers:

  PYTHONPATH=build/python taskset -c 0-3 /usr/bin/python3 bench/python/call_cost_bench.py \
      --bare build/bench/grpc_bare_client [--rounds 5] [--rss [--ram BYTES]]

--ram makes the reading child see a machine of that much memory (sysconf
through a small preloaded shim): --ram 10737418240 gives the smallest budget,
320 MiB.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from boundary_bench import load_launcher

ROOT = Path(__file__).resolve().parents[2]
ORG, KEY, REPO = "bench", "bench-key", "calls"
MiB = 1024 * 1024


def thread_cpu_ns():
    """(main thread's, every other thread's) CPU time so far, in ns."""
    main = other = 0
    pid = os.getpid()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except OSError:
            continue  # the thread ended meanwhile
        if int(tid) == pid:
            main += ns
        else:
            other += ns
    return main, other


async def measure(make, count):
    """Median wall time (us) of `count` awaited calls one at a time, and CPU
    per call (us) of the main thread and of the others."""
    for _ in range(max(20, count // 10)):
        await make()
    walls = []
    main0, other0 = thread_cpu_ns()
    for _ in range(count):
        start = time.perf_counter_ns()
        await make()
        walls.append(time.perf_counter_ns() - start)
    main1, other1 = thread_cpu_ns()
    return {"wall_us": statistics.median(walls) / 1000, "main_us": (main1 - main0) / count / 1000,
            "native_us": (other1 - other0) / count / 1000}


def bare(binary, fake, path, count, mode):
    out = subprocess.run([binary, fake.grpc_target, KEY, ORG, REPO, path, str(count), mode],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"the bare client failed: {out.stderr.strip()}")
    out = out.stdout
    return json.loads(out)


def config(native, fake, repo=REPO):
    return native.NoluConfig(ORG, KEY, [native.RepoConfig(repo)], api_base_url=fake.rest_base_url,
                             vcs_url=fake.grpc_endpoint)


def tmpfs_listdir_ms(n, rounds):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as d:
        for i in range(n):
            open(os.path.join(d, f"f{i:06d}"), "wb").close()
        os.listdir(d)
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            names = os.listdir(d)
            times.append((time.perf_counter() - start) * 1000)
        assert len(names) == n
        return statistics.median(times)


async def calls(native, fake, args):
    fs = await native._NativeNoluFileSystem.connect(config(native, fake))
    loop = asyncio.get_running_loop()
    noop = lambda: None  # noqa: E731
    read_path = f"/{ORG}/{REPO}/small.txt"
    write_path = f"/{ORG}/{REPO}/written.txt"
    payload = b"y" * 100
    assert len(await fs.read(read_path)) == 4096  # cached from here on
    rows = {}
    for _ in range(args.rounds):
        for name, make, count in (
                ("exists", lambda: fs.exists("/"), 2000),
                ("executor", lambda: loop.run_in_executor(None, noop), 2000),
                ("read", lambda: fs.read(read_path), 500),
                ("write", lambda: fs.write(write_path, payload), 200)):
            rows.setdefault(name, []).append(await measure(make, count))
        if args.bare:
            rows.setdefault("bare_read", []).append(bare(args.bare, fake, "small.txt", 500, "read"))
            rows.setdefault("bare_write", []).append(bare(args.bare, fake, "bare.txt", 200, "write"))
    await fs._close()
    return {name: {k: statistics.median(r[k] for r in runs) for k in runs[0]} for name, runs in rows.items()}


async def readdir(native, fake, args):
    fs = await native._NativeNoluFileSystem.connect(config(native, fake, "wide"))
    path = f"/{ORG}/wide/d"
    assert len(await fs.readdir(path)) == args.entries  # listed once: warm from here on
    times = []
    for _ in range(args.rounds):
        start = time.perf_counter()
        names = await fs.readdir(path)
        times.append((time.perf_counter() - start) * 1000)
        assert len(names) == args.entries
    await fs._close()
    return statistics.median(times)


def budget_bytes(ram=None):
    ram = ram or os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return max(ram // 32, 320 * MiB)


# A machine of another size, for the reading child: sysconf(_SC_PHYS_PAGES),
# which the cache registry sizes its budget by, answers `NOLU_BENCH_RAM`
# bytes' worth of pages. Built with the system's C compiler when asked for.
RAM_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
long sysconf(int name) {
  static long (*real)(int);
  if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  const char* ram = getenv("NOLU_BENCH_RAM");
  if (name == _SC_PHYS_PAGES && ram) return (long)(strtoull(ram, 0, 10) / (unsigned long long)real(_SC_PAGE_SIZE));
  return real(name);
}
"""


def ram_shim(work):
    source = os.path.join(work, "ram_shim.c")
    library = os.path.join(work, "ram_shim.so")
    with open(source, "w") as f:
        f.write(RAM_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True)
    return library


RSS_CHILD = r"""
import asyncio, json, sys
import nolu_sdk._native as native
org, key, repo, grpc, rest, files, marks = sys.argv[1:8]
files, marks = int(files), [int(m) for m in marks.split(",")]

def rss():
    # VmRSS, its anonymous and file-backed parts, and the peak so far.
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
                out[key] = int(line.split()[1]) * 1024
    return [out["VmRSS"], out["RssAnon"], out["RssFile"], out["VmHWM"]]

async def main():
    config = native.NoluConfig(org, key, [native.RepoConfig(repo)], api_base_url=rest, vcs_url=grpc)
    fs = await native._NativeNoluFileSystem.connect(config)
    out = {"start": rss()}
    # Listed first, as a program looking for its files does: the listing
    # hints the prefetcher, whose walk fetches the directory's blobs.
    assert len(await fs.readdir(f"/{org}/{repo}")) == files
    for i in range(files):
        await fs.read(f"/{org}/{repo}/b{i:05d}")
        if i + 1 in marks:
            out[str(i + 1)] = rss()
    await fs._close()
    print(json.dumps(out))

asyncio.run(main())
"""


def rss_run(fake, blob_bytes, files, marks, shim=None, ram=None, prefetch=True):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / os.environ.get("NOLU_BUILD_DIR", "build") /
                                                              "python"), os.environ.get("PYTHONPATH", "")]))
    if shim:
        env.update(LD_PRELOAD=shim, NOLU_BENCH_RAM=str(ram))
    if not prefetch:
        env["NOLU_PREFETCH_ENABLED"] = "0"
    out = subprocess.run([sys.executable, "-c", RSS_CHILD, ORG, KEY, "blobs", fake.grpc_endpoint,
                          fake.rest_base_url, str(files), ",".join(map(str, marks))],
                         check=True, capture_output=True, text=True, env=env, timeout=1800).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bare", help="the bare client's binary (bench/grpc_bare_client)")
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--rss", action="store_true", help="also read 4x the memory budget (slow)")
    parser.add_argument("--ram", type=int, help="with --rss: bytes of RAM the reading child sees (a smaller machine)")
    parser.add_argument("--no-calls", action="store_true", help="skip the per-call measurements")
    parser.add_argument("--readdir-only", action="store_true", help="only the readdir of --entries")
    args = parser.parse_args()
    import nolu_sdk._native as native
    fake = load_launcher().FakeService()
    try:
        fake.seed_repo(ORG, KEY, REPO, {"small.txt": "x" * 4096, "written.txt": "", "bare.txt": ""})
        m = ours_ms = None
        if not args.no_calls:
            if not args.readdir_only:
                m = asyncio.run(calls(native, fake, args))
            fake.create_repo(ORG, "wide", {f"d/f{i:06d}": f"{i}\n" for i in range(args.entries)})
            ours_ms = asyncio.run(readdir(native, fake, args))
        rss = None
        if args.rss:
            budget = budget_bytes(args.ram)
            blob = 8 * MiB
            files = 4 * budget // blob
            for start in range(0, files, 32):
                fake.control("/seed", {"org": ORG, "repo": "blobs", "files": {
                    f"b{i:05d}": {"content": f"{i:08d}" + "z" * (blob - 8)}
                    for i in range(start, min(files, start + 32))}}) if start else fake.create_repo(
                    ORG, "blobs", {f"b{i:05d}": {"content": f"{i:08d}" + "z" * (blob - 8)}
                                   for i in range(start, min(files, start + 32))})
            with tempfile.TemporaryDirectory() as work:
                shim = ram_shim(work) if args.ram else None
                rss = (budget, {prefetch: rss_run(fake, blob, files, [files // 2, files], shim, args.ram, prefetch)
                                for prefetch in (True, False)})
    finally:
        fake.stop()
    print(f"cores: {os.cpu_count()}, usable: {len(os.sched_getaffinity(0))}, load: {os.getloadavg()[0]:.1f}, "
          f"rounds: {args.rounds} (medians)")
    if m:
        report(m)
    if ours_ms is not None:
        tmpfs_ms = tmpfs_listdir_ms(args.entries, args.rounds)
        print(f"warm readdir of {args.entries:,}: {ours_ms:.1f} ms; os.listdir on tmpfs {tmpfs_ms:.1f} ms;"
              f" ratio {ours_ms / tmpfs_ms:.2f}")
    if rss:
        budget, runs = rss
        for prefetch, out in runs.items():
            print(f"prefetch {'on' if prefetch else 'off'}: memory budget {budget / MiB:.0f} MiB; RSS (anonymous,"
                  f" file, peak) at start {'/'.join(f'{x / MiB:.0f}' for x in out['start'])} MiB; " + "; ".join(
                      f"after {int(k) * 8 * MiB / budget:.0f}x the budget {'/'.join(f'{x / MiB:.0f}' for x in v)} MiB"
                      for k, v in out.items() if k != "start"))


def report(m):
    print(f"{'call':<28}{'wall us':>10}{'native CPU us':>15}{'main CPU us':>13}")
    for name, label in (("exists", "awaited exists('/')"), ("executor", "run_in_executor no-op"),
                        ("read", "cached read by path"), ("write", "write 100 B")):
        r = m[name]
        print(f"{label:<28}{r['wall_us']:>10.1f}{r['native_us']:>15.1f}{r['main_us']:>13.1f}")
    for name, label in (("bare_read", "bare C++ ResolvePath"), ("bare_write", "bare C++ ApplyOps+Snapshot")):
        if name in m:
            print(f"{label:<28}{m[name]['wall_us']:>10.1f}{m[name]['cpu_us']:>15.1f}")
    if "bare_read" in m:
        print(f"native CPU ratio, read: {m['read']['native_us'] / m['bare_read']['cpu_us']:.2f};"
              f" write: {m['write']['native_us'] / m['bare_write']['cpu_us']:.2f}")
    print(f"exists wall / run_in_executor wall: {m['exists']['wall_us'] / m['executor']['wall_us']:.2f}")


if __name__ == "__main__":
    main()
