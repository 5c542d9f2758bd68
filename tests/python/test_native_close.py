"""What `_close()` gives back: a filesystem that read many files, closed,
holds about what it holds once deleted; it still answers, and another
filesystem of the same process reads on. Measured in a child process of its
own (its resident size, read from the kernel)."""

import json
import textwrap

MIB = 1024 * 1024
FILES, FILE_MIB = 24, 4
WAIT = 120  # seconds: a bound against a hang, not a measurement


def test_close_gives_the_caches_memory_back(run_python, fake_repo):
    # Every file distinct, so each is a blob of its own in the cache.
    files = {f"bulk/f{i:02}.bin": f"{i:02}" + "abcdefgh"[i % 8] * (FILE_MIB * MIB - 2) for i in range(FILES)}
    fake_repo.control("/seed", {"org": "acme", "repo": "widgets", "files": files})
    code = textwrap.dedent(f"""
        import asyncio, gc, json
        import nolu_sdk._native as m

        def rss_mib():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024

        cfg = m.NoluConfig("acme", "test-key", [m.RepoConfig("widgets")],
                           api_base_url={fake_repo.rest_base_url!r}, vcs_url={fake_repo.grpc_endpoint!r})
        ROOT = "/acme/widgets"

        async def given_back(seen):
            # The resident size once half of what the reads cached is given
            # back (the release has run; the assertions ask more), or after
            # a bound against a hang (20 s): a reading comes when that
            # happened, not after a fixed pause.
            for _ in range(400):
                if rss_mib() - seen["started"] < (seen["filled"] - seen["started"]) // 2:
                    break
                await asyncio.sleep(0.05)
            return rss_mib()

        async def main():
            other = await m._NativeNoluFileSystem.connect(cfg)
            fs = await m._NativeNoluFileSystem.connect(cfg)
            assert await other.read(ROOT + "/README.md") == b"hello\\n"
            seen = {{"started": rss_mib()}}
            for i in range({FILES}):
                assert (await fs.read(ROOT + f"/bulk/f{{i:02}}.bin"))[:2] == b"%02d" % i
            seen["filled"] = rss_mib()
            await fs._close()
            seen["closed"] = await given_back(seen)
            # Closed, it still answers; so does the other, its caches intact.
            assert (await fs.read(ROOT + "/bulk/f01.bin"))[:3] == b"01b"
            for i in range({FILES}):
                assert (await other.read(ROOT + f"/bulk/f{{i:02}}.bin"))[:2] == b"%02d" % i
            assert await other.read(ROOT + "/README.md") == b"hello\\n"
            await other._close()
            seen["both_closed"] = await given_back(seen)
            del fs, other
            gc.collect()
            seen["deleted"] = await given_back(seen)  # the last references go on the runtime's blocking pool
            print(json.dumps(seen), flush=True)

        asyncio.run(main())
    """)
    out = run_python(code, timeout=WAIT)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    seen = json.loads(out.stdout.decode().strip().splitlines()[-1])
    print(seen)
    filled = seen["filled"] - seen["started"]
    assert filled >= FILES * FILE_MIB * 3 // 4, seen  # the reads were cached
    # Closing gave back at least three quarters of what the reads cached
    # beyond what deleting then gives back (it gave back none: 257 MiB
    # closed, 85 MiB deleted); so did the other's close, after it read
    # those files too.
    assert seen["closed"] - seen["deleted"] < filled // 4, seen
    assert seen["both_closed"] - seen["deleted"] < filled // 4, seen
