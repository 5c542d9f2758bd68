"""The main job's demo: it exits 0 with its transcript and leaves no fake
service behind."""

import os
import re
import subprocess

from conftest import NATIVE_PATH, PYTHON, REPO_ROOT


def test_demo_runs_its_session_and_leaves_no_fake_behind():
    env = dict(os.environ, PYTHONPATH=str(NATIVE_PATH))
    out = subprocess.run([PYTHON, str(REPO_ROOT / "scripts" / "demo.py")], capture_output=True, env=env,
                         timeout=120, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "demo finished"
    for expected in ["readdir ", "read ", "write ", "  modify_file docs/plan.md", "watch: another writer changed ", "checkpoint notes -> saved ",
                     "current_change notes -> change ", "closed: "]:
        assert any(line.startswith(expected) for line in lines), (expected, out.stdout)
    # The shell step: a listing and a grep of the repository, and a file
    # written by redirection that the filesystem then reads.
    assert "  docs/plan.md:2:2. write" in lines, out.stdout
    assert "read /demo-org/notes/docs/shell-summary.txt -> b'2 files in docs\\n'" in lines, out.stdout
    pid = int(re.search(r"fake service up \(pid (\d+)\)", out.stdout).group(1))
    assert not os.path.exists(f"/proc/{pid}"), "the fake outlived the demo"
