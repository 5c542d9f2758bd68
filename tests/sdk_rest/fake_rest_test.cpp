// The REST client against the fake service over loopback (real libcurl,
// real JSON from another implementation).
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "instant_env.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/testing/fake_service.hpp"

namespace {

using nolu::platform::SecretString;
using nolu::sdk::NoluClient;
using nolu::sdk::OrgClient;
using nolu::sdk::Repo200ResponseRepo;
using nolu::sdk::RestClientFailure;
using nolu::sdk::RestError;
using nolu::sdk::RetryConfig;
namespace platform = nolu::platform;

using nolu::sdk::test::InstantEnv;

// GoogleTest creates a new fixture object for each test, so each one starts with its own service,
// one organisation and an empty call record. Tests seed the service directly, make requests
// through client(), and then ask the service what reached it.
class FakeRest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_.start();
    // A fatal failure in SetUp() keeps the test body from running against a service that did not
    // start.
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(fake_.create_org("acme", "test-key"));
  }

  NoluClient client(const std::string& key = "test-key") const {
    RetryConfig retry;
    // Waits between attempts only move this clock forward, so the retry tests run the real policy
    // without sleeping.
    retry.env = std::make_shared<InstantEnv>();
    auto built = NoluClient::builder()
                     .with_base_url(fake_.rest_base_url())
                     .with_grpc_endpoint(fake_.grpc_endpoint())
                     .with_api_key(SecretString(key))
                     .with_retry(retry)
                     .build();
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // client.
    EXPECT_TRUE(built) << built.error().debug_string();
    return *built;
  }

  static nolu::Result<Repo200ResponseRepo, RestError> get(const NoluClient& c, std::string org, std::string repo) {
    return platform::block_on(OrgClient(c, std::move(org)).repo(std::move(repo)).get());
  }

  static nolu::Result<std::vector<Repo200ResponseRepo>, RestError> list(const NoluClient& c,
                                                                        std::optional<std::uint32_t> limit) {
    // The stream is a named local because it must stay alive until block_on() has finished
    // collecting from it.
    auto stream = OrgClient(c, "acme").repos().list(limit);
    return platform::block_on(stream.collect());
  }

  nolu::testing::FakeService fake_;
};

TEST_F(FakeRest, GetReadsTheRecordWithOurHeaders) {
  auto seeded = fake_.create_repo("acme", "widgets", {{"README.md", "hi\n"}}, {{"tags", {{"team", "core"}}}});
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  NoluClient c = client();
  auto repo = get(c, "acme", "widgets");
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_EQ(repo->id, seeded->repo_id);
  EXPECT_EQ(repo->head_change_id, seeded->change_id);
  EXPECT_EQ(repo->default_bookmark, "main");
  EXPECT_EQ(repo->tags, (std::map<std::string, std::string>{{"team", "core"}}));
  EXPECT_FALSE(repo->upstream);

  auto calls = fake_.calls("rest.GetRepo");
  ASSERT_TRUE(calls);
  // Guards the index [0] below.
  ASSERT_EQ((*calls).size(), 1u);
  const auto& headers = (*calls)[0]["metadata"];
  EXPECT_EQ(headers["authorization"], "Bearer test-key");
  EXPECT_EQ(headers["user-agent"], c.user_agent());
}

TEST_F(FakeRest, ServiceErrorsDisplayAsCompactBodies) {
  auto missing = get(client(), "acme", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), RestError::Kind::ClientError);
  EXPECT_EQ(missing.error().status(), 404);
  // The end of the trace id is not fixed, so only the text up to "fake-trace-" is compared.
  EXPECT_EQ(missing.error().to_string().rfind(
                "http 404: {\"error\":{\"code\":\"not_found\",\"message\":\"repository 'acme/nope' not found\","
                "\"details\":null,\"trace_id\":\"fake-trace-",
                0),
            0u)
      << missing.error().to_string();

  // This repository was not created in this test either, so 401 instead of 404 shows that the key
  // is checked first.
  auto denied = get(client("wrong-key"), "acme", "widgets");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status(), 401);
}

TEST_F(FakeRest, NamesWithSlashesStayOneSegment) {
  // The slash must travel encoded. Sent as it is, it would split the organisation into two path
  // segments; the service records the decoded names, checked below.
  auto r = get(client(), "ac/me", "a b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 403);  // an organisation the key does not grant
  auto calls = fake_.calls("rest.GetRepo");
  ASSERT_TRUE(calls);
  const auto& request = (*calls)[0]["request"];
  EXPECT_EQ(request["org"], "ac/me");
  EXPECT_EQ(request["repo"], "a b");
}

TEST_F(FakeRest, ListWalksEveryPageInOrder) {
  // Created out of order, so the sorted result cannot simply be the order of creation.
  for (const char* name : {"e", "b", "d", "a", "c"}) ASSERT_TRUE(fake_.create_repo("acme", name));
  auto repos = list(client(), 2);
  ASSERT_TRUE(repos) << repos.error().to_string();
  std::vector<std::string> names;
  for (const auto& r : *repos) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto calls = fake_.calls("rest.ListRepos");
  ASSERT_TRUE(calls);
  // Five repositories at two per page make pages of 2, 2 and 1, hence three calls.
  ASSERT_EQ((*calls).size(), 3u);
  // The first request carries the limit but no cursor. The limit is compared as text because query
  // values arrive as strings.
  EXPECT_EQ((*calls)[0]["request"]["query"], (nlohmann::json{{"limit", "2"}}));
}

TEST_F(FakeRest, TransientAnswersAreRetried) {
  ASSERT_TRUE(fake_.create_repo("acme", "widgets"));
  // The first two calls fail and the third succeeds, which gives the two warnings and three
  // recorded calls expected below.
  ASSERT_TRUE(fake_.add_fault({{"method", "rest.GetRepo"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 2}}));
  nolu::log::ScopedCapture capture;
  auto repo = get(client(), "acme", "widgets");
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_EQ(capture->find(nolu::log::Level::Warn, "nolu_dev::client::retry", "retrying REST call after transient error")
                .size(),
            2u);
  auto calls = fake_.calls("rest.GetRepo");
  ASSERT_TRUE(calls);
  EXPECT_EQ((*calls).size(), 3u);
}

TEST_F(FakeRest, AStuckCursorEndsTheListingWithAnError) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(fake_.create_repo("acme", name));
  ASSERT_TRUE(fake_.add_fault({{"method", "rest.ListRepos"}, {"action", "repeat_page_token"}, {"count", 0}}));
  // The client and the OrgClient are temporaries that are gone after this line, so the stream must
  // itself hold what it needs.
  auto stream = OrgClient(client(), "acme").repos().list(1);
  // Calls next() by hand, so that items delivered before the error are kept alongside it. The
  // lambda's captures live in the closure, which must outlast the coroutine; it does, because
  // block_on() finishes within this same statement.
  auto items = platform::block_on([&stream]() -> platform::Task<std::vector<nolu::Result<Repo200ResponseRepo, RestError>>> {
    std::vector<nolu::Result<Repo200ResponseRepo, RestError>> out;
    while (auto item = co_await stream.next()) out.push_back(std::move(*item));
    co_return out;
  }());
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back());
  EXPECT_EQ(items.back().error().failure()->kind, RestClientFailure::Kind::Pagination);
  auto calls = fake_.calls("rest.ListRepos");
  ASSERT_TRUE(calls);
  // A limit on the calls shows that the listing really stopped instead of asking for the same page
  // again and again.
  EXPECT_LE((*calls).size(), 3u);
}

TEST_F(FakeRest, ChannelSendsOurUserAgentFirst) {
  NoluClient c = client();
  EXPECT_FALSE(c.uses_tls());
  // A generic stub calls straight through the channel, so the user agent seen by the service can
  // come only from the channel's own settings.
  grpc::GenericStub stub(c.channel());
  grpc::ClientContext context;
  // A protobuf message with no fields set is zero bytes long, so an empty slice is a valid
  // request.
  grpc::Slice empty("", 0);
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/nolu.vcs.VCSService/GetApplyOpsPolicy", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  // Waits for the callback. The context, both buffers and the promise are locals that the call
  // uses until then, so the test must not leave before this returns.
  grpc::Status status = done.get_future().get();
  // No authorization metadata on this raw call, so the service refuses it;
  // what matters is what reached it.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
  auto calls = fake_.calls("GetApplyOpsPolicy");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  const std::string agent = (*calls)[0]["metadata"]["user-agent"];
  // gRPC appends its own agent after ours, separated by a space, so only the start is compared.
  EXPECT_EQ(agent.rfind(c.user_agent() + " ", 0), 0u) << agent;
  EXPECT_NE(agent.find("grpc-c++/"), std::string::npos) << agent;
}

}  // namespace
