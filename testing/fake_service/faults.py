"""Fault injection rules and the call log of the fake service.

A test registers rules per method through the control API; every call of
that method consults the rules before it is served.  The call log records
every call (gRPC and REST) with its request, metadata and final status.
"""

from __future__ import annotations

import bisect
import threading
import time
from typing import Any, Dict, List, Optional

# Actions a rule takes on a whole call; a call takes at most one of them.
CALL_ACTIONS = {"fail", "fail_after", "delay", "hold", "drop_stream", "truncate", "omit_field",
                "set_field", "corrupt", "endless", "repeat_page_token", "reset_connection",
                "close_connection", "bad_reply", "no_reply", "abort_stream", "raise"}
# Actions a rule takes on single messages of a server stream, as they are sent:
# `count` counts messages, and `match` applies to the message.
MESSAGE_ACTIONS = {"delay_message", "hold_message"}
ACTIONS = CALL_ACTIONS | MESSAGE_ACTIONS

GRPC_CODES = {
    "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
    "UNAUTHENTICATED",
}
_CODE_NUMBERS = {
    0: "OK", 1: "CANCELLED", 2: "UNKNOWN", 3: "INVALID_ARGUMENT", 4: "DEADLINE_EXCEEDED",
    5: "NOT_FOUND", 6: "ALREADY_EXISTS", 7: "PERMISSION_DENIED", 8: "RESOURCE_EXHAUSTED",
    9: "FAILED_PRECONDITION", 10: "ABORTED", 11: "OUT_OF_RANGE", 12: "UNIMPLEMENTED",
    13: "INTERNAL", 14: "UNAVAILABLE", 15: "DATA_LOSS", 16: "UNAUTHENTICATED",
}


class RuleError(ValueError):
    pass


def normalise_code(code) -> str:
    if isinstance(code, int) and not isinstance(code, bool):
        if code in _CODE_NUMBERS:
            return _CODE_NUMBERS[code]
        raise RuleError(f"unknown status code {code}")
    if isinstance(code, str) and code.upper() in GRPC_CODES:
        return code.upper()
    raise RuleError(f"unknown status code {code!r}")


class Rule:
    def __init__(self, rule_id: int, spec: Dict[str, Any]):
        self.id = rule_id
        self.method = spec.get("method")
        if not isinstance(self.method, str) or not self.method:
            raise RuleError("'method' is required")
        self.action = spec.get("action")
        if self.action not in ACTIONS:
            raise RuleError(f"unknown action {self.action!r}; one of {sorted(ACTIONS)}")
        self.count = int(spec.get("count", 1))   # 0: every matching call until cleared
        self.skip = int(spec.get("skip", 0))     # matching calls let through first
        self.code = normalise_code(spec.get("code", "UNAVAILABLE"))
        self.message = str(spec.get("message", "injected fault"))
        self.seconds = float(spec.get("seconds", 0.0))
        self.after_messages = int(spec.get("after_messages", 0))
        self.field = spec.get("field")
        self.match = spec.get("match") or {}
        self.http_status = spec.get("http_status")
        self.body = spec.get("body")
        if self.action in ("omit_field", "set_field") and not isinstance(self.field, str):
            raise RuleError(f"'field' is required for {self.action}")
        if self.action == "set_field" and "value" not in spec:
            raise RuleError("'value' is required for set_field")
        self.value = spec.get("value")
        self.at_message = spec.get("at_message")
        if not isinstance(self.match, dict):
            raise RuleError("'match' must be an object")
        if self.http_status is not None:
            self.http_status = int(self.http_status)
        self.fired = 0
        self.spec = dict(spec)

    def matches(self, method: str, request: Any) -> bool:
        if self.method not in (method, "*"):
            return False
        if self.method == "*" and method.startswith("rest."):
            return False
        if not self.match:
            return True
        if not isinstance(request, dict):
            return False
        return all(_match(request, key, want) for key, want in self.match.items())

    def describe(self) -> Dict[str, Any]:
        out = dict(self.spec)
        out.update({"id": self.id, "fired": self.fired, "remaining": self.count,
                    "skip_remaining": self.skip})
        return out


def _values_at(value: Any, parts: List[str]) -> List[Any]:
    """The values at a dotted path; a list on the way contributes every element."""
    if isinstance(value, list):
        return [v for element in value for v in _values_at(element, parts)]
    if not parts:
        return [value]
    if not isinstance(value, dict) or parts[0] not in value:
        return []
    return _values_at(value[parts[0]], parts[1:])


_OP_PATH_FIELDS = ("path", "from_path", "to_path")


def _match(request: Dict[str, Any], key: str, want: Any) -> bool:
    """`key` is a field name or a dotted path through the request's JSON (any element
    of a list may match); "op_path" matches an ApplyOps request one of whose
    operations names that path, "op_kind" one holding an operation of that kind."""
    if key == "op_kind":
        ops = _values_at(request, ["messages", "ops"])
        return any(isinstance(op, dict) and want in op for op in ops)
    if key == "op_path":
        ops = _values_at(request, ["messages", "ops"])
        return any(op_args.get(f) == want for op in ops if isinstance(op, dict)
                   for op_args in op.values() if isinstance(op_args, dict)
                   for f in _OP_PATH_FIELDS)
    return any(v == want for v in _values_at(request, key.split(".")))


class HeldCall:
    def __init__(self, hold_id: int, rule_id: int, method: str, seq: int):
        self.id = hold_id
        self.rule_id = rule_id
        self.method = method
        self.seq = seq
        self.event = threading.Event()
        self.fail_code: Optional[str] = None
        self.fail_message: str = ""


class Faults:
    """Rules, held calls and the call log, behind one condition variable."""

    def __init__(self):
        self.cond = threading.Condition()
        self.rules: List[Rule] = []
        self.next_rule = 1
        self.held: Dict[int, HeldCall] = {}
        self.next_hold = 1
        self.calls: List[Dict[str, Any]] = []
        self.next_seq = 1
        self.watchers: Dict[str, int] = {}
        self.shutting_down = False
        # Open watch streams (id -> record) and the ends the control API asked for.
        self.streams: Dict[int, Dict[str, Any]] = {}
        self.next_stream = 1
        self.bugs = 0

    # ---------------------------------------------------------------- rules

    def add(self, spec: Dict[str, Any]) -> Rule:
        with self.cond:
            rule = Rule(self.next_rule, spec)
            self.next_rule += 1
            self.rules.append(rule)
            return rule

    def clear(self, method: Optional[str] = None):
        with self.cond:
            self.rules = [r for r in self.rules if method is not None and r.method != method]

    def take(self, method: str, request: Any, actions=CALL_ACTIONS) -> Optional[Rule]:
        """The rule (one of `actions`) that applies to this call or message, consumed;
        None lets it through."""
        with self.cond:
            for rule in self.rules:
                if rule.action not in actions or not rule.matches(method, request):
                    continue
                if rule.skip > 0:
                    rule.skip -= 1
                    return None
                rule.fired += 1
                if rule.count > 0:
                    rule.count -= 1
                    if rule.count == 0:
                        self.rules.remove(rule)
                return rule
            return None

    def has_message_rules(self, method: str) -> bool:
        with self.cond:
            return any(r.action in MESSAGE_ACTIONS and r.method in (method, "*")
                       for r in self.rules)

    # ----------------------------------------------------------------- holds

    def hold(self, rule: Rule, method: str, seq: int) -> HeldCall:
        """Blocks the calling thread until the held call is released."""
        with self.cond:
            held = HeldCall(self.next_hold, rule.id, method, seq)
            self.next_hold += 1
            self.held[held.id] = held
            self.cond.notify_all()
            if self.shutting_down:
                held.event.set()
        held.event.wait()
        with self.cond:
            self.held.pop(held.id, None)
            self.cond.notify_all()
        return held

    def release(self, hold_id: Optional[int] = None, method: Optional[str] = None,
                code: Optional[str] = None, message: str = "injected fault") -> int:
        with self.cond:
            n = 0
            for held in list(self.held.values()):
                if hold_id is not None and held.id != hold_id:
                    continue
                if method is not None and held.method != method:
                    continue
                held.fail_code = code
                held.fail_message = message
                held.event.set()
                # No longer held from now on, though its thread may not have
                # woken yet: a wait for the next held call must not count it.
                del self.held[held.id]
                n += 1
            if n:
                self.cond.notify_all()
            return n

    def release_all(self):
        with self.cond:
            self.shutting_down = True
            for held in self.held.values():
                held.event.set()
            self.cond.notify_all()

    def held_list(self) -> List[Dict[str, Any]]:
        with self.cond:
            return [{"id": h.id, "rule": h.rule_id, "method": h.method, "seq": h.seq}
                    for h in self.held.values()]

    # -------------------------------------------------------------- call log

    def begin(self, method: str, request: Any, metadata: Dict[str, str],
              peer: Optional[str] = None) -> Dict[str, Any]:
        with self.cond:
            entry = {"seq": self.next_seq, "method": method, "request": request,
                     "metadata": metadata, "peer": peer, "status": None, "message": None,
                     "fault": None, "messages_sent": 0, "ran": False,
                     "began_at": time.monotonic(), "applying_at": None}
            self.next_seq += 1
            self.calls.append(entry)
            self.cond.notify_all()
            return entry

    def finish(self, entry: Dict[str, Any], status: str, message: str = ""):
        with self.cond:
            entry["status"] = status
            entry["message"] = message
            self.cond.notify_all()

    def update(self, entry: Dict[str, Any], **fields):
        with self.cond:
            entry.update(fields)
            self.cond.notify_all()

    def call_list(self, method: Optional[str] = None,
                  since_seq: Optional[int] = None) -> List[Dict[str, Any]]:
        with self.cond:
            # Entries are kept in the order of their seq.
            start = 0 if since_seq is None else bisect.bisect_left(self.calls, since_seq,
                                                                   key=lambda c: c["seq"])
            return [dict(c) for c in self.calls[start:] if method is None or c["method"] == method]

    def clear_calls(self, through_seq: Optional[int] = None):
        with self.cond:
            if through_seq is None:
                self.calls = []
            else:
                # Finished entries up to through_seq; running calls keep theirs.
                self.calls = [c for c in self.calls
                              if c["seq"] > through_seq or c["status"] is None]

    # -------------------------------------------------------------- watchers

    def watcher_delta(self, method: str, delta: int):
        with self.cond:
            self.watchers[method] = self.watchers.get(method, 0) + delta
            self.cond.notify_all()

    # -------------------------------------------------------- watch streams

    def stream_open(self, method: str, change: str) -> int:
        with self.cond:
            sid = self.next_stream
            self.next_stream += 1
            self.streams[sid] = {"method": method, "change": change, "end": None}
            return sid

    def stream_close(self, sid: int):
        with self.cond:
            self.streams.pop(sid, None)

    def end_streams(self, method: Optional[str], change: Optional[str], code: str,
                    message: str) -> int:
        """Asks the open watch streams (of `method`, of `change`) to end with a status."""
        with self.cond:
            n = 0
            for rec in self.streams.values():
                if (method is None or rec["method"] == method) and \
                        (change is None or rec["change"] == change) and rec["end"] is None:
                    rec["end"] = (code, message)
                    n += 1
            return n

    def stream_end(self, sid: int):
        with self.cond:
            rec = self.streams.get(sid)
            return rec["end"] if rec else None

    def bug(self):
        with self.cond:
            self.bugs += 1

    # ------------------------------------------------------------------ wait

    def _count(self, condition: str, method: Optional[str]) -> int:
        if condition == "calls":
            return sum(1 for c in self.calls if method is None or c["method"] == method)
        if condition == "finished":
            return sum(1 for c in self.calls
                       if (method is None or c["method"] == method) and c["status"] is not None)
        if condition == "held":
            return sum(1 for h in self.held.values() if method is None or h.method == method)
        if condition == "watchers":
            if method is None:
                return sum(self.watchers.values())
            return self.watchers.get(method, 0)
        raise RuleError(f"unknown condition {condition!r}")

    def wait(self, condition: str, method: Optional[str], count: int, timeout: float) -> int:
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                n = self._count(condition, method)
                if n >= count:
                    return n
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        f"timed out waiting for {count} {condition} of {method or 'any method'}"
                        f" (have {n})")
                self.cond.wait(left)
