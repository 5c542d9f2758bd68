// Layout repository resolution at start, against the fake service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "data_fixture.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {

using platform::testing::join_blocking;
using test::starts_with;

// Runs layout and single-selector resolution against the fake service and checks what they leave
// in data_->keys(). SetUp adds two repositories beside the fixture's widgets, records the ids of
// the three, and clears the call log so that a test counts its own requests. Tests shape OpenRepo
// with fault rules that hold, fail or trim a reply, run the resolution, and then compare the
// requests sent, the identities and modes registered, and the error returned.
class LayoutResolution : public test::DataFakeTest {
 protected:
  void SetUp() override {
    DataFakeTest::SetUp();
    for (const char* name : {"gadgets", "tools"}) {
      auto made = fake_->create_repo("acme", name, {{"a.txt", "a\n"}});
      ASSERT_TRUE(made) << made.error().to_string();
      ids_[name] = made->repo_id;
    }
    ids_["widgets"] = repo_.repo_id;
    clear();
  }

  // A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The empty spec that comes back then lets the test run on to its own checks.
  static LayoutSpec layout(const std::string& json) {
    auto parsed = parse_layout_json(json);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? std::move(*parsed) : LayoutSpec{};
  }

  // Covers both JSON forms of a mount, a single object and an array whose entry has an alias. Of
  // the three, /b alone is read-write and names a bookmark.
  static LayoutSpec three() {
    return layout(R"({"/a": {"kind": "repo", "name": "widgets", "mode": "ro"},
                      "/b": {"kind": "repo", "name": "gadgets", "mode": "rw", "bookmark": "main"},
                      "/c": [{"kind": "repo", "name": "tools", "mode": "ro", "alias": "t"}]})");
  }

  Result<NamespaceLayout, DataError> resolve(LayoutSpec spec) { return run(data_->resolve_layout("acme", spec)); }

  // Returns the rule's id, or -1 if the service refused it. Held calls reported by /held carry
  // this id, which lets a test release one of them and leave the others parked.
  std::int64_t hold_repo(const std::string& name) {
    auto id = fake_->add_fault({{"method", "OpenRepo"}, {"action", "hold"}, {"count", 0}, {"match", {{"repo_name", name}}}});
    EXPECT_TRUE(id);
    return id ? *id : -1;
  }
  std::size_t held_now() {
    auto held = fake_->control("/held");
    EXPECT_TRUE(held);
    return held ? (*held)["held"].size() : 0;
  }

  // Repository name to service id, with the fixture's widgets included.
  std::map<std::string, std::string> ids_;
};

TEST_F(LayoutResolution, EverySelectorIsOpenedAtItsMountsRevisionAndModesApply) {
  // Configured read-only under the name the service reports; the layout
  // mounts it read-write.
  data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {"gadgets"});
  auto resolved = resolve(three());
  ASSERT_TRUE(resolved) << resolved.error().to_string();

  auto opens = calls("OpenRepo");
  ASSERT_EQ(opens.size(), 3u);
  std::map<std::string, nlohmann::json> by_name;
  // Indexed by name because the opens run concurrently and may reach the service in any order.
  for (const auto& call : opens) by_name[call["request"]["repo_name"]] = call["request"];
  // Whole requests are compared, so a bookmark sent for a mount that names none would fail here.
  EXPECT_EQ(by_name["widgets"], (nlohmann::json{{"org", "acme"}, {"repo_name", "widgets"}}));
  EXPECT_EQ(by_name["gadgets"], (nlohmann::json{{"org", "acme"}, {"repo_name", "gadgets"}, {"bookmark", "main"}}));
  EXPECT_EQ(by_name["tools"], (nlohmann::json{{"org", "acme"}, {"repo_name", "tools"}}));

  ASSERT_EQ(resolved->mounts.size(), 3u);
  for (const auto& [name, id] : ids_) {
    SCOPED_TRACE(name);
    EXPECT_EQ(data_->keys().repository_key("acme", name), RepositoryRef::by_id(id));
    EXPECT_EQ(data_->keys().resolved_repository(id), (ResolvedRepository{id, "acme", name}));
  }
  EXPECT_TRUE(data_->keys().is_repository_readonly(ids_["widgets"]));
  EXPECT_TRUE(data_->keys().is_repository_readonly(ids_["tools"]));
  // Asked by org and name, the way the read-only setting was configured, to show that the layout's
  // "rw" replaced it.
  EXPECT_FALSE(data_->keys().is_repo_readonly("acme", "gadgets"));
  EXPECT_EQ(loaded(), 0u);  // identified, not loaded
}

TEST_F(LayoutResolution, AllSelectorsAreInFlightTogether) {
  hold("OpenRepo");
  auto pending = platform::spawn(data_->resolve_layout("acme", three()));
  // Three calls can be parked at once only if none waits for another's reply. A resolver working
  // one by one would stop at the first held open and never reach three.
  wait_held("OpenRepo", 3);
  release_held();
  auto resolved = join_blocking(std::move(pending));
  // There are two layers: the join's own outcome, then the Result inside it. The message tests
  // both before it reads the error.
  ASSERT_TRUE(resolved && *resolved) << (resolved && !*resolved ? (*resolved).error().to_string() : "");
}

TEST_F(LayoutResolution, FirstFailureEndsItCancelsTheRestAndKeepsFinishedIdentities) {
  // Two of the three opens are parked and tools is left free, which fixes the order: tools
  // finishes, nope fails next, and widgets is still waiting at that moment.
  hold_repo("widgets");
  const std::int64_t nope_rule = hold_repo("nope");
  auto pending = platform::spawn(data_->resolve_layout("acme", layout(R"({
      "/a": {"kind": "repo", "name": "widgets", "mode": "ro"},
      "/b": {"kind": "repo", "name": "tools", "mode": "ro"},
      "/c": {"kind": "repo", "name": "nope", "mode": "ro"}})")));
  wait_held("OpenRepo", 2);
  ASSERT_TRUE(fake_->wait_for("finished", "OpenRepo", 1));  // tools
  // The service finishing the call does not mean that the client has handled the reply, so the
  // test also waits until the identity is registered. Without this, nope could fail first and
  // tools might never be recorded.
  ASSERT_TRUE(platform::testing::eventually([&] { return data_->keys().repository_id("acme", "tools").has_value(); }));

  // Let the missing repository's open go on: the service answers NOT_FOUND.
  auto held = fake_->control("/held");
  ASSERT_TRUE(held);
  // Releases just the call parked by nope's rule. A general release would let widgets finish too,
  // and there would be nothing left to cancel.
  for (const auto& h : (*held)["held"]) {
    if (h["rule"] == nope_rule) {
      ASSERT_TRUE(fake_->control("/release", {{"id", h["id"]}}));
    }
  }

  auto resolved = join_blocking(std::move(pending));
  ASSERT_TRUE(resolved);
  ASSERT_FALSE(*resolved);
  const auto* sdk_error = resolved->error().get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << resolved->error().debug_string();
  EXPECT_EQ(sdk_error->context, (SdkContext{"resolve_layout_repository", "nope"}));
  EXPECT_EQ(sdk_error->source.vcs()->code(), sdk::StatusCode::NOT_FOUND);
  EXPECT_TRUE(starts_with(resolved->error().to_string(), "resolve_layout_repository on nope: "));

  // The widgets open was abandoned while the service still held it.
  EXPECT_EQ(held_now(), 1u);
  EXPECT_FALSE(data_->keys().repository_id("acme", "widgets"));
  EXPECT_EQ(data_->keys().repository_id("acme", "tools"), ids_["tools"]);
  // The layout asks for tools as "ro", yet a failed resolution leaves its mode alone even though
  // its identity is kept.
  EXPECT_FALSE(data_->keys().is_repository_readonly(ids_["tools"]));  // no mode applied
  release_held();
}

TEST_F(LayoutResolution, InvalidOrUnresolvableLayoutsAreLayoutErrors) {
  // Structurally invalid: nothing is asked.
  auto invalid = resolve(layout(R"({"/a": {"kind": "repo", "name": "", "mode": "ro"}})"));
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().get<DataError::Layout>(), nullptr) << invalid.error().debug_string();
  EXPECT_EQ(count(""), 0u);

  // Two selectors naming one repository cannot both be mounted.
  auto made = fake_->control("/repos/alias", {{"org", "acme"}, {"repo", "widgets"}, {"alias", "Widgets"}});
  ASSERT_TRUE(made);
  // The names differ in case and look like two repositories; that both lead to one id is known
  // from the service's replies.
  auto clash = resolve(layout(R"({"/a": {"kind": "repo", "name": "widgets", "mode": "ro"},
                                  "/b": {"kind": "repo", "name": "Widgets", "mode": "ro"}})"));
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().get<DataError::Layout>(), nullptr) << clash.error().debug_string();
  // Both mounts asked for "ro", so a mode applied before the clash was found would show here.
  EXPECT_FALSE(data_->keys().is_repository_readonly(repo_.repo_id));
}

TEST_F(LayoutResolution, SelectorIsBoundEvenWhenTheServiceGivesNoName) {
  fault({{"method", "OpenRepo"}, {"action", "omit_field"}, {"field", "repo_name"}});
  auto record = run(data_->resolve_repository_selector("acme", "widgets", std::nullopt));
  ASSERT_TRUE(record) << record.error().to_string();
  // The record has no name, but the requested org and selector are still bound to the id, as the
  // last check shows.
  EXPECT_EQ(*record, (ResolvedRepository{repo_.repo_id, "acme", std::nullopt}));
  EXPECT_EQ(data_->keys().resolved_repository(repo_.repo_id), *record);
  EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);
}

TEST_F(LayoutResolution, SelectorFailuresCarryTheSelector) {
  struct Case {
    const char* name;
    std::string org;
    std::optional<vcs::Rev> rev;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"organisation not registered", "globex", std::nullopt, "org 'globex' not found"},
      {"empty root refused before any call", "acme", vcs::Rev::empty_root(), "resolve_layout_repository on widgets: "},
      {"unknown bookmark", "acme", vcs::Rev::bookmark("nowhere"), "resolve_layout_repository on widgets: "},
  };
  // The cases share one fixture without a reset, which works because a failed selector must leave
  // widgets unbound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = run(data_->resolve_repository_selector(c.org, "widgets", c.rev));
    ASSERT_FALSE(record);
    EXPECT_TRUE(starts_with(record.error().to_string(), c.expected_prefix)) << record.error().to_string();
    EXPECT_FALSE(data_->keys().repository_id("acme", "widgets"));
  }
  EXPECT_EQ(count("OpenRepo"), 1u);  // only the bookmark reached the service
}

TEST_F(LayoutResolution, ResolutionsLogInsideTheCallersSpans) {
  log::ScopedCapture capture;
  fault({{"method", "OpenRepo"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"match", {{"repo_name", "tools"}}}});
  // The closure holding `this` is a temporary that lives until the end of the full expression.
  // run() finishes the coroutine within it, so the capture stays valid across the co_await.
  auto resolved = run([this]() -> platform::Task<Result<NamespaceLayout, DataError>> {
    log::Span outer(log::Level::Info, "test", "start");
    co_return co_await data_->resolve_layout("acme", three());
  }());
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  const auto retries = capture->find(log::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error");
  ASSERT_EQ(retries.size(), 1u);
  ASSERT_FALSE(retries[0].spans.empty());
  // The first span is the outermost one, so the retry made deep inside the resolution is still
  // logged under the caller's span.
  EXPECT_EQ(retries[0].spans.front().name, "start");
}

}  // namespace
}  // namespace nolu::core
