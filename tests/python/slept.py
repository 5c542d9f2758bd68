"""How long the calling thread slept during a block: its wall time less the
time it ran and the time it waited for a CPU (the kernel's schedstat). That
is the time a thread spent waiting on something else, such as a loop's
thread blocked on the service, however busy the machine is: a busy machine
makes a thread wait for a CPU, not sleep."""

import contextlib
import time


def _waited_for_cpu_s() -> float:
    with open("/proc/thread-self/schedstat") as f:
        return int(f.read().split()[1]) / 1e9


class Slept:
    seconds = 0.0


@contextlib.contextmanager
def slept():
    """`with slept() as during: ...`, then `during.seconds`."""
    during = Slept()
    waited, ran, start = _waited_for_cpu_s(), time.thread_time(), time.monotonic()
    try:
        yield during
    finally:
        during.seconds = (time.monotonic() - start) - (time.thread_time() - ran) - (_waited_for_cpu_s() - waited)
