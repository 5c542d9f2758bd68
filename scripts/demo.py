"""The main job, end to end: an agent-style session against a local fake of
the nolu service. It starts the fake (which cannot outlive this process),
seeds an organisation, its API key and a repository, connects with the
default configuration plus the fake's two endpoints, then lists, reads,
writes (showing the ApplyOps the service had logged before the write's
await returned), watches another writer's change arrive, checkpoints, reads
the current change, runs a shell script over the repository (listing, grep,
a file written by redirection) and closes. Prints a short transcript; exits
0, or 1 naming the step that failed. Every wait is bounded.

Run it with scripts/demo, which builds the module first.
"""

import asyncio
import importlib.util
import sys
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ORG, API_KEY, REPO = "demo-org", "demo-key-0d9c1f", "notes"
FILES = {
    "README.md": "# Notes\n\nShared notes of the demo organisation.\n",
    "docs/plan.md": "1. read\n2. write\n3. watch\n",
}
BASE = f"/{ORG}/{REPO}"
WAIT_S = 20  # the bound of every wait: a guard against a hang


def load_launcher():
    path = ROOT / "testing" / "fake_service" / "launcher.py"
    spec = importlib.util.spec_from_file_location("nolu_fake_launcher", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class StepFailed(Exception):
    def __init__(self, step, cause):
        super().__init__(f"{step}: {type(cause).__name__}: {cause}")
        self.step = step


async def step(name, awaitable):
    try:
        return await asyncio.wait_for(awaitable, WAIT_S)
    except Exception as e:  # noqa: BLE001 - reported with the step's name
        raise StepFailed(name, e) from e


def say(text=""):
    print(text, flush=True)


async def session(native, fake):
    config = native.NoluConfig(ORG, API_KEY, [native.RepoConfig(REPO)],
                               api_base_url=fake.rest_base_url, vcs_url=fake.grpc_endpoint)
    fs = await step("connect", native._NativeNoluFileSystem.connect(config))
    say(f"connected to {ORG} at {fake.rest_base_url} and {fake.grpc_endpoint}")

    names = await step("readdir", fs.readdir(BASE))
    say(f"readdir {BASE} -> {sorted(names)}")

    text = await step("read", fs.read(f"{BASE}/README.md"))
    say(f"read {BASE}/README.md -> {len(text)} bytes, first line {text.splitlines()[0]!r}")

    fake.clear_calls()
    new_plan = b"1. read\n2. write\n3. watch\n4. ship\n"
    await step("write", fs.write(f"{BASE}/docs/plan.md", new_plan))
    # Logged by the service before the await above returned.
    logged = fake.calls("ApplyOps")
    if not logged:
        raise StepFailed("write", RuntimeError("no ApplyOps reached the service before write returned"))
    say(f"write {BASE}/docs/plan.md -> {len(new_plan)} bytes; the service had logged {len(logged)} ApplyOps:")
    for call in logged:
        for message in call["request"].get("messages", []):
            for op in message.get("ops", []):
                kind = next(iter(op))
                detail = op[kind]
                say(f"  {kind} {detail.get('path', '')} (status {call['status']})")

    watcher = fs.watch()
    checkout = await step("current_change", fs.current_change(REPO))
    try:
        fake.wait("watchers", method="WatchEvoLog", timeout=WAIT_S)
    except Exception as e:  # noqa: BLE001
        raise StepFailed("watch", e) from e
    pending = asyncio.ensure_future(watcher.next())
    fake.control("/changes/apply_ops", {"org": ORG, "repo": REPO, "ops": [
        {"create_file": {"path": "docs/from-teammate.md", "content": "written elsewhere\n"}}]})
    event = await step("watch", pending)
    if event is None:
        raise StepFailed("watch", RuntimeError("the watcher ended without an event"))
    say(f"watch: another writer changed {event.path} (recursive={event.recursive})")
    await step("watch", watcher.close())
    teammate = await step("read", fs.read(f"{BASE}/docs/from-teammate.md"))
    say(f"read {BASE}/docs/from-teammate.md -> {teammate!r}")

    saved = await step("checkpoint", fs.checkpoint(REPO, "agent: plan updated"))
    say(f"checkpoint {REPO} -> saved {saved.saved_change_oid}, now on {saved.active_change_oid}")
    current = await step("current_change", fs.current_change(REPO))
    if current.change_id != saved.active_change_oid:
        raise StepFailed("current_change", RuntimeError(f"checkout is {current.change_id}, not the new change"))
    say(f"current_change {REPO} -> change {current.change_id}, commit {current.commit_oid[:12]}"
        f" (was {checkout.commit_oid[:12]})")

    await shell_step(fs)

    await step("_close", fs._close())
    say("closed: write buffers drained, realtime watchers stopped")


SHELL_SCRIPT = """\
ls -R
grep -rn 'write' docs
echo "$(ls docs | wc -l) files in docs" > docs/shell-summary.txt
"""


async def shell_step(fs):
    """A shell over the same repository: list and grep it, write a file by
    redirection, and read that file back through the filesystem."""
    bash = fs.bash(cwd=BASE)
    result = await step("bash", bash.exec(SHELL_SCRIPT))
    if result.exit_code != 0:
        raise StepFailed("bash", RuntimeError(f"exit {result.exit_code}: {result.stderr.decode()}"))
    say(f"bash (cwd {BASE}): ls -R; grep -rn 'write' docs; echo ... > docs/shell-summary.txt -> exit 0")
    for line in result.stdout.decode().splitlines():
        say(f"  {line}")
    summary = await step("bash", fs.read(f"{BASE}/docs/shell-summary.txt"))
    say(f"read {BASE}/docs/shell-summary.txt -> {summary!r}")


def main():
    launcher = load_launcher()
    import nolu_sdk._native as native  # noqa: E402 - after PYTHONPATH is known to hold it

    fake = launcher.FakeService()
    try:
        fake.seed_repo(ORG, API_KEY, REPO, FILES)
        say(f"fake service up (pid {fake.proc.pid}); seeded {ORG}/{REPO} with {sorted(FILES)}")
        asyncio.run(session(native, fake))
    except StepFailed as e:
        print(f"demo failed at step '{e.step}': {e}", file=sys.stderr)
        return 1
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        print("demo failed at step 'setup'", file=sys.stderr)
        return 1
    finally:
        fake.stop()
    say("demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
