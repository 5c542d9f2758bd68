// Creating a change from a revision expression and checking it out, against
// the fake service over loopback: the open route (with its change-id
// retry) and the loaded route, what each installs, what each failure
// leaves, and a repository reached through a second name.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "change_fixture.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {

using test::internal_prefix;
using test::starts_with;

// Drives new_change_from_revspec along both of its routes. A repository with no loaded state is
// opened at the revision with OpenRepo, and the change is created on the commit that was opened; a
// loaded one resolves the revision with ResolveRevision and creates from that. The call needs a
// transition guard for the same repository, which create() takes first. A successful result holds
// the write lock until it is dropped, so tests drop it before reading local state. They then
// compare the service calls in order, the error, and what remains loaded and registered.
class FromRevspec : public test::ChangeTest {
 protected:
  // guard_repo lets a test pass a guard that belongs to another repository; by default the guard
  // is for repo. The guard ends when this returns, so a lock seen afterwards is held by the
  // result.
  Result<CheckoutTransitionResult, DataError> create(const std::string& revision,
                                                     std::optional<std::string> message = "msg",
                                                     const std::string& repo = "widgets",
                                                     const std::string& guard_repo = "") {
    auto guard = transition("acme", guard_repo.empty() ? repo : guard_repo);
    return run(data_->new_change_from_revspec(guard, "acme", repo, revision, std::move(message)));
  }

  // Gives widgets a second name in the service alone. The client's registry does not know it until
  // an open under that name replies with the id.
  void alias(const std::string& name) {
    auto made = fake_->control("/repos/alias", {{"org", "acme"}, {"repo", "widgets"}, {"alias", name}});
    ASSERT_TRUE(made) << made.error().to_string();
  }

  // What the result and the loaded state must say about the created change.
  void expect_installed(CheckoutTransitionResult result, const std::string& tree) {
    const vcs::Change created = change_record(result.change_id);
    ASSERT_TRUE(created.current_commit_oid);
    // Copied out now because result is moved away below, before the last comparison needs these
    // values.
    const CheckoutSnapshot expected{result.change_id, created.evolog_id, *created.current_commit_oid};
    EXPECT_NE(result.change_id, head_change_);
    EXPECT_EQ(result.checkout, expected);
    EXPECT_EQ(result.root_tree_id.to_string(), tree);
    // The lock has to be checked while result is alive: the block that follows moves it into a
    // local, whose destruction releases the lock.
    EXPECT_TRUE(write_locked());
    { auto drop = std::move(result); }
    // The loaded state must be the created change, with the last operation id taken from that
    // change. The final false means no conflict entry is left, where the failure tests expect true
    // after planting stale_conflict().
    EXPECT_EQ(local(), (Local{RepoState{true, expected.change_id, expected.evolog_id, expected.commit_id},
                              created.last_op_id, false}));
  }
};

TEST_F(FromRevspec, UnloadedRepositoryIsOpenedAtTheRevisionAndPublishedWriteLocked) {
  struct Case {
    const char* name;
    std::string revision;
    std::vector<nlohmann::json> opens;  // the OpenRepo requests, in order
  };
  const nlohmann::json named = {{"org", "acme"}, {"repo_name", "widgets"}};
  // Builds the expected request: org and name plus the one field that says how the revision was
  // read.
  auto with = [&](const char* field, const std::string& text) {
    nlohmann::json r = named;
    r[field] = text;
    return r;
  };
  // A revision is tried as a bookmark first. When that is answered NOT_FOUND, the same text is
  // sent again as a change id, so the second case expects two opens.
  const std::vector<Case> cases = {
      {"bookmark", "main", {with("bookmark", "main")}},
      {"change id after the bookmark reading's NOT_FOUND", head_change_.to_string(),
       {with("bookmark", head_change_.to_string()), with("change_id", head_change_.to_string())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with nothing loaded; otherwise the second would take the loaded route and
    // send ResolveRevision.
    forget_state();
    clear();

    auto result = create(c.revision);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto opens = calls("OpenRepo");
    ASSERT_EQ(opens.size(), c.opens.size());
    for (std::size_t i = 0; i < opens.size(); ++i) EXPECT_EQ(opens[i]["request"], c.opens[i]);
    // One OpenRepo per expected open, then a single CreateChange. For the change id this gives
    // OpenRepo, OpenRepo, CreateChange.
    std::vector<std::string> expected_methods(c.opens.size(), "OpenRepo");
    expected_methods.push_back("CreateChange");
    EXPECT_EQ(methods(), expected_methods);
    const auto request = calls("CreateChange")[0]["request"];
    // The base is the commit that the open returned, not the revision text.
    EXPECT_EQ(request["base_commit_oids"], nlohmann::json::array({head_commit_.to_string()}));
    EXPECT_EQ(request["message"], "msg");

    EXPECT_TRUE(data_->has_repo_state("acme", "widgets"));
    EXPECT_EQ(loaded(), 1u);
    EXPECT_EQ(data_->keys().repository_key("acme", "widgets"), RepositoryRef::by_id(repo_.repo_id));
    EXPECT_EQ(data_->keys().resolved_repository(repo_.repo_id)->name, "widgets");
    // Has to come last, since it consumes the result and releases the lock.
    expect_installed(std::move(*result), repo_.tree_oid);
  }
}

TEST_F(FromRevspec, ConflictedCreatedChangeBringsItsConflictsOnTheOpenRoute) {
  // The head is made conflicted first and the state forgotten afterwards, so that the call still
  // goes by the open route.
  conflict_head();
  forget_state();
  clear();
  auto result = create("main");
  ASSERT_TRUE(result) << result.error().to_string();
  // A conflicted change costs one more request than a plain one: GetChange follows the creation,
  // and the conflict entries are installed with the state.
  EXPECT_EQ(methods(), (std::vector<std::string>{"OpenRepo", "CreateChange", "GetChange"}));
  { auto drop = std::move(*result); }
  const auto conflict = data_->get_conflict_oids("acme", "widgets", "README.md");
  ASSERT_TRUE(conflict);
  // Two adds, one for each side of the conflict.
  EXPECT_EQ(conflict->adds.size(), 2u);
}

TEST_F(FromRevspec, LoadedRepositoryResolvesTheRevisionAndCreatesThroughItsWriter) {
  load_head();
  // The stale conflict and the operation id 77 are planted so that expect_installed() can show
  // both being replaced.
  data_->replace_conflict_map("acme", "widgets", stale_conflict());
  vcs_->set_last_op_id(77);
  // Puts a bookmark with a commit of its own on top of main, so the resolved base differs from the
  // loaded head and the two cannot be confused.
  auto seeded = fake_->control(
      "/seed", {{"org", "acme"}, {"repo", "widgets"}, {"files", {{"f.txt", "f\n"}}}, {"bookmark", "feature"},
                {"base", "main"}});
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  clear();

  auto result = create("feature", std::nullopt);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(methods(), (std::vector<std::string>{"ResolveRevision", "CreateChange"}));
  EXPECT_EQ(calls("ResolveRevision")[0]["request"]["revspec"], "feature");
  const auto request = calls("CreateChange")[0]["request"];
  EXPECT_EQ(request["base_commit_oids"], nlohmann::json::array({(*seeded)["commit_oid"]}));
  // A missing message is left out of the request altogether, not sent as empty text.
  EXPECT_FALSE(request.contains("message"));
  // The loaded route keeps using the client the repository already has.
  EXPECT_EQ(result->client, vcs_);
  expect_installed(std::move(*result), (*seeded)["commit_tree_oid"].get<std::string>());
  EXPECT_EQ(loaded(), 1u);
}

TEST_F(FromRevspec, OpenRouteFailuresLoadNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string revision;
    std::string guard_repo;
    std::function<void(const DataError&)> check;
    std::vector<std::string> methods;
    // Whether widgets is bound to an id after the failure. It turns true once an open has replied,
    // even if a later step fails. The name clash is the exception: there the binding was made by
    // arrange.
    bool identity_registered;
  };
  const std::vector<Case> cases = {
      {"transition of another repository", [] {}, "main", "gadgets", test::expect_foreign_transition, {}, false},
      {"read-only", [&] { forget_state({"widgets"}); }, "main", "",
       [](const DataError& e) { EXPECT_EQ(e, DataError(DataError::ReadOnly{})); }, {}, false},
      {"open refused", [&] { fault({{"method", "OpenRepo"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}}); },
       "main", "",
       [](const DataError& e) {
         test::expect_sdk(e, "open_repo_for_new_change", "main in acme/widgets");
         EXPECT_EQ(e.get<DataError::Sdk>()->source.vcs()->code(), sdk::StatusCode::PERMISSION_DENIED);
       },
       {"OpenRepo"}, false},
      {"neither reading known", [] {}, "nope", "",
       [](const DataError& e) {
         test::expect_sdk(e, "open_repo_for_new_change", "nope in acme/widgets");
         // NOT_FOUND on the bookmark reading is what leads to the second open, so the
         // INVALID_ARGUMENT reported here comes from the change id reading.
         EXPECT_EQ(e.get<DataError::Sdk>()->source.vcs()->code(), sdk::StatusCode::INVALID_ARGUMENT);
       },
       {"OpenRepo", "OpenRepo"}, false},
      {"name bound to another repository",
       [&] {
         // Binds the name to a different id beforehand. The open then replies with the real id,
         // and the registry must refuse it and keep repo_other.
         ASSERT_TRUE(data_->keys().register_repository_identity(
             ResolvedRepository{"repo_other", "acme", std::string("widgets")}));
       },
       "main", "",
       [&](const DataError& e) {
         EXPECT_TRUE(starts_with(e.to_string(), internal_prefix("repository " + repo_.repo_id +
                                                                " named acme/widgets already exists with id repo_other")))
             << e.to_string();
         EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), "repo_other");
       },
       {"OpenRepo"}, true},
      {"reply without change", [&] { fault({{"method", "OpenRepo"}, {"action", "omit_field"}, {"field", "change"}}); },
       "main", "",
       [](const DataError& e) {
         EXPECT_TRUE(starts_with(e.to_string(), internal_prefix("OpenRepo response missing change")));
       },
       {"OpenRepo"}, true},
      {"creation refused", [&] { fault({{"method", "CreateChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}}); },
       "main", "", [&](const DataError& e) { test::expect_sdk(e, "create_from_commit", head_commit_.to_string()); },
       {"OpenRepo", "CreateChange"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_state();
    clear();
    // Runs after the reset because some cases write to the registry, which forget_state() would
    // wipe. That same wipe keeps the repo_other binding from reaching the next case.
    c.arrange();

    auto result = create(c.revision, "msg", "widgets", c.guard_repo);
    ASSERT_FALSE(result);
    c.check(result.error());
    EXPECT_EQ(methods(), c.methods);
    EXPECT_EQ(loaded(), 0u);
    EXPECT_EQ(data_->keys().repository_id("acme", "widgets").has_value(), c.identity_registered);
  }
}

TEST_F(FromRevspec, LoadedRouteFailuresLeaveStateWatermarkConflictsAndLockAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string revision;
    std::function<void(const DataError&)> check;
    std::vector<std::string> methods;
  };
  // The three cases stop at successive points: before any call, at the resolution, and at the
  // creation.
  const std::vector<Case> cases = {
      {"read-only", [&] { data_->keys().set_repository_mode(repo_.repo_id, MountMode::ReadOnly); }, "main",
       [](const DataError& e) { EXPECT_EQ(e, DataError(DataError::ReadOnly{})); }, {}},
      {"unresolvable", [] {}, "nope", [](const DataError& e) { test::expect_sdk(e, "resolve_revspec", "nope in acme/widgets"); },
       {"ResolveRevision"}},
      {"creation refused", [&] { fault({{"method", "CreateChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}}); },
       "main", [&](const DataError& e) { test::expect_sdk(e, "create_from_commit", head_commit_.to_string()); },
       {"ResolveRevision", "CreateChange"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, since the first one sets a read-only mode that would otherwise
    // block the others.
    forget_state();
    load_head();
    // Planted as markers: a failing call must neither clear this conflict nor move the operation
    // id set next.
    data_->replace_conflict_map("acme", "widgets", stale_conflict());
    vcs_->set_last_op_id(77);
    clear();
    c.arrange();

    auto result = create(c.revision);
    ASSERT_FALSE(result);
    c.check(result.error());
    EXPECT_EQ(methods(), c.methods);
    // Still the head's change at evolog id 1, the planted 77 and the planted conflict, so nothing
    // was written before the failure.
    EXPECT_EQ(local(), (Local{RepoState{true, head_change_, 1, head_commit_}, 77, true}));
    EXPECT_TRUE(lock_free());
  }
}

TEST_F(FromRevspec, SecondNameOfALoadedRepositoryCreatesThroughThatStateNotANewOne) {
  auto guard = transition("acme", "widgets");
  // Loads the repository under its first name. The guard is dropped right after, because create()
  // takes a transition of its own.
  ASSERT_TRUE(run(data_->open_repo(guard, "acme", "widgets", std::nullopt)));
  { auto drop = std::move(guard); }
  alias("Widgets");
  clear();

  auto result = create("main", "msg", "Widgets");
  ASSERT_TRUE(result) << result.error().to_string();
  // The new name is unbound, so the call begins on the open route even though the repository is
  // loaded. The id in the reply then leads to the existing state.
  EXPECT_EQ(methods(), (std::vector<std::string>{"OpenRepo", "CreateChange"}));
  // Still one state: a second one under the other name would let the two drift apart.
  EXPECT_EQ(loaded(), 1u);
  EXPECT_EQ(data_->keys().repository_key("acme", "Widgets"), RepositoryRef::by_id(repo_.repo_id));
  expect_installed(std::move(*result), repo_.tree_oid);
}

TEST_F(FromRevspec, SecondNameOfAReadOnlyRepositoryIsRefusedBeforeCreating) {
  // The read-only mode is attached to the id, while the name used below is not yet bound to it.
  ASSERT_TRUE(data_->keys().register_repository_identity(
      ResolvedRepository{repo_.repo_id, "acme", std::string("widgets")}));
  data_->keys().set_repository_mode(repo_.repo_id, MountMode::ReadOnly);
  alias("Widgets");

  auto result = create("main", "msg", "Widgets");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DataError(DataError::ReadOnly{}));
  // The refusal cannot come before the open, because the open is what reveals the id. It must come
  // before CreateChange, so that nothing is created in a read-only repository.
  EXPECT_EQ(methods(), std::vector<std::string>{"OpenRepo"});
  EXPECT_EQ(loaded(), 0u);
}

TEST_F(FromRevspec, RunsInItsInfoSpanWithRevisionAndMessage) {
  load_head();
  log::ScopedCapture capture;
  // The unknown revision makes the call fail on the loaded route, and the events logged on the way
  // carry the span being looked for.
  ASSERT_FALSE(create("nope", std::nullopt));
  // Without this flag the test would pass when no event carried the span, since the checks inside
  // the loop would never run.
  bool seen = false;
  for (const auto& event : capture->events()) {
    for (const auto& span : event.spans) {
      if (span.name != "NoluData::new_change_from_revspec") continue;
      seen = true;
      std::vector<std::string> names;
      for (const auto& f : span.fields) names.push_back(f.name);
      // The order matters too, as the value checks below pick revision and message by position.
      EXPECT_EQ(names, (std::vector<std::string>{"transition", "org", "repo", "revision", "message"}));
      EXPECT_EQ(span.fields[3].value, "nope");
      // An absent message is still a field of the span, written as "None".
      EXPECT_EQ(span.fields[4].value, "None");
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace nolu::core
