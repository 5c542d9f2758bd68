"""REST front-end of the fake: repository records under /v1.

GET /v1/{org}/{repo}   one repository record
GET /v1/{org}/repos    one page of the organisation's repositories
                       (query: cursor, limit 1..100, tags "key:value[,key:value]")
"""

from __future__ import annotations

import base64
import datetime
import json
import socket
import struct
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, Optional

from faults import Faults
from model import FakeError, Model, Repo, change_text

HTTP_OF_CODE = {
    "INVALID_ARGUMENT": 400, "OUT_OF_RANGE": 400, "UNAUTHENTICATED": 401,
    "PERMISSION_DENIED": 403, "NOT_FOUND": 404, "ALREADY_EXISTS": 409,
    "FAILED_PRECONDITION": 409, "ABORTED": 409, "RESOURCE_EXHAUSTED": 429,
    "UNIMPLEMENTED": 501, "UNAVAILABLE": 503, "DEADLINE_EXCEEDED": 504,
}


def rfc3339(t_ns: int) -> str:
    dt = datetime.datetime.fromtimestamp(t_ns / 1e9, tz=datetime.timezone.utc)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if dt.microsecond:
        text += f".{dt.microsecond:06d}"
    return text + "Z"


def repo_record(repo: Repo) -> Dict[str, Any]:
    head = repo.head_change()
    return {
        "id": repo.id,
        "org": repo.org,
        "name": repo.name,
        "default_bookmark": repo.default_bookmark,
        "head_change_id": change_text(head.id) if head else "",
        "upstream": repo.upstream,
        "created_at": getattr(repo, "created_at_text", None) or rfc3339(repo.created_ns),
        "tags": dict(repo.tags),
    }


class RestError(Exception):
    def __init__(self, status: int, code: str, message: str):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def _cursor(org: str, offset: int) -> str:
    return base64.urlsafe_b64encode(f"{org}|{offset}".encode()).decode().rstrip("=")


def _parse_cursor(org: str, cursor: str) -> int:
    try:
        raw = base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4)).decode()
        corg, off = raw.rsplit("|", 1)
        offset = int(off)
        if corg != org or offset < 0:
            raise ValueError
        return offset
    except (ValueError, UnicodeDecodeError):
        raise RestError(400, "invalid_argument", "invalid cursor") from None


class RestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nolu-fake-rest/1"
    # The status line and headers go out apart from the body: without
    # TCP_NODELAY the body waits for a delayed ACK (40 ms) on a kept-alive
    # connection.
    disable_nagle_algorithm = True

    model: Model
    faults: Faults

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    def _send(self, status: int, body: bytes, content_type: str = "application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _error_body(self, code: str, message: str, seq: int) -> bytes:
        return json.dumps({"error": {"code": code, "message": message, "details": None,
                                     "trace_id": f"fake-trace-{seq}"}}).encode()

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_PUT(self):
        self._serve("PUT")

    def do_DELETE(self):
        self._serve("DELETE")

    def _serve(self, verb: str):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        raw_segments = url.path.split("/")
        segments = [urllib.parse.unquote(s) for s in raw_segments[1:]]
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query,
                                                             keep_blank_values=True).items()}
        method = "rest.Unknown"
        org = repo = None
        if len(segments) == 3 and segments[0] == "v1":
            org = segments[1]
            if raw_segments[3] == "repos":
                method = "rest.ListRepos"
            else:
                method, repo = "rest.GetRepo", segments[2]
        request = {"verb": verb, "path": url.path, "query": query, "org": org}
        if repo is not None:
            request["repo"] = repo
        headers = {k.lower(): v for k, v in self.headers.items()}
        entry = self.faults.begin(method, request, headers, f"{self.client_address[0]}:{self.client_address[1]}")
        try:
            rule = self.faults.take(method, request)
            if rule is not None:
                self.faults.update(entry, fault=rule.action, fault_id=rule.id)
                if rule.action == "delay":
                    time.sleep(rule.seconds)
                elif rule.action == "hold":
                    held = self.faults.hold(rule, method, entry["seq"])
                    if held.fail_code is not None:
                        raise RestError(HTTP_OF_CODE.get(held.fail_code, 500),
                                        held.fail_code.lower(), held.fail_message)
                elif rule.action in _TRANSPORT_FAULTS:
                    self.faults.finish(entry, rule.action, rule.message)
                    _TRANSPORT_FAULTS[rule.action](self)
                    return
                elif rule.action == "fail":
                    status = rule.http_status or HTTP_OF_CODE.get(rule.code, 500)
                    body = rule.body.encode() if isinstance(rule.body, str) else \
                        self._error_body(rule.code.lower(), rule.message, entry["seq"])
                    self.faults.finish(entry, str(status), rule.message)
                    self._send(status, body)
                    return
            if verb != "GET":
                raise RestError(405, "method_not_allowed", f"{verb} is not supported")
            if method == "rest.Unknown":
                raise RestError(404, "not_found", f"no such endpoint: {url.path}")
            with self.model.lock:
                self._authorize(org, headers.get("authorization"))
                if method == "rest.GetRepo":
                    try:
                        result = repo_record(self.model.repo_by_name(org, repo))
                    except FakeError:
                        raise RestError(404, "not_found",
                                        f"repository '{org}/{repo}' not found") from None
                else:
                    result = self._list(org, query)
                    if rule is not None and rule.action == "repeat_page_token" \
                            and query.get("cursor"):
                        # A service stuck on one page: it hands back the cursor it was given.
                        result["next_cursor"] = query["cursor"]
                        result["has_more"] = True
            body = json.dumps(result).encode()
            self.faults.finish(entry, "200")
            self._send(200, body)
        except RestError as e:
            self.faults.finish(entry, str(e.status), e.message)
            self._send(e.status, self._error_body(e.code, e.message, entry["seq"]))
        except Exception as e:  # never let a bug take the fake down
            import sys
            import traceback
            traceback.print_exc(file=sys.stderr)
            self.faults.finish(entry, "500", repr(e))
            self._send(500, self._error_body("internal", f"fake service bug: {e!r}",
                                             entry["seq"]))

    def _authorize(self, org: str, authorization: Optional[str]):
        caller = self.model.org_for_key(authorization)
        if caller is None:
            raise RestError(401, "unauthenticated", "missing or invalid API key")
        if caller.name != org:
            raise RestError(403, "permission_denied",
                            f"API key does not grant access to organisation '{org}'")

    def _list(self, org: str, query: Dict[str, str]) -> Dict[str, Any]:
        limit = self.model.settings["rest_default_page_size"]
        if "limit" in query:
            try:
                limit = int(query["limit"])
            except ValueError:
                raise RestError(400, "invalid_argument", "limit must be an integer") from None
            if not 1 <= limit <= 100:
                raise RestError(400, "invalid_argument", "limit must be between 1 and 100")
        start = _parse_cursor(org, query["cursor"]) if query.get("cursor") else 0
        repos = sorted(self.model.orgs[org].repos.values(), key=lambda r: r.name)
        if query.get("tags"):
            for pair in query["tags"].split(","):
                key, _, value = pair.partition(":")
                repos = [r for r in repos if r.tags.get(key) == value]
        page = repos[start:start + limit]
        more = start + limit < len(repos)
        return {"repos": [repo_record(r) for r in page],
                "next_cursor": _cursor(org, start + limit) if more else None,
                "has_more": more}


def _reset_connection(handler: BaseHTTPRequestHandler):
    # Linger 0 turns the close into a reset: the client reads ECONNRESET, no answer.
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.close_connection = True


def _close_connection(handler: BaseHTTPRequestHandler):
    # The connection ends without a byte of answer.
    handler.close_connection = True


def _bad_reply(handler: BaseHTTPRequestHandler):
    # A status line and headers that promise more body than is ever sent.
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 1000\r\n\r\n{\"repos\": [")
    handler.wfile.flush()
    handler.close_connection = True


_TRANSPORT_FAULTS = {"reset_connection": _reset_connection,
                     "close_connection": _close_connection, "bad_reply": _bad_reply}


def make_server(model: Model, faults: Faults, host: str) -> ThreadingHTTPServer:
    handler = type("BoundRestHandler", (RestHandler,), {"model": model, "faults": faults})
    server = ThreadingHTTPServer((host, 0), handler)
    server.daemon_threads = True
    return server
