// Namespace removals and what every mutation shares, against the fake
// service over loopback: what the frame refuses before anything happens,
// which route an unlink or rmdir takes (one ApplyOps and one
// SnapshotChange for a tracked name, nothing for a local one), what the
// inodes, the name index and the local heap hold afterwards, read-only
// repositories and layouts, refused and stale changes, and callers held in
// flight against transitions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "basic_repo_services.hpp"
#include "layout/layout.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_mutate_fixture.hpp"

namespace nolu::core {
namespace {

using test::every_mutation;
using test::makers;
using test::MutateStaleTest;
using test::MutateTest;
using test::NamedMutation;
using test::removals;
using test::write_test_stale;

TEST_F(MutateTest, ATrackedUnlinkSendsOneNonRecursiveDeleteOfTheRepositoryPath) {
  const FoundChild lib = look(src_, "lib");
  const FoundChild a = look(lib.attrs.ino, "a.c");
  struct Case {
    Ino parent;
    const char* name;
    const char* path;
    Ino child;
  };
  for (const Case& c : {Case{lib.attrs.ino, "a.c", "src/lib/a.c", a.attrs.ino},
                        Case{mount_, "README.md", "README.md", readme_}}) {
    SCOPED_TRACE(c.path);
    const ActiveInodeAddr child = ll_->reference(c.child);
    auto opened = run(ll_->open(child, 0));
    ASSERT_TRUE(opened) << opened.error().to_string();
    const vcs::TreeOid before = *entry(c.parent).backing.tree_id();
    clear();
    ASSERT_TRUE(unlink(c.parent, c.name));
    const std::vector<nlohmann::json> ops = sent_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["delete"]["path"], c.path);
    EXPECT_FALSE(ops[0]["delete"].value("recursive", false));
    EXPECT_EQ(snapshots(), 1u);
    // The parent presents the snapshot's tree, without the name; the inode
    // is detached and out of the name index, and a handle opened before
    // still reads what it had.
    EXPECT_NE(*entry(c.parent).backing.tree_id(), before);
    EXPECT_FALSE(presented_entry(c.parent, c.name));
    EXPECT_TRUE(entry(c.child).detached);
    EXPECT_FALSE(indexed(c.parent, c.name));
    auto read = run(ll_->read(*opened, 0, 100));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_FALSE(read->as_string_view().empty());
    const ActiveInodeAddr parent = ll_->reference(c.parent);
    auto again = run(ll_->lookup(parent, c.name));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), not_found(c.parent, c.name));
  }
  // src/lib keeps b.c; the other files are untouched.
  EXPECT_TRUE(presented_entry(lib.attrs.ino, "b.c"));
  EXPECT_FALSE(entry(main_c_).detached);
}

TEST_F(MutateTest, TheParentsModificationTimeIsTheUnlinks) {
  inodes(*ll_).itable.modify(mount_, [](InoEntry& e) { e.attrs.mtime = WallTime{}; });
  const WallTime before = std::chrono::system_clock::now();
  ASSERT_TRUE(unlink(mount_, "README.md"));
  EXPECT_GE(entry(mount_).attrs.mtime, before);
}

TEST_F(MutateTest, WhereTheNameLivesDecidesTheUnlinksRoute) {
  // A file created here and never published, an ignored local file, an
  // ignored name nothing holds, a committed ignored file with its overlay.
  const Ino fresh = held(created("fresh.txt", 0644));
  ASSERT_TRUE(write(fresh, 0, "draft"));
  local_file("notes.env", "mine");
  const FoundChild notes = look(mount_, "notes.env");
  const FoundChild conf = look(mount_, "conf.env");
  ASSERT_EQ(entry(conf.attrs.ino).backing.kind(), Backing::Kind::StoredWithOverlay);
  ASSERT_TRUE(write(conf.attrs.ino, 0, "S"));
  ASSERT_TRUE(EphemeralHeap::find_child(local_root(), "conf.env"));
  clear();

  struct Case {
    const char* name;
    std::optional<Ino> child;
    bool sent;
  };
  for (const Case& c : {Case{"fresh.txt", fresh, false}, Case{"notes.env", notes.attrs.ino, false},
                        Case{"never.env", std::nullopt, false}, Case{"conf.env", conf.attrs.ino, true}}) {
    SCOPED_TRACE(c.name);
    clear();
    const auto removed = unlink(mount_, c.name);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(calls("ApplyOps").size(), c.sent ? 1u : 0u);
    EXPECT_EQ(snapshots(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent_ops()[0]["delete"]["path"], c.name);
    }
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), c.name));
    EXPECT_FALSE(indexed(mount_, c.name));
    if (c.child) {
      EXPECT_TRUE(entry(*c.child).detached);
    }
  }
  // The never-published file's buffered bytes went with it: nothing is
  // left to publish.
  clear();
  ASSERT_TRUE(run(ll_->drain_all_wals()));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_FALSE(presented_entry(mount_, "conf.env"));
}

TEST_F(MutateTest, ATrackedNameNothingHoldsIsNotFoundAndSendsNothing) {
  const auto missing = unlink(mount_, "nothing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), LLError::Code::PathNotFound);
  EXPECT_EQ(missing.error().to_string(), not_found(mount_, "nothing.txt"));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

TEST_F(MutateTest, AServiceRefusalChangesNothingLocally) {
  fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", "FAILED_PRECONDITION"}, {"count", 1}});
  const auto refused = unlink(mount_, "README.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), LLError::Code::Data);
  EXPECT_NE(refused.error().to_string().find("delete_path"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(entry(readme_).detached);
  EXPECT_EQ(indexed(mount_, "README.md"), readme_);
  EXPECT_TRUE(presented_entry(mount_, "README.md"));
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
}

TEST_F(MutateStaleTest, AnOpStaleDeleteIsRecoveredWithOnlyTheFenceHeldAndKeepsTheName) {
  for (const NamedMutation& m : removals()) {
    SCOPED_TRACE(m.what);
    refreshing_->seen.clear();
    another_writer_moves_the_change();
    const auto stale = m.call(*ll_, mount_, "README.md");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), "write is stale because the change was updated by another writer");
    EXPECT_EQ(refreshing_->seen, std::vector<std::string>{"acme/site"});
    EXPECT_FALSE(entry(readme_).detached);
    EXPECT_EQ(indexed(mount_, "README.md"), readme_);
    // The writer and `state` were free during the recovery; the fence is
    // free now.
    EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
    ASSERT_TRUE(run(ll_->data()->writeable("acme", "site")));
    ASSERT_TRUE(run(lock_repo_write_fence(*ll_, "acme", "site")).owns_lock());
  }
}

TEST_F(MutateTest, ATrackedUnlinkWaitsOutATransitionWithoutTheWriterThenFailsStale) {
  // The repository's writer, held: the unlink read its generation and waits
  // for the writer; a transition begins meanwhile.
  auto handle = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(handle);
  std::optional<WriteHandle> writer(std::move(*handle));
  const std::shared_ptr<RepoStateLock> state = ll_->data()->repo_entry("acme", "site")->state;
  const ActiveInodeAddr parent = ll_->reference(mount_);
  auto unlinking = platform::spawn(ll_->unlink(parent, "README.md"));
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 1; }));
  std::optional<RepoPathTransition> moving(run(begin_repo_path_transition(*ll_, "acme", "site")));
  writer.reset();
  // It takes the writer, sees the transition, and gives the writer back
  // to wait: the transition's own writer is not kept waiting.
  ASSERT_TRUE(platform::testing::eventually([&] { return !unlinking.is_finished() && state->waiting() == 0; }));
  auto transitions_writer = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(transitions_writer);
  EXPECT_FALSE(unlinking.is_finished());
  { WriteHandle released(std::move(*transitions_writer)); }
  moving.reset();
  auto unlinked = platform::testing::join_blocking(std::move(unlinking));
  ASSERT_TRUE(unlinked);
  ASSERT_FALSE(*unlinked);
  EXPECT_EQ(unlinked->error().to_string(), write_test_stale(mount_));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_FALSE(entry(readme_).detached);
}

TEST_F(MutateTest, AFilePublishedWhileTheUnlinkWaitsForTheWriterIsDeletedOnTheService) {
  const Ino fresh = held(created("fresh.txt", 0644));
  ASSERT_TRUE(write(fresh, 0, "draft"));
  clear();
  // The writer held; a flush of the file queued for it first, the unlink
  // second: the flush publishes the file before the unlink decides.
  auto handle = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(handle);
  std::optional<WriteHandle> writer(std::move(*handle));
  const std::shared_ptr<RepoStateLock> state = ll_->data()->repo_entry("acme", "site")->state;
  const ActiveInodeAddr file = ll_->reference(fresh);
  auto flushing = platform::spawn(ll_->flush_file(file));
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 1; }));
  const ActiveInodeAddr parent = ll_->reference(mount_);
  auto unlinking = platform::spawn(ll_->unlink(parent, "fresh.txt"));
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 2; }));
  writer.reset();
  auto flushed = platform::testing::join_blocking(std::move(flushing));
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(*flushed) << flushed->error().to_string();
  auto unlinked = platform::testing::join_blocking(std::move(unlinking));
  ASSERT_TRUE(unlinked);
  ASSERT_TRUE(*unlinked) << unlinked->error().to_string();

  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["create_file"]["path"], "fresh.txt");
  EXPECT_EQ(ops[1]["delete"]["path"], "fresh.txt");
  EXPECT_FALSE(presented_entry(mount_, "fresh.txt"));
  EXPECT_TRUE(entry(fresh).detached);
}

TEST_F(MutateTest, ALocalUnlinkMeetingATransitionIsStaleAtOnce) {
  local_file("notes.env", "mine");
  // `state` held, the unlink queued for its stable reading and a
  // transition's beginning queued behind it: released, the unlink reads
  // the generation, then the transition begins and is still running when
  // the unlink checks.
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(*ll_, "acme", "site");
  std::optional<platform::MutexGuard> held_state(run(publication->lock_state()));
  const ActiveInodeAddr parent = ll_->reference(mount_);
  auto unlinking = platform::spawn(ll_->unlink(parent, "notes.env"));
  ASSERT_TRUE(platform::testing::eventually([&] { return publication->state_waiters() == 1; }));
  auto beginning = platform::spawn(begin_repo_path_transition(*ll_, "acme", "site"));
  ASSERT_TRUE(platform::testing::eventually([&] { return publication->state_waiters() == 2; }));
  held_state.reset();
  auto transition = platform::testing::join_blocking(std::move(beginning));
  ASSERT_TRUE(transition);
  auto unlinked = platform::testing::join_blocking(std::move(unlinking));
  ASSERT_TRUE(unlinked);
  ASSERT_FALSE(*unlinked);
  EXPECT_EQ(unlinked->error().to_string(), write_test_stale(mount_));
  EXPECT_TRUE(EphemeralHeap::find_child(local_root(), "notes.env"));
}

TEST_F(MutateTest, ADetachedParentIsStaleBeforeAnythingHappens) {
  const FoundChild lib = look(src_, "lib");
  inodes(*ll_).itable.modify(lib.attrs.ino, [](InoEntry& e) { detach_entry(e); });
  for (const NamedMutation& m : every_mutation()) {
    SCOPED_TRACE(m.what);
    const auto refused = m.call(*ll_, lib.attrs.ino, "a.c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), write_test_stale(lib.attrs.ino));
  }
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

TEST_F(MutateTest, AFileIsNoParent) {
  for (const NamedMutation& m : every_mutation()) {
    SCOPED_TRACE(m.what);
    const auto refused = m.call(*ll_, readme_, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "inode " + std::to_string(readme_) + " is not a directory");
  }
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "README.md"));
  EXPECT_EQ(changes_sent(), 0u);
}

TEST_F(MutateTest, ParentsOutsideARepositoryAreRefused) {
  const Ino org = ll_->org_dir_addr("acme").value();
  for (const NamedMutation& m : every_mutation()) {
    SCOPED_TRACE(m.what);
    const auto under_root = m.call(*ll_, NoluLL::kRoot, "x");
    ASSERT_FALSE(under_root);
    EXPECT_EQ(under_root.error().to_string(), "inode 1 is outside any repo interior");
    const auto under_org = m.call(*ll_, org, "x");
    ASSERT_FALSE(under_org);
    EXPECT_EQ(under_org.error().to_string(), "inode " + std::to_string(org) + " is outside any repo interior");
    // A live repository mount is a structural child of its organisation.
    const auto mount_name = m.call(*ll_, org, "site");
    ASSERT_FALSE(mount_name);
    EXPECT_EQ(mount_name.error().to_string(),
              "namespace node 'site' in inode " + std::to_string(org) + " is busy");
  }
}

TEST_F(MutateTest, ALocalDirectoryGoesWithNoCallOnceItHoldsNothing) {
  const ActiveEphemeralId scratch = local_dir("scratch");
  ASSERT_TRUE(EphemeralHeap::add_child(scratch, "keep.txt", ephemeral(*ll_).create_file({}, 0644).value()));
  const FoundChild dir = look(mount_, "scratch");
  const auto refused = rmdir(mount_, "scratch");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), LLError::Code::NotEmpty);
  EXPECT_EQ(refused.error().to_string(), "'scratch' in inode " + std::to_string(mount_) + " is not empty");
  EXPECT_TRUE(EphemeralHeap::find_child(local_root(), "scratch"));

  ASSERT_TRUE(unlink(dir.attrs.ino, "keep.txt"));
  ASSERT_TRUE(rmdir(mount_, "scratch"));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "scratch"));
  EXPECT_FALSE(indexed(mount_, "scratch"));
  // Still referenced here: detached, not removed.
  EXPECT_TRUE(entry(dir.attrs.ino).detached);
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

TEST_F(MutateTest, ATrackedDirectoryIsOneNonRecursiveDeleteTheServiceDecides) {
  const FoundChild lib = look(src_, "lib");
  clear();
  const auto refused = rmdir(src_, "lib");
  ASSERT_FALSE(refused);
  // Refused by the service for the entries it holds, which the
  // presentation holds too: not empty, in the layer's words.
  EXPECT_EQ(refused.error(), LLError(LLError::NotEmpty{src_, "lib"}));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["delete"]["path"], "src/lib");
  EXPECT_FALSE(ops[0]["delete"].value("recursive", false));
  EXPECT_EQ(snapshots(), 0u);
  EXPECT_FALSE(entry(lib.attrs.ino).detached);
  EXPECT_EQ(indexed(src_, "lib"), lib.attrs.ino);

  // The kind is not tested: a tracked file named to rmdir is deleted.
  clear();
  ASSERT_TRUE(rmdir(mount_, "README.md"));
  ASSERT_EQ(sent_ops().size(), 1u);
  EXPECT_EQ(sent_ops()[0]["delete"]["path"], "README.md");
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_FALSE(presented_entry(mount_, "README.md"));
  EXPECT_TRUE(entry(readme_).detached);
  EXPECT_FALSE(indexed(mount_, "README.md"));
}

TEST_F(MutateTest, AnEmptyMirrorOfADirectoryTheTreeListsTakesTheTrackedRoute) {
  // What creating a file under src/lib and publishing it leaves: the
  // mirror of src/lib in the local heap, empty again.
  (void)local_dir("src/lib");
  const FoundChild lib = look(src_, "lib");
  clear();
  const auto refused = rmdir(src_, "lib");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LLError(LLError::NotEmpty{src_, "lib"}));
  ASSERT_EQ(sent_ops().size(), 1u);
  EXPECT_EQ(sent_ops()[0]["delete"]["path"], "src/lib");
  EXPECT_TRUE(local_dir("src/lib"));
  EXPECT_FALSE(entry(lib.attrs.ino).detached);
}

TEST_F(MutateTest, RmdirOfANameNeitherTheHeapNorTheTreeHoldsIsNotFound) {
  for (const Ino parent : {mount_, src_}) {
    const auto missing = rmdir(parent, "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), not_found(parent, "nothing"));
  }
  // A parent whose contents are no tree: a local directory.
  (void)local_dir("scratch");
  const FoundChild scratch = look(mount_, "scratch");
  const auto under_local = rmdir(scratch.attrs.ino, "README.md");
  ASSERT_FALSE(under_local);
  EXPECT_EQ(under_local.error().to_string(), not_found(scratch.attrs.ino, "README.md"));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

// acme/widgets, configured read-only.
class ReadOnlyMutateTest : public MutateTest {
 protected:
  void SetUp() override {
    repo_under_test_ = "widgets";
    MutateTest::SetUp();
  }
};

TEST_F(ReadOnlyMutateTest, TrackedNamesAreRefusedAndIgnoredOnesChangeLocally) {
  const auto refused = unlink(mount_, "README.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "repo is read-only");
  EXPECT_FALSE(entry(readme_).detached);
  // acme/widgets has no ignore file: the built-in rules ignore swap files.
  local_file("notes.swp", "mine");
  const auto removed = unlink(mount_, "notes.swp");
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "notes.swp"));

  // An empty local directory goes with no call; one mirroring a tracked
  // directory is refused like it, and so is a tracked directory; one
  // holding a local file is not empty before anything else.
  (void)local_dir("scratch");
  ASSERT_TRUE(rmdir(mount_, "scratch"));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "scratch"));
  (void)local_dir("src");
  for (const char* name : {"src", "README.md"}) {
    const auto tracked = rmdir(mount_, name);
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().to_string(), "repo is read-only");
  }
  ASSERT_TRUE(EphemeralHeap::add_child(local_dir("src"), "main.swp", ephemeral(*ll_).create_file({}, 0644).value()));
  const auto not_empty = rmdir(mount_, "src");
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().code(), LLError::Code::NotEmpty);

  for (const NamedMutation& m : makers()) {
    SCOPED_TRACE(m.what);
    const auto tracked = m.call(*ll_, mount_, "new");
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().to_string(), "repo is read-only");
    const auto ignored = m.call(*ll_, mount_, std::string("new.") + m.what + ".swp");
    ASSERT_TRUE(ignored) << ignored.error().to_string();
  }
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

// A custom layout: /a (a pure layout directory) holding /a/c, where
// acme/site is mounted.
class MutateLayoutTest : public test::ServiceLayerTest {
 protected:
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }
  std::optional<NoluLL> ll_;
};

TEST_F(MutateLayoutTest, LayoutNamesAreBusyFirstAndPureLayoutDirectoriesAreNoRepoChild) {
  ASSERT_TRUE(fake_->create_repo("acme", "site", {{"README.md", "hello\n"}}));
  NoluConfig c = layout_config(R"({"/a/c": {"kind": "repo", "name": "site", "mode": "rw"}})");
  ASSERT_FALSE(HasFailure());
  auto built = test::build_layer(std::move(c), nullptr, std::make_shared<BasicRepoServices>());
  ASSERT_TRUE(built) << built.error().to_string();
  ll_.emplace(std::move(*built));
  const ActiveInodeAddr root = ll_->root();
  auto a = run(ll_->lookup(root, "a"));
  ASSERT_TRUE(a) << a.error().to_string();
  const Ino a_ino = a->attrs.ino;
  for (const NamedMutation& m : every_mutation()) {
    SCOPED_TRACE(m.what);
    const auto busy_in_root = m.call(*ll_, NoluLL::kRoot, "a");
    ASSERT_FALSE(busy_in_root);
    EXPECT_EQ(busy_in_root.error().to_string(), "namespace node 'a' in inode 1 is busy");
    const auto busy = m.call(*ll_, a_ino, "c");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "namespace node 'c' in inode " + std::to_string(a_ino) + " is busy");
    const auto no_repo = m.call(*ll_, a_ino, "x");
    ASSERT_FALSE(no_repo);
    EXPECT_EQ(no_repo.error().to_string(), "inode " + std::to_string(a_ino) + " is not a repo child");
  }
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
}

}  // namespace
}  // namespace nolu::core
