"""A by-hand soak of the filesystem's memory under a steady load beside
another writer: a child process connects to a local fake service and runs
the load for a while, printing its resident size (and malloc's view of it)
at intervals, then after `_close()`.

Loads:
  append  four tasks append ~100-byte lines to their own logs
  mixed   the appenders, two whole-file writers, a file written, moved and
          removed, readers, and local-only state (an empty directory, files
          the ignore rules keep local)

Either way the fake applies another writer's edit to a file of its own
every --other seconds (0.15 by default).

The fake keeps every version of every file: a 10-minute run grows it to
about 5 GB (20 minutes of the mixed load, 18 GB). Run one at a time.

    NOLU_BUILD_DIR=build /usr/bin/python3 scripts/soak_memory.py \
        [--load append|mixed] [--seconds 600] [--every 10] [--caches on|off] [--ram BYTES]

--ram makes the child see a machine of that much memory (sysconf through
the preloaded shim of bench/python/call_cost_bench.py): the memory
budget of the caches is max(RAM / 32, 320 MiB), so --ram 10737418240 gives
the smallest, 320 MiB, which the cache fills sooner. The last lines give
the budget, the growth over the last half of the run and the RSS after
`_close()`.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("NOLU_BUILD_DIR") or ROOT / "build").resolve()
# The benchmarks' helpers import the module (importing it starts nothing).
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "bench" / "python")]
from boundary_bench import load_launcher  # noqa: E402
from call_cost_bench import budget_bytes, ram_shim  # noqa: E402

MiB = 1024 * 1024
ORG, KEY, REPO = "acme", "test-key", "soak"


# ----------------------------------------------------------------- the child

def memory():
    """VmRSS, RssAnon, RssFile and malloc's bytes in use and held, in MiB."""
    import ctypes
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
                out[key] = int(line.split()[1]) / 1024

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    m = libc.mallinfo2()
    out["in_use"] = (m.uordblks + m.hblkhd) / MiB
    out["held"] = (m.arena + m.hblkhd) / MiB
    return {k: round(v, 1) for k, v in out.items()}


async def child_main(args):
    import asyncio
    import time
    import nolu_sdk._native as native
    launcher = load_launcher()

    class Control(launcher.FakeService):
        def __init__(self, port):  # a client of a fake another process started
            self.control_port = port
            self._connections = threading.local()

    fake = Control(args.control)
    root = f"/{ORG}/{REPO}"
    config = native.NoluConfig(ORG, KEY, [native.RepoConfig(REPO)], api_base_url=args.rest, vcs_url=args.grpc)
    fs = await native._NativeNoluFileSystem.connect(config)
    assert await fs.readdir(root)
    counts = {"append": 0, "write": 0, "mv": 0, "rm": 0, "read": 0, "local": 0, "other": 0, "failed": 0}
    failures = {}
    start = time.monotonic()
    until = start + args.seconds
    line = "x" * 90

    async def step(kind, call):
        try:
            await asyncio.wait_for(call, 60)
            counts[kind] += 1
        except Exception as e:  # noqa: BLE001 - a failure is counted, the soak goes on
            counts["failed"] += 1
            failures.setdefault(f"{kind}: {type(e).__name__}", str(e))

    async def appender(k):
        i = 0
        while time.monotonic() < until:
            await step("append", fs.append(f"{root}/logs/task{k}.log", f"{k} {i:08d} {line}\n".encode()))
            i += 1

    async def writer(k):
        i = 0
        while time.monotonic() < until:
            await step("write", fs.write(f"{root}/out/w{k}_{i % 20}.txt", (f"{i} " + line * (1 + i % 40)).encode()))
            i += 1

    async def mover():
        i = 0
        while time.monotonic() < until:
            src, dst = f"{root}/moved/a{i % 2}.txt", f"{root}/moved/a{(i + 1) % 2}.txt"
            await step("write", fs.write(src, f"{i}\n".encode()))
            await step("mv", fs.mv(src, dst))
            await step("rm", fs.rm(dst))
            i += 1

    async def reader():
        i = 0
        while time.monotonic() < until:
            await step("read", fs.read(f"{root}/seed/f{i % 50}.txt"))
            await step("read", fs.readdir(f"{root}/seed"))
            i += 1
            await asyncio.sleep(0.01)

    async def local_state():
        # Local-only state the presentation keeps across another writer's
        # commits: an empty directory (directories stay local until a file
        # is written into them) and files the default ignore rules keep
        # local (node_modules), made and removed.
        await step("local", fs.mkdir(f"{root}/scratch"))
        i = 0
        while time.monotonic() < until:
            await step("local", fs.write(f"{root}/node_modules/m{i % 30}.js", f"// {i}\n".encode() * 20))
            await step("read", fs.read(f"{root}/other/e.txt"))
            await step("read", fs.readdir(f"{root}/logs"))
            if i % 30 == 29:
                await step("local", fs.rm(f"{root}/node_modules", recursive=True))
            i += 1
            await asyncio.sleep(0.005)

    def other_writer(stop):
        i = 0
        while not stop.is_set():
            try:
                fake.control("/changes/apply_ops", {"org": ORG, "repo": REPO, "ops": [
                    {"modify_file": {"path": "other/e.txt", "content": f"{i}\n"}}]})
                counts["other"] += 1
            except Exception as e:  # noqa: BLE001
                failures.setdefault(f"other: {type(e).__name__}", str(e))
            i += 1
            stop.wait(args.other)

    async def sampler():
        while True:
            now = time.monotonic()
            print(json.dumps({"t": round(now - start, 1), **memory(), **counts}), flush=True)
            if now >= until:
                return
            await asyncio.sleep(min(args.every, max(0.0, until - now)) or args.every)

    tasks = [appender(k) for k in range(4)]
    if args.load == "mixed":
        tasks += [writer(0), writer(1), mover(), reader(), reader(), local_state()]
    stop = threading.Event()
    other = threading.Thread(target=other_writer, args=(stop,))
    other.start()
    try:
        await asyncio.gather(sampler(), *tasks)
    finally:
        stop.set()
        other.join()
    await fs._close()
    del fs
    for _ in range(3):
        await asyncio.sleep(1)
    print(json.dumps({"closed": memory(), "failures": failures}), flush=True)


# ---------------------------------------------------------------- the parent

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--load", choices=("append", "mixed"), default="append")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--every", type=float, default=10, help="seconds between samples")
    parser.add_argument("--other", type=float, default=0.15, help="seconds between the other writer's edits")
    parser.add_argument("--caches", choices=("on", "off"), default="on")
    parser.add_argument("--ram", type=int, help="bytes of RAM the child sees (a smaller budget)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--grpc", help=argparse.SUPPRESS)
    parser.add_argument("--rest", help=argparse.SUPPRESS)
    parser.add_argument("--control", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        import asyncio
        asyncio.run(child_main(args))
        return

    fake = load_launcher().FakeService()
    try:
        files = {f"seed/f{i}.txt": f"{i}\n" * 100 for i in range(50)}
        files.update({"other/e.txt": "0\n", "logs/.keep": "", "out/.keep": "", "moved/.keep": ""})
        fake.seed_repo(ORG, KEY, REPO, files)
        with tempfile.TemporaryDirectory() as work:
            path = os.pathsep.join([str(BUILD / "python"), os.environ.get("PYTHONPATH", "")])
            env = dict(os.environ, PYTHONPATH=path)
            if args.caches == "off":
                env["NOLU_CACHE_ENABLED"] = "0"
            if args.ram:
                env.update(LD_PRELOAD=ram_shim(work), NOLU_BENCH_RAM=str(args.ram))
            child = [sys.executable, __file__, "--child", "--load", args.load, "--seconds", str(args.seconds),
                     "--every", str(args.every), "--other", str(args.other), "--grpc", fake.grpc_endpoint,
                     "--rest", fake.rest_base_url, "--control", str(fake.control_port)]
            budget = budget_bytes(args.ram) if args.caches == "on" else 0
            print(json.dumps({"load": args.load, "caches": args.caches, "budget_mib": budget / MiB,
                              "cores": os.cpu_count(), "loadavg": os.getloadavg()[0]}), flush=True)
            samples = []
            with subprocess.Popen(child, env=env, stdout=subprocess.PIPE, text=True) as proc:
                for out in proc.stdout:
                    print(out, end="", flush=True)
                    record = json.loads(out)
                    if "t" in record:
                        samples.append(record)
            if proc.returncode:
                sys.exit(f"the child failed with status {proc.returncode}")
        late = [s for s in samples if s["t"] >= args.seconds / 2]
        if len(late) >= 2:
            minutes = (late[-1]["t"] - late[0]["t"]) / 60
            growth = (late[-1]["VmRSS"] - late[0]["VmRSS"]) / minutes if minutes else 0.0
            print(json.dumps({"budget_mib": budget / MiB, "peak_rss_mib": max(s["VmRSS"] for s in samples),
                              "last_half_mib_per_min": round(growth, 2)}))
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
