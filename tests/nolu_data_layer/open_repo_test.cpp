// Opening a repository against the fake service: the four routes and their
// requests, the missing-repository memo, failures and what survives them,
// and a repository opened under a second name.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "data_fixture.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_data/empty_root.hpp"

namespace nolu::core {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::join_blocking;
using test::internal_prefix;
using test::starts_with;

class OpenRepo : public test::DataFakeTest {
 protected:
  // The guard is released when this returns, so a test can open again under the same name; tests
  // that need a transition to stay held take their own guard.
  Result<OpenedRepo, DataError> open(const std::string& repo, std::optional<vcs::Rev> rev = std::nullopt) {
    auto guard = transition("acme", repo);
    return run(data_->open_repo(guard, "acme", repo, std::move(rev)));
  }

  // Names in the order the fake recorded them. REST lookups share the list, as rest.GetRepo does
  // in the empty-root route.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& call : calls("")) out.push_back(call["method"]);
    return out;
  }

  void alias(const std::string& name) {
    auto made = fake_->control("/repos/alias", {{"org", "acme"}, {"repo", "widgets"}, {"alias", name}});
    ASSERT_TRUE(made) << made.error().to_string();
  }

  void open_two_names_at_once(bool alias_first);

  // Asks the service itself, so a test that compares methods() must clear the recorded calls after
  // using it.
  vcs::Change head_change() {
    auto got = run(vcs_->get_change(head_change_));
    EXPECT_TRUE(got);
    return got->change;
  }
};

TEST_F(OpenRepo, FreshOpenBuildsTheStateFromOneOpenRepoReply) {
  auto set = fake_->control("/changes/conflicts",
                            {{"org", "acme"},
                             {"repo", "widgets"},
                             {"conflicts", {{{"path", "README.md"}, {"adds", {"ours\n", "theirs\n"}}, {"removes", {"base\n"}}}}}});
  ASSERT_TRUE(set) << set.error().to_string();
  // Read before the opening, so the expected commit and bound are those the change had before any
  // SnapshotChange was sent.
  const vcs::Change change = head_change();
  ASSERT_TRUE(change.current_commit_oid && change.current_commit && change.current_commit->tree_oid);
  ASSERT_TRUE(fake_->clear_calls());

  auto opened = open("widgets");
  ASSERT_TRUE(opened) << opened.error().to_string();
  // A change whose commit holds every operation: the snapshot as it stands
  // keeps that commit and tells its bound.
  EXPECT_EQ(*opened, (OpenedRepo{repo_.repo_id, *change.current_commit->tree_oid, false, change.last_op_id}));
  // SnapshotChange follows OpenRepo even when no operation is pending; here it makes no new
  // commit, and the state checked below still has the commit read before the opening.
  EXPECT_EQ(methods(), (std::vector<std::string>{"OpenRepo", "SnapshotChange"}));
  const auto request = calls("OpenRepo")[0]["request"];
  EXPECT_EQ(request, (nlohmann::json{{"org", "acme"}, {"repo_name", "widgets"}})) << request.dump();

  EXPECT_EQ(state(), (RepoState{true, head_change_, change.evolog_id, *change.current_commit_oid}));
  auto entry = data_->repo_entry("acme", "widgets");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client->repo_id(), repo_.repo_id);
  EXPECT_EQ(entry->client->last_op_id(), change.last_op_id);
  // Once open, the name resolves to the repository id instead of to itself; this is how two names
  // of one repository come to share an entry.
  EXPECT_EQ(data_->keys().repository_key("acme", "widgets"), RepositoryRef::by_id(repo_.repo_id));
  const auto conflict = data_->get_conflict_oids("acme", "widgets", "README.md");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->adds.size(), 2u);
  EXPECT_EQ(conflict->removes.size(), 1u);
}

// Another writer's operation no commit holds yet (its snapshot failed, or
// its process died before it): the opening presents the change as the
// service holds it, a commit holding that operation, with its exact bound;
// a key that may not snapshot opens at the change's commit, bound unknown.
TEST_F(OpenRepo, OpeningPresentsOperationsNoCommitHeldYet) {
  const vcs::Change before = head_change();
  auto applied = fake_->control("/changes/apply_ops", {{"org", "acme"},
                                                       {"repo", "widgets"},
                                                       {"snapshot", false},
                                                       {"ops", {{{"create_file", {{"path", "late.txt"}, {"content", "late\n"}}}}}}});
  ASSERT_TRUE(applied) << applied.error().to_string();
  const vcs::Change unsnapshotted = head_change();
  // These two checks hold the setup to its purpose: the operation raised last_op_id while the
  // commit stayed where it was. Without that gap neither case below would show anything.
  ASSERT_EQ(unsnapshotted.current_commit_oid, before.current_commit_oid);
  ASSERT_GT(unsnapshotted.last_op_id, before.last_op_id);

  struct Case {
    const char* name;
    bool snapshot_refused;
  };
  // (Refused first: the one taken moves the change to a new commit.)
  for (const Case c : {Case{"snapshot refused", true}, Case{"snapshot taken", false}}) {
    SCOPED_TRACE(c.name);
    // A new data layer each round, since a repository already loaded would be answered from its
    // state and send neither OpenRepo nor SnapshotChange.
    data_ = test::new_data(clock_);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
    if (c.snapshot_refused) {
      // Count 1 lets the fault serve this round's snapshot alone, so the next round's is taken.
      fault({{"method", "SnapshotChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}, {"count", 1}});
    }
    auto opened = open("widgets");
    ASSERT_TRUE(opened) << opened.error().to_string();
    const vcs::Change now = head_change();
    if (c.snapshot_refused) {
      // The commit lacks the late operation while last_op_id already counts it, so no exact bound
      // is known for this commit. The opening still succeeds.
      EXPECT_EQ(opened->commit_bound, std::nullopt);
      EXPECT_EQ(state().commit_id, *before.current_commit_oid);
      continue;
    }
    ASSERT_NE(now.current_commit_oid, before.current_commit_oid) << "the opening made no commit of the operation";
    // The new commit holds the operations up to the late one, so the bound is the last_op_id read
    // before the opening; taking the snapshot does not raise it.
    EXPECT_EQ(opened->commit_bound, unsnapshotted.last_op_id);
    EXPECT_EQ(opened->root_tree_id, *now.current_commit->tree_oid);
    EXPECT_EQ(state().commit_id, *now.current_commit_oid);
    auto listed = run(data_->list_tree_shared("acme", "widgets", opened->root_tree_id));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE((*listed)->find("late.txt").has_value());
  }
}

TEST_F(OpenRepo, EachRouteSendsOnlyItsOwnRequests) {
  const vcs::Change change = head_change();
  struct Case {
    const char* name;
    bool loaded_first;
    std::optional<vcs::Rev> rev;
    std::vector<std::string> methods;
    nlohmann::json open_request;  // the OpenRepo request, when one is sent
    // In this table it is false only where OpenRepo built the state. It is also true after an
    // OpenRepo reply that meets a state loaded before, as the second-name tests show.
    bool refresh;
    std::optional<vcs::TreeOid> tree;  // expected; the seeded head tree when none
  };
  // A loaded repository sends one GetCommit, for the tree of the commit it is already on; the
  // bookmark `elsewhere` never reaches the service. The empty root goes through the REST lookup
  // alone, and the last three differ only in the revision field of their one OpenRepo request.
  const std::vector<Case> cases = {
      {"loaded, revision ignored", true, vcs::Rev::bookmark("elsewhere"), {"GetCommit"}, nullptr, true, std::nullopt},
      {"empty root", false, vcs::Rev::empty_root(), {"rest.GetRepo"}, nullptr, true, kEmptyTreeOid},
      {"no revision", false, std::nullopt, {"OpenRepo", "SnapshotChange"}, {{"org", "acme"}, {"repo_name", "widgets"}},
       false, std::nullopt},
      {"bookmark", false, vcs::Rev::bookmark("main"), {"OpenRepo", "SnapshotChange"},
       {{"org", "acme"}, {"repo_name", "widgets"}, {"bookmark", "main"}}, false, std::nullopt},
      {"change", false, vcs::Rev::change(head_change_), {"OpenRepo", "SnapshotChange"},
       {{"org", "acme"}, {"repo_name", "widgets"}, {"change_id", head_change_.to_string()}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = test::new_data(clock_);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
    if (c.loaded_first) load_head();
    clear();

    auto opened = open("widgets", c.rev);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(methods(), c.methods);
    if (!c.open_request.is_null()) {
      EXPECT_EQ(calls("OpenRepo")[0]["request"], c.open_request);
    }
    EXPECT_EQ(opened->repo_id, repo_.repo_id);
    EXPECT_EQ(opened->refresh, c.refresh);
    EXPECT_EQ(opened->root_tree_id.to_string(), c.tree ? c.tree->to_string() : repo_.tree_oid);
    EXPECT_EQ(loaded(), 1u);
    if (c.loaded_first) {
      EXPECT_EQ(state(), (RepoState{true, head_change_, 1, head_commit_}));
    }
  }
}

TEST_F(OpenRepo, MissingRepositoryIsRememberedForFiveMinutesOnlyWithoutRevision) {
  const std::string not_found = "repo 'acme/nope' not found";
  auto first = open("nope");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), DataError(DataError::RepoNotFound{"acme", "nope"}));
  EXPECT_EQ(first.error().to_string(), not_found);
  EXPECT_EQ(count("OpenRepo"), 1u);

  // One second short of the limit: the error is repeated from the memo and the count stays at 1.
  clock_->advance(299s);
  auto memoised = open("nope");
  ASSERT_FALSE(memoised);
  EXPECT_EQ(memoised.error().to_string(), not_found);
  EXPECT_EQ(count("OpenRepo"), 1u);

  // An explicit revision asks the service, and its NOT_FOUND is the
  // service's error, remembered nowhere.
  auto by_bookmark = open("ghost", vcs::Rev::bookmark("main"));
  ASSERT_FALSE(by_bookmark);
  const auto* sdk_error = by_bookmark.error().get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << by_bookmark.error().debug_string();
  EXPECT_EQ(sdk_error->context, (SdkContext{"open_repo", "acme/ghost"}));
  EXPECT_EQ(sdk_error->source.vcs()->code(), sdk::StatusCode::NOT_FOUND);
  EXPECT_TRUE(starts_with(by_bookmark.error().to_string(), "open_repo on acme/ghost: "));
  EXPECT_EQ(NoluDataTestAccess::missing_repos(*data_), 1u);
  // A remembered miss does not answer for an explicit revision either. The request goes out,
  // making three: the first nope, ghost, and this one.
  auto explicit_nope = open("nope", vcs::Rev::bookmark("main"));
  ASSERT_FALSE(explicit_nope);
  EXPECT_NE(explicit_nope.error().get<DataError::Sdk>(), nullptr);
  EXPECT_EQ(count("OpenRepo"), 3u);

  clock_->advance(1s);  // 300 s after the miss
  auto again = open("nope");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), not_found);
  // 299 + 1 = 300 seconds, so the memo ends at exactly 300. The explicit miss at 299 did not renew
  // it, or this open would have been answered without a fourth request.
  EXPECT_EQ(count("OpenRepo"), 4u);
  EXPECT_EQ(loaded(), 0u);
}

// A loaded repository the service no longer has under its id: still live,
// nothing changes; a failed question changes nothing; deleted and made
// again, the id is retired (state, conflicts, binding) and the next open
// loads the new one, read-only as configured; deleted only, the next open
// finds it missing.
TEST_F(OpenRepo, ARepositoryGoneUnderItsIdIsRetiredAndTheNextOpenLoadsTheLiveOne) {
  data_ = test::new_data(clock_);
  data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {"widgets"});
  ASSERT_TRUE(open("widgets"));
  // Each call takes and releases its own transition, which leaves it free for the open() calls
  // between. An error means the question failed, false that the id is still live, true that the
  // entry was retired.
  const auto retire = [this] {
    auto guard = transition("acme", "widgets");
    return run(data_->retire_if_replaced(guard, "acme", "widgets"));
  };
  auto live = retire();
  ASSERT_TRUE(live) << live.error().to_string();
  EXPECT_FALSE(*live);
  fault({{"method", "OpenRepo"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 0}});
  auto failed = retire();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(starts_with(failed.error().to_string(), "open_repo on acme/widgets: ")) << failed.error().to_string();
  ASSERT_TRUE(fake_->control("/faults/clear"));
  EXPECT_EQ(loaded(), 1u);
  EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);

  ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "widgets"}}));
  // The same name gets a new id, so the loaded entry now points at a repository that is gone; the
  // name alone would not show it.
  auto remade = fake_->create_repo("acme", "widgets", {{"fresh.txt", "new\n"}});
  ASSERT_TRUE(remade) << remade.error().to_string();
  log::ScopedCapture capture;
  auto replaced = retire();
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(capture
                ->find(log::Level::Info, kDataLogTarget, "retiring a repository the service no longer has under its id",
                       {log::field("retired", repo_.repo_id), log::field("live", remade->repo_id)})
                .size(),
            1u);
  EXPECT_EQ(loaded(), 0u);
  // With the binding dropped the key falls back to the name, so the next open is free to bind the
  // new id. A binding left behind would make it fail as a name bound to another id.
  EXPECT_EQ(data_->keys().repository_key("acme", "widgets"), RepositoryRef::by_name("acme", "widgets"));
  auto opened = open("widgets");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->repo_id, remade->repo_id);
  EXPECT_EQ(data_->repo_entry("acme", "widgets")->client->repo_id(), remade->repo_id);
  // The read-only setting was given by name, and the opening applies it to the new id.
  EXPECT_TRUE(data_->keys().is_repository_readonly(remade->repo_id));

  ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "widgets"}}));
  auto deleted = retire();
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // No live repository under the name also counts as replaced: the entry goes, and the caller gets
  // true, not an error.
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(loaded(), 0u);
  auto missing = open("widgets");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "repo 'acme/widgets' not found");
}

TEST_F(OpenRepo, ListingTheRepositoryForgetsThatItWasMissing) {
  ASSERT_FALSE(open("gadgets"));
  auto created = fake_->create_repo("acme", "gadgets", {{"a.txt", "a\n"}});
  ASSERT_TRUE(created) << created.error().to_string();
  // Creating the repository at the service does not touch the memo, so this fails without a
  // request and the count stays at 1.
  ASSERT_FALSE(open("gadgets"));  // still remembered
  EXPECT_EQ(count("OpenRepo"), 1u);

  auto listed = run(data_->ls_repos("acme"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto opened = open("gadgets");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->repo_id, created->repo_id);
  EXPECT_EQ(count("OpenRepo"), 2u);
}

TEST_F(OpenRepo, FailuresPublishNothingAndKeepWhatWasRegistered) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string guard_repo;
    std::string expected_prefix;
    // Whether the name stays bound to its id after the failure. It does in the last three cases,
    // because the id from the reply is registered before the change in it is examined.
    bool identity_registered;
  };
  const std::string other_id = "repo_00000000000000000000";
  const std::vector<Case> cases = {
      {"transition of another repository", [] {}, "gadgets",
       internal_prefix("checkout transition for acme/gadgets cannot publish acme/widgets"), false},
      {"service refuses", [&] { fault({{"method", "OpenRepo"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}}); },
       "widgets", "open_repo on acme/widgets: ", false},
      {"name bound to another id",
       [&] {
         ASSERT_TRUE(data_->keys().register_repository_identity(
             ResolvedRepository{other_id, "acme", std::string("widgets")}));
       },
       "widgets", internal_prefix("repository " + repo_.repo_id + " named acme/widgets already exists with id " + other_id),
       false},
      {"reply without change", [&] { fault({{"method", "OpenRepo"}, {"action", "omit_field"}, {"field", "change"}}); },
       "widgets", internal_prefix("OpenRepo response missing change"), true},
      {"change without id", [&] { fault({{"method", "OpenRepo"}, {"action", "omit_field"}, {"field", "change.id"}}); },
       "widgets", internal_prefix("change has no id"), true},
      {"no current commit record",
       [&] { fault({{"method", "OpenRepo"}, {"action", "omit_field"}, {"field", "change.current_commit"}}); },
       "widgets", internal_prefix("OpenRepo response missing root tree id"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = test::new_data(clock_);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
    clear();
    c.arrange();

    // Taken directly and not through open(), which locks the name it opens and so cannot produce a
    // transition of another repository.
    auto guard = transition("acme", c.guard_repo);
    auto opened = run(data_->open_repo(guard, "acme", "widgets", std::nullopt));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(starts_with(opened.error().to_string(), c.expected_prefix)) << opened.error().to_string();
    EXPECT_EQ(loaded(), 0u);
    // Only a repository the service does not find is remembered; none of these failures may turn
    // later opens into a memoised miss.
    EXPECT_EQ(NoluDataTestAccess::missing_repos(*data_), 0u);
    if (c.identity_registered) {
      EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);
    }
  }
}

TEST_F(OpenRepo, ConfiguredReadOnlyRepositoryHasNoActiveChange) {
  // The setting has to be in place when the opening builds the state: the repository is then
  // loaded, but without an active change.
  data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {"widgets"});
  auto opened = open("widgets");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(state().has_active_change);
  EXPECT_TRUE(data_->keys().is_repository_readonly(repo_.repo_id));
}

TEST_F(OpenRepo, SecondNameSharesTheStateTheTransitionLockAndTheReadOnlyMark) {
  alias("Widgets");
  // Only the alias is configured read-only. The mark ends up on the repository id, so the
  // canonical name is read-only too.
  data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {"Widgets"});

  auto guard = transition("acme", "Widgets");
  auto opened = run(data_->open_repo(guard, "acme", "Widgets", std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(opened->refresh);
  for (const char* name : {"widgets", "Widgets"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(data_->keys().repository_key("acme", name), RepositoryRef::by_id(repo_.repo_id));
    EXPECT_TRUE(data_->keys().is_repo_readonly("acme", name));
  }
  EXPECT_EQ(data_->keys().resolved_repository(repo_.repo_id)->name, "widgets");
  EXPECT_FALSE(state("Widgets").has_active_change);

  // The canonical name's transition waits for the one opened by the alias.
  std::atomic<bool> entered{false};
  auto canonical = platform::spawn([&]() -> platform::Task<Result<OpenedRepo, DataError>> {
    auto second = co_await data_->lock_checkout_transition("acme", "widgets");
    entered = true;
    if (!second) co_return make_unexpected(std::move(second).error());
    co_return co_await data_->open_repo(*second, "acme", "widgets", std::nullopt);
  });
  // A waiter on the alias guard's own mutex shows that both names lock the same one; a separate
  // mutex would leave this at 0.
  ASSERT_TRUE(eventually([&] { return guard.mutex()->waiting() == 1; }));
  EXPECT_FALSE(entered.load());
  { auto drop = std::move(guard); }

  auto reopened = join_blocking(std::move(canonical));
  ASSERT_TRUE(reopened && *reopened) << (reopened && !*reopened ? (*reopened).error().to_string() : "");
  EXPECT_EQ((*reopened)->repo_id, repo_.repo_id);
  EXPECT_TRUE((*reopened)->refresh);
  // The alias's reply already bound the canonical name, so the second open finds the state by id
  // and sends no OpenRepo.
  EXPECT_EQ(count("OpenRepo"), 1u);
  EXPECT_EQ(loaded(), 1u);
}

// Two names of one repository, each in its own transition, with both
// OpenRepo calls held in the service; `alias_first` releases the alias's
// reply first. One opening waits until the other's transition ends; then
// both names share one state, one transition mutex and one read-only mark.
void OpenRepo::open_two_names_at_once(bool alias_first) {
  alias("Widgets");
  data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {"Widgets"});
  std::map<std::string, std::int64_t> rule;
  for (const char* name : {"widgets", "Widgets"}) {
    // One rule per name, so that either reply can be released alone; the rule id is how release
    // finds the matching held call.
    auto id = fake_->add_fault({{"method", "OpenRepo"}, {"action", "hold"}, {"match", {{"repo_name", name}}}});
    ASSERT_TRUE(id) << id.error().to_string();
    rule[name] = *id;
  }
  const std::string first = alias_first ? "Widgets" : "widgets";
  const std::string second = alias_first ? "widgets" : "Widgets";
  // The running opens refer to these guards, so each must outlive its open. A std::map keeps its
  // elements in place when another is erased, which is why `done` can go while the other open
  // still uses its guard.
  std::map<std::string, CheckoutTransitionGuard> guards;
  // Both can be taken at once only because neither name is bound to an id yet, so each has its own
  // mutex.
  for (const auto& name : {first, second}) guards.emplace(name, transition("acme", name));
  auto first_open = platform::spawn(data_->open_repo(guards.at(first), "acme", first, std::nullopt));
  auto second_open = platform::spawn(data_->open_repo(guards.at(second), "acme", second, std::nullopt));
  ASSERT_TRUE(fake_->wait_for("held", "OpenRepo", 2));

  const auto release = [&](const std::string& name) {
    auto held = fake_->control("/held");
    ASSERT_TRUE(held);
    for (const auto& call : (*held)["held"]) {
      if (call["rule"] == rule[name]) {
        ASSERT_TRUE(fake_->control("/release", {{"id", call["id"]}}));
      }
    }
  };
  // The first reply binds the canonical name, and with it that name's
  // transition mutex: the opening holding it finishes, the other waits for
  // its transition to end.
  release(first);
  // Either outcome is valid. With the canonical reply first, that opening finishes; with the alias
  // first, it queues on the mutex the other guard holds, and finishes only after the other.
  ASSERT_TRUE(eventually([&] { return first_open.is_finished() || guards.at(second).mutex()->waiting() == 1; }));
  release(second);
  ASSERT_TRUE(eventually([&] { return first_open.is_finished() || second_open.is_finished(); }));
  // Which opening won is read from the run, not assumed from the order of release; the checks from
  // here on speak of the finished and the waiting one.
  const bool first_done = first_open.is_finished();
  const std::string done = first_done ? first : second;
  const platform::KeyedMutex* shared = guards.at(done).mutex();
  ASSERT_TRUE(eventually([&] { return shared->waiting() == 1; }));
  EXPECT_FALSE((first_done ? second_open : first_open).is_finished());

  auto opened_done = join_blocking(std::move(first_done ? first_open : second_open));
  ASSERT_TRUE(opened_done && *opened_done) << (opened_done ? (*opened_done).error().to_string() : "");
  // Ends the finished transition, which the other opening is waiting for. Joining the other before
  // this would never return.
  guards.erase(done);
  auto opened_waiting = join_blocking(std::move(first_done ? second_open : first_open));
  ASSERT_TRUE(opened_waiting && *opened_waiting) << (opened_waiting ? (*opened_waiting).error().to_string() : "");
  EXPECT_EQ((*opened_waiting)->repo_id, repo_.repo_id);
  EXPECT_TRUE((*opened_waiting)->refresh);  // the state the other opening loaded
  EXPECT_EQ(loaded(), 1u);
  for (const char* name : {"widgets", "Widgets"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(data_->keys().repository_key("acme", name), RepositoryRef::by_id(repo_.repo_id));
    EXPECT_TRUE(data_->keys().is_repo_readonly("acme", name));
  }

  // The waiting transition holds the one mutex both names now lock.
  std::atomic<bool> entered{false};
  auto third = platform::spawn([&]() -> platform::Task<bool> {
    auto again = co_await data_->lock_checkout_transition("acme", done);
    entered = true;
    // Comparing the mutex itself shows that the name still locks the same object after both
    // openings, not a new one made for the id.
    co_return again.has_value() && again->mutex() == shared;
  });
  ASSERT_TRUE(eventually([&] { return shared->waiting() == 1; }));
  EXPECT_FALSE(entered.load());
  // Drops the remaining guard, the one the third lock is queued behind.
  guards.clear();
  auto third_done = join_blocking(std::move(third));
  ASSERT_TRUE(third_done);
  EXPECT_TRUE(*third_done);
}

TEST_F(OpenRepo, TwoNamesOpenedAtOnceShareOneStateLockAndMarkCanonicalReplyFirst) { open_two_names_at_once(false); }

TEST_F(OpenRepo, TwoNamesOpenedAtOnceShareOneStateLockAndMarkAliasReplyFirst) { open_two_names_at_once(true); }

// One caller's whole transition: lock, open, and let the lock go as soon as
// the open returns, as a lookup that opens the repository does.
platform::Task<Result<OpenedRepo, DataError>> open_in_a_transition_of_its_own(std::shared_ptr<NoluData> data,
                                                                             std::string name) {
  // The parameters are taken by value, so they live in the coroutine's own frame; a reference to a
  // caller's temporary name could dangle after the first suspension.
  auto transition = co_await data->lock_checkout_transition("acme", name);
  if (!transition) co_return make_unexpected(std::move(transition).error());
  co_return co_await data->open_repo(*transition, "acme", name, std::nullopt);
}

// Both names' OpenRepo calls in flight and answered at the same moment,
// each transition ending as its open returns, on a fresh data layer each
// round: whichever registers its identity second meets the other's
// transition mutex under the id, held or just let go, and must wait for it
// rather than fail.
TEST_F(OpenRepo, TwoNamesAnsweredAtTheSameMomentBothOpenOneState) {
  alias("Widgets");
  // Which opening registers first is left to the scheduler, so a single round would prove little;
  // many rounds give both orders a chance.
  constexpr int kRounds = 150;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    std::shared_ptr<NoluData> data = test::new_data(clock_);
    data->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
    hold("OpenRepo");
    auto canonical = platform::spawn(open_in_a_transition_of_its_own(data, "widgets"));
    auto aliased = platform::spawn(open_in_a_transition_of_its_own(data, "Widgets"));
    // Both calls must be held before the release, or one opening could finish alone and the other
    // would simply find its state loaded.
    wait_held("OpenRepo", 2);
    release_held();
    for (auto* task : {&canonical, &aliased}) {
      auto opened = join_blocking(std::move(*task));
      ASSERT_TRUE(opened);
      if (!*opened) {
        // Collected instead of asserted, so that one run reports the errors of all rounds
        // together.
        failures.push_back((*opened).error().to_string());
      } else {
        EXPECT_EQ((*opened)->repo_id, repo_.repo_id);
      }
    }
    EXPECT_EQ(NoluDataTestAccess::loaded_count(*data), 1u);
    for (const char* name : {"widgets", "Widgets"}) {
      EXPECT_EQ(data->keys().repository_key("acme", name).debug_string(),
                RepositoryRef::by_id(repo_.repo_id).debug_string())
          << name;
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(OpenRepo, SecondNameOfALoadedRepositoryReusesItsStateAndConflicts) {
  auto first = open("widgets");
  ASSERT_TRUE(first);
  // Set locally after the load, so the service knows nothing of it; finding it under the second
  // name shows that the map was kept and not rebuilt from the second reply.
  data_->replace_conflict_map("acme", "widgets", {sdk::ConflictInfo{"README.md", {vcs::BlobOid{}}, {}}});
  alias("old-widgets");

  auto second = open("old-widgets");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->repo_id, repo_.repo_id);
  EXPECT_TRUE(second->refresh);
  EXPECT_EQ(loaded(), 1u);
  EXPECT_TRUE(data_->get_conflict_oids("acme", "old-widgets", "README.md"));
  // The new name is not bound yet, so a second OpenRepo is needed to learn its id; the state
  // already loaded is then kept.
  EXPECT_EQ(count("OpenRepo"), 2u);
}

TEST_F(OpenRepo, SecondNameBoundToAnotherRepositoryIsRefused) {
  alias("Widgets");
  ASSERT_TRUE(data_->keys().register_repository_identity(
      ResolvedRepository{"repo_other", "acme", std::string("Widgets")}));
  auto opened = open("Widgets");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(starts_with(opened.error().to_string(),
                          internal_prefix("repository " + repo_.repo_id + " named acme/Widgets already exists with id "
                                          "repo_other")))
      << opened.error().to_string();
  // The earlier binding wins: the refused opening neither rebinds the name nor loads a state.
  EXPECT_EQ(data_->keys().repository_id("acme", "Widgets"), "repo_other");
  EXPECT_EQ(loaded(), 0u);
}

TEST_F(OpenRepo, EmptyRootLoadRunsInOneSpanInsideTheOpen) {
  log::ScopedCapture capture;
  auto opened = open("nope", vcs::Rev::empty_root());  // the REST record lookup answers 404
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "repo 'acme/nope' not found");
  bool seen = false;
  for (const auto& event : capture->events()) {
    std::vector<std::string> ours;
    for (const auto& span : event.spans) {
      if (span.target == kDataLogTarget) ours.push_back(span.name);
    }
    // Events logged outside the data layer's spans have nothing to compare; `seen` makes sure that
    // skipping them did not leave the check without a single event.
    if (ours.empty()) continue;
    seen = true;
    EXPECT_EQ(ours, (std::vector<std::string>{"NoluData::open_repo", "NoluData::ensure_repo_state"}));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace nolu::core
