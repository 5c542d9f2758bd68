"""The README's Python example runs as written, from the checkout, against
the fake service it starts itself."""

import os
import re
import subprocess

from conftest import NATIVE_PATH, PYTHON, REPO_ROOT


def test_the_readme_example_runs_as_written(tmp_path):
    readme = (REPO_ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert len(blocks) == 1, "the README has one Python example"
    example = tmp_path / "example.py"
    example.write_text(blocks[0])
    env = dict(os.environ, PYTHONPATH=str(NATIVE_PATH))
    out = subprocess.run([PYTHON, str(example)], cwd=REPO_ROOT, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] == ["['README.md']", "b'# Notes\\n'"], out.stdout
    # The event names the changed path or a directory above it.
    assert lines[2] in ("changed: /acme/notes", "changed: /acme/notes/from-elsewhere.txt"), out.stdout
    assert lines[3:] == ["0 ./todo.txt:1:ship it"], out.stdout
