"""Bash and ExecResult over the fake service: what a run gives back, the
state an object keeps between runs, runs taking turns, cancelling a queued
run, limits and the errors that end a run, and the arguments of bash()."""

import asyncio
import time

import pytest

from native_session import ROOT, bounded, connect


async def run(bash, script):
    result = await bounded(bash.exec(script))
    return result.stdout, result.stderr, result.exit_code


@pytest.mark.asyncio
async def test_a_run_gives_its_output_and_status_and_a_failing_script_is_no_error(native, fake_repo):
    fs = await connect(native, fake_repo)
    bash = fs.bash()
    assert await run(bash, "echo hi; echo err >&2; exit 3") == (b"hi\n", b"err\n", 3)
    out, err, code = await run(bash, f"cat {ROOT}/nope; echo after $?")
    assert (out, code) == (b"after 1\n", 0)
    assert b"nope" in err
    result = await bounded(bash.exec("true"))
    assert isinstance(result, native.ExecResult) and result.stdout == b"" and result.exit_code == 0
    with pytest.raises(AttributeError):
        result.exit_code = 1
    for cls in (native.Bash, native.ExecResult):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.asyncio
async def test_scripts_read_list_and_write_the_repository(native, fake_repo):
    fs = await connect(native, fake_repo)
    for name in ("b", "B", "a.txt", "a"):
        await bounded(fs.write(f"{ROOT}/order/{name}", b"x"))
    await bounded(fs.write(f"{ROOT}/bin.dat", b"\xff\xfe"))
    bash = fs.bash()
    assert await run(bash, f"ls {ROOT}/order") == (b"B\na\na.txt\nb\n", b"", 0)
    assert await run(bash, f"cd {ROOT}; grep -rn hi src | sort") == (b"src/main.py:1:print('hi')\n", b"", 0)
    out, err, code = await run(bash, f"cat {ROOT}/bin.dat; echo status $?")
    assert (out, code) == (b"status 1\n", 0)
    assert ("file is not valid UTF-8 (Nolu bash supports text files only; use `NoluFileSystem.read` "
            "for binary content)").encode() in err
    assert await run(bash, f"echo made > {ROOT}/new.txt && echo more >> {ROOT}/new.txt") == (b"", b"", 0)
    assert await bounded(fs.read(f"{ROOT}/new.txt")) == b"made\nmore\n"
    assert await run(bash, f"mv {ROOT}/new.txt {ROOT}/moved.txt && cat {ROOT}/moved.txt") == (b"made\nmore\n", b"", 0)
    assert not await bounded(fs.exists(f"{ROOT}/new.txt"))


@pytest.mark.asyncio
async def test_link_targets_up_to_4096_bytes(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash()
    out, err, code = await run(bash, f"ln -s {'x' * 4097} {ROOT}/long; echo $?")
    assert out == b"1\n" and b"name too long: 4097 > 4096" in err
    assert await run(bash, f"ln -s {'x' * 4096} {ROOT}/long; echo $?") == (b"0\n", b"", 0)


@pytest.mark.asyncio
async def test_variables_and_the_working_directory_carry_over_between_runs(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash()
    assert await run(bash, f"X=1; cd {ROOT}") == (b"", b"", 0)
    assert await run(bash, "echo $X; pwd") == (f"1\n{ROOT}\n".encode(), b"", 0)


@pytest.mark.asyncio
async def test_runs_of_one_object_take_turns_and_two_objects_overlap(native, fake_repo):
    fs = await connect(native, fake_repo)
    bash = fs.bash()
    # The second run starts while the first sleeps; it still sees the
    # first one's final value, never its intermediate one.
    first = bash.exec("X=1; sleep 0.3; X=2; echo $X")
    second = bash.exec("echo ${X:-unset}")
    assert [r.stdout for r in await bounded(asyncio.gather(first, second))] == [b"2\n", b"2\n"]

    slow = asyncio.ensure_future(fs.bash().exec("sleep 2; echo slow"))
    quick = await bounded(fs.bash().exec("echo quick"))
    assert quick.stdout == b"quick\n" and not slow.done()
    assert (await bounded(slow)).stdout == b"slow\n"


@pytest.mark.asyncio
async def test_cancelling_a_queued_run_leaves_the_others_alone(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash()
    running = bash.exec("sleep 0.3; N=${N:-0}; N=$((N+1)); echo one $N")
    queued = bash.exec("N=100; echo two")
    after = bash.exec("N=$((N+1)); echo three $N")
    await asyncio.sleep(0.05)
    queued.cancel()
    assert (await bounded(running)).stdout == b"one 1\n"
    assert (await bounded(after)).stdout == b"three 2\n"
    with pytest.raises(asyncio.CancelledError):
        await queued


@pytest.mark.asyncio
async def test_runs_take_their_turns_in_the_order_exec_was_called(native, fake_repo):
    # Each run's task may start on any of the runtime's threads; the turn is
    # the call's. A run given up while waiting is skipped, not reordered.
    bash = (await connect(native, fake_repo)).bash()
    for _ in range(5):
        # The first run holds the turn long enough for run 3 to be given up
        # while it waits.
        runs = [bash.exec(f'{"sleep 0.2; " if i == 0 else ""}X="$X {i}"; echo $X') for i in range(8)]
        assert runs[3].cancel()
        kept = [i for i in range(8) if i != 3]
        outs = [(await bounded(runs[i])).stdout.decode().split() for i in kept]
        assert outs == [[str(k) for k in kept[:n + 1]] for n in range(len(kept))]
        assert await run(bash, "X=") == (b"", b"", 0)


@pytest.mark.asyncio
async def test_cancelling_a_running_exec_leaves_the_object_usable(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash()
    running = bash.exec("sleep 5")
    await asyncio.sleep(0.2)
    running.cancel()
    assert await run(bash, "echo again") == (b"again\n", b"", 0)


@pytest.mark.asyncio
async def test_a_timeout_ends_the_run_and_the_object_runs_again(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash(timeout_ms=1500)
    with pytest.raises(RuntimeError) as raised:
        await bounded(bash.exec("echo lost; sleep 5"))
    assert str(raised.value) == "bash resource limit exceeded: execution timeout (1.5s)"
    assert await run(bash, "echo again") == (b"again\n", b"", 0)


@pytest.mark.asyncio
async def test_a_run_that_never_waits_leaves_the_event_loop_free(native, fake_repo):
    # A script that asks the service nothing still runs beside the loop:
    # other coroutines go on meanwhile, and a timeout around the call ends
    # it long before the run's own limit.
    bash = (await connect(native, fake_repo)).bash(timeout_ms=5000)
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    ticker = asyncio.ensure_future(tick())
    ran = time.thread_time()
    try:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(bash.exec("seq 1000000000 > /dev/null"), 0.5)
    finally:
        ticker.cancel()
    # The loop ran other coroutines meanwhile, and its thread did next to
    # none of the run's work: in CPU time, which a busy machine does not
    # stretch (the run's would be most of the half second).
    assert ticks >= 1
    assert time.thread_time() - ran < 0.1
    assert await run(bash, "echo again") == (b"again\n", b"", 0)


@pytest.mark.asyncio
async def test_command_count_limit_and_parse_errors(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash()
    assert await run(bash, ":\n" * 10_000) == (b"", b"", 0)
    with pytest.raises(RuntimeError) as raised:
        await bounded(bash.exec(":\n" * 10_001))
    assert str(raised.value) == "bash resource limit exceeded: maximum command count exceeded (10000)"
    with pytest.raises(ValueError, match=r"^parse error at line 1, column \d+: "):
        await bounded(bash.exec("if then"))


@pytest.mark.asyncio
async def test_output_beyond_the_interpreters_own_cap_arrives_whole(native, fake_repo):
    bash = (await connect(native, fake_repo)).bash()
    # seq 1 10000000 writes 78,888,897 bytes, more than the 64 MiB the
    # interpreter would keep of a stream itself.
    result = await bounded(bash.exec("seq 1 10000000"))
    assert result.exit_code == 0 and len(result.stdout) == 78_888_897
    assert result.stdout.startswith(b"1\n2\n") and result.stdout.endswith(b"\n9999999\n10000000\n")


@pytest.mark.asyncio
async def test_bash_options(native, fake_repo):
    fs = await connect(native, fake_repo)
    assert await run(fs.bash(env=None, cwd=None, timeout_ms=None), "echo $GREETING; pwd") == \
        await run(fs.bash(), "echo $GREETING; pwd")
    configured = fs.bash(env={"GREETING": "hello there"}, cwd=f"{ROOT}/src", timeout_ms=10_000)
    assert await run(configured, "echo $GREETING; pwd; cat main.py") == \
        (f"hello there\n{ROOT}/src\nprint('hi')\n".encode(), b"", 0)
    for kwargs, name in [
        ({"timeout_ms": -1}, "timeout_ms"),
        ({"timeout_ms": 2**64}, "timeout_ms"),
        ({"timeout_ms": 1.5}, "timeout_ms"),
        ({"env": {"A": 1}}, "env"),
        ({"env": {"A": None}}, "env"),
        ({"env": ["A"]}, "env"),
        ({"cwd": b"/"}, "cwd"),
    ]:
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            fs.bash(**kwargs)
    with pytest.raises(TypeError):
        fs.bash({"A": "1"})
    with pytest.raises(TypeError, match=r"^argument 'commands': "):
        fs.bash().exec(b"echo hi")


def test_an_exec_refused_for_want_of_an_event_loop_takes_no_turn(native, fake_repo):
    # exec() outside a running loop is refused; the runs called after it
    # must not wait for the refused one's turn.
    async def make():
        return (await connect(native, fake_repo)).bash()

    loop = asyncio.new_event_loop()
    try:
        bash = loop.run_until_complete(make())
        for _ in range(2):
            with pytest.raises(RuntimeError):
                bash.exec("echo refused")
        with pytest.raises(TypeError):
            bash.exec(1)

        async def three():
            return [await run(bash, f"echo {i}") for i in range(3)]

        assert loop.run_until_complete(three()) == [(f"{i}\n".encode(), b"", 0) for i in range(3)]
    finally:
        loop.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("code, words", [
    ("PERMISSION_DENIED", "the service denied permission"),
    ("INVALID_ARGUMENT", "the service refused it as invalid"),
])
async def test_the_shells_commands_say_a_refusal_of_the_service_in_words_of_the_call(native, fake_repo, code, words):
    # The service refuses every read of a blob and every operation for a
    # while: each command fails saying so as the module says it, in words of
    # the call, never the service's status text, an object's id or the
    # call's name; once the episode ends the same commands work. (A service
    # that cannot be reached is retried for the client's budget, half a
    # minute: nolu_fs_adapter_test runs that one with a shorter budget.)
    fake_repo.control("/changes/apply_ops", {
        "org": "acme", "repo": "widgets", "ops": [{"create_file": {"path": "pkg/m1/f9.txt", "content": "nine\n"}}]})
    fs = await connect(native, fake_repo)
    bash = fs.bash()
    script = f"cat {ROOT}/pkg/m1/f9.txt; echo x > {ROOT}/a.txt; echo $?; rm {ROOT}/README.md; ls {ROOT}/pkg/m1"
    fake_repo.add_fault("GetBlob", "fail", code=code, message="injected fault", count=0)
    fake_repo.add_fault("ApplyOps", "fail", code=code, message="injected fault", count=0)
    assert await run(bash, script) == (
        b"1\nf9.txt\n",
        f"cat: {ROOT}/pkg/m1/f9.txt: {words}\nbash: {ROOT}/a.txt: {words}\n"
        f"rm: cannot remove '{ROOT}/README.md': {words}\n".encode(), 0)
    fake_repo.control("/faults/clear", {})
    assert await run(bash, script) == (b"nine\n0\nf9.txt\n", b"", 0)
    assert await bounded(fs.read(f"{ROOT}/a.txt")) == b"x\n" and not await bounded(fs.exists(f"{ROOT}/README.md"))
