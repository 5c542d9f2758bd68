"""A small file behind a reply that never ends, read through the module in a
child process of its own: the read fails at once, and the process holds
little more than it did before the read (its peak resident size, read from
the kernel)."""

import json
import os
import textwrap

MIB = 1024 * 1024
WAIT = 60  # seconds: a bound against a hang, not a measurement


def test_a_small_file_behind_an_endless_reply_fails_at_once_holding_little(run_python, fake_repo):
    # The first blob read (another file, which brings up the connection and
    # the runtime) is served; every later one streams past the blob's end
    # for as long as the client reads.
    fake_repo.add_fault("GetBlob", "endless", skip=1, count=0)
    code = textwrap.dedent(f"""
        import asyncio, json, time
        import nolu_sdk._native as m

        def status_bytes(key):
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1]) * 1024

        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           api_base_url={fake_repo.rest_base_url!r}, vcs_url={fake_repo.grpc_endpoint!r})

        async def main():
            fs = await m._NativeNoluFileSystem.connect(cfg)
            warm = await fs.read("/acme/widgets/src/lib/util.py")
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = status_bytes("VmRSS:")
            start = time.monotonic()
            try:
                got = await fs.read("/acme/widgets/README.md")
                outcome = "read " + repr(got)
            except OSError as e:
                outcome = str(e)
            elapsed = time.monotonic() - start
            grown = status_bytes("VmHWM:") - before
            await fs._close()
            print(json.dumps({{"warm": warm.decode(), "outcome": outcome, "elapsed": elapsed,
                               "grown": grown, "peak": status_bytes("VmHWM:")}}), flush=True)

        asyncio.run(main())
    """)
    # No prefetch: its fetches would take the served read.
    out = run_python(code, timeout=WAIT, env=dict(os.environ, NOLU_PREFETCH_ENABLED="0"))
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    result = json.loads(out.stdout.decode().strip().splitlines()[-1])
    print(result)
    assert result["warm"] == "x = 1\n"
    assert "blob stream sent more than requested" in result["outcome"], result["outcome"]
    # Ended by the first bytes past the 6 the listing gave, not by a cap of
    # the client's or a time budget (15-22 s and up to 2 GiB before).
    assert result["elapsed"] < 5, result
    assert result["grown"] < 8 * MIB, result
    assert result["peak"] < 100 * MIB, result
