// Writes, truncations, flushes and drains against the fake service over
// loopback: what reaches the write-back buffer or the ephemeral heap, what
// one publication sends (one ApplyOps, one SnapshotChange), what the inode
// presents afterwards, and what stale keys, read-only repositories,
// transitions, refused writes and failed snapshots leave behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "basic_repo_services.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_write_fixture.hpp"

namespace nolu::core {
namespace {

using test::write_test_blob;
using test::write_test_bytes;
using test::write_test_stale;
using test::WriteFlushTest;

TEST_F(WriteFlushTest, ACreatedFileIsCreatedWithItsModeOnceThenModified) {
  struct Case {
    std::uint16_t perm;
    int mode;
  };
  for (const Case c : {Case{0644, 100644}, Case{0744, 100755}, Case{0654, 100755}, Case{0645, 100755}}) {
    const std::string name = fmt::format("f{:o}.txt", c.perm);
    SCOPED_TRACE(name);
    const Ino ino = held(created(name, c.perm));
    inodes(*ll_).symlink_targets.insert_or_assign(ino, platform::SharedBytes::copy_of(write_test_bytes("one")));
    clear();
    ASSERT_TRUE(write(ino, 0, "one"));
    auto flushed = flush(ino);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    std::vector<nlohmann::json> ops = sent_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["create_file"]["path"], name);
    EXPECT_EQ(ops[0]["create_file"]["mode"], c.mode);
    EXPECT_EQ(snapshots(), 1u);

    const vcs::BlobOid one = write_test_blob("one");
    EXPECT_EQ(stored_oid(*ll_, ino).value(), one);
    EXPECT_EQ(wal().inspect(key(ino))->version, one);
    EXPECT_FALSE(dirty(key(ino)));
    // The placeholder and the link target stand for nothing any more; the
    // mount presents the snapshot's tree, which holds the bytes sent.
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), name));
    EXPECT_FALSE(inodes(*ll_).symlink_targets.get(ino));
    const std::optional<TreeEntry> listed = presented_entry(mount_, name);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->oid, StoredOid::blob(one));

    clear();
    ASSERT_TRUE(write(ino, 0, "two"));
    ASSERT_TRUE(flush(ino));
    ops = sent_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["modify_file"]["path"], name);
    EXPECT_EQ(snapshots(), 1u);
    EXPECT_EQ(stored_oid(*ll_, ino).value(), write_test_blob("two"));
  }
}

TEST_F(WriteFlushTest, AModifiedFileIsSentAsModifyFileAndItsDirectoriesFollowTheSnapshot) {
  const ActiveEphemeralId placeholder_dir = local_root();
  ASSERT_TRUE(EphemeralHeap::add_child(placeholder_dir, "keep", EphemeralHeap::create_dir(0755)));
  ASSERT_TRUE(write(main_c_, 4, "y"));
  EXPECT_EQ(buffered(main_c_), "int y;\n");
  ASSERT_TRUE(flush(main_c_));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["modify_file"]["path"], "src/main.c");
  EXPECT_EQ(snapshots(), 1u);
  const vcs::BlobOid blob = write_test_blob("int y;\n");
  EXPECT_EQ(stored_oid(*ll_, main_c_).value(), blob);
  const std::optional<TreeEntry> in_src = presented_entry(src_, "main.c");
  ASSERT_TRUE(in_src);
  EXPECT_EQ(in_src->oid, StoredOid::blob(blob));
  const std::optional<TreeEntry> src_in_root = presented_entry(mount_, "src");
  ASSERT_TRUE(src_in_root);
  ASSERT_NE(entry(src_).backing.stored_oid(), nullptr);
  EXPECT_EQ(src_in_root->oid, *entry(src_).backing.stored_oid());
  // A modification leaves the local directories alone.
  EXPECT_TRUE(EphemeralHeap::find_child(placeholder_dir, "keep"));
}

TEST_F(WriteFlushTest, BytesWrittenPastTheEndReadBackBeforeAndAfterTheFlush) {
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto opened = run(ll_->open(addr, 0));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(write(readme_, 8, "tail"));
  const std::string expected = std::string("hello\n\0\0tail", 12);
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(when);
    auto whole = run(ll_->read(*opened, 0, 100));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->as_string_view(), expected);
    auto tail = run(ll_->read(*opened, 6, 100));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->as_string_view(), expected.substr(6));
    EXPECT_EQ(entry(readme_).attrs.size, expected.size());
    if (std::string_view(when) == "before") {
      ASSERT_TRUE(flush(readme_));
    }
  }
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob(expected));
}

TEST_F(WriteFlushTest, ACleanOrAbsentEntrySendsNothing) {
  ASSERT_TRUE(flush(readme_));
  EXPECT_FALSE(wal().contains(key(readme_)));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_EQ(snapshots(), 0u);
  ASSERT_TRUE(write(readme_, 0, "J"));
  ASSERT_TRUE(flush(readme_));
  clear();
  ASSERT_TRUE(flush(readme_));
  ASSERT_TRUE(run(ll_->drain_all_wals()));
  const RepoWriteFenceGuard fence = run(lock_repo_write_fence(*ll_, "acme", "site"));
  ASSERT_TRUE(run(flush_repo_wal(*ll_, fence)));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_EQ(snapshots(), 0u);
}

TEST_F(WriteFlushTest, AnInodeMissingFromTheTableIsAnInternalError) {
  const auto written = write(999999, 0, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("itable lookup failed on active inode"), std::string::npos);
  const auto flushed = flush(999999);
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().to_string().find("itable lookup failed on active inode"), std::string::npos);
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

TEST_F(WriteFlushTest, WritesGrowTheSizeAndTruncationsSetItExactly) {
  struct Step {
    const char* what;
    std::optional<std::uint64_t> offset;  // none: a truncation to `size`
    std::string_view text;
    std::uint64_t size;
    std::string content;
  };
  const std::vector<Step> steps = {
      {"write inside", 2, "ab", 6, "heabo\n"},
      {"write past the end", 8, "xy", 10, std::string("heabo\n\0\0xy", 10)},
      {"truncate shorter", std::nullopt, "", 4, "heab"},
      {"truncate longer", std::nullopt, "", 7, std::string("heab\0\0\0", 7)},
      {"truncate to zero", std::nullopt, "", 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.offset) {
      const auto written = write(readme_, *step.offset, step.text);
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(*written, step.text.size());
    } else {
      ASSERT_TRUE(truncate(readme_, step.size));
    }
    EXPECT_EQ(entry(readme_).attrs.size, step.size);
    EXPECT_EQ(buffered(readme_), step.content);
    EXPECT_TRUE(dirty(key(readme_)));
  }
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  // The stored content was loaded once, for the first write.
  EXPECT_EQ(calls("GetBlob").size(), 1u);

  // Emptying a file the buffer does not hold loads nothing: its entry
  // starts empty and dirty from the stored version.
  ASSERT_TRUE(truncate(main_c_, 0));
  const auto emptied = wal().inspect(key(main_c_));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->dirty);
  EXPECT_EQ(emptied->length, 0u);
  EXPECT_EQ(emptied->version, write_test_blob("int x;\n"));
  EXPECT_EQ(entry(main_c_).attrs.size, 0u);
  EXPECT_EQ(calls("GetBlob").size(), 1u);
  // A detached inode is truncated like any other.
  inodes(*ll_).itable.modify(main_c_, [](InoEntry& e) { detach_entry(e); });
  ASSERT_TRUE(truncate(main_c_, 3));
  EXPECT_EQ(entry(main_c_).attrs.size, 3u);
  EXPECT_EQ(buffered(main_c_), std::string(3, '\0'));
}

TEST_F(WriteFlushTest, WhatCannotBeWrittenIsRefusedBeforeAnythingIsStored) {
  const Ino local_dir = held(add_dir(mount_, "newdir", Backing::empty()));
  const Ino odd = held(add(mount_, "odd.env", INodeType::File,
                           Backing::stored_with_overlay(StoredOid::conflicted({write_test_blob("a")}, {}))));
  const Ino ignored_dir = held(add_dir(mount_, "cache.env", Backing::stored_with_overlay(StoredOid::tree(root_tree_))));
  const Ino scratch = held(add_dir(mount_, "scratch", Backing::local(EphemeralHeap::create_dir(0755))));
  struct Case {
    Ino ino;
    const char* write_text;
    const char* truncate_text;
  };
  const std::vector<Case> cases = {
      {src_, "write called on a directory inode", "truncate called on a directory inode"},
      {ignored_dir, "write called on a directory inode", "truncate called on a directory inode"},
      {NoluLL::kRoot, "write called on a non-file synthetic inode", "truncate called on a non-file synthetic inode"},
      {local_dir, "write called on a non-file synthetic inode", "truncate called on a non-file synthetic inode"},
      {odd, "conflicted file cannot be gitignored", "conflicted file cannot be gitignored"},
      {scratch, "ephemeral heap: wrong node kind for operation", "ephemeral heap: wrong node kind for operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write_text);
    const auto written = write(c.ino, 0, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), LLError::Code::Fault);
    EXPECT_NE(written.error().to_string().find(std::string("internal nolu bug: ") + c.write_text), std::string::npos)
        << written.error().to_string();
    const auto cut = truncate(c.ino, 1);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().to_string().find(c.truncate_text), std::string::npos) << cut.error().to_string();
  }
  EXPECT_EQ(wal().size(), 0u);
  EXPECT_EQ(calls("GetBlob").size(), 0u);
}

TEST_F(WriteFlushTest, AStaleKeyIsRefusedAndSendsNothing) {
  struct Case {
    const char* what;
    void (*change)(InoEntry&);
  };
  const std::vector<Case> cases = {
      {"detached", [](InoEntry& e) { detach_entry(e); }},
      {"presented again", [](InoEntry& e) { (void)e.renew_incarnation(e.repo_id()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ino ino = held(add(mount_, std::string(c.what) + ".txt", INodeType::File, Backing::empty()));
    ASSERT_TRUE(write(ino, 0, "y"));
    const FileWalKey old = key(ino);
    inodes(*ll_).itable.modify(ino, c.change);
    clear();
    const auto flushed = run(ll_->flush_wal_key(old));
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().to_string(), write_test_stale(ino));
    EXPECT_TRUE(dirty(old));
    EXPECT_EQ(calls("ApplyOps").size(), 0u);
  }
  // A write to a detached inode stores nothing.
  const Ino gone = held(add(mount_, "gone.txt", INodeType::File, Backing::empty()));
  inodes(*ll_).itable.modify(gone, [](InoEntry& e) { detach_entry(e); });
  const auto written = write(gone, 0, "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), write_test_stale(gone));
  EXPECT_FALSE(wal().contains(key(gone)));
}

TEST_F(WriteFlushTest, ATransitionBetweenTheGenerationReadAndTheStateCheckIsRetried) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  clear();
  // The repository's writer, held: the flush reads the generation, then
  // waits for the writer, so the transition lands between the two.
  auto handle = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(handle);
  std::optional<WriteHandle> writer(std::move(*handle));
  const std::shared_ptr<RepoStateLock> state = ll_->data()->repo_entry("acme", "site")->state;
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto flushing = platform::spawn(ll_->flush_file(addr));
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 1; }));
  const std::uint64_t before = repo_path_publication(*ll_, "acme", "site")->generation();
  { RepoPathTransition moving = run(begin_repo_path_transition(*ll_, "acme", "site")); }
  EXPECT_NE(repo_path_publication(*ll_, "acme", "site")->generation(), before);
  writer.reset();
  auto flushed = platform::testing::join_blocking(std::move(flushing));
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(*flushed) << flushed->error().to_string();
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_FALSE(dirty(key(readme_)));
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("Jello\n"));
}

TEST_F(WriteFlushTest, AWriteMeetingATransitionBetweenItsTwoReadingsIsStaleAndStoresNothing) {
  // `state` held, with the write queued for it (its stable reading) and a
  // transition's beginning queued behind: released, the write reads the
  // generation, the transition begins, and the write's check sees it.
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(*ll_, "acme", "site");
  std::optional<platform::MutexGuard> state(run(publication->lock_state()));
  const ActiveInodeAddr addr = ll_->reference(readme_);
  static constexpr std::uint8_t kByte[] = {'J'};
  auto writing = platform::spawn(ll_->write(addr, 0, std::span<const std::uint8_t>(kByte)));
  ASSERT_TRUE(platform::testing::eventually([&] { return publication->state_waiters() == 1; }));
  auto beginning = platform::spawn(begin_repo_path_transition(*ll_, "acme", "site"));
  ASSERT_TRUE(platform::testing::eventually([&] { return publication->state_waiters() == 2; }));
  state.reset();
  auto written = platform::testing::join_blocking(std::move(writing));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().to_string(), write_test_stale(readme_));
  EXPECT_FALSE(wal().contains(key(readme_)));
  auto transition = platform::testing::join_blocking(std::move(beginning));
  ASSERT_TRUE(transition);
}

// Once the service holds the file's operation the publication has
// succeeded, whatever fails after it: a snapshot refused (taken again of
// the change as it stands), the local bookkeeping of the new trees (the
// presentation then built anew from the commit the snapshot made). What
// is presented is what the service holds, so the next publication
// modifies the file (and its snapshot records both).
TEST_F(WriteFlushTest, APublicationTheServiceTookSucceedsWhateverFailsAfterIt) {
  const Ino ino = held(created("fresh.txt", 0644));
  ASSERT_TRUE(write(ino, 0, "new"));
  fault({{"method", "SnapshotChange"}, {"action", "fail"}, {"code", "INVALID_ARGUMENT"}, {"count", 1}});
  ASSERT_TRUE(flush(ino));
  EXPECT_EQ(stored_oid(*ll_, ino).value(), write_test_blob("new"));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "fresh.txt"));
  EXPECT_FALSE(dirty(key(ino)));

  const Ino late = held(created("late.txt", 0644));
  const Ino ghost = held(add_dir(mount_, "ghost", Backing::empty()));
  ASSERT_TRUE(write(late, 0, "abc"));
  // The file moves under a directory the new tree lacks while its
  // create-file is in flight: the tree-id update fails after the backing
  // was recorded.
  fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
  const ActiveInodeAddr addr = ll_->reference(late);
  auto flushing = platform::spawn(ll_->flush_file(addr));
  ASSERT_TRUE(fake_->wait_for("held", "ApplyOps", 1));
  inodes(*ll_).itable.modify(late, [&](InoEntry& e) { e.attrs.parent = ghost; });
  ASSERT_TRUE(fake_->control("/release"));
  auto flushed = platform::testing::join_blocking(std::move(flushing));
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(*flushed) << flushed->error().to_string();
  EXPECT_TRUE(entry(late).detached);
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->reset_pending());

  clear();
  const Ino fresh = held_lookup(mount_, "fresh.txt");
  const Ino again = held_lookup(mount_, "late.txt");
  EXPECT_EQ(stored_oid(*ll_, again).value(), write_test_blob("abc"));
  ASSERT_TRUE(write(fresh, 3, "er"));
  ASSERT_TRUE(flush(fresh));
  ASSERT_TRUE(write(again, 3, "d"));
  ASSERT_TRUE(flush(again));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["modify_file"]["path"], "fresh.txt");
  EXPECT_EQ(ops[1]["modify_file"]["path"], "late.txt");
  EXPECT_EQ(snapshots(), 2u);
}

// The test double's recovery, which refreshes nothing.
class UnrefreshedWriteTest : public WriteFlushTest {
 protected:
  void SetUp() override {
    services_ = std::make_shared<BasicRepoServices>();
    WriteFlushTest::SetUp();
  }
};

TEST_F(UnrefreshedWriteTest, AStaleWriteWithoutRefreshIsTheServicesRefusalAsData) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  another_writer_moves_the_change();
  const auto flushed = flush(readme_);
  ASSERT_FALSE(flushed);
  ASSERT_EQ(flushed.error().code(), LLError::Code::Data);
  EXPECT_TRUE(is_stale_write(*flushed.error().get<LLError::Data>()));
  EXPECT_TRUE(dirty(key(readme_)));
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("hello\n"));
}

// A stale-write recovery that refreshes.
class StaleWriteTest : public test::WithRefreshingServices<WriteFlushTest> {};

TEST_F(StaleWriteTest, TheOpStaleRefusalIsRecoveredWithNoLockHeld) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  another_writer_moves_the_change();
  const auto flushed = flush(readme_);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), "write is stale because the change was updated by another writer");
  EXPECT_EQ(refreshing_->seen, std::vector<std::string>{"acme/site"});
  EXPECT_TRUE(dirty(key(readme_)));
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("hello\n"));
  // Nothing stays locked: the repository's writer and `state` are free.
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
  ASSERT_TRUE(run(ll_->data()->writeable("acme", "site")));
}

// The layer's own recovery: the refusal refreshes the active change from
// the service, and since no commit holds their operation yet (its snapshot
// not made), snapshots the change as it stands and presents that commit,
// with the watermark at their operation: a write made afresh is based on
// and sent against everything the change holds, and goes through.
TEST_F(WriteFlushTest, AnotherWritersOpIsCaughtUpWithAndTheWriteLandsOnRetry) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  another_writer_moves_the_change();
  clear();
  const auto flushed = flush(readme_);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), LLError(LLError::StaleWrite{}));
  EXPECT_EQ(calls("SnapshotChange").size(), 1u);
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->in_transition());
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->reset_pending());
  EXPECT_TRUE(entry(readme_).detached);
  auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "site"}});
  ASSERT_TRUE(state);
  auto loaded = run(ll_->data()->repo_client_and_checkout("acme", "site"));
  ASSERT_TRUE(loaded);
  const std::optional<PresentedOps::Presented> presented = test::presented_ops(*ll_, "acme", "site");
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->through_op_id, (*state)["changes"][0]["last_op_id"].get<std::uint64_t>());
  EXPECT_EQ(presented->commit.to_string(), (*state)["changes"][0]["commit_oid"].get<std::string>());
  EXPECT_EQ(loaded->second.commit_id.to_string(), (*state)["changes"][0]["commit_oid"].get<std::string>());

  const Ino again = held_lookup(mount_, "README.md");
  ASSERT_TRUE(write(again, 0, "J"));
  ASSERT_TRUE(flush(again));
  state = fake_->control("/state", {{"org", "acme"}, {"repo", "site"}});
  ASSERT_TRUE(state);
  const nlohmann::json files = (*state)["changes"][0]["files"];
  EXPECT_EQ(files["README.md"]["content"], "Jello\n");
  EXPECT_EQ(files["theirs.txt"]["content"], "t");
}

TEST_F(WriteFlushTest, ACommitMovedElsewhereResetsThePresentationBeforeStaleWrite) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  another_writer_moves_the_change();
  auto snapped = fake_->control("/changes/snapshot", {{"org", "acme"}, {"repo", "site"}});
  ASSERT_TRUE(snapped) << snapped.error().to_string();
  const auto flushed = flush(readme_);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), LLError(LLError::StaleWrite{}));
  // The checkout follows their commit; what was presented is detached.
  auto checkout = run(ll_->data()->current_checkout("acme", "site"));
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->commit_id.to_string(), (*snapped)["commit_oid"].get<std::string>());
  EXPECT_TRUE(entry(readme_).detached);
}

// The refusals of a write another writer overtook: the op-stale one, and a
// modification of a file the service no longer has (removed or moved by an
// operation our watermark already counted).
TEST_F(WriteFlushTest, OnlyTheRefusalsOfAnOvertakenWriteRefresh) {
  struct Case {
    const char* code;
    const char* message;
    bool refreshes;
  };
  for (const Case& c : {Case{"ABORTED", "expected_last_op_id does not match current change state (expected 3, current 5)",
                             true},
                        Case{"ABORTED", "the change is locked by a rewrite", false},
                        Case{"NOT_FOUND", "path not found: 'README.md'", true},
                        Case{"FAILED_PRECONDITION", "path not found: 'README.md'", false}}) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(write(readme_, 0, "J"));
    clear();
    fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", c.code}, {"message", c.message}, {"count", 0}});
    const auto flushed = flush(readme_);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(calls("GetChange").empty(), !c.refreshes);
    if (c.refreshes) {
      EXPECT_EQ(flushed.error(), LLError(LLError::StaleWrite{}));
    } else {
      ASSERT_EQ(flushed.error().code(), LLError::Code::Data);
      EXPECT_NE(flushed.error().to_string().find(c.message), std::string::npos);
    }
    EXPECT_TRUE(dirty(key(readme_)));
  }
}

TEST_F(WriteFlushTest, ADrainPublishesPastAFailedKeyAndReturnsItsError) {
  // Each key failing in turn: whichever the drain takes first, the other is
  // still published and the failed key's error returned.
  struct Case {
    const char* failing;
    Ino failed;
    Ino published;
    const char* published_text;
  };
  for (const Case& c :
       {Case{"README.md", readme_, main_c_, "int y;\n"}, Case{"src/main.c", main_c_, readme_, "Kello\n"}}) {
    SCOPED_TRACE(c.failing);
    ASSERT_TRUE(write(c.failed, 0, "X"));
    ASSERT_TRUE(write(c.published, 0, c.published_text));
    clear();
    fault({{"method", "ApplyOps"},
           {"action", "fail"},
           {"code", "INVALID_ARGUMENT"},
           {"count", 0},
           {"match", {{"op_path", c.failing}}}});
    const auto drained = run(ll_->drain_all_wals());
    ASSERT_FALSE(drained);
    EXPECT_NE(drained.error().to_string().find(c.failing), std::string::npos) << drained.error().to_string();
    // Each key was tried once; the other was published, the failed one stays dirty.
    EXPECT_EQ(calls("ApplyOps").size(), 2u);
    EXPECT_EQ(snapshots(), 1u);
    EXPECT_TRUE(dirty(key(c.failed)));
    EXPECT_FALSE(dirty(key(c.published)));
    EXPECT_EQ(stored_oid(*ll_, c.published).value(), write_test_blob(c.published_text));
  }
}

TEST_F(WriteFlushTest, TheCheckpointFlushRefusesWhileAKeyIsNotPathnameCurrent) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  ASSERT_TRUE(write(main_c_, 4, "y"));
  // A dirty key of no repository this layer can place: left alone.
  const FileWalKey foreign{999999, 1, RepoId{77}};
  ASSERT_TRUE(wal().install_prepared(foreign, WalPrepared<vcs::BlobOid>{WalLoaded<vcs::BlobOid>{}}));
  ASSERT_TRUE(run(wal().write(foreign, 0, write_test_bytes("f"))));
  const FileWalKey detached = key(readme_);
  inodes(*ll_).itable.modify(readme_, [](InoEntry& e) { detach_entry(e); });
  clear();

  const RepoWriteFenceGuard fence = run(lock_repo_write_fence(*ll_, "acme", "site"));
  {
    log::ScopedCapture capture;
    const auto refused = run(flush_repo_wal(*ll_, fence));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), LLError::Code::Fault);
    EXPECT_EQ(refused.error().to_string().rfind(
                  "internal nolu bug: checkpoint aborted: 1 dirty WAL key(s) for acme/site are not pathname-current", 0),
              0u)
        << refused.error().to_string();
    EXPECT_TRUE(capture->contains(log::Level::Warn, kLLIoTarget,
                                  "checkpoint found dirty WAL keys that are not pathname-current",
                                  {log::field("org", "acme"), log::field("repo", "site"),
                                   log::field("skipped", std::uint64_t{1}),
                                   log::field("flushed_candidates", std::uint64_t{1})}));
  }
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_TRUE(dirty(key(main_c_)));

  wal().forget_sync(detached);
  ASSERT_TRUE(run(flush_repo_wal(*ll_, fence)));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["modify_file"]["path"], "src/main.c");
  EXPECT_FALSE(dirty(key(main_c_)));
  EXPECT_TRUE(dirty(foreign));
  wal().forget_sync(foreign);
}

// acme/site with README.md in conflict.
class ConflictedWriteTest : public WriteFlushTest {
 protected:
  void SetUp() override {
    conflicted_readme_ = true;
    WriteFlushTest::SetUp();
  }
};

TEST_F(ConflictedWriteTest, AWrittenConflictedFileIsPublishedAsAModification) {
  // The first write starts from the rendering, markers and all.
  ASSERT_TRUE(write(readme_, 0, "X"));
  const std::string written = buffered(readme_);
  ASSERT_NE(written.find(">>>>>>>"), std::string::npos) << written;
  EXPECT_EQ(written[0], 'X');
  ASSERT_NE(entry(readme_).backing.stored_oid(), nullptr);
  EXPECT_NE(entry(readme_).backing.stored_oid()->as_conflicted(), nullptr);
  clear();
  ASSERT_TRUE(flush(readme_));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["modify_file"]["path"], "README.md");
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(entry(readme_).backing, Backing::stored(StoredOid::blob(write_test_blob(written))));
}

// acme/widgets, configured read-only.
class ReadOnlyWriteTest : public WriteFlushTest {
 protected:
  void SetUp() override {
    repo_under_test_ = "widgets";
    WriteFlushTest::SetUp();
  }
};

TEST_F(ReadOnlyWriteTest, TrackedPathsAreRefusedAndIgnoredFilesWriteTheirOverlay) {
  for (const Ino ino : {readme_, src_}) {
    const auto written = write(ino, 0, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "repo is read-only");
  }
  // An entry made dirty behind the layer's back is refused by the flush and
  // stays dirty.
  ASSERT_TRUE(run(wal().write(key(readme_), 0, write_test_bytes("J"))));
  clear();
  const auto flushed = flush(readme_);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), "repo is read-only");
  EXPECT_TRUE(dirty(key(readme_)));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);

  // An ignored file that the tree holds: its first write copies the stored
  // blob into an overlay, the second goes straight to it.
  constexpr std::string_view kStored = "int main() { return 0; }\n";
  const StoredOid stored = StoredOid::blob(write_test_blob(kStored));
  const Ino ignored = held(add(mount_, "app.env", INodeType::File, Backing::stored_with_overlay(stored)));
  ASSERT_TRUE(write(ignored, 0, "J"));
  ASSERT_TRUE(write(ignored, kStored.size(), "!"));
  const InoEntry after = entry(ignored);
  ASSERT_NE(after.backing.overlay(), nullptr);
  EXPECT_EQ(*after.backing.stored_oid(), stored);
  EXPECT_EQ(EphemeralHeap::read_file(*after.backing.overlay())->as_string_view(), "Jnt main() { return 0; }\n!");
  EXPECT_EQ(after.attrs.size, kStored.size() + 1);
  EXPECT_FALSE(wal().contains(key(ignored)));
  EXPECT_EQ(calls("GetBlob").size(), 1u);
  ASSERT_TRUE(truncate(ignored, 2));
  EXPECT_EQ(EphemeralHeap::read_file(*entry(ignored).backing.overlay())->as_string_view(), "Jn");
  EXPECT_EQ(entry(ignored).attrs.size, 2u);
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

}  // namespace
}  // namespace nolu::core
