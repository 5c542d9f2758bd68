"""The fault kinds of the fake service take effect: ending idle watch streams,
setting reply fields, injected op events, per-message delays and holds,
matching inside ApplyOps requests, transport failures and faults of the fake
itself."""

from __future__ import annotations

import http.client
import threading
import time

import grpc
import pytest

from conftest import FakeService, VcsStub

ORG_REPO = {"org": "acme", "repo": "widgets"}


def open_repo(vcs):
    return vcs.call("OpenRepo", vcs.pb.OpenRepoRequest(org="acme", repo_name="widgets"))


def watch(vcs, opened, method="WatchChangeOps", after=None):
    pb = vcs.pb
    if method == "WatchChangeOps":
        req = pb.WatchChangeOpsRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                                       after_op_id=opened.change.last_op_id if after is None
                                       else after)
    else:
        req = pb.WatchEvoLogRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                                    after_evolog_id=opened.change.evolog_id if after is None
                                    else after)
    return vcs.stream(method, req)


def test_an_idle_watch_stream_ends_now_with_the_chosen_status(fake_repo, vcs):
    opened = open_repo(vcs)
    stream = watch(vcs, opened)
    fake_repo.wait("watchers", "WatchChangeOps")
    ended = fake_repo.control("/streams/end", {"method": "WatchChangeOps",
                                               "code": "FAILED_PRECONDITION", "message": "gone"})
    assert ended == {"ended": 1}
    with pytest.raises(grpc.RpcError) as err:
        next(stream)
    assert (err.value.code(), err.value.details()) == (grpc.StatusCode.FAILED_PRECONDITION, "gone")


@pytest.mark.parametrize("method,field,value,check", [
    ("GetChange", "change.id", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
     lambda pb, r: r.change.id.value == bytes([0xff] * 16)),
    ("GetChange", "change.evolog_id", 0, lambda pb, r: r.change.evolog_id == 0),
    ("ResolveRef", "ref.kind", 2, lambda pb, r: r.ref.kind == 2),
    ("ListTree", "entries.0.mode", 420,
     lambda pb, r: r.entries[0].mode == 420 and r.entries[1].mode != 420),
    ("ListTree", "entries.kind", 2, lambda pb, r: all(e.kind == 2 for e in r.entries)),
])
def test_set_field_sets_a_reply_field_to_the_chosen_value(fake_repo, vcs, method, field, value,
                                                           check):
    pb = vcs.pb
    opened = open_repo(vcs)
    request = {
        "GetChange": lambda: pb.GetChangeRequest(repo_id=opened.repo_id,
                                                 change_id=opened.change.id),
        "ResolveRef": lambda: pb.ResolveRefRequest(repo_id=opened.repo_id,
                                                   ref_name="refs/heads/main"),
        "ListTree": lambda: pb.ListTreeRequest(repo_id=opened.repo_id,
                                               tree_oid=opened.change.current_commit.tree_oid),
    }[method]()
    assert not check(pb, vcs.call(method, request))
    fake_repo.add_fault(method, "set_field", field=field, value=value)
    assert check(pb, vcs.call(method, request))


def test_set_field_makes_an_eof_chunk_that_more_chunks_follow(fake_repo, vcs):
    pb = vcs.pb
    fake_repo.control("/settings", {"blob_chunk_size": 2})
    blob = fake_repo.control("/seed", {**ORG_REPO, "files": {"big.txt": "abcdef"}})["blobs"]
    opened = open_repo(vcs)
    fake_repo.add_fault("GetBlob", "set_field", field="eof", value=True, at_message=0)
    chunks = list(vcs.stream("GetBlob", pb.GetBlobRequest(
        repo_id=opened.repo_id, blob_oid=pb.ObjectOid(value=bytes.fromhex(blob["big.txt"])))))
    assert [(c.data, c.eof) for c in chunks] == [(b"ab", True), (b"cd", False), (b"ef", True)]


def test_raw_op_events_reach_the_op_stream_as_they_stand(fake_repo, vcs):
    opened = open_repo(vcs)
    stream = watch(vcs, opened)
    fake_repo.wait("watchers", "WatchChangeOps")
    new = fake_repo.control("/changes/op_event", {**ORG_REPO, "paths": ["/a/b/", "/"]})
    assert new["last_op_id"] == new["op_id"] > opened.change.last_op_id
    event = next(stream)
    assert event.op_id == new["op_id"]
    assert [(i.path, i.recursive) for i in event.invalidations] == [("/a/b/", False), ("/", False)]

    # Duplicated and older ids, and an event of another change, are sent as
    # given; the change itself does not move.
    other = fake_repo.control("/changes/create", {**ORG_REPO})["change_id"]
    for body in ({"op_id": new["op_id"]}, {"op_id": 1},
                 {"op_id": new["op_id"] + 5, "event_change_id": other,
                  "invalidations": [{"path": "src", "recursive": True}]}):
        answer = fake_repo.control("/changes/op_event", {**ORG_REPO, **body})
        assert answer["last_op_id"] == new["op_id"]
        event = next(stream)
        assert event.op_id == body["op_id"]
    assert event.change_id.value != opened.change.id.value
    assert [(i.path, i.recursive) for i in event.invalidations] == [("src", True)]


def test_held_and_delayed_messages_order_the_two_streams(fake_repo, vcs):
    opened = open_repo(vcs)
    ops, evolog = watch(vcs, opened), watch(vcs, opened, "WatchEvoLog")
    fake_repo.wait("watchers", "WatchChangeOps")
    fake_repo.wait("watchers", "WatchEvoLog")
    fake_repo.add_fault("WatchEvoLog", "hold_message")
    fake_repo.add_fault("WatchChangeOps", "delay_message", seconds=0.2)
    fake_repo.control("/changes/apply_ops", {**ORG_REPO, "ops": [
        {"create_file": {"path": "n.txt", "content": "n"}}]})
    fake_repo.wait("held", "WatchEvoLog")
    order = []
    got_entry = threading.Thread(target=lambda: order.append(("evolog", next(evolog).id)))
    got_entry.start()
    order.append(("op", next(ops).op_id))
    assert [k for k, _ in order] == ["op"]  # the evolog entry is still held
    fake_repo.control("/release", {"method": "WatchEvoLog"})
    got_entry.join(10)
    assert [k for k, _ in order] == ["op", "evolog"]


def test_faults_match_paths_inside_apply_ops_requests(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    fake_repo.add_fault("ApplyOps", "fail", code="RESOURCE_EXHAUSTED", count=0,
                        match={"op_path": "b.txt"})
    fake_repo.add_fault("ApplyOps", "fail", code="DATA_LOSS", count=0,
                        match={"messages.ops.delete.path": "README.md"})
    fake_repo.add_fault("ApplyOps", "fail", code="ABORTED", count=0, match={"op_kind": "set_mode"})

    def apply(op):
        watermark = fake_repo.control("/state", ORG_REPO)["changes"][0]["last_op_id"]
        req = pb.ApplyOpsRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                                 expected_last_op_id=watermark, ops=[op])
        try:
            vcs.apply_ops([req])
            return grpc.StatusCode.OK
        except grpc.RpcError as e:
            return e.code()

    assert apply(pb.Op(create_file=pb.OpCreateFile(path="a.txt"))) == grpc.StatusCode.OK
    assert apply(pb.Op(move=pb.OpMove(from_path="a.txt", to_path="b.txt"))) == \
        grpc.StatusCode.RESOURCE_EXHAUSTED
    assert apply(pb.Op(delete=pb.OpDelete(path="README.md"))) == grpc.StatusCode.DATA_LOSS
    assert apply(pb.Op(set_mode=pb.OpSetMode(path="a.txt", mode=100755))) == grpc.StatusCode.ABORTED
    assert apply(pb.Op(delete=pb.OpDelete(path="a.txt"))) == grpc.StatusCode.OK


def test_a_refusal_as_stale_states_the_change_s_last_operation_and_the_log_who_sent_it(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    fake_repo.control("/changes/apply_ops", {**ORG_REPO, "snapshot": False,
                                             "ops": [{"create_file": {"path": "a.txt", "content": "a"}}]})
    fake_repo.add_fault("SnapshotChange", "fail", code="ABORTED", count=2, state_last_op=True,
                        message="expected_last_op_id does not match current change state")
    before = time.monotonic()
    for _ in range(2):
        with pytest.raises(grpc.RpcError) as err:
            vcs.call("SnapshotChange", pb.SnapshotChangeRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                                                                expected_last_op_id=0))
        assert (err.value.code(), err.value.details()) == (
            grpc.StatusCode.ABORTED, "expected_last_op_id does not match current change state (expected 0, current 1)")
    vcs.call("SnapshotChange", pb.SnapshotChangeRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                                                        expected_last_op_id=1))
    calls = fake_repo.calls("SnapshotChange")
    assert [c["status"] for c in calls] == ["ABORTED", "ABORTED", "OK"]
    assert len({c["peer"] for c in calls}) == 1 and calls[0]["peer"].startswith("ipv")
    assert before <= calls[0]["began_at"] <= calls[1]["began_at"] <= calls[2]["applying_at"]


def test_a_streamed_apply_ops_aborts_after_k_messages(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    fake_repo.add_fault("ApplyOps", "abort_stream", after_messages=2, code="UNAVAILABLE",
                        message="cut")
    reqs = [pb.ApplyOpsRequest(repo_id=opened.repo_id, change_id=opened.change.id,
                               ops=[pb.Op(create_file=pb.OpCreateFile(path=f"f{i}"))])
            for i in range(4)]
    reqs[0].expected_last_op_id = 0
    with pytest.raises(grpc.RpcError) as err:
        vcs.apply_ops(reqs)
    assert (err.value.code(), err.value.details()) == (grpc.StatusCode.UNAVAILABLE, "cut")
    [call] = fake_repo.calls("ApplyOps")
    assert len(call["request"]["messages"]) == 2 and call["fault"] == "abort_stream"
    assert fake_repo.control("/state", ORG_REPO)["changes"][0]["last_op_id"] == 0


def test_a_call_whose_deadline_passes_in_a_delay_runs_and_ends_cancelled(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    fake_repo.add_fault("ApplyOps", "delay", seconds=1.0)
    req = pb.ApplyOpsRequest(repo_id=opened.repo_id, change_id=opened.change.id, expected_last_op_id=0,
                             ops=[pb.Op(create_file=pb.OpCreateFile(path="late.txt", inline_data=b"x"))])
    before = time.monotonic()
    with pytest.raises(grpc.RpcError) as err:
        vcs.apply_ops([req], timeout=0.3)
    assert err.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    fake_repo.wait("finished", "ApplyOps")
    [call] = fake_repo.calls("ApplyOps")
    assert (call["status"], call["fault"], call["ran"]) == ("CANCELLED", "delay", True)
    # It was applied after its delay, on the clock this process reads too.
    assert call["applying_at"] >= before + 1.0
    assert fake_repo.control("/file", {**ORG_REPO, "path": "late.txt"})["content"] == "x"
    fake_repo.add_fault("ApplyOps", "fail", code="ABORTED")
    with pytest.raises(grpc.RpcError):
        vcs.apply_ops([req])
    refused = fake_repo.calls("ApplyOps")[-1]
    assert (refused["ran"], refused["applying_at"]) == (False, None)


def test_the_call_log_is_read_and_cleared_in_pieces_keeping_running_calls(fake_repo, vcs):
    pb = vcs.pb
    opened = open_repo(vcs)
    fake_repo.add_fault("GetChange", "hold")
    held = threading.Thread(target=lambda: vcs.call("GetChange", pb.GetChangeRequest(
        repo_id=opened.repo_id, change_id=opened.change.id)))
    held.start()
    try:
        fake_repo.wait("held")
        open_repo(vcs)
        calls = fake_repo.calls()
        running = next(c["seq"] for c in calls if c["method"] == "GetChange")
        last = calls[-1]["seq"]
        assert [c["seq"] for c in fake_repo.calls(since_seq=running)] == [running, last]
        fake_repo.clear_calls(through_seq=last)
        assert [(c["seq"], c["status"]) for c in fake_repo.calls()] == [(running, None)]
    finally:
        fake_repo.control("/release")
        held.join()
    assert [(c["seq"], c["status"]) for c in fake_repo.calls(since_seq=running)] == [(running, "OK")]


@pytest.fixture(scope="module")
def transport_fake(tmp_path_factory):
    errors = tmp_path_factory.mktemp("fake") / "stderr"
    with open(errors, "wb") as sink:
        fake = FakeService(["--transport-faults"], stderr=sink)
    yield fake, errors
    fake.stop()


@pytest.fixture
def tfake(transport_fake, vcs_pb):
    fake, errors = transport_fake
    fake.reset()
    fake.seed_repo("acme", "test-key", "widgets", {"README.md": "hello\n"})
    stub = VcsStub(fake.grpc_target, vcs_pb)
    yield fake, stub, errors
    stub.close()


@pytest.mark.parametrize("action,code", [
    ("reset_connection", grpc.StatusCode.UNAVAILABLE),
    ("bad_reply", grpc.StatusCode.INTERNAL),
    ("no_reply", None),
])
def test_transport_failures_of_grpc_calls(tfake, action, code):
    fake, vcs, _ = tfake
    opened = open_repo(vcs)
    fake.add_fault("GetCommit", action)
    request = vcs.pb.GetCommitRequest(repo_id=opened.repo_id,
                                      commit_oid=opened.change.current_commit_oid)
    if code is None:  # the call ends OK without a reply message
        assert vcs.call("GetCommit", request) is None
    else:
        with pytest.raises(grpc.RpcError) as err:
            vcs.call("GetCommit", request)
        assert err.value.code() == code
    assert vcs.call("GetCommit", request).commit.oid == opened.change.current_commit_oid


def test_a_stream_is_reset_after_k_messages(tfake):
    fake, vcs, _ = tfake
    opened = open_repo(vcs)
    fake.control("/settings", {"blob_chunk_size": 2})
    blob = fake.control("/seed", {**ORG_REPO, "files": {"big.txt": "abcdef"}})["blobs"]["big.txt"]
    fake.add_fault("GetBlob", "reset_connection", after_messages=1)
    got = []
    with pytest.raises(grpc.RpcError) as err:
        for chunk in vcs.stream("GetBlob", vcs.pb.GetBlobRequest(
                repo_id=opened.repo_id, blob_oid=vcs.pb.ObjectOid(value=bytes.fromhex(blob)))):
            got.append(chunk.data)
    assert err.value.code() == grpc.StatusCode.UNAVAILABLE
    assert got == [b"ab"]


def test_reset_connection_needs_the_relay(fake_repo, vcs):
    opened = open_repo(vcs)
    fake_repo.add_fault("GetCommit", "reset_connection")
    with pytest.raises(grpc.RpcError) as err:
        vcs.call("GetCommit", vcs.pb.GetCommitRequest(
            repo_id=opened.repo_id, commit_oid=opened.change.current_commit_oid))
    assert err.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert "--transport-faults" in err.value.details()


@pytest.mark.parametrize("action,error", [
    ("reset_connection", ConnectionResetError),
    ("close_connection", http.client.RemoteDisconnected),
    ("bad_reply", http.client.IncompleteRead),
])
def test_transport_failures_of_rest_calls(fake_repo, action, error):
    fake_repo.add_fault("rest.GetRepo", action)
    conn = http.client.HTTPConnection("127.0.0.1", fake_repo.rest_port, timeout=10)
    try:
        with pytest.raises(error):
            conn.request("GET", "/v1/acme/widgets", headers={"Authorization": "Bearer test-key"})
            conn.getresponse().read()
    finally:
        conn.close()


def test_a_fault_of_the_fake_fails_at_once_and_says_so_on_stderr(tfake):
    fake, vcs, errors = tfake
    opened = open_repo(vcs)
    fake.add_fault("GetChange", "raise")
    with pytest.raises(grpc.RpcError) as err:
        vcs.call("GetChange", vcs.pb.GetChangeRequest(repo_id=opened.repo_id,
                                                      change_id=opened.change.id))
    assert err.value.code() == grpc.StatusCode.UNKNOWN
    assert err.value.details().startswith("fake service bug in GetChange: RuntimeError")
    assert fake.control("/health")["bugs"] == 1
    assert "nolu-fake: BUG in GetChange: RuntimeError" in errors.read_text()
