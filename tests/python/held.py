"""Whether a caller got past a point while the service still held a call.

A call the fake holds is released by the test once the caller got past the
point it must reach without that call's answer (a call returned, a read
served). A caller that waits for the held call instead would wait forever:
after `patience` seconds a thread of its own releases the call, and the
guard says so. Nothing here times how fast anything is: the patience is a
bound against a hang."""

import threading


class HeldCall:
    """`with HeldCall(wait_held, release) as held:` ... `held.passed()` once the
    caller got past the point; then `held.released_first` is False unless the
    call had to be released before that."""

    def __init__(self, wait_held, release, patience=60):
        self._wait_held, self._release, self._patience = wait_held, release, patience
        self._passed = threading.Event()
        self.released_first = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self._wait_held()
        if not self._passed.wait(self._patience):
            self.released_first = True
            self._release()

    def passed(self):
        self._passed.set()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._passed.set()
        self._thread.join()
