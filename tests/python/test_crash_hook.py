"""The crash hook the import installs: each case crashes a fresh interpreter
and reads what it wrote to standard error."""

import os
import subprocess
import textwrap

import pytest

BANNER = "\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n".encode()
HANG = 60  # seconds: a bound against a hang, not a measurement

SEGFAULT = "import ctypes; ctypes.string_at(0)"
ABORT = "import os; os.abort()"
IN_THREAD = textwrap.dedent("""
    import ctypes, threading
    t = threading.Thread(target=ctypes.string_at, args=(0,))
    t.start()
    t.join()
""")

# glibc detects the second free while it holds the arena's lock, then
# aborts. With one arena the crashing thread's own allocations need that
# lock too, so anything on the signal path that allocates waits forever.
DOUBLE_FREE = textwrap.dedent("""
    import ctypes, threading
    libc = ctypes.CDLL("libc.so.6")
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    def free_twice():
        block = libc.malloc(2000)
        libc.free(block)
        libc.free(block)
    t = threading.Thread(target=free_twice)
    t.start()
    t.join()
""")


def crash(run_python, body, *args, uninstall=False, **kwargs):
    prefix = "import nolu_sdk._native as m\n"
    if uninstall:
        prefix += "m._uninstall_crash_handler()\n"
    return run_python(prefix + body, *args, **kwargs)


@pytest.mark.parametrize("body, signal, frame", [
    (SEGFAULT, -11, "strlen"),
    (ABORT, -6, "abort"),
    (IN_THREAD, -11, "strlen"),
], ids=["segfault", "abort", "thread"])
def test_fatal_signal_prints_banner_then_frames_and_keeps_its_exit(run_python, body, signal, frame):
    # Symbolising has its own time bounds (in a forked copy, against locks
    # the crash left held): on a busy machine they may run out and the raw
    # frames come instead, saying why. Such a crash is run again; one
    # symbolised report of the few is required.
    for _ in range(3):
        out = crash(run_python, body)
        assert out.returncode == signal, out.stderr.decode(errors="replace")
        assert len(BANNER) == 40
        assert out.stderr.startswith(BANNER)
        report = out.stderr[len(BANNER):].decode(errors="replace")
        if "not symbolised (" not in report:
            break
    assert "Stack trace (most recent call last)" in report
    assert frame in report
    assert report.count("#0 ") == 1


def test_uninstalled_hook_prints_nothing(run_python):
    out = crash(run_python, SEGFAULT, uninstall=True)
    assert out.returncode == -11
    assert b"Fatal crash" not in out.stderr


def test_previous_handler_still_runs_after_the_report(run_python):
    # faulthandler was installed before the import: our report comes first,
    # then the signal reaches faulthandler, then the default action.
    out = crash(run_python, SEGFAULT, "-X", "faulthandler")
    assert out.returncode == -11
    assert out.stderr.startswith(BANNER)
    assert b"Fatal Python error: Segmentation fault" in out.stderr
    assert out.stderr.index(b"Stack trace") < out.stderr.index(b"Fatal Python error")


def test_handler_installed_after_ours_is_left_alone_by_uninstall(run_python):
    # faulthandler enabled after the import replaces our action; detaching
    # ours must not put the old default back over it.
    body = "import faulthandler; faulthandler.enable(); m._uninstall_crash_handler(); " + SEGFAULT
    out = crash(run_python, body)
    assert out.returncode == -11
    assert b"Fatal crash" not in out.stderr
    assert b"Fatal Python error: Segmentation fault" in out.stderr


def test_abort_with_the_allocator_lock_held_still_ends_the_process(run_python):
    # The report waits about a second for the lock, then ends; a report that
    # deadlocks never does. The bound is against that hang, far from the
    # start and crash of an interpreter on a busy machine.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    for _ in range(3):
        try:
            out = crash(run_python, DOUBLE_FREE, timeout=HANG, env=env)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the crashing process was still running after {HANG} s")
        assert out.returncode == -6, out.stderr.decode(errors="replace")
        assert b"double free" in out.stderr
        report = out.stderr[out.stderr.index(BANNER) + len(BANNER):].decode(errors="replace")
        # The frames could not be symbolised, so they come as object+offset.
        assert "not symbolised (a lock that symbolising needs was held)" in report, report
        assert "libc.so.6+0x" in report and report.count("#0 ") == 1
