// Switching a loaded repository to an existing change, against the fake
// service over loopback: requests per revision, what the switch installs,
// readers held until the result is dropped, and what each failure leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "change_fixture.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_data/empty_root.hpp"

namespace nolu::core {
namespace {

using platform::testing::eventually;
using platform::testing::join_blocking;
using test::internal_prefix;
using test::starts_with;

// Drives edit_change against a repository that arrange() has put into a known state, then compares
// the requests made, the returned checkout and the local state with what the fake service reported
// when it seeded the change. The successful result owns the repository's write lock, so tests move
// it into a short block to drop it before they read the state back. Failing switches are compared
// with before(), the state arrange() leaves behind.
class EditChange : public test::ChangeTest {
 protected:
  // The transition guard is a local and ends when this returns, while the write lock lives on
  // inside the returned result. Passing another guard_repo gives a guard that does not cover
  // widgets.
  Result<CheckoutTransitionResult, DataError> edit(vcs::Rev rev, const std::string& guard_repo = "widgets") {
    auto guard = transition("acme", guard_repo);
    return run(data_->edit_change(guard, "acme", "widgets", std::move(rev)));
  }

  // Loaded at the head, a stale conflict, a high watermark, and a change
  // made elsewhere (with a file of its own) under the bookmark "feature".
  void arrange() {
    // Table tests call arrange() once per row, so the state loaded by the previous row has to go
    // before load_head() files a new one under the same id.
    forget_state();
    load_head();
    data_->replace_conflict_map("acme", "widgets", stale_conflict());
    // A recognisable mark: it stays 77 when a switch fails or asks the service nothing, and gives
    // way to the seeded last_op_id when a change is installed.
    vcs_->set_last_op_id(77);
    auto seeded = fake_->control("/seed", {{"org", "acme"},
                                           {"repo", "widgets"},
                                           {"files", {{"feature.txt", "f\n"}}},
                                           {"bookmark", "feature"},
                                           {"base", "main"}});
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    feature_ = *seeded;
    feature_id_ = *vcs::ChangeId::from_string(feature_["change_id"].get<std::string>());
    // Last, so that methods() lists the requests of the switch and none from an earlier row.
    clear();
  }
  // The fields are the repository state, the operation watermark and whether the stale conflict is
  // still filed.
  Local before() { return Local{RepoState{true, head_change_, 1, head_commit_}, 77, true}; }

  nlohmann::json feature_;
  vcs::ChangeId feature_id_{};
};

TEST_F(EditChange, InstallsTheChangesCheckoutWithTheLockHeldUntilTheResultIsDropped) {
  struct Case {
    const char* name;
    bool by_bookmark;
    const char* omit;  // omitted from every GetChange reply, or none
    std::vector<std::string> methods;
  };
  // A bookmark is resolved with ResolveRef, a change id with a GetChange of its own, and then the
  // change is read with GetChange. GetCommit is added only when that reply carries no tree.
  const std::vector<Case> cases = {
      {"bookmark", true, nullptr, {"ResolveRef", "GetChange"}},
      {"change id", false, nullptr, {"GetChange", "GetChange"}},
      {"reply without tree", true, "change.current_commit.tree_oid", {"ResolveRef", "GetChange", "GetCommit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange();
    // A count of 0 keeps the fault on for every later call.
    if (c.omit) fault({{"method", "GetChange"}, {"action", "omit_field"}, {"field", c.omit}, {"count", 0}});

    auto result = edit(c.by_bookmark ? vcs::Rev::bookmark("feature") : vcs::Rev::change(feature_id_));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(methods(), c.methods);
    const CheckoutSnapshot expected{feature_id_, feature_["evolog_id"].get<std::uint64_t>(),
                                    sdk::test::commit_from_hex(feature_["commit_oid"].get<std::string>())};
    EXPECT_EQ(result->change_id, feature_id_);
    EXPECT_EQ(result->checkout, expected);
    EXPECT_EQ(result->root_tree_id.to_string(), feature_["commit_tree_oid"]);
    // The two trees must differ, or the check above could not tell the new root from the old one.
    EXPECT_NE(result->root_tree_id.to_string(), repo_.tree_oid);
    EXPECT_TRUE(write_locked());

    { auto drop = std::move(*result); }
    // Installing the change also moves the watermark from 77 to the service's value and drops the
    // stale conflict.
    EXPECT_EQ(local(), (Local{RepoState{true, expected.change_id, expected.evolog_id, expected.commit_id},
                              feature_["last_op_id"].get<std::uint64_t>(), false}));
  }
}

// With no request there is no newer operation id to record, so 77 stays, yet the stale conflict
// still goes because the checkout has changed.
TEST_F(EditChange, EmptyRootAsksNothingAndKeepsTheWatermark) {
  arrange();
  auto result = edit(vcs::Rev::empty_root());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(methods().empty());
  EXPECT_EQ(result->change_id, vcs::ChangeId{});
  EXPECT_EQ(result->checkout, CheckoutSnapshot{});
  EXPECT_EQ(result->root_tree_id, kEmptyTreeOid);
  { auto drop = std::move(*result); }
  EXPECT_EQ(local(), (Local{RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}}, 77, false}));
}

TEST_F(EditChange, ReadOnlyRepositorySwitchesWithoutAnActiveChange) {
  arrange();
  // Set after arrange(), so the repository is already loaded when its mode changes, and the switch
  // has to look the mode up by repository id.
  data_->keys().set_repository_mode(repo_.repo_id, MountMode::ReadOnly);
  auto result = edit(vcs::Rev::bookmark("feature"));
  ASSERT_TRUE(result) << result.error().to_string();
  { auto drop = std::move(*result); }
  // Only the flag is withheld; the change id is still recorded.
  EXPECT_FALSE(local().state.has_active_change);
  EXPECT_EQ(local().state.change_id, feature_id_);
}

TEST_F(EditChange, AReaderDuringTheSwitchSeesOnlyTheNewCheckout) {
  arrange();
  auto result = edit(vcs::Rev::bookmark("feature"));
  ASSERT_TRUE(result) << result.error().to_string();
  std::atomic<bool> read{false};
  auto reader = platform::spawn([&]() -> platform::Task<Result<CheckoutSnapshot, DataError>> {
    auto checkout = co_await data_->current_checkout("acme", "widgets");
    read = true;
    co_return checkout;
  });
  auto entry = data_->repo_entry("acme", "widgets");
  ASSERT_TRUE(entry);
  // Wait until the reader is queued on the lock. Without this, an unset flag could merely mean
  // that the task had not started yet.
  ASSERT_TRUE(eventually([&] { return entry->state->waiting() == 1; }));
  EXPECT_FALSE(read.load());

  // Copied first, because the next step moves the result away.
  const CheckoutSnapshot installed = result->checkout;
  { auto drop = std::move(*result); }
  // The join has to follow the drop: the reader waits for the lock the result holds, so joining
  // earlier would never return.
  auto seen = join_blocking(std::move(reader));
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, installed);
}

TEST_F(EditChange, FailuresLeaveStateWatermarkConflictsAndLockAsTheyWere) {
  using Case = test::FailureCase<vcs::Rev>;
  // Each row gives its name, extra setup, target revision, guard repository, error check and
  // expected requests. An empty request list, as for the foreign transition, means the switch is
  // refused before the service is asked.
  const std::vector<Case> cases = {
      {"transition of another repository", [] {}, vcs::Rev::bookmark("feature"), "gadgets", test::expect_foreign_transition, {}},
      {"unknown bookmark", [] {}, vcs::Rev::bookmark("nope"), "widgets",
       [](const DataError& e) { test::expect_sdk(e, "resolve_rev", "Bookmark(\"nope\") in acme/widgets"); },
       {"ResolveRef"}},
      {"bookmark naming no change",
       [&] { fault({{"method", "ResolveRef"}, {"action", "omit_field"}, {"field", "ref.change_id"}}); },
       vcs::Rev::bookmark("feature"), "widgets",
       [](const DataError& e) {
         test::expect_sdk(e, "resolve_rev", "Bookmark(\"feature\") in acme/widgets");
         EXPECT_NE(e.to_string().find("bookmark 'feature' has no active change (unexpected server state)"),
                   std::string::npos)
             << e.to_string();
       },
       {"ResolveRef"}},
      {"change unreadable", [&] { fault({{"method", "GetChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}}); },
       vcs::Rev::bookmark("feature"), "widgets",
       [&](const DataError& e) { test::expect_sdk(e, "get_change", feature_id_.to_string() + " in acme/widgets"); },
       {"ResolveRef", "GetChange"}},
      {"commit without tree",
       [&] {
         // Both sources of the tree are removed: without current_commit the switch falls back to
         // GetCommit, and that reply lacks the tree as well.
         fault({{"method", "GetChange"}, {"action", "omit_field"}, {"field", "change.current_commit"}});
         fault({{"method", "GetCommit"}, {"action", "omit_field"}, {"field", "commit.tree_oid"}});
       },
       vcs::Rev::bookmark("feature"), "widgets",
       [](const DataError& e) { EXPECT_TRUE(starts_with(e.to_string(), internal_prefix("commit has no tree OID"))); },
       {"ResolveRef", "GetChange", "GetCommit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange();
    // The row's faults are set after the shared setup, so they hit the switch and not the setup.
    c.arrange();

    auto result = edit(c.target, c.guard_repo);
    ASSERT_FALSE(result);
    // A check that needs feature_id_ reads it from the fixture at this point, so it sees the id
    // seeded for this row.
    c.check(result.error());
    EXPECT_EQ(methods(), c.methods);
    EXPECT_EQ(local(), before());
    EXPECT_TRUE(lock_free());
  }
}

// arrange() is not called here, so no state is loaded and the switch stops before its first
// request.
TEST_F(EditChange, UnloadedRepositoryFailsWithTheEntryError) {
  auto result = edit(vcs::Rev::bookmark("main"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error().to_string(), internal_prefix("repo state not initialized")));
  EXPECT_TRUE(methods().empty());
}

TEST_F(EditChange, RunsInItsInfoSpanWithTheRevision) {
  arrange();
  log::ScopedCapture capture;
  ASSERT_FALSE(edit(vcs::Rev::bookmark("nope")));
  bool seen = false;
  // Spans are visible only through the events logged inside them, so the loop looks through each
  // event's spans.
  for (const auto& event : capture->events()) {
    for (const auto& span : event.spans) {
      if (span.name != "NoluData::edit_change") continue;
      seen = true;
      EXPECT_EQ(span.target, kDataLogTarget);
      std::vector<std::string> names;
      for (const auto& f : span.fields) names.push_back(f.name);
      EXPECT_EQ(names, (std::vector<std::string>{"transition", "org", "repo", "rev"}));
      EXPECT_EQ(span.fields[3].value, "Bookmark(\"nope\")");
    }
  }
  // Without this, a run that logged no such span would pass with nothing checked.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace nolu::core
