// The REST operations over real HTTP (libcurl) against a scripted server on
// 127.0.0.1: headers, answers by status, retries, pagination.
#include <gtest/gtest.h>

#include "instant_env.hpp"
#include "mini_http_server.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/rest.hpp"

namespace {

using nolu::platform::SecretString;
using nolu::sdk::NoluClient;
using nolu::sdk::Repo200ResponseRepo;
using nolu::sdk::RestClientFailure;
using nolu::sdk::RestError;
using nolu::sdk::RetryConfig;
using nolu::test::MiniHttpServer;
using nolu::test::ScriptedResponse;
namespace nlog = nolu::log;
namespace platform = nolu::platform;

using nolu::sdk::test::InstantEnv;

// A complete record without `upstream`. The id is the name with a prefix, and the name goes into
// the JSON unescaped, so it must not contain quotes or backslashes.
std::string repo_json(const std::string& name) {
  return R"({"id":"id-)" + name + R"(","org":"acme","name":")" + name +
         R"(","default_bookmark":"main","head_change_id":"zz","created_at":"2024-01-02T03:04:05Z","tags":{}})";
}

// Builds one page of a listing. A null `next_cursor` is written as JSON null and any other value
// as a quoted string. `has_more` is set separately, so tests can make the two disagree.
std::string page_json(const std::vector<std::string>& names, bool has_more, const char* next_cursor) {
  std::string repos;
  for (const auto& n : names) repos += (repos.empty() ? "" : ",") + repo_json(n);
  std::string cursor = next_cursor ? std::string("\"") + next_cursor + "\"" : "null";
  return R"({"repos":[)" + repos + R"(],"has_more":)" + (has_more ? "true" : "false") + R"(,"next_cursor":)" +
         cursor + "}";
}

// `key` has three useful states: the default key, an empty key that is still set, and nullopt,
// which never calls `with_api_key`. `base_suffix` is appended to the server's address unchanged.
NoluClient client_for(const MiniHttpServer& server, std::optional<std::string> key = "sk-test-1",
                      std::string base_suffix = "") {
  RetryConfig retry;
  retry.env = std::make_shared<InstantEnv>();
  auto builder = NoluClient::builder().with_base_url(server.base_url() + base_suffix).with_retry(retry);
  if (key) builder.with_api_key(SecretString(*key));
  // `build` is called on the moved builder, which must not be used afterwards. The check is EXPECT
  // since this function returns a value.
  auto client = std::move(builder).build();
  EXPECT_TRUE(client) << client.error().debug_string();
  return *client;
}

// Runs one repo lookup to its end and blocks the test meanwhile, so the server's request list can
// be read as soon as this returns.
nolu::Result<Repo200ResponseRepo, RestError> get(const NoluClient& client, std::string org, std::string repo) {
  nolu::sdk::OrgClient org_client(client, std::move(org));
  return platform::block_on(org_client.repo(std::move(repo)).get());
}

// Every item of a listing, the error (if any) as the last element.
std::vector<nolu::Result<Repo200ResponseRepo, RestError>> list_all(const NoluClient& client,
                                                                     std::optional<std::uint32_t> limit) {
  nolu::sdk::RepoStream stream = nolu::sdk::OrgClient(client, "acme").repos().list(limit);
  // The coroutine reaches `stream` through the closure, a temporary that lives until the end of
  // this full expression. `block_on` returns only when the coroutine is done, so the reference
  // holds. Keeping the task and running it after this statement would leave it dangling.
  return platform::block_on([&stream]() -> platform::Task<std::vector<nolu::Result<Repo200ResponseRepo, RestError>>> {
    // Errors are collected like items, so a test sees their position and number. If the stream
    // yields anything after its end, an extra error is appended and the callers' size checks fail.
    std::vector<nolu::Result<Repo200ResponseRepo, RestError>> out;
    while (auto item = co_await stream.next()) out.push_back(std::move(*item));
    // A finished stream stays finished.
    if (co_await stream.next()) out.push_back(nolu::make_unexpected(RestError::unexpected_response()));
    co_return out;
  }());
}

TEST(RestWire, GetSendsHeadersAndDecodesTheRecord) {
  MiniHttpServer server({{200, repo_json("my repo")}});
  NoluClient client = client_for(server);
  auto repo = get(client, "acme", "my repo");
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_EQ(repo->name, "my repo");
  EXPECT_EQ(nolu::sdk::format_rfc3339(repo->created_at), "2024-01-02T03:04:05Z");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The blank in the name is percent-encoded, so the name remains a single path segment, while the
  // decoded record gives it back as a blank.
  EXPECT_EQ(requests[0].target, "/v1/acme/my%20repo");
  EXPECT_EQ(requests[0].headers["user-agent"], client.user_agent());
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer sk-test-1");
  EXPECT_EQ(requests[0].headers.count("traceparent"), 0u);
}

TEST(RestWire, AuthorizationOnlyWithAKey) {
  // The one scripted answer has to serve both calls below, and the server records a request for
  // each.
  MiniHttpServer server({{200, repo_json("web")}});
  ASSERT_TRUE(get(client_for(server, std::nullopt), "acme", "web"));
  ASSERT_TRUE(get(client_for(server, ""), "acme", "web"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  // An empty key still sends the scheme word.
  ASSERT_EQ(requests[1].headers.count("authorization"), 1u);
  // Only the start of the header is compared, so the check does not depend on whether the blank
  // after the scheme word reaches the server.
  EXPECT_EQ(requests[1].headers["authorization"].rfind("Bearer", 0), 0u);
}

TEST(RestWire, TrailingSlashInTheBaseGivesNoEmptySegment) {
  MiniHttpServer server({{200, repo_json("web")}});
  // With `/` added to the base, plain joining would give `/v1//acme/web`. The target must be the
  // same as without the slash.
  ASSERT_TRUE(get(client_for(server, "k", "/"), "acme", "web"));
  EXPECT_EQ(server.requests().at(0).target, "/v1/acme/web");
}

TEST(RestWire, DeclaredErrorStatusDisplaysTheCompactBody) {
  // The body has `message` before `code`, an unknown key and no optional members. The expected
  // text below is therefore the decoded record written out again, not the bytes received: fixed
  // key order, `extra` gone, null for the absent members.
  MiniHttpServer server({{404, R"({"error":{"message":"repo 'acme/web' not found","code":"not_found","extra":1}})"}});
  // Must exist before the call, since it is the call that logs the event looked up below.
  nlog::ScopedCapture capture;
  auto repo = get(client_for(server), "acme", "web");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().kind(), RestError::Kind::ClientError);
  EXPECT_EQ(repo.error().to_string(),
            "http 404: {\"error\":{\"code\":\"not_found\",\"message\":\"repo 'acme/web' not found\",\"details\":null,"
            "\"trace_id\":null}}");
  EXPECT_EQ(server.requests().size(), 1u);
  // One DEBUG event with the error's debug form, inside the `get` span.
  auto events = capture->find(nlog::Level::Debug, "nolu_dev::client::repo", "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("error"), repo.error().debug_string());
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "get");
  EXPECT_EQ(events[0].spans[0].fields,
            (std::vector<nlog::Field>{nlog::field("org", "acme"), nlog::field("repo", "web")}));
}

TEST(RestWire, AnswersThatEndTheCallAtOnce) {
  struct Case {
    ScriptedResponse answer;
    RestError::Kind kind;
    std::string text_prefix;
  };
  // Status 418 is reported as unexpected without a word about its body. Status 500 has a typed
  // body and is not retried, unlike the 502 and 503 of the overload test. In the last row several
  // keys are missing and the text names `org`.
  const Case cases[] = {
      {{418, "teapot"}, RestError::Kind::UnexpectedResponse, "unexpected REST response status"},
      {{500, R"({"error":{"code":"internal","message":"boom","trace_id":"t9"}})"}, RestError::Kind::ServerError,
       "http 500: {\"error\":{\"code\":\"internal\",\"message\":\"boom\",\"details\":null,\"trace_id\":\"t9\"}}"},
      // An error body that is not an ErrorResponse is a decoding failure.
      {{404, "<html>"}, RestError::Kind::Client, "JSON deserialization error at path '.'"},
      {{200, R"({"id":"x"})"}, RestError::Kind::Client,
       "JSON deserialization error at path '.': missing field `org`"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the request count from zero, so the count of 1 below shows
    // that this answer was not retried.
    MiniHttpServer server({c.answer});
    auto repo = get(client_for(server), "acme", "web");
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().kind(), c.kind) << repo.error().debug_string();
    EXPECT_EQ(repo.error().to_string().rfind(c.text_prefix, 0), 0u) << repo.error().to_string();
    EXPECT_EQ(server.requests().size(), 1u) << c.text_prefix;
  }
}

TEST(RestWire, CancellingEndsTheExchangeBeforeAHeldAnswerArrives) {
  // The call is cancelled 250 ms after the request arrives, once the
  // exchange is only waiting on a silent peer (past libcurl's own early
  // timers), and the answer held back comes 500 ms after the cancellation.
  // A cancellation seen only when libcurl's wait on a silent peer ends
  // (once a second) would let the answer arrive first; one seen at once
  // hangs up long before it, however late the cancellation itself comes.
  MiniHttpServer server({{200, repo_json("web"), std::chrono::seconds(60)}});
  const NoluClient client = client_for(server);
  // The client objects built in this expression are gone at its end while the spawned call runs
  // on, so the task has to carry what it needs.
  auto running = platform::spawn(nolu::sdk::OrgClient(client, "acme").repo("web").get());
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // Cancel first, then start the 500 ms. In the other order, a delay between the two calls would
  // eat into the time the client has to hang up.
  running.cancel();
  server.answer_held_in(std::chrono::milliseconds(500));
  // The result has two layers: the outer one tells whether the task ran to its end, the inner one
  // is what the call returned. Either may carry the cancellation, depending on where it was
  // noticed.
  auto joined = platform::block_on(running.join());
  // Ended by the cancellation, inside the exchange or at the task's next
  // suspension.
  if (joined) {
    ASSERT_FALSE(*joined) << "the call returned a value";
    ASSERT_NE(joined->error().failure(), nullptr) << joined->error().debug_string();
    EXPECT_EQ(joined->error().failure()->kind, RestClientFailure::Kind::Cancelled);
  } else {
    EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
  }
  while (server.settled() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read only after the loop above has seen the exchange settle, because the server may notice the
  // closed connection later than the join returns. The single request also shows that a cancelled
  // call is not tried again.
  EXPECT_EQ(server.hung_up_while_held(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RestWire, OverloadStatusesKeepTheirStatusAndAreRetried) {
  // The 503 has plain text and the 502 an empty body, neither of which would decode as an
  // ErrorResponse. They must still count as overload and be retried, not end the call as decoding
  // failures like the 404 with `<html>`.
  MiniHttpServer server({{503, "upstream busy"}, {429, R"({"error":{"code":"rate","message":"slow"}})"},
                         {502, ""}, {200, repo_json("web")}});
  nlog::ScopedCapture capture;
  auto repo = get(client_for(server), "acme", "web");
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_EQ(server.requests().size(), 4u);
  auto warnings = capture->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying REST call after transient error");
  // There is one warning for each failed attempt that is followed by another: three failures, then
  // a success that logs none.
  ASSERT_EQ(warnings.size(), 3u);
  // The undecoded body is kept as text in the error, next to its real status.
  EXPECT_EQ(warnings[0].get("error"), "ServerError { status: 503, body: \"upstream busy\" }");
  EXPECT_NE(warnings[1].get("error")->find("ClientError { status: 429"), std::string::npos);
}

TEST(RestWire, ConnectionFailureIsTransientAndEndsWithTheBudget) {
  std::uint16_t port = 0;
  {
    // This server is started only to obtain a free port. It is destroyed at the end of the block,
    // so nothing should be listening when the client connects.
    MiniHttpServer closed({{200, ""}});
    port = closed.port();
  }
  RetryConfig retry;
  retry.env = std::make_shared<InstantEnv>();
  // `client_for` needs a running server, so the client is built by hand here with the same retry
  // environment.
  auto client = NoluClient::builder()
                    .with_base_url("http://127.0.0.1:" + std::to_string(port) + "/v1")
                    .with_retry(retry)
                    .build();
  ASSERT_TRUE(client);
  nlog::ScopedCapture capture;
  auto repo = get(*client, "acme", "web");
  ASSERT_FALSE(repo);
  ASSERT_EQ(repo.error().kind(), RestError::Kind::Client);
  EXPECT_EQ(repo.error().failure()->kind, RestClientFailure::Kind::Connect);
  // At least one warning proves that a refused connection was retried. The exact number of
  // attempts is left open.
  EXPECT_GT(capture->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying REST call after transient error").size(),
            0u);
}

TEST(RestWire, ListFollowsCursorsUntilTheLastPage) {
  // The second page is empty but promises more, so the stream must fetch on instead of ending. The
  // third has a cursor but `has_more` is false, which ends the listing without using it.
  MiniHttpServer server({{200, page_json({"a", "b"}, true, "c1")},
                         {200, page_json({}, true, "c/2")},
                         {200, page_json({"c"}, false, "ignored")}});
  auto items = list_all(client_for(server), 2);
  std::vector<std::string> names;
  for (const auto& item : items) {
    ASSERT_TRUE(item) << item.error().to_string();
    names.push_back(item->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The page size is repeated with every request. The cursor `c/2` goes out as `c%2F2`; sent raw,
  // its slash would not be encoded as query data.
  EXPECT_EQ(requests[0].target, "/v1/acme/repos?limit=2");
  EXPECT_EQ(requests[1].target, "/v1/acme/repos?cursor=c1&limit=2");
  EXPECT_EQ(requests[2].target, "/v1/acme/repos?cursor=c%2F2&limit=2");
}

TEST(RestWire, ListWithoutPageSizeSendsNoQueryAndStopsWithoutCursor) {
  // The page claims more but names no cursor, so there is nowhere to go on from. The listing ends
  // normally, without an error item and without a second request.
  MiniHttpServer server({{200, page_json({"a"}, true, nullptr)}});
  auto items = list_all(client_for(server), std::nullopt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0]);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/acme/repos");
}

TEST(RestWire, FailedPageEndsTheStreamWithOneErrorAfterEarlierItems) {
  MiniHttpServer server({{200, page_json({"a"}, true, "c1")},
                         {403, R"({"error":{"code":"denied","message":"no"}})"}});
  // Items already delivered stay valid when a later page fails. The size of 2 also shows that the
  // stream ended after the error, since `list_all` asks once more and would add an element.
  auto items = list_all(client_for(server), std::nullopt);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0]);
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().status(), 403);
}

TEST(RestWire, ACursorAlreadyFollowedStopsTheListingWithAnError) {
  // The same cursor again, a cycle of two and a cycle of three: each ends
  // with one error item once the service names a cursor already followed.
  struct Case {
    std::vector<const char*> cursors;
    std::size_t requests;
  };
  // With c1, c2, c1 the first two pages give an item each and their cursors are followed. The
  // third names c1 again, so its item is withheld and the error takes its place: 3 requests, 2
  // items and 1 error. The cycle of three shows that comparing with the previous cursor alone
  // would not be enough.
  for (const Case& c : std::vector<Case>{{{"same", "same"}, 2}, {{"c1", "c2", "c1"}, 3}, {{"c1", "c2", "c3", "c1"}, 4}}) {
    std::vector<ScriptedResponse> answers;
    for (const char* cursor : c.cursors) answers.push_back({200, page_json({"a"}, true, cursor)});
    MiniHttpServer server(answers);
    auto items = list_all(client_for(server), std::nullopt);
    // One item per page but the refused one, then the error.
    ASSERT_EQ(items.size(), c.requests) << c.requests;
    for (std::size_t i = 0; i + 1 < c.requests; ++i) EXPECT_TRUE(items[i]);
    ASSERT_FALSE(items.back());
    EXPECT_EQ(items.back().error().failure()->kind, RestClientFailure::Kind::Pagination);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(RestWire, InvalidArgumentsFailBeforeAnyRequest) {
  MiniHttpServer server({{200, page_json({}, false, nullptr)}});
  NoluClient client = client_for(server);
  // The values just outside 1 to 100. `list` itself returns a stream even then; the refusal comes
  // as its first and only item.
  for (std::uint32_t limit : {0u, 101u}) {
    auto items = list_all(client, limit);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().to_string(), "parameter validation");
  }
  auto empty = get(client, "acme", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "parameter validation");
  // Checked before the valid listing below, which is the first call allowed to reach the server.
  EXPECT_TRUE(server.requests().empty());

  EXPECT_TRUE(list_all(client, 100).empty());  // 100 is accepted: an empty listing, no error
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/acme/repos?limit=100");
}

}  // namespace
