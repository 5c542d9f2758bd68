"""Smoke tests of the fake service itself: the client tests trust it, so its
object ids, watermark rules, streams, faults, auth and REST paging are checked
here against independent expectations."""

from __future__ import annotations

import hashlib
import json
import marshal
import os
import subprocess
import threading
import time
import urllib.error
import urllib.request

import grpc
import pytest

from conftest import ControlError, FakeService, VcsStub


def change_id(pb, text: str):
    alphabet = "zyxwvutsrqponmlk"
    raw = bytes((alphabet.index(text[2 * i]) << 4) | alphabet.index(text[2 * i + 1])
                for i in range(16))
    return pb.ChangeId(value=raw)


def oid(pb, hex_text: str):
    return pb.ObjectOid(value=bytes.fromhex(hex_text))


def open_repo(vcs, org="acme", repo="widgets"):
    return vcs.call("OpenRepo", vcs.pb.OpenRepoRequest(org=org, repo_name=repo))


# ---------------------------------------------------------------- object ids

def test_tree_and_blob_ids_match_git(fake_service, tmp_path):
    files = {"b.txt": "bee\n", "a-b": "dash\n", "a/x": "in a\n", "a.c": "dot\n",
             "tool": {"content": "#!/bin/sh\n", "mode": "100755"},
             "lnk": {"symlink": "a/x"}}
    fake_service.seed_repo("acme", "test-key", "ids", files)
    state = fake_service.control("/state", {"org": "acme", "repo": "ids"})
    head = next(c for c in state["changes"] if c["change_id"] == state["head_change_id"])

    work = tmp_path / "git"
    (work / "a").mkdir(parents=True)
    for name, text in [("b.txt", "bee\n"), ("a-b", "dash\n"), ("a/x", "in a\n"),
                       ("a.c", "dot\n"), ("tool", "#!/bin/sh\n")]:
        (work / name).write_text(text)
    os.chmod(work / "tool", 0o755)
    os.symlink("a/x", work / "lnk")

    def git(*args):
        return subprocess.run(["git", *args], cwd=work, check=True, capture_output=True,
                              text=True).stdout.strip()

    git("init", "-q")
    git("add", "-A")
    assert head["tree_oid"] == git("write-tree")
    assert head["files"]["b.txt"]["oid"] == hashlib.sha1(b"blob 4\0bee\n").hexdigest()
    assert head["files"]["tool"]["mode"] == "100755"
    assert head["files"]["lnk"]["mode"] == "120000"


# --------------------------------------------------------------------- reads

def test_list_tree_pages_with_opaque_tokens_and_prefetches(fake_repo, vcs):
    pb = vcs.pb
    root = open_repo(vcs).change.current_commit.tree_oid
    repo_id = open_repo(vcs).repo_id
    names, token, bundles = [], b"", []
    while True:
        req = pb.ListTreeRequest(repo_id=repo_id, tree_oid=root, prefetch_depth=2)
        req.page.page_size = 2
        req.page.page_token = token
        resp = vcs.call("ListTree", req)
        names += [e.name for e in resp.entries]
        bundles.append(resp.tree_bundle)
        token = resp.next_page_token
        if not token:
            break
        with pytest.raises(UnicodeDecodeError):
            token.decode()
    assert names == ["README.md", "link", "src"]
    # The page holding "src" carries src and src/lib (depth 2).
    assert [len(b.trees) for b in bundles] == [0, 2]
    assert [e.name for e in bundles[1].trees[1].entries] == ["util.py"]
    kinds = {e.name: (e.kind, e.mode, e.symlink_target) for e in
             vcs.call("ListTree", pb.ListTreeRequest(repo_id=repo_id, tree_oid=root)).entries}
    assert kinds == {"README.md": (1, 100644, ""), "link": (4, 120000, "README.md"),
                     "src": (2, 40000, "")}


def test_get_blob_streams_chunks_and_honours_the_range(fake_repo, vcs):
    pb = vcs.pb
    content = bytes(range(256)) * 40
    fake_repo.seed_repo("acme", "test-key", "bin", {"data": {"content_b64": __import__(
        "base64").b64encode(content).decode()}})
    fake_repo.control("/settings", {"blob_chunk_size": 1000})
    opened = open_repo(vcs, repo="bin")
    entry = vcs.call("ResolvePath", pb.ResolvePathRequest(repo_id=opened.repo_id,
                                                          path="data")).entry
    assert entry.target_oid.value == hashlib.sha1(b"blob 10240\0" + content).digest()

    def read(offset=0, length=0):
        req = pb.GetBlobRequest(repo_id=opened.repo_id, blob_oid=entry.target_oid)
        req.range.offset, req.range.length = offset, length
        return list(vcs.stream("GetBlob", req))

    chunks = read()
    assert len(chunks) == 11 and [c.eof for c in chunks] == [False] * 10 + [True]
    assert b"".join(c.data for c in chunks) == content
    assert b"".join(c.data for c in read(1000, 1500)) == content[1000:2500]


def test_batch_stat_and_resolve_path_report_missing_paths(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    view = pb.ViewSpec(change=pb.ChangeView(change_id=opened.change.id))
    resp = vcs.call("BatchStat", pb.BatchStatRequest(
        repo_id=opened.repo_id, view=view, paths=["src/main.py", "nope", "src/lib"]))
    assert [(r.path, r.WhichOneof("result")) for r in resp.results] == [
        ("src/main.py", "entry"), ("nope", "not_found"), ("src/lib", "entry")]
    assert resp.results[0].entry.mode == 100755
    with pytest.raises(grpc.RpcError) as err:
        vcs.call("ResolvePath", pb.ResolvePathRequest(repo_id=opened.repo_id, view=view,
                                                      path="src/nope"))
    assert err.value.code() == grpc.StatusCode.NOT_FOUND


@pytest.mark.parametrize("method,build,code", [
    ("ListTree", lambda pb, r: pb.ListTreeRequest(repo_id=r, tree_oid=pb.ObjectOid(
        value=b"\1" * 19)), grpc.StatusCode.INVALID_ARGUMENT),
    ("ListTree", lambda pb, r: pb.ListTreeRequest(repo_id=r, tree_oid=pb.ObjectOid(
        value=b"\1" * 20)), grpc.StatusCode.NOT_FOUND),
    ("ListTree", lambda pb, r: pb.ListTreeRequest(
        repo_id=r, tree_oid=pb.ObjectOid(value=bytes.fromhex(
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904")),
        page=pb.PageRequest(page_token=b"forged")), grpc.StatusCode.INVALID_ARGUMENT),
    ("GetChange", lambda pb, r: pb.GetChangeRequest(repo_id=r, change_id=pb.ChangeId(
        value=b"\7" * 16)), grpc.StatusCode.NOT_FOUND),
    ("GetChange", lambda pb, r: pb.GetChangeRequest(repo_id=r),
     grpc.StatusCode.INVALID_ARGUMENT),
    ("GetCommit", lambda pb, r: pb.GetCommitRequest(repo_id="repo_unknown", commit_oid=pb.ObjectOid(
        value=b"\1" * 20)), grpc.StatusCode.NOT_FOUND),
    ("ResolveRef", lambda pb, r: pb.ResolveRefRequest(repo_id=r, ref_name="refs/heads/nope"),
     grpc.StatusCode.NOT_FOUND),
    ("ResolveRevision", lambda pb, r: pb.ResolveRevisionRequest(repo_id=r, revspec="nope"),
     grpc.StatusCode.NOT_FOUND),
])
def test_bad_requests_get_service_statuses(fake_repo, vcs, method, build, code):
    repo_id = open_repo(vcs).repo_id
    with pytest.raises(grpc.RpcError) as err:
        vcs.call(method, build(vcs.pb, repo_id))
    assert err.value.code() == code


# ------------------------------------------------------------------- writes

def test_apply_ops_checks_the_watermark_and_snapshot_commits(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    cid = opened.change.id
    assert opened.change.last_op_id == 0

    def ops_request(expected, *ops):
        req = pb.ApplyOpsRequest(repo_id=opened.repo_id, change_id=cid, ops=list(ops))
        req.expected_last_op_id = expected
        return req

    write = pb.Op(create_file=pb.OpCreateFile(path="docs/new.txt", inline_data=b"new\n",
                                              mode=100644))
    drop = pb.Op(delete=pb.OpDelete(path="src/lib", recursive=True))
    resp = vcs.apply_ops([ops_request(0, write), pb.ApplyOpsRequest(
        repo_id=opened.repo_id, change_id=cid, ops=[drop])])
    assert (resp.previous_last_op_id, resp.applied_ops_count) == (0, 2)
    last = resp.last_op_id
    assert last > 0

    with pytest.raises(grpc.RpcError) as err:
        vcs.apply_ops([ops_request(0, write)])
    assert err.value.code() == grpc.StatusCode.ABORTED
    assert "expected_last_op_id does not match current change state" in err.value.details()
    # The first message must carry the watermark (a dropped 0 is caught).
    with pytest.raises(grpc.RpcError) as err:
        vcs.apply_ops([pb.ApplyOpsRequest(repo_id=opened.repo_id, change_id=cid, ops=[write])])
    assert (err.value.code(), err.value.details()) == (
        grpc.StatusCode.INVALID_ARGUMENT, "expected_last_op_id is required in the first message")

    snap = pb.SnapshotChangeRequest(repo_id=opened.repo_id, change_id=cid)
    snap.expected_last_op_id = 0
    with pytest.raises(grpc.RpcError) as err:
        vcs.call("SnapshotChange", snap)
    assert err.value.code() == grpc.StatusCode.ABORTED

    snap.expected_last_op_id = last
    resp = vcs.call("SnapshotChange", snap)
    assert resp.evolog_id > opened.change.evolog_id
    assert resp.compacted_through_op_id == last
    assert resp.commit_oid.value != opened.change.current_commit_oid.value
    states = {s.path: s.HasField("tree_oid") for s in resp.path_tree_states}
    assert states == {"": True, "docs": True, "src": True}  # src/lib was removed
    commit = vcs.call("GetCommit", pb.GetCommitRequest(repo_id=opened.repo_id,
                                                       commit_oid=resp.commit_oid)).commit
    assert commit.tree_oid == resp.root_tree_oid
    change = vcs.call("GetChange", pb.GetChangeRequest(repo_id=opened.repo_id,
                                                       change_id=cid))
    assert change.change.last_op_id == last
    assert list(change.files) == ["README.md", "docs/new.txt", "link", "src/main.py"]
    # The default bookmark followed the rewritten change.
    ref = vcs.call("ResolveRef", pb.ResolveRefRequest(repo_id=opened.repo_id,
                                                      ref_name="refs/heads/main")).ref
    assert ref.target_oid == resp.commit_oid and ref.change_id.value == cid.value


@pytest.mark.parametrize("op,code", [
    ({"modify_file": {"path": "missing.txt", "content": "x"}}, grpc.StatusCode.NOT_FOUND),
    ({"delete": {"path": "src"}}, grpc.StatusCode.FAILED_PRECONDITION),
    ({"create_file": {"path": "README.md/x", "content": "x"}},
     grpc.StatusCode.FAILED_PRECONDITION),
    ({"create_file": {"path": "../escape", "content": "x"}}, grpc.StatusCode.INVALID_ARGUMENT),
    ({"set_mode": {"path": "README.md", "mode": 33261}}, grpc.StatusCode.INVALID_ARGUMENT),
])
def test_rejected_operations_change_nothing(fake_repo, vcs, op, code):
    pb = vcs.pb
    opened = open_repo(vcs)
    kind, args = next(iter(op.items()))
    message = {"modify_file": lambda: pb.OpModifyFile(path=args["path"], inline_data=b"x"),
               "delete": lambda: pb.OpDelete(path=args["path"]),
               "create_file": lambda: pb.OpCreateFile(path=args["path"], inline_data=b"x"),
               "set_mode": lambda: pb.OpSetMode(path=args["path"], mode=args["mode"])}[kind]()
    kept = b"stored only if a refused request left a trace"
    keep = pb.Op(create_file=pb.OpCreateFile(path="kept.txt", inline_data=kept))
    req = pb.ApplyOpsRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                             expected_last_op_id=0, ops=[keep, pb.Op(**{kind: message})])
    with pytest.raises(grpc.RpcError) as err:
        vcs.apply_ops([req])
    assert err.value.code() == code
    state = fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "README.md"})
    assert state["content"] == "hello\n"
    with pytest.raises(ControlError) as missing:
        fake_repo.control("/file", {"org": "acme", "repo": "widgets", "path": "kept.txt"})
    assert missing.value.status == 404
    # Nor was the inline content stored: a refused request leaves no trace.
    oid = hashlib.sha1(b"blob %d\0" % len(kept) + kept).digest()
    with pytest.raises(grpc.RpcError) as err:
        list(vcs.stream("GetBlob", pb.GetBlobRequest(repo_id=opened.repo_id,
                                                     blob_oid=pb.ObjectOid(value=oid))))
    assert err.value.code() == grpc.StatusCode.NOT_FOUND


def test_bookmarks_refuse_duplicates_and_backward_moves(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    first = opened.change.current_commit_oid
    req = pb.CreateBookmarkRequest(repo_id=opened.repo_id, bookmark_name="feature",
                                   commit_oid=first)
    assert vcs.call("CreateBookmark", req).bookmark.bookmark_name == "feature"
    with pytest.raises(grpc.RpcError) as err:
        vcs.call("CreateBookmark", req)
    assert err.value.code() == grpc.StatusCode.ALREADY_EXISTS

    child = vcs.call("CreateChange", pb.CreateChangeRequest(
        repo_id=opened.repo_id, base_commit_oids=[first], message="child")).change
    forward = pb.BatchMoveBookmarksRequest(repo_id=opened.repo_id, bookmark_names=["feature"],
                                           commit_oid=child.current_commit_oid)
    moved = vcs.call("BatchMoveBookmarks", forward).bookmarks
    assert [b.commit_oid for b in moved] == [child.current_commit_oid]
    back = pb.BatchMoveBookmarksRequest(repo_id=opened.repo_id, bookmark_names=["feature"],
                                        commit_oid=first)
    with pytest.raises(grpc.RpcError) as err:
        vcs.call("BatchMoveBookmarks", back)
    assert err.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    back.allow_backwards = True
    vcs.call("BatchMoveBookmarks", back)

    refs, token = [], b""
    while True:
        r = vcs.call("ListRefs", pb.ListRefsRequest(repo_id=opened.repo_id, prefix="refs/heads/",
                                                    page=pb.PageRequest(page_size=1,
                                                                        page_token=token)))
        refs += [x.ref_name for x in r.refs]
        token = r.next_page_token
        if not token:
            break
    assert refs == ["refs/heads/feature", "refs/heads/main"]


# ------------------------------------------------------------ watch streams

def test_watch_streams_replay_then_follow_changes_made_elsewhere(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    elsewhere = {"org": "acme", "repo": "widgets", "ops": [
        {"create_file": {"path": "one.txt", "content": "1"}}]}
    first = fake_repo.control("/changes/apply_ops", elsewhere)

    ops = vcs.stream("WatchChangeOps", pb.WatchChangeOpsRequest(
        repo_id=opened.repo_id, change_id=opened.change.id), timeout=60)
    evolog = vcs.stream("WatchEvoLog", pb.WatchEvoLogRequest(
        repo_id=opened.repo_id, change_id=opened.change.id,
        after_evolog_id=opened.change.evolog_id), timeout=60)
    replayed = next(ops)
    assert replayed.op_id == first["op_ids"][0]
    assert [(i.path, i.recursive) for i in replayed.invalidations] == [("one.txt", False)]
    assert next(evolog).commit_oid.value.hex() == first["commit_oid"]

    fake_repo.wait("watchers", "WatchChangeOps")
    elsewhere["ops"] = [{"move": {"from_path": "src", "to_path": "lib"}}]
    second = fake_repo.control("/changes/apply_ops", elsewhere)
    live = next(ops)
    assert live.op_id == second["op_ids"][0]
    assert [(i.path, i.recursive) for i in live.invalidations] == [("src", True),
                                                                    ("lib", True)]
    event = next(evolog)
    assert (event.commit_oid.value.hex(), event.compacted_through_op_id) == (
        second["commit_oid"], second["last_op_id"])
    ops.cancel()
    evolog.cancel()


# ------------------------------------------------------------------- faults

def test_fail_faults_fire_the_requested_number_of_times(fake_repo, vcs):
    fake_repo.add_fault("OpenRepo", "fail", code="UNAVAILABLE", message="try later", count=2)
    for _ in range(2):
        with pytest.raises(grpc.RpcError) as err:
            open_repo(vcs)
        assert (err.value.code(), err.value.details()) == (grpc.StatusCode.UNAVAILABLE,
                                                           "try later")
    open_repo(vcs)
    statuses = [c["status"] for c in fake_repo.calls("OpenRepo")]
    assert statuses == ["UNAVAILABLE", "UNAVAILABLE", "OK"]


def test_stream_faults_drop_or_truncate_blob_streams(fake_repo, vcs):
    pb = vcs.pb
    fake_repo.control("/settings", {"blob_chunk_size": 2})
    opened = open_repo(vcs)
    entry = vcs.call("ResolvePath", pb.ResolvePathRequest(repo_id=opened.repo_id,
                                                          path="README.md")).entry
    req = pb.GetBlobRequest(repo_id=opened.repo_id, blob_oid=entry.target_oid)

    fake_repo.add_fault("GetBlob", "drop_stream", after_messages=2, code="UNAVAILABLE")
    got = []
    with pytest.raises(grpc.RpcError) as err:
        for chunk in vcs.stream("GetBlob", req):
            got.append(chunk.data)
    assert err.value.code() == grpc.StatusCode.UNAVAILABLE and got == [b"he", b"ll"]

    fake_repo.add_fault("GetBlob", "truncate", after_messages=1)
    chunks = list(vcs.stream("GetBlob", req))
    assert [(c.data, c.eof) for c in chunks] == [(b"he", False)]


def test_omit_field_and_hold(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    get = pb.GetChangeRequest(repo_id=opened.repo_id, change_id=opened.change.id)
    fake_repo.add_fault("GetChange", "omit_field", field="change")
    assert not vcs.call("GetChange", get).HasField("change")

    # Through a repeated field the rest of the path clears every element.
    for name in ("a", "b"):
        fake_repo.control("/bookmarks", {"org": "acme", "repo": "widgets", "name": name, "change": "main"})
    fake_repo.add_fault("ListRefs", "omit_field", field="refs.target_oid")
    refs = vcs.call("ListRefs", pb.ListRefsRequest(repo_id=opened.repo_id, prefix="refs/heads/")).refs
    assert len(refs) == 3 and not any(r.HasField("target_oid") for r in refs)
    assert all(r.HasField("target_oid") for r in
               vcs.call("ListRefs", pb.ListRefsRequest(repo_id=opened.repo_id, prefix="refs/heads/")).refs)

    fake_repo.add_fault("GetChange", "hold")
    result = {}
    caller = threading.Thread(target=lambda: result.update(r=vcs.call("GetChange", get)))
    caller.start()
    fake_repo.wait("held", "GetChange")
    assert "r" not in result
    assert fake_repo.control("/release", {"method": "GetChange"})["released"] == 1
    caller.join()
    assert result["r"].change.id == opened.change.id


def test_repeat_page_token_keeps_a_listing_on_one_page(fake_repo, vcs):
    pb = vcs.pb
    for name in ("a", "b", "c"):
        fake_repo.create_repo("acme", name)
        fake_repo.control("/bookmarks", {"org": "acme", "repo": "widgets", "name": name,
                                         "change": "main"})
    opened = open_repo(vcs)
    first = vcs.call("ListRefs", pb.ListRefsRequest(
        repo_id=opened.repo_id, page=pb.PageRequest(page_size=1))).next_page_token
    assert first
    fake_repo.add_fault("ListRefs", "repeat_page_token", count=0)
    again = vcs.call("ListRefs", pb.ListRefsRequest(
        repo_id=opened.repo_id, page=pb.PageRequest(page_size=1, page_token=first)))
    assert again.next_page_token == first

    status, page = rest_get(fake_repo, "/acme/repos?limit=1")
    fake_repo.add_fault("rest.ListRepos", "repeat_page_token", count=0)
    cursor = page["next_cursor"]
    assert cursor
    status, page = rest_get(fake_repo, f"/acme/repos?limit=1&cursor={cursor}")
    assert (page["next_cursor"], page["has_more"]) == (cursor, True)


# ------------------------------------------------------------ auth and REST

def test_unauthenticated_calls_are_refused_and_metadata_is_logged(fake_repo, vcs_pb):
    from conftest import VcsStub
    for key in (None, "wrong-key"):
        stub = VcsStub(fake_repo.grpc_target, vcs_pb, api_key=key)
        with pytest.raises(grpc.RpcError) as err:
            open_repo(stub)
        assert err.value.code() == grpc.StatusCode.UNAUTHENTICATED
        stub.close()
    logged = fake_repo.calls("OpenRepo")
    assert [c["metadata"].get("authorization") for c in logged] == [None, "Bearer wrong-key"]
    assert logged[1]["request"] == {"org": "acme", "repo_name": "widgets"}
    assert logged[1]["metadata"]["user-agent"].startswith("grpc-python/")


def rest_get(fake, path, key="test-key"):
    headers = {"Authorization": f"Bearer {key}"} if key else {}
    req = urllib.request.Request(fake.rest_base_url + path, headers=headers)
    try:
        with urllib.request.urlopen(req) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_rest_records_pages_and_errors(fake_repo):
    for name in ("alpha", "beta", "gamma"):
        fake_repo.create_repo("acme", name, tags={"team": "core"})
    status, record = rest_get(fake_repo, "/acme/widgets")
    assert status == 200
    assert set(record) == {"id", "org", "name", "default_bookmark", "head_change_id",
                           "upstream", "created_at", "tags"}
    assert record["created_at"].endswith("Z")

    names, cursor = [], None
    while True:
        status, page = rest_get(fake_repo, "/acme/repos?limit=3" +
                                (f"&cursor={cursor}" if cursor else ""))
        assert status == 200
        names += [r["name"] for r in page["repos"]]
        if not page["has_more"]:
            assert page["next_cursor"] is None
            break
        cursor = page["next_cursor"]
    assert names == ["alpha", "beta", "gamma", "widgets"]

    for path, key, status in [("/acme/widgets", None, 401), ("/acme/widgets", "bad", 401),
                              ("/acme/nope", "test-key", 404),
                              ("/acme/repos?limit=0", "test-key", 400),
                              ("/acme/repos?limit=101", "test-key", 400)]:
        got, body = rest_get(fake_repo, path, key)
        assert got == status
        assert set(body["error"]) == {"code", "message", "details", "trace_id"}


def test_omit_field_reaches_into_repeated_fields(fake_repo, vcs):
    fake_repo.add_fault("ListChanges", "omit_field", count=0, field="changes.current_commit, changes.id")
    opened = open_repo(vcs)
    page = vcs.call("ListChanges", vcs.pb.ListChangesRequest(
        repo_id=opened.repo_id, commit_oid=opened.change.current_commit_oid))
    assert page.changes
    for change in page.changes:
        assert not change.HasField("current_commit") and not change.HasField("id")
        assert change.HasField("current_commit_oid")


def test_aliases_open_the_repository_under_its_own_name(fake_repo, vcs):
    fake_repo.control("/repos/alias", {"org": "acme", "repo": "widgets", "alias": "Widgets"})
    by_alias = open_repo(vcs, repo="Widgets")
    by_name = open_repo(vcs)
    assert (by_alias.repo_id, by_alias.repo_name) == (by_name.repo_id, "widgets")
    status, record = rest_get(fake_repo, "/acme/Widgets")
    assert (status, record["name"]) == (200, "widgets")
    status, page = rest_get(fake_repo, "/acme/repos")
    assert [r["name"] for r in page["repos"]] == ["widgets"]
    for alias in ("widgets", "Widgets"):
        with pytest.raises(ControlError) as taken:
            fake_repo.control("/repos/alias", {"org": "acme", "repo": "widgets", "alias": alias})
        assert taken.value.status == 409


def test_a_change_created_on_a_conflicted_commit_carries_its_conflicts(fake_repo, vcs):
    pb = vcs.pb
    summary = fake_repo.control("/changes/conflicts", {
        "org": "acme", "repo": "widgets",
        "conflicts": [{"path": "README.md", "adds": ["ours\n", "theirs\n"], "removes": ["base\n"]}]})
    repo_id = open_repo(vcs).repo_id
    created = vcs.call("CreateChange", pb.CreateChangeRequest(
        repo_id=repo_id, base_commit_oids=[oid(pb, summary["commit_oid"])])).change
    assert created.is_conflicted and created.current_commit.has_conflicts
    reread = vcs.call("GetChange", pb.GetChangeRequest(repo_id=repo_id, change_id=created.id))
    assert [(c.path, len(c.adds), len(c.removes)) for c in reread.conflicts] == [("README.md", 2, 1)]
    # A change on a clean commit (here the root) is not.
    clean = vcs.call("CreateChange", pb.CreateChangeRequest(
        repo_id=repo_id, base_commit_oids=[pb.ObjectOid(value=bytes(20))])).change
    assert not clean.is_conflicted


# ---------------------------------------------------------------- lifecycle

def test_fake_exits_when_its_stdin_closes():
    fake = FakeService()
    fake.proc.stdin.close()
    assert fake.proc.wait(timeout=30) == 0


# ------------------------------------------------------- start-up code cache

def _serves(fake, vcs_pb):
    """The fake answers its control API and gRPC with the schema's messages."""
    fake.seed_repo("acme", "test-key", "widgets", {"README.md": "hello\n"})
    opened = VcsStub(fake.grpc_target, vcs_pb).call(
        "OpenRepo", vcs_pb.OpenRepoRequest(org="acme", repo_name="widgets"))
    assert opened.repo_name == "widgets"


def _start(cache_home, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(cache_home))
    return FakeService()


def test_start_up_code_is_cached_privately_and_reused(tmp_path, monkeypatch, vcs_pb):
    fake = _start(tmp_path, monkeypatch)
    try:
        _serves(fake, vcs_pb)
    finally:
        fake.stop()
    cache = tmp_path / "nolu-fake-service"
    assert cache.stat().st_mode & 0o777 == 0o700
    entries = {p.name: p.stat() for p in cache.iterdir()}
    # The schema's messages and the fake's modules, each one owner-only file.
    assert any(name.startswith("nolu_vcs_pb2-") for name in entries)
    assert any(name.startswith("grpc_service-") for name in entries)
    assert all(st.st_mode & 0o777 == 0o600 for st in entries.values())

    fake = _start(tmp_path, monkeypatch)
    try:
        _serves(fake, vcs_pb)
    finally:
        fake.stop()
    # Nothing compiled again: the same entries, none rewritten (a rewrite
    # renames a new file into place).
    again = {p.name: p.stat() for p in cache.iterdir()}
    assert {n: s.st_ino for n, s in again.items()} == {n: s.st_ino for n, s in entries.items()}


def test_entries_unused_for_a_week_are_removed_when_one_is_written(tmp_path, monkeypatch):
    _start(tmp_path, monkeypatch).stop()
    cache = tmp_path / "nolu-fake-service"
    week_ago = time.time() - 8 * 24 * 3600
    old, recent = cache / "old-0123.code", cache / "recent-4567.code"
    for entry in (old, recent):
        entry.write_bytes(b"")
        entry.chmod(0o600)
    os.utime(old, (week_ago, week_ago))
    # A start that writes an entry (here the messages' again) prunes.
    next(cache.glob("nolu_vcs_pb2-*.code")).unlink()
    _start(tmp_path, monkeypatch).stop()
    assert not old.exists()
    assert recent.exists()
    assert any(cache.glob("nolu_vcs_pb2-*.code"))


def _plant(cache, marker):
    """Replaces every entry with code that leaves `marker` behind when run."""
    planted = marshal.dumps(compile(f"open({str(marker)!r}, 'w').close()", "planted", "exec"))
    for entry in cache.iterdir():
        entry.write_bytes(planted)


@pytest.mark.parametrize("spoil", ["directory_open_to_others", "directory_of_another_user",
                                   "entries_of_another_user", "entries_writable_by_others",
                                   "entries_damaged"])
def test_a_cache_others_could_write_or_damaged_entries_are_not_run(
        tmp_path, monkeypatch, vcs_pb, spoil):
    home = tmp_path / "home"
    fake = _start(home, monkeypatch)
    fake.stop()
    cache = home / "nolu-fake-service"
    marker = tmp_path / "planted-code-ran"
    entries = list(cache.iterdir())
    if spoil == "entries_damaged":
        for entry in entries:
            entry.write_bytes(entry.read_bytes()[:7])
    else:
        _plant(cache, marker)
    if spoil == "directory_open_to_others":
        cache.chmod(0o777)
    elif spoil == "directory_of_another_user":
        os.chown(cache, 4242, 4242)
    elif spoil == "entries_of_another_user":
        for entry in entries:
            os.chown(entry, 4242, 4242)
    elif spoil == "entries_writable_by_others":
        for entry in entries:
            entry.chmod(0o666)

    fake = _start(home, monkeypatch)
    try:
        _serves(fake, vcs_pb)
    finally:
        fake.stop()
    assert not marker.exists()
    if spoil == "entries_damaged":
        # Damaged entries are compiled afresh and replaced.
        assert all(entry.stat().st_size > 7 for entry in entries)
