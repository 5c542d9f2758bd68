"""gRPC front-end of the fake: the 23 methods of nolu.vcs.VCSService.

Served through grpcio's generic handlers with the message classes that
protoc generated from testing/proto/nolu_vcs.proto.  Every call
goes through the same frame: call log entry, fault rules, authentication, the
method's body under the model lock, then the response-side fault rules.
"""

from __future__ import annotations

import base64
import sys
import time
import traceback
from typing import Any, Callable, Dict, List, Optional

import grpc

from faults import MESSAGE_ACTIONS, Faults, Rule
from model import (FakeError, MODE_TREE, Model, Org, Repo, ZERO_OID, change_text, parse_change_text)

SERVICE = "nolu.vcs.VCSService"

# A fault of the fake itself: a status the client never retries and a message
# that names it, so that a test fails at once and says why.
BUG_CODE = "UNKNOWN"
BUG_PREFIX = "fake service bug in "


# ------------------------------------------------------------- JSON of protos

def message_to_json(msg) -> Dict[str, Any]:
    """Request/response fields as JSON: only fields that are set (present optional
    fields included), proto field names, ids in their text forms, bytes in base64."""
    out: Dict[str, Any] = {}
    for fd, value in msg.ListFields():
        if fd.message_type is not None and fd.message_type.GetOptions().map_entry:
            vfd = fd.message_type.fields_by_name["value"]
            out[fd.name] = {k: _json_value(vfd, v) for k, v in value.items()}
        elif fd.label == fd.LABEL_REPEATED:
            out[fd.name] = [_json_value(fd, v) for v in value]
        else:
            out[fd.name] = _json_value(fd, value)
    return out


def _json_value(fd, value):
    if fd.type == fd.TYPE_MESSAGE:
        name = fd.message_type.full_name
        if name == "nolu.vcs.ChangeId":
            raw = value.value
            return change_text(raw) if len(raw) == 16 else "hex:" + raw.hex()
        if name == "nolu.vcs.ObjectOid":
            return value.value.hex()
        if name == "google.protobuf.Timestamp":
            return value.ToJsonString()
        return message_to_json(value)
    if fd.type == fd.TYPE_BYTES:
        return base64.b64encode(value).decode()
    return value


def omit_field(msg, path: str):
    """Clears `path` (dotted, through message fields) in a response message.

    Several paths may be given separated by commas. A repeated message field
    on the way applies the rest of the path to each of its elements."""
    for one in path.split(","):
        _omit_path(msg, one.strip().split("."))


def _omit_path(msg, parts):
    for i, comp in enumerate(parts[:-1]):
        field = msg.DESCRIPTOR.fields_by_name.get(comp)
        if field is None:
            return
        if field.label == field.LABEL_REPEATED:
            for element in getattr(msg, comp):
                _omit_path(element, parts[i + 1:])
            return
        msg = getattr(msg, comp)
    if parts[-1] in msg.DESCRIPTOR.fields_by_name:
        msg.ClearField(parts[-1])


def set_field(msg, path: str, value):
    """Sets `path` (dotted, as for omit_field; a number picks one element of a repeated
    field) in a response message to a JSON value: ids in their text forms (change
    id text, object id hex), timestamps as RFC 3339, bytes as base64, messages as
    objects, repeated fields as lists, null clears the field."""
    parts = path.split(".")
    for i, comp in enumerate(parts[:-1]):
        fd = msg.DESCRIPTOR.fields_by_name.get(comp)
        if fd is None or fd.message_type is None:
            raise FakeError("INVALID_ARGUMENT", f"set_field: no message field '{comp}'")
        if fd.label == fd.LABEL_REPEATED:
            elements = getattr(msg, comp)
            rest = parts[i + 1:]
            if rest[0].isdigit():
                index = int(rest[0])
                if index < len(elements):
                    set_field(elements[index], ".".join(rest[1:]), value)
                return
            for element in elements:
                set_field(element, ".".join(rest), value)
            return
        msg = getattr(msg, comp)
    name = parts[-1]
    fd = msg.DESCRIPTOR.fields_by_name.get(name)
    if fd is None:
        raise FakeError("INVALID_ARGUMENT", f"set_field: no field '{name}'")
    if value is None:
        msg.ClearField(name)
    elif fd.label == fd.LABEL_REPEATED:
        msg.ClearField(name)
        target = getattr(msg, name)
        for v in value:
            if fd.message_type is not None:
                _json_into(target.add(), v)
            else:
                target.append(_scalar(fd, v))
    elif fd.message_type is not None:
        _json_into(getattr(msg, name), value)
    else:
        setattr(msg, name, _scalar(fd, value))


def _scalar(fd, value):
    return base64.b64decode(value) if fd.type == fd.TYPE_BYTES else value


def _json_into(msg, value):
    name = msg.DESCRIPTOR.full_name
    if name == "nolu.vcs.ChangeId":
        from model import parse_change_text
        msg.value = bytes.fromhex(value[4:]) if value.startswith("hex:") \
            else parse_change_text(value)
    elif name == "nolu.vcs.ObjectOid":
        msg.value = bytes.fromhex(value)
    elif name == "google.protobuf.Timestamp":
        msg.FromJsonString(value)
    else:
        msg.SetInParent()
        for key, v in value.items():
            set_field(msg, key, v)


# Bytes that decode as no message: field 1, length-delimited, of length 127, then nothing.
UNDECODABLE = b"\x0a\x7f"


# ----------------------------------------------------------- page tokens

def make_token(kind: str, key: str, offset: int) -> bytes:
    # Leading 0xFF keeps tokens from being valid UTF-8: clients must treat them as bytes.
    return b"\xff" + f"{kind}|{key}|{offset}".encode()


def parse_token(token: bytes, kind: str, key: str) -> int:
    if not token:
        return 0
    try:
        if token[:1] != b"\xff":
            raise ValueError
        k, tkey, off = token[1:].decode().split("|")
        offset = int(off)
        if k != kind or tkey != key or offset < 0:
            raise ValueError
        return offset
    except ValueError:
        raise FakeError("INVALID_ARGUMENT", "invalid page token") from None


def _serialize(msg) -> bytes:
    # A fault may send bytes that are not a message at all.
    return msg if isinstance(msg, bytes) else msg.SerializeToString()


class VcsService:
    def __init__(self, model: Model, faults: Faults, pb):
        self.model = model
        self.faults = faults
        self.pb = pb
        self.stopping = False
        self.relay = None  # the transport relay, with --transport-faults

    # ------------------------------------------------------------ converters

    def oid(self, raw: bytes):
        return self.pb.ObjectOid(value=raw)

    def cid(self, raw: bytes):
        return self.pb.ChangeId(value=raw)

    def ts(self, t_ns: int):
        from google.protobuf.timestamp_pb2 import Timestamp
        t = Timestamp()
        t.FromNanoseconds(t_ns)
        return t

    def tree_entry(self, it):
        mode = int(it.mode, 8) if self.model.settings["mode_form"] == "octal" else int(it.mode)
        e = self.pb.TreeEntry(name=it.name, mode=mode, kind=it.kind, size_bytes=it.size,
                              symlink_target=it.symlink_target)
        e.target_oid.CopyFrom(self.oid(it.oid))
        return e

    def commit_msg(self, c):
        m = self.pb.Commit(author_name=c.author_name, author_email=c.author_email,
                           committer_name=c.author_name, committer_email=c.author_email,
                           message=c.message, has_conflicts=c.has_conflicts)
        m.oid.CopyFrom(self.oid(c.oid))
        m.tree_oid.CopyFrom(self.oid(c.tree))
        m.parent_oids.extend(self.oid(p) for p in c.parents)
        m.author_time.CopyFrom(self.ts(c.time_ns))
        m.committer_time.CopyFrom(self.ts(c.time_ns))
        return m

    def change_msg(self, repo: Repo, ch):
        m = self.pb.Change(last_op_id=ch.last_op_id, is_conflicted=bool(ch.conflicts),
                           evolog_id=ch.evolog_id,
                           unique_prefix_len=repo.unique_prefix_len(ch.id))
        m.id.CopyFrom(self.cid(ch.id))
        m.current_commit_oid.CopyFrom(self.oid(ch.commit))
        m.created_at.CopyFrom(self.ts(ch.created_ns))
        m.updated_at.CopyFrom(self.ts(ch.updated_ns))
        m.current_commit.CopyFrom(self.commit_msg(repo.commits[ch.commit]))
        m.parent_change_ids.extend(self.cid(p) for p in ch.parent_change_ids)
        return m

    def conflict_msgs(self, ch):
        out = []
        for c in ch.conflicts:
            m = self.pb.ConflictInfo(path=c.path)
            m.adds.extend(self.oid(a) for a in c.adds)
            m.removes.extend(self.oid(r) for r in c.removes)
            out.append(m)
        return out

    def ref_msg(self, repo: Repo, name: str, ref):
        m = self.pb.RefInfo(ref_name=name, kind=1, update_seq=ref.update_seq)
        m.target_oid.CopyFrom(self.oid(ref.target))
        m.updated_at.CopyFrom(self.ts(ref.updated_ns))
        ch = repo.change_of_commit(ref.target)
        if ch is not None:
            m.change_id.CopyFrom(self.cid(ch.id))
        return m

    def bookmark_msg(self, name: str, ref):
        m = self.pb.BookmarkInfo(bookmark_name=name, update_seq=ref.update_seq)
        m.commit_oid.CopyFrom(self.oid(ref.target))
        m.updated_at.CopyFrom(self.ts(ref.updated_ns))
        return m

    # ------------------------------------------------------------ validation

    @staticmethod
    def req_change_id(msg, field: str = "change_id") -> bytes:
        if not msg.HasField(field):
            raise FakeError("INVALID_ARGUMENT", f"{field} is required")
        raw = getattr(msg, field).value
        if len(raw) != 16:
            raise FakeError("INVALID_ARGUMENT", f"{field} must hold 16 bytes, got {len(raw)}")
        return raw

    @staticmethod
    def req_oid(msg, field: str) -> bytes:
        if not msg.HasField(field):
            raise FakeError("INVALID_ARGUMENT", f"{field} is required")
        raw = getattr(msg, field).value
        if len(raw) != 20:
            raise FakeError("INVALID_ARGUMENT", f"{field} must hold 20 bytes, got {len(raw)}")
        return raw

    @staticmethod
    def raw_oid(value) -> bytes:
        if len(value.value) != 20:
            raise FakeError("INVALID_ARGUMENT",
                            f"object id must hold 20 bytes, got {len(value.value)}")
        return value.value

    def repo_for(self, caller: Org, repo_id: str) -> Repo:
        if not repo_id:
            raise FakeError("INVALID_ARGUMENT", "repo_id is required")
        repo = self.model.repos_by_id.get(repo_id)
        if repo is None or repo.org != caller.name:
            raise FakeError("NOT_FOUND", f"repository '{repo_id}' not found")
        return repo

    def page_size(self, requested: int) -> int:
        s = self.model.settings
        if requested == 0:
            return s["default_page_size"]
        return min(requested, s["max_page_size"])

    def view_tree(self, repo: Repo, request) -> bytes:
        if request.HasField("view"):
            which = request.view.WhichOneof("view")
            if which == "commit":
                return repo.commit(self.req_oid(request.view.commit, "commit_oid")).tree
            if which == "change":
                ch = repo.change(self.req_change_id(request.view.change))
                return repo.change_tree(ch)[0]
        ch = repo.head_change()
        if ch is None:
            raise FakeError("FAILED_PRECONDITION",
                            f"repository has no bookmark '{repo.default_bookmark}'")
        return repo.change_tree(ch)[0]

    # ----------------------------------------------------------- call frame

    def _metadata(self, context) -> Dict[str, str]:
        md: Dict[str, str] = {}
        for key, value in context.invocation_metadata() or ():
            md[key] = base64.b64encode(value).decode() if isinstance(value, bytes) else value
        return md

    def _caller(self, context) -> Org:
        org = self.model.org_for_key(self._auth_header(context))
        if org is None:
            raise FakeError("UNAUTHENTICATED", "missing or invalid API key")
        return org

    @staticmethod
    def _auth_header(context) -> Optional[str]:
        for key, value in context.invocation_metadata() or ():
            if key == "authorization":
                return value
        return None

    def _pre_faults(self, method: str, request_json, entry, context) -> Optional[Rule]:
        rule = self.faults.take(method, request_json)
        if rule is None:
            return None
        self.faults.update(entry, fault=rule.action, fault_id=rule.id)
        if rule.action == "fail":
            raise FakeError(rule.code, rule.message + (self._stated_last_op(request_json)
                                                       if rule.spec.get("state_last_op") else ""))
        if rule.action == "raise":
            raise RuntimeError(f"raised for fault rule {rule.id}")
        if rule.action == "delay":
            time.sleep(rule.seconds)
        elif rule.action == "hold":
            held = self.faults.hold(rule, method, entry["seq"])
            if held.fail_code is not None:
                raise FakeError(held.fail_code, held.fail_message)
        elif rule.action == "reset_connection" and not rule.spec.get("applied") \
                and rule.after_messages == 0:
            self._reset(context)
        return rule

    def _stated_last_op(self, request_json) -> str:
        """" (expected E, current C)" as the service's stale-write refusal states
        it: E the operation id the request expected, C the change's last
        operation now (for `fail` rules with `state_last_op`)."""
        first = (request_json.get("messages") or [{}])[0] if "messages" in request_json else request_json
        with self.model.lock:
            repo = self.model.repos_by_id.get(first.get("repo_id", ""))
            change_id = first.get("change_id", "")
            ch = repo.changes.get(parse_change_text(change_id)) if repo is not None and change_id else None
            current = ch.last_op_id if ch is not None else 0
        return f" (expected {first.get('expected_last_op_id', 0)}, current {current})"

    def _reset(self, context):
        """Resets the client's connection, once what was sent on it before has
        reached the client; the call's own status reaches nobody."""
        if self.relay is None or not self.relay.reset(context.peer()):
            raise FakeError("FAILED_PRECONDITION",
                            "reset_connection needs the fake started with --transport-faults")
        raise FakeError("UNAVAILABLE", "connection reset by the fake")

    def _compression(self, context):
        if self.model.settings["response_compression"] == "gzip":
            context.set_compression(grpc.Compression.Gzip)

    def _bug(self, method: str, exc: Exception) -> FakeError:
        """A fault of the fake itself: a status no client retries, a message tests
        recognise, and a line on stderr."""
        self.faults.bug()
        sys.stderr.write(f"nolu-fake: BUG in {method}: {exc!r}\n")
        traceback.print_exc(file=sys.stderr)
        sys.stderr.flush()
        return FakeError(BUG_CODE, f"{BUG_PREFIX}{method}: {exc!r}")

    def _shape(self, rule: Optional[Rule], method: str, msg, index: int):
        """Response-side rules that change a message before it is sent."""
        if rule is None or (rule.at_message is not None and rule.at_message != index):
            return
        if rule.action == "omit_field":
            omit_field(msg, rule.field)
        elif rule.action == "set_field":
            set_field(msg, rule.field, rule.value)
        elif rule.action == "corrupt" and index == 0 and method == "GetBlob" and msg.data:
            msg.data = bytes([msg.data[0] ^ 0xFF]) + msg.data[1:]
        elif rule.action == "endless" and method == "GetBlob":
            msg.eof = False

    def _message_faults(self, method: str, msg, entry):
        """Rules that act on single stream messages (delay or hold one message)."""
        if not self.faults.has_message_rules(method):
            return
        rule = self.faults.take(method, message_to_json(msg), MESSAGE_ACTIONS)
        if rule is None:
            return
        if rule.action == "delay_message":
            time.sleep(rule.seconds)
        else:
            held = self.faults.hold(rule, method, entry["seq"])
            if held.fail_code is not None:
                raise FakeError(held.fail_code, held.fail_message)

    def _call(self, method: str, request, context, body: Callable, streaming: bool,
              request_json=None):
        """The frame of every call, as a generator of response messages: unary methods
        are served as streams of one message, so that a fault can send none."""
        if request_json is None:
            request_json = message_to_json(request)
        entry = self.faults.begin(method, request_json, self._metadata(context), context.peer())
        sent = 0
        err: Optional[FakeError] = None
        try:
            rule = self._pre_faults(method, request_json, entry, context)
            with self.model.lock:
                # Nothing the method does is visible before this instant: a
                # client that shows its effect earlier made it up.
                self.faults.update(entry, applying_at=time.monotonic())
                caller = self._caller(context)
                result = body(request, caller, context) if streaming else body(request, caller)
            if streaming:
                messages = result
            else:
                # The method has run: its effects stay, whatever the call ends with.
                self.faults.update(entry, ran=True)
                if rule is not None and rule.action == "repeat_page_token" \
                        and not isinstance(request, list) \
                        and request.HasField("page") and request.page.page_token:
                    # A service stuck on one page: it hands back the token it was given.
                    result.next_page_token = request.page.page_token
                if rule is not None and rule.action == "fail_after":
                    raise FakeError(rule.code, rule.message)
                messages = [] if rule is not None and rule.action == "no_reply" else [result]
            self._compression(context)
            for msg in messages:
                if rule is not None and sent >= rule.after_messages:
                    if rule.action == "drop_stream":
                        raise FakeError(rule.code, rule.message)
                    if rule.action == "truncate":
                        break
                    if rule.action == "reset_connection":
                        # The relay resets once the messages sent so far have
                        # reached the client.
                        self._reset(context)
                    if rule.action == "bad_reply":
                        yield UNDECODABLE
                        sent += 1
                        self.faults.update(entry, messages_sent=sent)
                        continue
                self._shape(rule, method, msg, sent)
                self._message_faults(method, msg, entry)
                yield msg
                sent += 1
                self.faults.update(entry, messages_sent=sent)
            if rule is not None and rule.action == "endless" and method == "GetBlob":
                # Past the blob's end, without eof, until the client goes.
                filler = self.pb.BlobChunk(data=b"\0" * max(1, int(self.model.settings["blob_chunk_size"])))
                while context.is_active():
                    yield filler
                    sent += 1
                self.faults.update(entry, messages_sent=sent)
        except FakeError as e:
            err = e
        except Exception as e:  # never let a bug take the fake down
            err = self._bug(method, e)
        except GeneratorExit:
            # The client went away (cancelled, or its deadline passed) and the
            # server dropped the call's replies unsent.
            self.faults.finish(entry, "CANCELLED", "the client went away before the call ended")
            raise
        if err is None:
            self.faults.finish(entry, "OK")
            return
        self.faults.finish(entry, err.code, err.message)
        context.set_code(getattr(grpc.StatusCode, err.code))
        context.set_details(err.message)

    # -------------------------------------------------------------- handlers

    def handlers(self) -> Dict[str, Any]:
        pb = self.pb
        unary = {
            "OpenRepo": (pb.OpenRepoRequest, pb.OpenRepoResponse, self.open_repo),
            "ListTree": (pb.ListTreeRequest, pb.ListTreeResponse, self.list_tree),
            "ResolvePath": (pb.ResolvePathRequest, pb.ResolvePathResponse, self.resolve_path),
            "BatchStat": (pb.BatchStatRequest, pb.BatchStatResponse, self.batch_stat),
            "GetChange": (pb.GetChangeRequest, pb.GetChangeResponse, self.get_change),
            "GetCommit": (pb.GetCommitRequest, pb.GetCommitResponse, self.get_commit),
            "CreateChange": (pb.CreateChangeRequest, pb.CreateChangeResponse,
                             self.create_change),
            "UpdateChangeMetadata": (pb.UpdateChangeMetadataRequest,
                                     pb.UpdateChangeMetadataResponse,
                                     self.update_change_metadata),
            "SnapshotChange": (pb.SnapshotChangeRequest, pb.SnapshotChangeResponse,
                               self.snapshot_change),
            "ResolveRevision": (pb.ResolveRevisionRequest, pb.ResolveRevisionResponse,
                                self.resolve_revision),
            "ResolveRef": (pb.ResolveRefRequest, pb.ResolveRefResponse, self.resolve_ref),
            "CreateBookmark": (pb.CreateBookmarkRequest, pb.CreateBookmarkResponse,
                               self.create_bookmark),
            "BatchMoveBookmarks": (pb.BatchMoveBookmarksRequest, pb.BatchMoveBookmarksResponse,
                                   self.batch_move_bookmarks),
            "ListRefs": (pb.ListRefsRequest, pb.ListRefsResponse, self.list_refs),
            "ListChanges": (pb.ListChangesRequest, pb.ListChangesResponse, self.list_changes),
            "GetApplyOpsPolicy": (pb.GetApplyOpsPolicyRequest, pb.GetApplyOpsPolicyResponse,
                                  self.get_apply_ops_policy),
            "GetXattrs": (pb.GetXattrsRequest, pb.GetXattrsResponse, self.get_xattrs),
            "SetXattrs": (pb.SetXattrsRequest, pb.SetXattrsResponse, self.set_xattrs),
            "ClearXattrs": (pb.ClearXattrsRequest, pb.ClearXattrsResponse, self.clear_xattrs),
        }
        streams = {
            "GetBlob": (pb.GetBlobRequest, pb.BlobChunk, self.get_blob),
            "WatchChangeOps": (pb.WatchChangeOpsRequest, pb.OpEvent, self.watch_change_ops),
            "WatchEvoLog": (pb.WatchEvoLogRequest, pb.EvoLogEvent, self.watch_evo_log),
        }
        out: Dict[str, Any] = {}
        for streaming, table in ((False, unary), (True, streams)):
            for name, (req, resp, body) in table.items():
                def handler(request, context, name=name, body=body, streaming=streaming):
                    return self._call(name, request, context, body, streaming)
                out[name] = grpc.unary_stream_rpc_method_handler(
                    handler, request_deserializer=req.FromString,
                    response_serializer=_serialize)
        out["ApplyOps"] = grpc.stream_stream_rpc_method_handler(
            self.apply_ops_handler, request_deserializer=pb.ApplyOpsRequest.FromString,
            response_serializer=_serialize)
        return out

    def generic_handler(self):
        return grpc.method_handlers_generic_handler(SERVICE, self.handlers())

    # ------------------------------------------------------------- opening

    def open_repo(self, req, caller: Org):
        if not req.org:
            raise FakeError("INVALID_ARGUMENT", "org is required")
        if req.org != caller.name:
            raise FakeError("PERMISSION_DENIED",
                            f"API key does not grant access to organisation '{req.org}'")
        which = req.WhichOneof("repository")
        if which == "repo_name":
            if not req.repo_name:
                raise FakeError("INVALID_ARGUMENT", "repo_name is required")
            repo = self.model.repo_by_name(req.org, req.repo_name)
        elif which == "repo_id":
            repo = self.repo_for(caller, req.repo_id)
        else:
            raise FakeError("INVALID_ARGUMENT", "a repository name or id is required")
        rev = req.WhichOneof("revision")
        if rev == "bookmark":
            ch = repo.bookmark_change(req.bookmark)
        elif rev == "change_id":
            from model import parse_change_text
            ch = repo.change(parse_change_text(req.change_id))
        else:
            ch = repo.head_change()
            if ch is None:
                raise FakeError("FAILED_PRECONDITION",
                                f"repository has no bookmark '{repo.default_bookmark}'")
        resp = self.pb.OpenRepoResponse(repo_id=repo.id, repo_name=repo.name)
        resp.change.CopyFrom(self.change_msg(repo, ch))
        resp.conflicts.extend(self.conflict_msgs(ch))
        return resp

    # ------------------------------------------------------ trees and blobs

    def list_tree(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        tree_oid = self.req_oid(req, "tree_oid")
        items = repo.tree(tree_oid)
        size = self.page_size(req.page.page_size)
        start = parse_token(req.page.page_token, "tree", tree_oid.hex())
        if start > len(items):
            raise FakeError("INVALID_ARGUMENT", "invalid page token")
        page = items[start:start + size]
        resp = self.pb.ListTreeResponse()
        resp.entries.extend(self.tree_entry(it) for it in page)
        if start + size < len(items):
            resp.next_page_token = make_token("tree", tree_oid.hex(), start + size)
        if req.prefetch_depth > 0:
            bundle = resp.tree_bundle
            limit = self.model.settings["max_bundle_trees"]
            seen = set()
            level = [it.oid for it in page if it.mode == MODE_TREE]
            for _ in range(req.prefetch_depth):
                nxt = []
                for oid in level:
                    if oid in seen:
                        continue
                    if len(bundle.trees) >= limit:
                        bundle.truncated = True
                        break
                    seen.add(oid)
                    sub = repo.tree(oid)
                    bt = bundle.trees.add()
                    bt.tree_oid.CopyFrom(self.oid(oid))
                    bt.entries.extend(self.tree_entry(it) for it in sub)
                    nxt.extend(it.oid for it in sub if it.mode == MODE_TREE)
                if bundle.truncated:
                    break
                level = nxt
        return resp

    def get_blob(self, req, caller, context):
        repo = self.repo_for(caller, req.repo_id)
        data = repo.blob(self.req_oid(req, "blob_oid"))
        offset = req.range.offset
        length = req.range.length
        if offset > len(data):
            raise FakeError("OUT_OF_RANGE",
                            f"offset {offset} is beyond the end of the blob ({len(data)} bytes)")
        end = len(data) if length == 0 else min(len(data), offset + length)
        data = data[offset:end]
        chunk = max(1, int(self.model.settings["blob_chunk_size"]))
        pb = self.pb

        def chunks():
            if not data:
                yield pb.BlobChunk(data=b"", eof=True)
                return
            for i in range(0, len(data), chunk):
                yield pb.BlobChunk(data=data[i:i + chunk], eof=i + chunk >= len(data))

        return chunks()

    def _entry_at(self, repo: Repo, root: bytes, path: str):
        if path == "":
            return None, root
        from model import check_path
        check_path(path)
        return repo.lookup(root, path)

    def resolve_path(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        root = self.view_tree(repo, req)
        path = req.path
        resp = self.pb.ResolvePathResponse()
        if path == "":
            resp.tree_oid.CopyFrom(self.oid(root))
            return resp
        item, parent = self._entry_at(repo, root, path)
        if item is None:
            raise FakeError("NOT_FOUND", f"path not found: '{path}'")
        resp.entry.CopyFrom(self.tree_entry(item))
        resp.tree_oid.CopyFrom(self.oid(parent))
        return resp

    def batch_stat(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        root = self.view_tree(repo, req)
        resp = self.pb.BatchStatResponse()
        for path in req.paths:
            r = resp.results.add(path=path)
            try:
                item, _ = self._entry_at(repo, root, path)
            except FakeError as e:
                r.not_found.message = e.message
                continue
            if item is None:
                r.not_found.message = f"path not found: '{path}'"
            else:
                r.entry.CopyFrom(self.tree_entry(item))
        return resp

    # ----------------------------------------------------- changes, commits

    def get_change(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        ch = repo.change(self.req_change_id(req))
        resp = self.pb.GetChangeResponse()
        resp.change.CopyFrom(self.change_msg(repo, ch))
        resp.files.extend(sorted(ch.files))
        resp.conflicts.extend(self.conflict_msgs(ch))
        return resp

    def get_commit(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        c = repo.commit(self.req_oid(req, "commit_oid"))
        resp = self.pb.GetCommitResponse()
        resp.commit.CopyFrom(self.commit_msg(c))
        return resp

    def create_change(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        if len(req.merge_resolutions) > 0:
            raise FakeError("UNIMPLEMENTED", "merge resolutions are not supported")
        bases = [self.raw_oid(b) for b in req.base_commit_oids]
        ch = repo.create_change(bases, req.message if req.HasField("message") else "")
        resp = self.pb.CreateChangeResponse()
        resp.change.CopyFrom(self.change_msg(repo, ch))
        return resp

    def update_change_metadata(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        ch = repo.change(self.req_change_id(req))
        changed = repo.describe(ch, req.description if req.HasField("description") else None)
        resp = self.pb.UpdateChangeMetadataResponse(unchanged=not changed,
                                                    evolog_id=ch.evolog_id)
        resp.change_id.CopyFrom(self.cid(ch.id))
        resp.commit_oid.CopyFrom(self.oid(ch.commit))
        return resp

    def snapshot_change(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        ch = repo.change(self.req_change_id(req))
        if not req.HasField("expected_last_op_id"):
            raise FakeError("INVALID_ARGUMENT", "expected_last_op_id is required")
        message = req.message if req.HasField("message") else None
        states, root = repo.snapshot(ch, req.expected_last_op_id, message)
        resp = self.pb.SnapshotChangeResponse(evolog_id=ch.evolog_id,
                                              compacted_through_op_id=ch.last_op_id)
        resp.change_id.CopyFrom(self.cid(ch.id))
        resp.commit_oid.CopyFrom(self.oid(ch.commit))
        resp.root_tree_oid.CopyFrom(self.oid(root))
        for path, tree in states:
            st = resp.path_tree_states.add(path=path)
            if tree is not None:
                st.tree_oid.CopyFrom(self.oid(tree))
        return resp

    # ------------------------------------------------ revisions, refs, bookmarks

    def resolve_revision(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        ch = repo.resolve_revspec(req.revspec)
        resp = self.pb.ResolveRevisionResponse()
        resp.change_id.CopyFrom(self.cid(ch.id))
        resp.commit_oid.CopyFrom(self.oid(ch.commit))
        return resp

    def resolve_ref(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        if not req.ref_name:
            raise FakeError("INVALID_ARGUMENT", "ref_name is required")
        ref = repo.refs.get(req.ref_name)
        if ref is None:
            raise FakeError("NOT_FOUND", f"ref '{req.ref_name}' not found")
        resp = self.pb.ResolveRefResponse()
        resp.ref.CopyFrom(self.ref_msg(repo, req.ref_name, ref))
        return resp

    @staticmethod
    def check_bookmark_name(name: str):
        if not name or name.startswith("/") or name.endswith("/") or "//" in name \
                or any(c in name for c in " \t\n~^:?*[\\") or ".." in name:
            raise FakeError("INVALID_ARGUMENT", f"invalid bookmark name: '{name}'")

    def create_bookmark(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        self.check_bookmark_name(req.bookmark_name)
        target = self.req_oid(req, "commit_oid")
        if target == ZERO_OID:
            raise FakeError("INVALID_ARGUMENT", "a bookmark cannot point at the root commit")
        repo.commit(target)
        name = "refs/heads/" + req.bookmark_name
        if name in repo.refs:
            raise FakeError("ALREADY_EXISTS", f"bookmark '{req.bookmark_name}' already exists")
        repo.set_ref(name, target)
        resp = self.pb.CreateBookmarkResponse()
        resp.bookmark.CopyFrom(self.bookmark_msg(req.bookmark_name, repo.refs[name]))
        return resp

    def batch_move_bookmarks(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        target = self.req_oid(req, "commit_oid")
        if target == ZERO_OID:
            raise FakeError("INVALID_ARGUMENT", "a bookmark cannot point at the root commit")
        repo.commit(target)
        names = list(dict.fromkeys(req.bookmark_names))
        for name in names:
            ref = repo.refs.get("refs/heads/" + name)
            if ref is None:
                raise FakeError("NOT_FOUND", f"bookmark '{name}' not found")
            if not req.allow_backwards and ref.target != target \
                    and repo.is_ancestor(target, ref.target):
                raise FakeError("FAILED_PRECONDITION",
                                f"moving bookmark '{name}' backwards requires allow_backwards")
        resp = self.pb.BatchMoveBookmarksResponse()
        for name in names:
            full = "refs/heads/" + name
            if repo.refs[full].target != target:
                repo.set_ref(full, target)
            resp.bookmarks.append(self.bookmark_msg(name, repo.refs[full]))
        return resp

    def list_refs(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        names = sorted(n for n in repo.refs if n.startswith(req.prefix))
        size = self.page_size(req.page.page_size)
        start = parse_token(req.page.page_token, "refs", f"{repo.id}:{req.prefix}")
        resp = self.pb.ListRefsResponse()
        resp.refs.extend(self.ref_msg(repo, n, repo.refs[n]) for n in names[start:start + size])
        if start + size < len(names):
            resp.next_page_token = make_token("refs", f"{repo.id}:{req.prefix}", start + size)
        return resp

    def list_changes(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        anchor = self.req_oid(req, "commit_oid")
        repo.commit(anchor)
        # The changes reachable from the anchor: at that commit or at one of its ancestors.
        reachable = repo.ancestors(anchor)
        changes = sorted((c for c in repo.changes.values() if c.commit in reachable),
                         key=lambda c: (c.created_ns, c.id), reverse=True)
        size = self.page_size(req.page.page_size)
        key = f"{repo.id}:{anchor.hex()}"
        start = parse_token(req.page.page_token, "changes", key)
        resp = self.pb.ListChangesResponse()
        resp.changes.extend(self.change_msg(repo, c) for c in changes[start:start + size])
        if start + size < len(changes):
            resp.next_page_token = make_token("changes", key, start + size)
        return resp

    # ----------------------------------------------------------- operations

    def effective_policy(self) -> Dict[str, int]:
        p = self.model.settings["apply_ops_policy"]

        def lim(name, default):
            v = int(p.get(name, 0) or 0)
            return default if v == 0 else v

        return {
            "max_inline_data_bytes": lim("max_inline_data_bytes", 10 * 1024 * 1024),
            "max_total_inline_data_bytes": lim("max_total_inline_data_bytes", 16 * 1024 * 1024),
            "max_request_message_bytes": lim("max_request_message_bytes", 32 * 1024 * 1024),
            "max_ops_per_message": lim("max_ops_per_message", 500),
            "max_messages_per_stream": lim("max_messages_per_stream", 200),
            "max_total_ops_per_stream": lim("max_total_ops_per_stream", 10000),
        }

    def get_apply_ops_policy(self, req, caller):
        self.repo_for(caller, req.repo_id)
        p = self.model.settings["apply_ops_policy"]
        return self.pb.GetApplyOpsPolicyResponse(
            inline_data_enabled=bool(p.get("inline_data_enabled", True)),
            max_inline_data_bytes=int(p.get("max_inline_data_bytes", 0)),
            max_ops_per_message=int(p.get("max_ops_per_message", 0)),
            max_messages_per_stream=int(p.get("max_messages_per_stream", 0)),
            max_total_ops_per_stream=int(p.get("max_total_ops_per_stream", 0)),
            max_total_inline_data_bytes=int(p.get("max_total_inline_data_bytes", 0)),
            max_request_message_bytes=int(p.get("max_request_message_bytes", 0)))

    def op_from_pb(self, op) -> tuple:
        which = op.WhichOneof("op")
        if which == "create_file":
            m = op.create_file
            return ("create_file", m.path, self._content(m), m.mode)
        if which == "modify_file":
            m = op.modify_file
            return ("modify_file", m.path, self._content(m))
        if which == "delete":
            return ("delete", op.delete.path, op.delete.recursive)
        if which == "move":
            return ("move", op.move.from_path, op.move.to_path)
        if which == "set_mode":
            return ("set_mode", op.set_mode.path, op.set_mode.mode)
        if which == "symlink":
            return ("symlink", op.symlink.path, op.symlink.target)
        return ("none",)

    def _content(self, m):
        which = m.WhichOneof("content")
        if which == "blob_oid":
            return ("blob", self.raw_oid(m.blob_oid))
        if which == "inline_data":
            return ("inline", m.inline_data)
        return None

    @staticmethod
    def _inline_len(op) -> int:
        which = op.WhichOneof("op")
        if which in ("create_file", "modify_file"):
            m = getattr(op, which)
            return len(m.inline_data) if m.WhichOneof("content") == "inline_data" else 0
        if which == "symlink":
            return len(op.symlink.target.encode())
        return 0

    def _check_policy(self, messages):
        lim = self.effective_policy()
        p = self.model.settings["apply_ops_policy"]
        if len(messages) > lim["max_messages_per_stream"]:
            raise FakeError("INVALID_ARGUMENT",
                            f"{len(messages)} messages exceed the "
                            f"{lim['max_messages_per_stream']}-message stream limit")
        total_ops = 0
        total_inline = 0
        for m in messages:
            if len(m.ops) > lim["max_ops_per_message"]:
                raise FakeError("INVALID_ARGUMENT",
                                f"a message carries {len(m.ops)} operations, more than "
                                f"{lim['max_ops_per_message']}")
            if m.ByteSize() > lim["max_request_message_bytes"]:
                raise FakeError("INVALID_ARGUMENT",
                                f"a request message of {m.ByteSize()} bytes exceeds the "
                                f"{lim['max_request_message_bytes']}-byte limit")
            for op in m.ops:
                n = self._inline_len(op)
                if n and op.WhichOneof("op") != "symlink" and \
                        not p.get("inline_data_enabled", True):
                    raise FakeError("FAILED_PRECONDITION", "inline data is disabled")
                if n > lim["max_inline_data_bytes"]:
                    raise FakeError("INVALID_ARGUMENT",
                                    f"inline payload of {n} bytes exceeds the "
                                    f"{lim['max_inline_data_bytes']}-byte per-file limit")
                total_inline += n
            total_ops += len(m.ops)
        if total_ops > lim["max_total_ops_per_stream"]:
            raise FakeError("INVALID_ARGUMENT",
                            f"{total_ops} operations exceed the "
                            f"{lim['max_total_ops_per_stream']}-op stream limit")
        if total_inline > lim["max_total_inline_data_bytes"]:
            raise FakeError("INVALID_ARGUMENT",
                            f"aggregate inline payload of {total_inline} bytes exceeds the "
                            f"{lim['max_total_inline_data_bytes']}-byte stream limit")

    def apply_ops_handler(self, request_iterator, context):
        """The whole request stream is read first; `abort_stream` ends the call after
        `after_messages` request messages, before the rest is read."""
        abort = self.faults.take("ApplyOps", None, {"abort_stream"})
        messages: List[Any] = []
        err: Optional[FakeError] = None
        try:
            for m in request_iterator:
                if abort is not None and len(messages) >= abort.after_messages:
                    err = FakeError(abort.code, abort.message)
                    break
                messages.append(m)
            if abort is not None and err is None:
                err = FakeError(abort.code, abort.message)
        except Exception as e:  # the client went away mid-stream
            err = FakeError("CANCELLED", f"request stream failed: {e!r}")
        request_json = {"messages": [message_to_json(m) for m in messages]}
        if err is None:
            yield from self._call("ApplyOps", messages, context,
                                  lambda msgs, caller: self.apply_ops(msgs, caller),
                                  False, request_json)
            return
        entry = self.faults.begin("ApplyOps", request_json, self._metadata(context), context.peer())
        if abort is not None:
            self.faults.update(entry, fault=abort.action, fault_id=abort.id)
        self.faults.finish(entry, err.code, err.message)
        context.set_code(getattr(grpc.StatusCode, err.code))
        context.set_details(err.message)

    def apply_ops(self, messages, caller):
        if not messages:
            raise FakeError("INVALID_ARGUMENT", "empty ApplyOps request stream")
        first = messages[0]
        repo = self.repo_for(caller, first.repo_id)
        change_id = self.req_change_id(first)
        for m in messages[1:]:
            if m.repo_id != first.repo_id or not m.HasField("change_id") \
                    or m.change_id.value != change_id:
                raise FakeError("INVALID_ARGUMENT",
                                "every message of a stream must name the same repository "
                                "and change")
            if m.HasField("expected_last_op_id"):
                raise FakeError("INVALID_ARGUMENT",
                                "expected_last_op_id is allowed in the first message only")
        if not first.HasField("expected_last_op_id"):
            raise FakeError("INVALID_ARGUMENT",
                            "expected_last_op_id is required in the first message")
        ch = repo.change(change_id)
        self._check_policy(messages)
        ops = [self.op_from_pb(op) for m in messages for op in m.ops]
        previous, last, _ = repo.apply_ops(ch, ops, first.expected_last_op_id)
        resp = self.pb.ApplyOpsResponse(previous_last_op_id=previous, last_op_id=last,
                                        applied_ops_count=len(ops))
        resp.change_id.CopyFrom(self.cid(ch.id))
        return resp

    # ------------------------------------------------------- watch streams

    def _watch(self, method: str, repo: Repo, ch, position: int, context, events_of, to_msg):
        """Replays the events after `position`, then follows the events appended later
        (whatever their ids) until the client cancels, the fake stops or is reset, the
        repository is deleted or the control API ends the stream."""
        model = self.model
        generation = model.generation

        def wake():
            with model.lock:
                model.changed.notify_all()

        context.add_callback(wake)
        sid = self.faults.stream_open(method, change_text(ch.id))

        def stream():
            live = False
            with model.lock:
                events = events_of(ch)
                pending = [rec for rec in events if rec_id(rec) > position]
                cursor = len(events)
            try:
                while True:
                    for rec in pending:
                        yield to_msg(rec)
                    with model.lock:
                        while True:
                            if model.generation != generation:
                                raise FakeError("UNAVAILABLE", "the service was reset")
                            if model.repos_by_id.get(repo.id) is not repo:
                                raise FakeError("NOT_FOUND", f"repository '{repo.id}' not found")
                            end = self.faults.stream_end(sid)
                            if end is not None:
                                raise FakeError(*end)
                            events = events_of(ch)
                            if len(events) > cursor:
                                pending = events[cursor:]
                                cursor = len(events)
                                break
                            if not live:
                                live = True
                                self.faults.watcher_delta(method, +1)
                            if self.stopping or not context.is_active():
                                return
                            model.changed.wait(0.5)
            finally:
                self.faults.stream_close(sid)
                if live:
                    self.faults.watcher_delta(method, -1)

        def rec_id(rec):
            return rec.op_id if method == "WatchChangeOps" else rec.id

        return stream()

    def watch_change_ops(self, req, caller, context):
        repo = self.repo_for(caller, req.repo_id)
        ch = repo.change(self.req_change_id(req))

        def to_msg(rec):
            m = self.pb.OpEvent(op_id=rec.op_id)
            m.change_id.CopyFrom(self.cid(rec.change_id))
            m.created_at.CopyFrom(self.ts(rec.time_ns))
            for path, recursive in rec.invalidations:
                m.invalidations.add(path=path, recursive=recursive)
            return m

        return self._watch("WatchChangeOps", repo, ch, req.after_op_id, context,
                           lambda c: c.ops, to_msg)

    def watch_evo_log(self, req, caller, context):
        repo = self.repo_for(caller, req.repo_id)
        ch = repo.change(self.req_change_id(req))

        def to_msg(rec):
            m = self.pb.EvoLogEvent(id=rec.id,
                                    compacted_through_op_id=rec.compacted_through_op_id)
            m.change_id.CopyFrom(self.cid(rec.change_id))
            m.commit_oid.CopyFrom(self.oid(rec.commit_oid))
            m.created_at.CopyFrom(self.ts(rec.time_ns))
            return m

        return self._watch("WatchEvoLog", repo, ch, req.after_evolog_id, context,
                           lambda c: c.evolog, to_msg)

    # ------------------------------------------------------------- xattrs

    def get_xattrs(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        self._xattr_path(req.path)
        resp = self.pb.GetXattrsResponse()
        for k, v in repo.xattrs.get(req.path, {}).items():
            resp.xattrs[k] = v
        return resp

    @staticmethod
    def _xattr_path(path: str):
        if path != "":
            from model import check_path
            check_path(path)

    def set_xattrs(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        self._xattr_path(req.path)
        attrs = repo.xattrs.setdefault(req.path, {})
        for e in req.entries:
            if not e.name:
                raise FakeError("INVALID_ARGUMENT", "xattr name is required")
        removed = []
        for e in req.entries:
            if e.HasField("value"):
                attrs[e.name] = e.value
            elif e.name in attrs:
                del attrs[e.name]
                removed.append(e.name)
        if not attrs:
            repo.xattrs.pop(req.path, None)
        return self.pb.SetXattrsResponse(removed=removed)

    def clear_xattrs(self, req, caller):
        repo = self.repo_for(caller, req.repo_id)
        self._xattr_path(req.path)
        had = repo.xattrs.pop(req.path, None)
        return self.pb.ClearXattrsResponse(cleared=bool(had))
