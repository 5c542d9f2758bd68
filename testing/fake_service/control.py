"""Control API of the fake: JSON over HTTP for tests (see README.md)."""

from __future__ import annotations

import base64
import json
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict

from faults import Faults, RuleError, normalise_code
from model import (DEFAULT_SETTINGS, MODE_EXECUTABLE, MODE_REGULAR, MODE_SUBMODULE,
                   MODE_SYMLINK, ZERO_OID, ConflictRec, FakeError, FileEntry, Model,
                   OpEventRec, Repo, change_text, now_ns, parse_change_text, parse_hex_oid)
from rest import repo_record


class ControlError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


_STATUS_OF_CODE = {"NOT_FOUND": 404, "ALREADY_EXISTS": 409}


def _need(body: Dict[str, Any], key: str):
    if key not in body or body[key] is None:
        raise ControlError(400, f"'{key}' is required")
    return body[key]


def _content(spec: Any, what: str) -> bytes:
    if isinstance(spec, str):
        return spec.encode()
    if isinstance(spec, dict):
        if "content_b64" in spec:
            return base64.b64decode(spec["content_b64"])
        if "content" in spec:
            return str(spec["content"]).encode()
        return b""
    raise ControlError(400, f"{what}: expected a string or an object")


def seed_entry(repo: Repo, path: str, spec: Any) -> FileEntry:
    """One file of a seed: "text", or {content|content_b64, mode|executable}, {symlink}
    or {submodule}."""
    if isinstance(spec, dict) and "symlink" in spec:
        return FileEntry(MODE_SYMLINK, repo.put_blob(str(spec["symlink"]).encode()))
    if isinstance(spec, dict) and "submodule" in spec:
        return FileEntry(MODE_SUBMODULE, parse_hex_oid(spec["submodule"]))
    mode = MODE_REGULAR
    if isinstance(spec, dict):
        if spec.get("executable"):
            mode = MODE_EXECUTABLE
        if "mode" in spec:
            mode = str(spec["mode"])
            if mode not in (MODE_REGULAR, MODE_EXECUTABLE):
                raise ControlError(400, f"{path}: mode must be \"100644\" or \"100755\"")
    return FileEntry(mode, repo.put_blob(_content(spec, path)))


def apply_seed(repo: Repo, base_files: Dict[str, FileEntry], files: Dict[str, Any],
               replace: bool) -> Dict[str, FileEntry]:
    out = {} if replace else dict(base_files)
    if not isinstance(files, dict):
        raise ControlError(400, "'files' must be an object of path -> content")
    for path, spec in files.items():
        if spec is None:
            prefix = path + "/"
            for p in [p for p in out if p == path or p.startswith(prefix)]:
                del out[p]
            continue
        out[path] = seed_entry(repo, path, spec)
    return out


def change_summary(repo: Repo, ch) -> Dict[str, Any]:
    live_tree, _ = repo.change_tree(ch)
    commit = repo.commits[ch.commit]
    return {
        "change_id": change_text(ch.id),
        "commit_oid": ch.commit.hex(),
        "commit_tree_oid": commit.tree.hex(),
        "tree_oid": live_tree.hex(),
        "last_op_id": ch.last_op_id,
        "evolog_id": ch.evolog_id,
        "description": commit.message,
        "parent_change_ids": [change_text(p) for p in ch.parent_change_ids],
        "conflicted": bool(ch.conflicts),
    }


def _op_from_json(repo: Repo, op: Dict[str, Any]) -> tuple:
    if not isinstance(op, dict) or len(op) != 1:
        raise ControlError(400, "each operation is an object with exactly one key")
    (kind, args), = op.items()
    if not isinstance(args, dict):
        raise ControlError(400, f"{kind}: arguments must be an object")

    def content():
        if "blob_oid" in args:
            return ("blob", parse_hex_oid(args["blob_oid"]))
        if "content_b64" in args or "content" in args:
            return ("inline", _content(args, kind))
        return None

    if kind == "create_file":
        return ("create_file", _need(args, "path"), content(), int(args.get("mode", 100644)))
    if kind == "modify_file":
        return ("modify_file", _need(args, "path"), content())
    if kind == "delete":
        return ("delete", _need(args, "path"), bool(args.get("recursive", False)))
    if kind == "move":
        return ("move", _need(args, "from_path"), _need(args, "to_path"))
    if kind == "set_mode":
        return ("set_mode", _need(args, "path"), int(_need(args, "mode")))
    if kind == "symlink":
        return ("symlink", _need(args, "path"), _need(args, "target"))
    raise ControlError(400, f"unknown operation '{kind}'")


class Control:
    def __init__(self, model: Model, faults: Faults, service):
        self.model = model
        self.faults = faults
        self.service = service
        self.routes: Dict[str, Callable[[Dict[str, Any]], Any]] = {
            "/health": lambda b: {"ok": True, "bugs": self.faults.bugs},
            "/reset": self.reset,
            "/orgs": self.create_org,
            "/repos": self.create_repo,
            "/repos/alias": self.add_alias,
            "/repos/delete": self.delete_repo,
            "/seed": self.seed,
            "/bookmarks": self.set_bookmark,
            "/bookmarks/delete": self.delete_bookmark,
            "/changes/create": self.create_change,
            "/changes/apply_ops": self.apply_ops,
            "/changes/snapshot": self.snapshot,
            "/changes/describe": self.describe,
            "/changes/rewrite": self.rewrite,
            "/changes/conflicts": self.set_conflicts,
            "/changes/op_event": self.op_event,
            "/streams/end": self.end_streams,
            "/xattrs/set": self.set_xattrs,
            "/state": self.state,
            "/file": self.file,
            "/settings": self.settings,
            "/faults": self.add_fault,
            "/faults/list": lambda b: {"rules": [r.describe() for r in self.faults.rules]},
            "/faults/clear": self.clear_faults,
            "/held": lambda b: {"held": self.faults.held_list()},
            "/release": self.release,
            "/calls": self.calls,
            "/calls/clear": self.clear_calls,
            "/wait": self.wait,
        }

    # --------------------------------------------------------------- helpers

    def repo(self, body) -> Repo:
        return self.model.repo_by_name(_need(body, "org"), _need(body, "repo"))

    def change(self, repo: Repo, body, key: str = "change"):
        spec = body.get(key)
        if spec is None:
            ch = repo.head_change()
            if ch is None:
                raise ControlError(409, f"repository has no bookmark '{repo.default_bookmark}'")
            return ch
        return repo.resolve_revspec(spec)

    # -------------------------------------------------------------- tenants

    def reset(self, body):
        self.model.reset()
        self.faults.clear()
        self.faults.clear_calls()
        self.faults.release()
        self.faults.bugs = 0
        return {"ok": True}

    def create_org(self, body):
        org = self.model.create_org(_need(body, "name"), _need(body, "api_key"))
        return {"name": org.name}

    def create_repo(self, body):
        created_text = body.get("created_at")
        repo = self.model.create_repo(
            _need(body, "org"), _need(body, "name"), body.get("default_bookmark", "main"),
            body.get("id"), None, body.get("tags") or {}, body.get("upstream"))
        if created_text is not None:
            repo.created_at_text = str(created_text)
        files = apply_seed(repo, {}, body.get("files") or {}, replace=True)
        ch = repo.seed_change(ZERO_OID, files, body.get("message", "initial commit"))
        repo.set_ref("refs/heads/" + repo.default_bookmark, ch.commit)
        out = repo_record(repo)
        out.update(change_summary(repo, ch))
        out["repo_id"] = repo.id
        return out

    def delete_repo(self, body):
        repo = self.model.delete_repo(_need(body, "org"), _need(body, "name"))
        return {"deleted": repo.name, "repo_id": repo.id}

    def add_alias(self, body):
        repo = self.model.add_alias(_need(body, "org"), _need(body, "repo"), _need(body, "alias"))
        return {"alias": body["alias"], "repo": repo.name, "repo_id": repo.id}

    def seed(self, body):
        repo = self.repo(body)
        bookmark = body.get("bookmark", repo.default_bookmark)
        ref = repo.refs.get("refs/heads/" + bookmark)
        if "base" in body:
            base = repo.resolve_revspec(body["base"]).commit if body["base"] else ZERO_OID
        else:
            base = ref.target if ref else ZERO_OID
        files = apply_seed(repo, repo.files_of_tree(repo.commit(base).tree),
                           _need(body, "files"), bool(body.get("replace", False)))
        ch = repo.seed_change(base, files, body.get("message", "seed"))
        if bookmark:
            repo.set_ref("refs/heads/" + bookmark, ch.commit)
        self.model.changed.notify_all()
        out = change_summary(repo, ch)
        out["blobs"] = {p: e.oid.hex() for p, e in sorted(files.items())
                        if e.mode != MODE_SUBMODULE}
        return out

    def set_bookmark(self, body):
        repo = self.repo(body)
        name = _need(body, "name")
        if body.get("commit_oid"):
            target = parse_hex_oid(body["commit_oid"])
            repo.commit(target)
        else:
            target = repo.resolve_revspec(_need(body, "change")).commit
        repo.set_ref("refs/heads/" + name, target)
        ref = repo.refs["refs/heads/" + name]
        ch = repo.change_of_commit(target)
        return {"ref_name": "refs/heads/" + name, "commit_oid": target.hex(),
                "update_seq": ref.update_seq,
                "change_id": change_text(ch.id) if ch else None}

    def delete_bookmark(self, body):
        repo = self.repo(body)
        name = "refs/heads/" + _need(body, "name")
        if repo.refs.pop(name, None) is None:
            raise ControlError(404, f"bookmark '{body['name']}' not found")
        return {"ok": True}

    # ------------------------------------------------------ changes elsewhere

    def create_change(self, body):
        repo = self.repo(body)
        base = self.change(repo, body, "base").commit
        ch = repo.create_change([base], body.get("message", ""))
        return change_summary(repo, ch)

    def apply_ops(self, body):
        repo = self.repo(body)
        ch = self.change(repo, body)
        ops = [_op_from_json(repo, op) for op in _need(body, "ops")]
        _, last, op_ids = repo.apply_ops(ch, ops, body.get("expected_last_op_id"))
        out: Dict[str, Any] = {"op_ids": op_ids}
        if body.get("snapshot", True):
            repo.snapshot(ch, None, body.get("message"))
        out.update(change_summary(repo, ch))
        return out

    def snapshot(self, body):
        repo = self.repo(body)
        ch = self.change(repo, body)
        states, _ = repo.snapshot(ch, body.get("expected_last_op_id"), body.get("message"))
        out = change_summary(repo, ch)
        out["path_tree_states"] = {p: (t.hex() if t else None) for p, t in states}
        return out

    def describe(self, body):
        repo = self.repo(body)
        ch = self.change(repo, body)
        repo.describe(ch, _need(body, "description"))
        return change_summary(repo, ch)

    def rewrite(self, body):
        repo = self.repo(body)
        ch = self.change(repo, body)
        files = apply_seed(repo, ch.files, _need(body, "files"),
                           bool(body.get("replace", False)))
        repo.rewrite_files(ch, files, body.get("message", repo.commits[ch.commit].message))
        return change_summary(repo, ch)

    def set_conflicts(self, body):
        repo = self.repo(body)
        ch = self.change(repo, body)

        def blob(spec):
            if isinstance(spec, dict) and "blob_oid" in spec:
                return parse_hex_oid(spec["blob_oid"])
            return repo.put_blob(_content(spec, "conflict term"))

        repo.set_conflicts(ch, [ConflictRec(_need(c, "path"), [blob(a) for a in c.get("adds", [])],
                                            [blob(r) for r in c.get("removes", [])])
                                for c in _need(body, "conflicts")])
        out = change_summary(repo, ch)
        out["conflicts"] = [{"path": c.path, "adds": [a.hex() for a in c.adds],
                             "removes": [r.hex() for r in c.removes]} for c in ch.conflicts]
        return out

    def op_event(self, body):
        """Appends an op event as it stands to the change's op stream. Without `op_id`
        it is a new operation that changes no file (the change's `last_op_id` rises);
        with one, only the event is sent (a duplicated, older or foreign event)."""
        repo = self.repo(body)
        ch = self.change(repo, body)
        invalidations = [(str(_need(i, "path")), bool(i.get("recursive", False)))
                         for i in body.get("invalidations", [])]
        invalidations += [(str(p), False) for p in body.get("paths", [])]
        t = now_ns()
        if body.get("op_id") is None:
            op_id = repo.next_op(ch, t, invalidations)
        else:
            op_id = int(body["op_id"])
            ch.ops.append(OpEventRec(ch.id, op_id, t, invalidations))
        if body.get("event_change_id") is not None:
            ch.ops[-1].change_id = parse_change_text(body["event_change_id"])
        out = change_summary(repo, ch)
        out["op_id"] = op_id
        return out

    def end_streams(self, body):
        code = normalise_code(body.get("code", "UNAVAILABLE"))
        n = self.faults.end_streams(body.get("method"), body.get("change_id"), code,
                                    str(body.get("message", "injected fault")))
        return {"ended": n}

    def set_xattrs(self, body):
        repo = self.repo(body)
        path = _need(body, "path")
        attrs = repo.xattrs.setdefault(path, {})
        for name, value in _need(body, "xattrs").items():
            if value is None:
                attrs.pop(name, None)
            else:
                attrs[name] = value.encode() if isinstance(value, str) else \
                    base64.b64decode(value["value_b64"])
        if not attrs:
            repo.xattrs.pop(path, None)
        return {"xattrs": {k: v.decode("utf-8", "replace") for k, v in attrs.items()}}

    # ------------------------------------------------------------- reading

    def _file_json(self, repo: Repo, path: str, entry: FileEntry) -> Dict[str, Any]:
        out: Dict[str, Any] = {"mode": entry.mode, "oid": entry.oid.hex()}
        if entry.mode == MODE_SUBMODULE:
            return out
        data = repo.blobs[entry.oid]
        out["size"] = len(data)
        out["content_b64"] = base64.b64encode(data).decode()
        try:
            out["content"] = data.decode()
        except UnicodeDecodeError:
            out["content"] = None
        if entry.mode == MODE_SYMLINK:
            out["symlink"] = data.decode("utf-8", "replace")
        return out

    def state(self, body):
        repo = self.repo(body)
        changes = []
        for ch in repo.changes.values():
            s = change_summary(repo, ch)
            s["files"] = {p: self._file_json(repo, p, e) for p, e in sorted(ch.files.items())}
            s["op_ids"] = [e.op_id for e in ch.ops]
            s["evolog_ids"] = [e.id for e in ch.evolog]
            changes.append(s)
        head = repo.head_change()
        return {
            "repo": repo_record(repo),
            "repo_id": repo.id,
            "head_change_id": change_text(head.id) if head else None,
            "refs": {n: {"commit_oid": r.target.hex(), "update_seq": r.update_seq,
                         "change_id": (change_text(c.id) if (c := repo.change_of_commit(
                             r.target)) else None)}
                     for n, r in sorted(repo.refs.items())},
            "changes": changes,
            "xattrs": {p: {k: v.decode("utf-8", "replace") for k, v in a.items()}
                       for p, a in sorted(repo.xattrs.items())},
        }

    def file(self, body):
        repo = self.repo(body)
        ch = self.change(repo, body)
        path = _need(body, "path")
        entry = ch.files.get(path)
        if entry is None:
            raise ControlError(404, f"path not found: '{path}'")
        out = self._file_json(repo, path, entry)
        out["path"] = path
        out["change_id"] = change_text(ch.id)
        return out

    def settings(self, body):
        for key, value in body.items():
            if key not in DEFAULT_SETTINGS:
                raise ControlError(400, f"unknown setting '{key}'")
            if isinstance(DEFAULT_SETTINGS[key], dict):
                unknown = set(value) - set(DEFAULT_SETTINGS[key])
                if unknown:
                    raise ControlError(400, f"unknown fields in '{key}': {sorted(unknown)}")
                self.model.settings[key].update(value)
            else:
                self.model.settings[key] = value
        if self.model.settings["mode_form"] not in ("decimal", "octal"):
            raise ControlError(400, "mode_form must be \"decimal\" or \"octal\"")
        if self.model.settings["response_compression"] not in ("none", "gzip"):
            raise ControlError(400, "response_compression must be \"none\" or \"gzip\"")
        return {"settings": self.model.settings}

    # --------------------------------------------------------------- faults

    def add_fault(self, body):
        rule = self.faults.add(body)
        return {"id": rule.id}

    def clear_faults(self, body):
        self.faults.clear(body.get("method"))
        return {"ok": True}

    def release(self, body):
        code = normalise_code(body["code"]) if body.get("code") is not None else None
        n = self.faults.release(body.get("id"), body.get("method"), code,
                                body.get("message", "injected fault"))
        return {"released": n}

    def calls(self, body):
        since = body.get("since_seq")
        return {"calls": self.faults.call_list(body.get("method"),
                                               None if since is None else int(since))}

    def clear_calls(self, body):
        through = body.get("through_seq")
        self.faults.clear_calls(None if through is None else int(through))
        return {"ok": True}

    def wait(self, body):
        try:
            n = self.faults.wait(body.get("condition", "calls"), body.get("method"),
                                 int(body.get("count", 1)), float(body.get("timeout", 10)))
        except TimeoutError as e:
            raise ControlError(408, str(e)) from None
        return {"count": n}

    # ------------------------------------------------------------- dispatch

    # Routes that only wait or touch the fault book; everything else runs under the
    # model lock so that a control change is atomic with respect to service calls.
    _UNLOCKED = {"/wait", "/release", "/held", "/calls", "/calls/clear", "/faults",
                 "/faults/list", "/faults/clear", "/health"}

    def dispatch(self, path: str, body: Dict[str, Any]):
        route = self.routes.get(path)
        if route is None:
            raise ControlError(404, f"no such control endpoint: {path}")
        try:
            if path in self._UNLOCKED:
                return route(body)
            with self.model.lock:
                result = route(body)
                self.model.changed.notify_all()
                return result
        except FakeError as e:
            raise ControlError(_STATUS_OF_CODE.get(e.code, 400), f"{e.code}: {e.message}")
        except (RuleError, ValueError, TypeError, KeyError) as e:
            raise ControlError(400, f"bad request: {e}")


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nolu-fake-control/1"
    # The status line and headers go out apart from the body: without
    # TCP_NODELAY the body waits for a delayed ACK (40 ms) on a kept-alive
    # connection.
    disable_nagle_algorithm = True
    control: Control

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status: int, payload: Any):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self, body: Dict[str, Any]):
        path = urllib.parse.urlsplit(self.path).path
        try:
            self._reply(200, self.control.dispatch(path, body))
        except ControlError as e:
            self._reply(e.status, {"error": e.message})
        except Exception as e:  # never let a bug take the fake down
            import sys
            import traceback
            traceback.print_exc(file=sys.stderr)
            self._reply(500, {"error": f"fake service bug: {e!r}"})

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        self._handle({k: v[-1] for k, v in query.items()})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw.strip() else {}
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
        except ValueError as e:
            self._reply(400, {"error": f"invalid JSON body: {e}"})
            return
        self._handle(body)


def make_server(control: Control, host: str) -> ThreadingHTTPServer:
    handler = type("BoundControlHandler", (ControlHandler,), {"control": control})
    server = ThreadingHTTPServer((host, 0), handler)
    server.daemon_threads = True
    return server
