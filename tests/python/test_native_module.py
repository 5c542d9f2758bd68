"""Importing nolu_sdk._native: its contents, what the import does to the
process, the module functions, and the shape of its classes."""

import subprocess
import textwrap

import pytest

from conftest import NATIVE_PATH

MODULE_CONTENTS = [
    "_uninstall_crash_handler", "validate_layout", "set_benchmark_traceparent_override",
    "RepoConfig", "DiskCacheConfig", "NoluConfig", "FsStat", "ChangeInfo", "CheckpointResult",
    "_NativeWatchEvent", "_NativeNoluFileSystem", "_NativeNoluFileSystemWatcher", "Bash", "ExecResult",
]


def test_fresh_import_registers_contents_in_order_and_starts_nothing(run_python):
    code = textwrap.dedent("""
        import atexit, json, os
        tasks = len(os.listdir("/proc/self/task"))
        callbacks = atexit._ncallbacks()
        import nolu_sdk._native as m
        cfg = m.NoluConfig("acme", "key", [m.RepoConfig("r")],
                           disk_cache=m.DiskCacheConfig("/tmp/nolu-cache"))
        cfg.repos, cfg.disk_cache, cfg.mounted_repos
        print(json.dumps({
            "names": [k for k in vars(m) if not k.startswith("__")],
            "tasks": [tasks, len(os.listdir("/proc/self/task"))],
            "callbacks": [callbacks, atexit._ncallbacks()],
        }))
    """)
    out = run_python(code)
    assert out.returncode == 0, out.stderr.decode()
    import json
    result = json.loads(out.stdout)
    assert result["names"] == MODULE_CONTENTS
    tasks_before, tasks_after = result["tasks"]
    assert tasks_after == tasks_before, "import or config objects started a thread"
    assert result["callbacks"][1] == result["callbacks"][0] + 1


def test_module_file_is_stable_abi_without_libpython(native):
    path = NATIVE_PATH / "nolu_sdk" / "_native.abi3.so"
    assert path.exists()
    assert not (NATIVE_PATH / "nolu_sdk" / "__init__.py").exists()
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    needed = [line for line in dynamic.splitlines() if "NEEDED" in line]
    assert needed and not any("libpython" in line for line in needed), needed
    exported = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                              check=True).stdout
    assert " T PyInit__native" in exported


@pytest.mark.parametrize("value", [None, "", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"])
def test_set_benchmark_traceparent_override_accepts_text_or_none(native, value):
    assert native.set_benchmark_traceparent_override(value) is None
    assert native.set_benchmark_traceparent_override(traceparent=value) is None


@pytest.mark.parametrize("call, message", [
    (lambda m: m.set_benchmark_traceparent_override(5), "argument 'traceparent': "),
    (lambda m: m.set_benchmark_traceparent_override(b"x"), "argument 'traceparent': "),
    (lambda m: m.set_benchmark_traceparent_override(), "missing required argument 'traceparent'"),
    (lambda m: m.set_benchmark_traceparent_override("a", "b"), "takes at most 1 positional argument"),
    (lambda m: m.set_benchmark_traceparent_override(tp="a"), "unexpected keyword argument 'tp'"),
    (lambda m: m.validate_layout(None), "argument 'layout_json': "),
    (lambda m: m._uninstall_crash_handler(1), "takes no arguments"),
])
def test_module_functions_refuse_bad_arguments(native, call, message):
    with pytest.raises(TypeError) as info:
        call(native)
    assert message in str(info.value)


def test_function_docs_and_signatures(native):
    assert native.set_benchmark_traceparent_override.__doc__.startswith(
        "Install or clear the process-local benchmark traceparent override.")
    assert native.set_benchmark_traceparent_override.__text_signature__ == "(traceparent)"
    assert native.validate_layout.__text_signature__ == "(layout_json)"
    assert "without mounting" in native.validate_layout.__doc__


@pytest.mark.parametrize("name", ["RepoConfig", "DiskCacheConfig", "NoluConfig"])
def test_classes_are_immutable_final_heap_types(native, name):
    cls = getattr(native, name)
    assert cls.__module__ == "nolu_sdk._native"
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_uninstall_crash_handler_twice_and_at_exit(run_python):
    # Calling it by hand, twice, leaves the exit hook a no-op; the process
    # still exits cleanly.
    out = run_python("import nolu_sdk._native as m; print(m._uninstall_crash_handler(), "
                     "m._uninstall_crash_handler())")
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().strip() == "None None"


def test_second_import_does_not_reinstall_a_detached_hook(run_python):
    code = textwrap.dedent("""
        import ctypes, sys
        import nolu_sdk._native as m
        m._uninstall_crash_handler()
        del sys.modules["nolu_sdk._native"]
        import nolu_sdk._native as again
        assert again is not m
        ctypes.string_at(0)
    """)
    out = run_python(code)
    assert out.returncode == -11
    assert b"Fatal crash" not in out.stderr
