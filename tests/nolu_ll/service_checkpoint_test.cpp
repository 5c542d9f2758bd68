// Checkpoints of the layer over loopback with the fake service: the saved
// change carries every pending edit, the bookmarks follow the descendant,
// and what happens when the service moves under the checkpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/realtime.hpp"

#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Runs checkpoints through a layer connected to the fake service, then compares what the layer
// believes with the state the service reports. SetUp builds the layer and records the checked-out
// change in saved_, the change a first checkpoint is expected to save. A checkpoint looks up the
// bookmarks, flushes pending edits through ApplyOps, checks the bookmarks again, creates a
// descendant, moves the bookmarks onto it and switches the working copy. Faults that hold or fail
// a single call let a test interfere between two of these steps.
class CheckpointServiceTest : public test::LayerOverFakeTest {
 protected:
  void SetUp() override {
    LayerOverFakeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be asked for before building on its results.
    if (HasFatalFailure()) return;
    build(false);
  }
  void build(bool read_only) {
    // Destroys the previous layer before the next one is built, so the two do not exist side by
    // side. This matters when a test calls build a second time.
    ll_.reset();
    NoluConfig c = config();
    c.orgs[0].repos[0].read_only = read_only;
    // Only the checkpoint publishes what the tests write.
    quiet_sweeper(c);
    auto built = test::build_layer(std::move(c));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    root_ = must(ll().org_dir_addr("acme").value(), "widgets");
    saved_ = checkout().change_id;
    // Forgets the calls made while building, so the counts in the tests start from here.
    clear();
  }

  // Leaves README.md dirty in the write-back buffer.
  void write_readme(std::string_view text) {
    const FoundChild readme = must(root_.attrs.ino, "README.md");
    // The span borrows the caller's text without copying it; run completes the write before this
    // function returns.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = run(ll().write(readme.addr, 0, bytes));
    ASSERT_TRUE(written) << written.error().to_string();
    // Guards the premise of the tests: the edit is still waiting in the buffer and has not been
    // published yet.
    const auto entry = file_wal(ll())->inspect(*current_wal_key(ll(), readme.attrs.ino));
    ASSERT_TRUE(entry && entry->dirty);
  }
  void bookmark(const std::string& name, const vcs::ChangeId& change) {
    auto set = fake_->control("/bookmarks",
                              {{"org", "acme"}, {"repo", "widgets"}, {"name", name}, {"change", change.to_string()}});
    ASSERT_TRUE(set) << set.error().to_string();
  }
  nlohmann::json state() {
    auto s = fake_->control("/state", {{"org", "acme"}, {"repo", "widgets"}});
    EXPECT_TRUE(s);
    return s ? *s : nlohmann::json();
  }
  // Returns a copy, since the array searched is local. ASSERT macros need a void function, so a
  // missing id is reported with ADD_FAILURE and a null value is returned.
  nlohmann::json change_record(const vcs::ChangeId& id) {
    const nlohmann::json all = state();
    for (const auto& c : all["changes"]) {
      if (c["change_id"] == id.to_string()) return c;
    }
    ADD_FAILURE() << "no change " << id.to_string() << " in " << state().dump();
    return {};
  }
  // A deleted bookmark and one without a change both give nullopt, so comparing with an id fails
  // cleanly instead of throwing on a null.
  std::optional<std::string> change_of_bookmark(const std::string& name) {
    const nlohmann::json refs = state()["refs"];
    const std::string ref = "refs/heads/" + name;
    if (!refs.contains(ref) || refs[ref]["change_id"].is_null()) return std::nullopt;
    return refs[ref]["change_id"].get<std::string>();
  }
  Result<CheckpointChanges, LLError> checkpoint(std::optional<std::string> message) {
    return run(ll().checkpoint("acme", "widgets", std::move(message)));
  }
  // Starts a checkpoint whose flush is held at its ApplyOps until released.
  platform::JoinHandle<Result<CheckpointChanges, LLError>> checkpoint_held_in_flush() {
    // The flush needs a dirty file, otherwise there would be no ApplyOps call to hold. The fault
    // has to be in place before the checkpoint is spawned.
    write_readme("pending\n");
    fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
    auto pending = platform::spawn(ll().checkpoint("acme", "widgets", std::nullopt));
    // Once the call is held, the first look at the bookmarks is over and the re-check is still to
    // come. That is the window the callers use.
    EXPECT_TRUE(fake_->wait_for("held", "ApplyOps"));
    return pending;
  }

  FoundChild root_;
  vcs::ChangeId saved_{};
};

TEST_F(CheckpointServiceTest, SavesPendingEditsAndMovesTheBookmarksOntoTheDescendant) {
  bookmark("dev", saved_);
  write_readme("saved\n");
  auto done = checkpoint(std::string("first part"));
  ASSERT_TRUE(done) << done.error().to_string();
  // The change keeps its id although the flush altered its content; the new id belongs to the
  // descendant.
  EXPECT_EQ(done->saved, saved_);
  EXPECT_NE(done->active, saved_);

  // The saved change holds the edit and the description; the descendant is
  // the checkout and carries both bookmarks.
  const nlohmann::json saved = change_record(saved_);
  EXPECT_EQ(saved["description"], "first part");
  const nlohmann::json active = change_record(done->active);
  EXPECT_EQ(active["parent_change_ids"], nlohmann::json({saved_.to_string()}));
  // Both names pointed at the saved change, main from the start and dev from the line above the
  // write, so both must move.
  EXPECT_EQ(change_of_bookmark("main"), done->active.to_string());
  EXPECT_EQ(change_of_bookmark("dev"), done->active.to_string());
  EXPECT_EQ(checkout().change_id, done->active);
  // Nothing is left to flush, and the service returns the edited text for the saved change itself.
  EXPECT_TRUE(file_wal(ll())->dirty_keys().empty());
  auto file = fake_->control("/file", {{"org", "acme"}, {"repo", "widgets"}, {"change", saved_.to_string()},
                                       {"path", "README.md"}});
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ((*file)["content"], "saved\n");
  // The presentation and the watch follow the descendant.
  EXPECT_FALSE(repo_path_publication(ll(), "acme", "widgets")->in_transition());
  const auto watch = realtime::watch_of(ll(), "acme", "widgets");
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->first, done->active);
  EXPECT_EQ(calls("CreateChange").size(), 1u);
}

TEST_F(CheckpointServiceTest, WithoutAMessageTheDescriptionStaysButTheBookmarksAreCheckedAgain) {
  auto done = checkpoint(std::nullopt);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(calls("UpdateChangeMetadata").size(), 0u);
  EXPECT_EQ(change_record(saved_)["description"], "initial commit");
  // The first look, the re-check, and the move's own listing.
  EXPECT_EQ(calls("ListRefs").size(), 3u);

  // The empty text is a description like any other.
  auto emptied = checkpoint(std::string());
  ASSERT_TRUE(emptied) << emptied.error().to_string();
  // The first checkpoint made no such call, so the single one belongs to this checkpoint. It
  // describes the change that was active after the first, which is why done->active is looked up
  // next.
  EXPECT_EQ(calls("UpdateChangeMetadata").size(), 1u);
  EXPECT_EQ(change_record(done->active)["description"], "");
}

TEST_F(CheckpointServiceTest, ACheckoutNoBookmarkPointsAtIsRefusedBeforeAnythingIsFlushed) {
  // The new change becomes the checkout while main stays on its parent, leaving the checkout
  // without a bookmark.
  auto moved_on = run(ll().new_change("acme", "widgets", vcs::Rev::bookmark("main"), std::nullopt));
  ASSERT_TRUE(moved_on) << moved_on.error().to_string();
  write_readme("kept local\n");
  // Creating the change above made calls of its own; they must not count against the refused
  // checkpoint.
  clear();
  auto refused = checkpoint(std::string("nope"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LLError(LLError::NotOnBookmark{}));
  EXPECT_EQ(refused.error().to_string(), "checkpoint requires the current checkout to be on a bookmark");
  for (const char* method : {"ApplyOps", "UpdateChangeMetadata", "CreateChange", "BatchMoveBookmarks"}) {
    EXPECT_EQ(calls(method).size(), 0u) << method;
  }
  // The refusal loses nothing: the edit is still dirty in the buffer.
  EXPECT_EQ(file_wal(ll())->dirty_keys().size(), 1u);
}

TEST_F(CheckpointServiceTest, ABookmarkDeletedDuringTheFlushStopsItBeforeAnyChangeIsMade) {
  auto pending = checkpoint_held_in_flush();
  // main was there at the first look and is missing at the re-check, which produces the conflict.
  auto deleted = fake_->control("/bookmarks/delete", {{"org", "acme"}, {"repo", "widgets"}, {"name", "main"}});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  ASSERT_TRUE(fake_->control("/release"));
  auto done = platform::testing::join_blocking(std::move(pending));
  // Two results are nested here: the outer one tells whether the task was joined, the inner one
  // how the checkpoint ended.
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().to_string(),
            "checkpoint conflict: bookmark 'main' no longer points at the described change after flush");
  EXPECT_EQ(calls("CreateChange").size(), 0u);
  // The flush itself went through.
  EXPECT_TRUE(file_wal(ll())->dirty_keys().empty());
  EXPECT_EQ(checkout().change_id, saved_);
}

TEST_F(CheckpointServiceTest, ObservedNamesAreExactNotPatterns) {
  // The first look sees two names on the saved change, "m*" and "main". As a pattern, "m*" would
  // match three once "mx" exists.
  bookmark("m*", saved_);
  auto pending = checkpoint_held_in_flush();
  // Reaches the saved change after the first look: read as a pattern, "m*"
  // would take it along and the count would no longer add up.
  bookmark("mx", saved_);
  ASSERT_TRUE(fake_->control("/release"));
  auto done = platform::testing::join_blocking(std::move(pending));
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << (*done).error().to_string();
  EXPECT_EQ(change_of_bookmark("m*"), (*done)->active.to_string());
  EXPECT_EQ(change_of_bookmark("main"), (*done)->active.to_string());
  EXPECT_EQ(change_of_bookmark("mx"), saved_.to_string());
}

TEST_F(CheckpointServiceTest, AFailedSwitchNamesTheMovedBookmarksAndHowToRecover) {
  bookmark("dev", saved_);
  // Revisions of changes are resolved with GetChange: the base's for the
  // creation, the descendant's for the move, then the switch's, which fails.
  fault({{"method", "GetChange"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"skip", 2}, {"count", 1}});
  auto failed = checkpoint(std::nullopt);
  ASSERT_FALSE(failed);
  // get yields a null pointer if the error is of another kind, so the fields are read only after
  // this check.
  const auto* error = failed.error().get<LLError::CheckpointCheckoutFailed>();
  ASSERT_NE(error, nullptr) << failed.error().debug_string();
  // The names come in alphabetical order, and the first of them is the one suggested for recovery.
  EXPECT_EQ(error->bookmarks, "dev, main");
  EXPECT_EQ(error->recovery_bookmark, "dev");
  const std::string prefix = "checkpoint advanced bookmark(s) [dev, main] onto change " +
                             error->active_change_id.to_string() + " but failed to switch the working copy (";
  // rfind with position 0 tests for a prefix. The cause between the parentheses is left open,
  // while the advice at the end is checked separately.
  EXPECT_EQ(failed.error().to_string().rfind(prefix, 0), 0u) << failed.error().to_string();
  EXPECT_TRUE(failed.error().to_string().ends_with("). Recover with: nolu edit dev")) << failed.error().to_string();
  // The bookmarks moved; the working copy stayed; every guard was let go.
  EXPECT_EQ(change_of_bookmark("main"), error->active_change_id.to_string());
  EXPECT_EQ(checkout().change_id, saved_);
  EXPECT_FALSE(repo_path_publication(ll(), "acme", "widgets")->in_transition());
  // Follows the advice from the message: editing dev lands on the descendant that the failed
  // switch did not reach.
  auto recovered = run(ll().edit_change("acme", "widgets", vcs::Rev::bookmark("dev")));
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  EXPECT_EQ(*recovered, error->active_change_id);
}

TEST_F(CheckpointServiceTest, AReadOnlyRepositoryFailsBeforeAnyChangeIsMade) {
  // Replaces the writable layer from SetUp, and the failure check after it is needed for the same
  // reason as there.
  build(true);
  if (HasFatalFailure()) return;
  // With and without a message the checkpoint takes different paths, one of which would update the
  // description. Both must stop at the read-only check.
  for (std::optional<std::string> message : {std::optional<std::string>("m"), std::optional<std::string>()}) {
    auto refused = checkpoint(message);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("repo is read-only"), std::string::npos) << refused.error().to_string();
  }
  EXPECT_EQ(calls("CreateChange").size() + calls("UpdateChangeMetadata").size(), 0u);
}

}  // namespace
}  // namespace nolu::core
