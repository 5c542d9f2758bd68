"""What the workload keeps of every call it makes: who made it, on what, with
which payload, and how it ended (its value, or the exception's class, errno
and message). Also the two judgements the checker makes of an exception on
its own: whether its error says the outcome is unknown, and whether its text
leaks the service's status or the protocol's wording."""

from __future__ import annotations

import asyncio
import re
import time
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, List, Optional, Tuple

# A call that has run this long is reported as a hang (and abandoned as a
# cancelled call would be). Writes queued behind a stalled one may take two
# of the client's retry budgets (30 s each).
HANG_S = 150.0

OK, RAISED, CANCELLED, HUNG, KILLED = "ok", "raised", "cancelled", "hung", "killed"

META_KEY = "w"  # the metadata key a writer task sets on its own file


class Killed(Exception):
    """The process making the call was killed before it answered."""

# Fragments of an error message by which a call says that the client cannot
# know whether its operation landed. The client has no such error yet; the
# by-hand run can add fragments (--unknown-outcome-text).
UNKNOWN_OUTCOME_TEXTS: List[str] = ["outcome unknown: "]


def error_says_outcome_unknown(exc_class: str, errno: Optional[int], message: str) -> bool:
    """Whether a raised call's error says its outcome is unknown: such a call
    may have landed (at most once), as a cancelled one may."""
    del exc_class, errno  # the client's coming error is told by its words
    return any(text in message for text in UNKNOWN_OUTCOME_TEXTS)


# Wording a caller must never see: the service's status texts (gRPC's
# descriptions of its codes, the codes' names, the status messages the
# workload's faults carry), the inode layer's own texts and protocol fields.
_WORDING = [
    ("status text", re.compile(r"code: '")),
    ("status text", re.compile(r"Some requested entity|The caller does not have permission|"
                               r"Deadline Exceeded|Resource exhausted|Socket closed|"
                               r"failed to connect to all addresses|Connection reset", re.I)),
    ("status code", re.compile(r"\b(UNAVAILABLE|RESOURCE_EXHAUSTED|PERMISSION_DENIED|NOT_FOUND|"
                               r"ALREADY_EXISTS|ABORTED|DEADLINE_EXCEEDED|FAILED_PRECONDITION|"
                               r"CANCELLED|UNAUTHENTICATED|DATA_LOSS|OUT_OF_RANGE)\b")),
    ("gRPC", re.compile(r"grpc|rpc error|status code", re.I)),
    ("posix errno", re.compile(r"posix errno")),
    ("detached inode", re.compile(r"stale \(detached\)|\binode \d+")),
    ("protocol field", re.compile(r"expected_last_op_id|last_op_id|op_id|evolog|watermark")),
    ("service status message", re.compile(r"workload fault")),
]

# The message every fault rule of the workload carries, so that the call log
# tells them apart and a caller seeing it has been shown the service's text.
FAULT_MESSAGE = "workload fault"


def protocol_wording(message: str) -> Optional[str]:
    """The kind of forbidden wording `message` holds, or None."""
    for kind, pattern in _WORDING:
        if pattern.search(message):
            return kind
    return None


@dataclass
class Call:
    n: int                   # order of issue over the whole run
    inst: str                # "i0", "i1", ...
    task: str                # "append0", "write0", "churn0"
    kind: str                # write, append, rm, mv, chmod, symlink, set_metadata; read, exists,
                             # stat, readlink, get_metadata
    path: str                # relative to the repository
    dest: Optional[str] = None
    payload: Optional[bytes] = None  # content written or appended; a link's target
    arg: Any = None          # chmod: the mode; set_metadata: (key, value); rm: "-r" when recursive
    purpose: str = ""        # "read-back" for a read checking the call before it, "probe" for one
                             # looking after a call of unknown outcome, "reader" for a reader task's,
                             # "propagation" and "quiet write" for the propagation episodes' calls
    via: Optional[str] = None  # the spelling the call used, when not `path` (through a link)
    cancel_after: Optional[float] = None
    cancel_steps: Optional[int] = None  # cancelled this many event loop steps after the call
    episode: Optional[int] = None  # the propagation episode a probe or write belongs to
    t0: float = 0.0
    t1: float = 0.0
    outcome: str = ""
    value: Any = None        # what a read or exists returned (reads: bytes or None; stat: the mode;
                             # readdir: the sorted names)
    size: Optional[int] = None  # what stat returned as the size
    exc_class: str = ""
    errno: Optional[int] = None
    message: str = ""
    filename: Optional[str] = None   # the error's file names
    filename2: Optional[str] = None
    episodes: Tuple[str, ...] = ()  # fault episodes under way while it ran

    @property
    def unknown(self) -> bool:
        """Whether the call may have landed though it did not answer success."""
        if self.outcome in (CANCELLED, HUNG, KILLED):
            return True
        return self.outcome == RAISED and error_says_outcome_unknown(self.exc_class, self.errno,
                                                                     self.message)

    @property
    def acked(self) -> bool:
        return self.outcome == OK

    @property
    def refused(self) -> bool:
        """Raised with an error that says nothing was changed."""
        return self.outcome == RAISED and not self.unknown

    def describe(self) -> str:
        recursive = self.kind == "rm" and self.arg == "-r"
        what = f"{self.kind}{' -r' if recursive else ''} {self.path}" + (f" (as {self.via})" if self.via else "") \
            + (f" -> {self.dest}" if self.dest else "")
        if self.payload is not None and self.kind in ("write", "append", "symlink"):
            what += f" {short(self.payload)}"
        if self.arg is not None and not recursive:
            what += f" {oct(self.arg) if isinstance(self.arg, int) else self.arg!r}"
        if self.outcome == RAISED:
            end = f"raised {self.exc_class}(errno {self.errno}) {self.message!r}"
        elif self.outcome == OK:
            end = "ok"
        else:
            end = self.outcome
        if self.cancel_steps is not None:
            end += f" (cancelled {self.cancel_steps} loop steps after the call)"
        return f"#{self.n} {what}: {end}"


def short(data: Optional[bytes], limit: int = 60) -> str:
    if data is None:
        return "absent"
    text = data.decode("utf-8", "replace")
    return repr(text if len(text) <= limit else text[:limit] + f"...({len(data)} bytes)")


class Recorder:
    """Makes the instances' calls and keeps what came of each."""

    def __init__(self):
        self.calls: List[Call] = []

    async def run(self, call: Call, make: Callable[[], Awaitable[Any]], cancel_style: str = "wait_for") -> Call:
        """Awaits `make()`, cancelled after `call.cancel_after` seconds when set
        (by `asyncio.wait_for`, or by cancelling its task when `cancel_style`
        is "cancel"), or when `call.cancel_steps` is set that many event loop
        steps after the call (its task cancelled at once, or after one
        `await asyncio.sleep(0)`), and records the outcome in `call`."""
        call.n = len(self.calls)
        self.calls.append(call)
        call.t0 = time.monotonic()
        limit = HANG_S if call.cancel_after is None else call.cancel_after
        try:
            if call.cancel_steps is not None:
                task = asyncio.ensure_future(make())
                for _ in range(call.cancel_steps):
                    await asyncio.sleep(0)
                task.cancel()
                try:
                    call.value = await asyncio.wait_for(asyncio.shield(task), HANG_S)
                    call.outcome = OK
                except asyncio.CancelledError:
                    call.outcome = CANCELLED
            elif call.cancel_after is not None and cancel_style == "cancel":
                task = asyncio.ensure_future(make())
                done, _ = await asyncio.wait({task}, timeout=call.cancel_after)
                if not done:
                    task.cancel()
                    try:
                        await task
                    except asyncio.CancelledError:
                        pass
                    except Exception:  # noqa: BLE001 - it ended on its own before the cancel
                        pass
                    if not task.cancelled() and task.exception() is None:
                        call.value = task.result()
                        call.outcome = OK
                    elif not task.cancelled():
                        self._raised(call, task.exception())
                    else:
                        call.outcome = CANCELLED
                else:
                    call.value = task.result()
                    call.outcome = OK
            else:
                call.value = await asyncio.wait_for(make(), limit)
                call.outcome = OK
        except asyncio.TimeoutError:
            call.outcome = CANCELLED if call.cancel_after is not None else HUNG
        except Exception as e:  # noqa: BLE001 - every failure is recorded
            self._raised(call, e)
        call.t1 = time.monotonic()
        return call

    @staticmethod
    def _raised(call: Call, e: BaseException):
        if isinstance(e, Killed):
            call.outcome = KILLED
            return
        call.outcome = RAISED
        call.exc_class = type(e).__name__
        call.errno = getattr(e, "errno", None)
        call.message = str(e)
        call.filename = getattr(e, "filename", None)
        call.filename2 = getattr(e, "filename2", None)
