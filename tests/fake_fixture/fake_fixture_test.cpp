// The fake service fixture: it starts its own fake, the fake answers real gRPC
// calls (gzip-compressed, as the client sends them), faults and the call log
// work through the control API, and stopping ends the process.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <future>

#include "nolu/testing/fake_service.hpp"
#include "nolu_vcs.pb.h"

namespace {

// The schema's messages, generated under their own C++ namespace.
namespace pb = nolu_testproto;
using nolu::testing::FakeService;

// Spells raw bytes the way the seeded repository's change id is written: two letters a byte, high
// half first, with z for 0 down to k for 15. The byte 0x1f becomes "yk". The loop reads unsigned
// chars, as a negative char would index outside the alphabet.
std::string change_text(const std::string& raw) {
  static constexpr char kAlphabet[] = "zyxwvutsrqponmlk";
  std::string out;
  for (unsigned char b : raw) {
    out += kAlphabet[b >> 4];
    out += kAlphabet[b & 15];
  }
  return out;
}

// One unary call through the generic stub, the way the client frames calls.
grpc::Status call(const FakeService& fake, const std::string& method,
                  const google::protobuf::Message& request, google::protobuf::Message* response,
                  const std::string& authorization) {
  auto channel = grpc::CreateChannel(fake.grpc_target(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", authorization);
  ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  const std::string bytes = request.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  // The stub reports through a callback, and the promise turns that into a wait. The context and
  // both buffers are locals that the call uses, so returning before it is done would leave it with
  // dangling pointers.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/nolu.vcs.VCSService/" + method, grpc::StubOptions(), &request_buffer,
                 &response_buffer, [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  // On failure the response stays as the caller passed it; only the status tells what happened.
  if (status.ok()) {
    // A response may arrive in several slices, so they are joined before parsing.
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(response_buffer.Dump(&slices).ok());
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    EXPECT_TRUE(response->ParseFromString(out));
  }
  return status;
}

pb::OpenRepoRequest open_request() {
  pb::OpenRepoRequest req;
  req.set_org("acme");
  req.set_repo_name("widgets");
  return req;
}

class FakeFixtureTest : public ::testing::Test {
 protected:
  // Gives a test its own running fake with one organisation, its key k1 and a repository of one
  // file. A failed assertion here keeps the test body from running against a fake that isn't
  // ready.
  void SetUp() override {
    auto started = fake_.start();
    ASSERT_TRUE(started) << started.error().to_string();
    auto seeded = fake_.seed_repo("acme", "k1", "widgets", {{"README.md", "hello\n"}});
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    repo_ = *seeded;
  }

  FakeService fake_;
  nolu::testing::SeededRepo repo_;
};

TEST_F(FakeFixtureTest, AnswersAGenericGrpcCallAndLogsItsMetadata) {
  pb::OpenRepoResponse resp;
  const auto status = call(fake_, "OpenRepo", open_request(), &resp, "Bearer k1");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.repo_id(), repo_.repo_id);
  EXPECT_EQ(resp.repo_name(), "widgets");
  // The response carries the id as raw bytes while the seeding call returned it as text, hence the
  // conversion.
  EXPECT_EQ(change_text(resp.change().id().value()), repo_.change_id);
  EXPECT_EQ(resp.change().current_commit().tree_oid().value().size(), 20u);

  auto calls = fake_.calls("OpenRepo");
  ASSERT_TRUE(calls) << calls.error().to_string();
  // Just the call above is logged under this method; seeding the repository adds no entry to it.
  ASSERT_EQ(calls->size(), 1u);
  const auto& logged = (*calls)[0];
  EXPECT_EQ(logged["status"], "OK");
  // The whole object is compared, so an additional field in the logged request would fail the
  // test.
  EXPECT_EQ(logged["request"], (nlohmann::json{{"org", "acme"}, {"repo_name", "widgets"}}));
  EXPECT_EQ(logged["metadata"]["authorization"], "Bearer k1");
  EXPECT_NE(logged["metadata"]["user-agent"].get<std::string>().find("grpc-c++"),
            std::string::npos);
}

TEST_F(FakeFixtureTest, RefusesCallsWithoutTheOrganisationsKey) {
  // In turn: an empty header, the scheme without a key, a key that is not the organisation's, and
  // the right key without the scheme.
  for (const std::string auth : {"", "Bearer ", "Bearer k2", "k1"}) {
    pb::OpenRepoResponse resp;
    EXPECT_EQ(call(fake_, "OpenRepo", open_request(), &resp, auth).error_code(),
              grpc::StatusCode::UNAUTHENTICATED)
        << auth;
  }
}

TEST_F(FakeFixtureTest, FaultRulesFailTheNextCalls) {
  // No count is given, and the rule then fails one call: the first gets the code and message set
  // here, the second goes through.
  auto id = fake_.add_fault(
      {{"method", "OpenRepo"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"message", "busy"}});
  ASSERT_TRUE(id) << id.error().to_string();
  pb::OpenRepoResponse resp;
  const auto failed = call(fake_, "OpenRepo", open_request(), &resp, "Bearer k1");
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error_message(), "busy");
  EXPECT_TRUE(call(fake_, "OpenRepo", open_request(), &resp, "Bearer k1").ok());
}

// The client always sends the watermark, 0 included: a request that lacks it
// is what a codec dropping a zero would send, and the service refuses it.
TEST_F(FakeFixtureTest, ASnapshotWithoutTheWatermarkIsRefused) {
  // Opening the repository first supplies the real repository and change ids, so the missing
  // watermark is the one thing left to refuse.
  pb::OpenRepoResponse opened;
  ASSERT_TRUE(call(fake_, "OpenRepo", open_request(), &opened, "Bearer k1").ok());
  pb::SnapshotChangeRequest req;
  req.set_repo_id(opened.repo_id());
  *req.mutable_change_id() = opened.change().id();
  pb::SnapshotChangeResponse resp;
  const auto refused = call(fake_, "SnapshotChange", req, &resp, "Bearer k1");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "expected_last_op_id is required");
  // Setting the field to 0 marks it as present, and that is the whole difference between the
  // refused request and the accepted one.
  req.set_expected_last_op_id(0);
  const auto accepted = call(fake_, "SnapshotChange", req, &resp, "Bearer k1");
  EXPECT_TRUE(accepted.ok()) << accepted.error_message();
}

TEST_F(FakeFixtureTest, ControlErrorsCarryTheHttpStatus) {
  // The fixture's setup has already created this repository, so the second creation is a conflict.
  auto duplicate = fake_.create_repo("acme", "widgets");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().http_status, 409);
  auto unknown = fake_.control("/no-such-endpoint");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().http_status, 404);
}

TEST(FakeFixtureLifecycle, EachFixtureRunsItsOwnProcessAndStopEndsIt) {
  FakeService a;
  FakeService b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  // Both processes are running at this point, so they can't share a port.
  EXPECT_NE(a.grpc_port(), b.grpc_port());
  EXPECT_EQ(a.grpc_endpoint(), "http://127.0.0.1:" + std::to_string(a.grpc_port()));
  EXPECT_EQ(a.rest_base_url(), "http://127.0.0.1:" + std::to_string(a.rest_port()) + "/v1");
  // Separate state: the same organisation can be created in both.
  EXPECT_TRUE(a.create_org("acme", "k"));
  EXPECT_TRUE(b.create_org("acme", "k"));

  // Read before the stop, while the fixture still has a process to name.
  const pid_t pid = a.pid();
  a.stop();
  EXPECT_FALSE(a.running());
  // Signal 0 delivers nothing and just checks that the process exists. A process that has ended
  // but was not waited for would still be found, so ESRCH shows that stop also reaped it.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Stopping one fixture leaves the other one answering.
  EXPECT_TRUE(b.control("/health"));
}

}  // namespace
