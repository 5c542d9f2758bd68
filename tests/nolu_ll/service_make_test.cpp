// Making names against the fake service over loopback: create, mkdir and
// symlink, which route each takes (nothing sent until a file's first flush,
// one operation for a tracked link, the local heap for ignored names),
// names already present, and callers held in flight against transitions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_mutate_fixture.hpp"

namespace nolu::core {
namespace {

using test::makers;
using test::MutateStaleTest;
using test::MutateTest;
using test::mutate_create;
using test::mutate_mkdir;
using test::mutate_symlink;
using test::NamedMutation;
using test::write_test_blob;
using test::write_test_stale;

// The six modes cover both sides of one rule: any mode with the owner execute bit becomes 0755,
// and every other mode, even 0, becomes 0644. So 0100 gives 0755 and 0600 gives 0644. Each case
// then follows one file from an empty, dirty placeholder to its first flush.
TEST_F(MutateTest, CreateKeepsOnlyTheExecuteBitAndSendsNothingUntilTheFirstFlush) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t perm;
    // Decimal digits that read like an octal mode, as the service receives them in JSON: the
    // number 100644, not the octal literal 0100644.
    int flushed_mode;
  };
  for (const Case c : {Case{0644, 0644, 100644}, Case{0600, 0644, 100644}, Case{0, 0644, 100644},
                       Case{0755, 0755, 100755}, Case{0700, 0755, 100755}, Case{0100, 0755, 100755}}) {
    // The mode is printed in decimal, so 0644 makes made420.txt and 0755 makes made493.txt.
    // Distinct names matter because a name left by an earlier case would take the path for
    // existing files.
    const std::string name = "made" + std::to_string(c.mode) + ".txt";
    SCOPED_TRACE(name);
    // The previous case ended in a flush that sent an operation, so the recorded calls have to
    // start from nothing for the zero check below.
    clear();
    auto made = create(mount_, name, c.mode);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->attrs.perm, c.perm);
    EXPECT_EQ(made->attrs.kind, INodeType::File);
    EXPECT_EQ(made->attrs.size, 0u);
    EXPECT_EQ(made->handle.addr().addr(), made->addr.addr());
    const Ino ino = made->addr.addr();
    EXPECT_EQ(entry(ino).backing, Backing::empty());
    EXPECT_TRUE(dirty(key(ino)));
    EXPECT_EQ(buffered(ino), "");
    // The placeholder lists the name among the root's local children.
    EXPECT_TRUE(EphemeralHeap::find_child(local_root(), name));
    EXPECT_EQ(changes_sent(), 0u);

    // Nothing was written, yet the flush still has to publish the file: an empty new file is one
    // create_file operation. Once it is published, the placeholder leaves the local root.
    ASSERT_TRUE(flush(ino));
    const std::vector<nlohmann::json> ops = sent_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["create_file"]["path"], name);
    EXPECT_EQ(ops[0]["create_file"]["mode"], c.flushed_mode);
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), name));
  }
}

// Unlike create, mkdir does not normalise the mode; it masks it with 07777. So 040755 loses its
// file type bits and becomes 0755, 01777 keeps the sticky bit, and 0 stays 0.
TEST_F(MutateTest, MkdirKeepsTheLowTwelveBitsAndSendsNothing) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t perm;
  };
  for (const Case c : {Case{0755, 0755}, Case{040755, 0755}, Case{01777, 01777}, Case{0, 0}}) {
    // Decimal again, so the two cases that both end as 0755 get separate names, dir493 and
    // dir16877, and the second is a real creation rather than a reuse of the first.
    const std::string name = "dir" + std::to_string(c.mode);
    SCOPED_TRACE(name);
    auto made = mkdir(mount_, name, c.mode);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->attrs.perm, c.perm);
    EXPECT_EQ(made->attrs.kind, INodeType::Directory);
    EXPECT_EQ(entry(made->addr.addr()).backing, Backing::empty());
    // The heap node is checked as well as the reply, since the permission has to be stored and not
    // merely echoed back.
    const std::optional<EphemeralEntry> node = EphemeralHeap::find_child(local_root(), name);
    ASSERT_TRUE(node);
    EXPECT_EQ(EphemeralHeap::meta(node->node).perm, c.perm);
  }
  EXPECT_EQ(changes_sent(), 0u);
}

TEST_F(MutateTest, AFileMadeInAMadeDirectoryIsPublishedUnderItsFullPath) {
  // No local directory mirrors src yet: the chain is made on the way.
  auto dir = mkdir(src_, "new", 0755);
  ASSERT_TRUE(dir) << dir.error().to_string();
  // src is a tracked directory, but the local node for new needs a parent in the heap, so src gets
  // a local mirror with mode 0755.
  const std::optional<EphemeralEntry> src_mirror = EphemeralHeap::find_child(local_root(), "src");
  ASSERT_TRUE(src_mirror);
  EXPECT_EQ(EphemeralHeap::meta(src_mirror->node).perm, 0755);
  auto file = create(dir->addr.addr(), "f.c", 0644);
  ASSERT_TRUE(file) << file.error().to_string();
  // local_dir makes whatever is missing on the path, so its result alone proves little. Finding
  // f.c beneath it shows that the file was linked into the same chain.
  EXPECT_TRUE(local_dir("src/new") && EphemeralHeap::find_child(local_dir("src/new"), "f.c"));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  ASSERT_TRUE(write(file->addr.addr(), 0, "int f;\n"));
  ASSERT_TRUE(flush(file->addr.addr()));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["create_file"]["path"], "src/new/f.c");
  // No operation named the directory. It appears in the presented tree because the published
  // file's path runs through it.
  EXPECT_TRUE(presented_entry(src_, "new"));
}

TEST_F(MutateTest, IgnoredFilesDirectoriesAndLinksLiveOnlyInTheHeap) {
  auto file = create(mount_, "a.env", 0755);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->attrs.perm, 0755);
  ASSERT_EQ(entry(file->addr.addr()).backing.kind(), Backing::Kind::Local);
  // With no log entry for the file there is nothing for a later flush or drain to publish.
  EXPECT_FALSE(wal().contains(key(file->addr.addr())));
  auto dir = mkdir(mount_, "cache.env", 0700);
  ASSERT_TRUE(dir) << dir.error().to_string();
  ASSERT_EQ(entry(dir->addr.addr()).backing.kind(), Backing::Kind::Local);
  auto link = symlink(mount_, "link.env", "a/b/c");
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->attrs.perm, 0777);
  // A link's size is the length of its target, and a/b/c is five bytes.
  EXPECT_EQ(link->attrs.size, 5u);
  EXPECT_EQ(link->attrs.kind, INodeType::Symlink);
  ASSERT_EQ(entry(link->addr.addr()).backing.kind(), Backing::Kind::Local);
  auto target = run(ll_->readlink(link->addr));
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(target->as_string_view(), "a/b/c");
  EXPECT_EQ(inodes(*ll_).symlink_targets.get(link->addr.addr())->as_string_view(), "a/b/c");
  for (const char* name : {"a.env", "cache.env", "link.env"}) {
    EXPECT_TRUE(EphemeralHeap::find_child(local_root(), name)) << name;
  }
  // Draining gives any queued work its chance to go out, so the zero below also rules out delayed
  // operations.
  ASSERT_TRUE(run(ll_->drain_all_wals()));
  EXPECT_EQ(changes_sent(), 0u);
}

TEST_F(MutateTest, ATrackedLinkIsOneLinkOperationAndPresentsItsBlob) {
  auto link = symlink(src_, "ln", "a/b/c");
  ASSERT_TRUE(link) << link.error().to_string();
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["symlink"]["path"], "src/ln");
  EXPECT_EQ(ops[0]["symlink"]["target"], "a/b/c");
  // The link costs one ApplyOps call and one snapshot. changes_sent() adds the two together, so
  // they are checked separately here.
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(link->attrs.perm, 0777);
  EXPECT_EQ(link->attrs.kind, INodeType::Symlink);
  EXPECT_EQ(link->attrs.size, 5u);
  // The link's content is its target text stored as a blob, so the backing must be the id of the
  // blob holding a/b/c.
  EXPECT_EQ(entry(link->addr.addr()).backing, Backing::stored(StoredOid::blob(write_test_blob("a/b/c"))));
  const std::optional<TreeEntry> listed = presented_entry(src_, "ln");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entry_type, INodeType::Symlink);
  auto target = run(ll_->readlink(link->addr));
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(target->as_string_view(), "a/b/c");
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "src"));
}

TEST_F(MutateTest, APresentNameIsRefusedBeforeAnythingIsMadeOrSent) {
  const Ino scratch = held(add_dir(mount_, "scratch", Backing::empty()));
  (void)local_dir("scratch");
  local_file("notes.txt", "n");
  // Counted after the local directory and file are in place, so any node a refused call leaves
  // behind shows up as a difference.
  const std::size_t local_children = EphemeralHeap::list_dir(local_root()).size();
  // A name the tree lists (a file, a directory, an ignored file), a local
  // directory, a local file.
  for (const NamedMutation& m : makers()) {
    for (const char* name : {"README.md", "src", "conf.env", "scratch", "notes.txt"}) {
      // A maker that meets a local node of its own kind reuses it instead of failing, so these two
      // pairs are left out. Of the fifteen combinations, thirteen must be refused with errno 17,
      // EEXIST.
      const bool same_kind = (std::string(m.what) == "mkdir" && std::string(name) == "scratch") ||
                             (std::string(m.what) == "create" && std::string(name) == "notes.txt");
      if (same_kind) continue;
      SCOPED_TRACE(std::string(m.what) + " " + name);
      const auto refused = m.call(*ll_, mount_, name);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), "posix errno 17");
    }
  }
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_EQ(EphemeralHeap::list_dir(local_root()).size(), local_children);
  EXPECT_FALSE(entry(scratch).detached);
}

TEST_F(MutateTest, AnExistingLocalNodeOfTheSameKindIsReused) {
  auto first = create(mount_, "twice.txt", 0644);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = create(mount_, "twice.txt", 0755);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->addr.addr(), first->addr.addr());
  // Reuse keeps the node as it was first made: the second call asks for 0755 but the file stays
  // 0644. The directory below behaves the same way.
  EXPECT_EQ(second->attrs.perm, 0644);
  auto dir = mkdir(mount_, "d", 0755);
  ASSERT_TRUE(dir);
  auto again = mkdir(mount_, "d", 0700);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->addr.addr(), dir->addr.addr());
  EXPECT_EQ(again->attrs.perm, 0755);
  // The made directory is removed with no call.
  ASSERT_TRUE(rmdir(mount_, "d"));
  EXPECT_EQ(changes_sent(), 0u);
}

TEST_F(MutateTest, ALocalDirectoryThatCannotTakeTheNodeIsNotADirectory) {
  // A local directory inode whose heap node is a file: the link fails.
  const Ino odd = held(add_dir(mount_, "odd.env", Backing::local(ephemeral(*ll_).create_file({}, 0644).value())));
  struct Case {
    NamedMutation mutation;
    const char* message;
  };
  const std::vector<Case> cases = {{{"create", mutate_create}, "failed to add ephemeral child"},
                                   {{"mkdir", mutate_mkdir}, "failed to add ephemeral dir"},
                                   {{"symlink", mutate_symlink}, "failed to add ephemeral symlink"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation.what);
    // A fresh capture for each case, so a message logged by one maker cannot satisfy the check for
    // the next.
    log::ScopedCapture capture;
    const auto refused = c.mutation.call(*ll_, odd, "x");
    ASSERT_FALSE(refused);
    // Errno 20 is ENOTDIR. The failed heap link must surface as an error and leave no name in the
    // index, or a later lookup could find an inode with no node behind it.
    EXPECT_EQ(refused.error().to_string(), "posix errno 20");
    EXPECT_TRUE(capture->contains(log::Level::Error, kLLMutateTarget, c.message));
    EXPECT_FALSE(indexed(odd, "x"));
  }
}

TEST_F(MutateStaleTest, AnOpStaleLinkMakesNoInode) {
  another_writer_moves_the_change();
  auto stale = symlink(mount_, "ln", "README.md");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "write is stale because the change was updated by another writer");
  EXPECT_FALSE(indexed(mount_, "ln"));
  // The failure path has to give up the publication's state lock too, or later work on the
  // repository would be held behind it.
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
}

TEST_F(MutateTest, TwoCreatesOfOneNameGetOneFile) {
  // Both queued behind the fence, then let go together.
  std::optional<RepoWriteFenceGuard> fence(run(lock_repo_write_fence(*ll_, "acme", "site")));
  const ActiveInodeAddr parent = ll_->reference(mount_);
  auto first = platform::spawn(ll_->create(parent, "same.txt", 0644));
  auto second = platform::spawn(ll_->create(parent, "same.txt", 0644));
  // The fence must go before the joins, since both calls wait on it. Either may run first, so the
  // test compares the two addresses and does not assume a winner.
  fence.reset();
  auto a = platform::testing::join_blocking(std::move(first));
  auto b = platform::testing::join_blocking(std::move(second));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(*a) << a->error().to_string();
  ASSERT_TRUE(*b) << b->error().to_string();
  EXPECT_EQ((*a)->addr.addr(), (*b)->addr.addr());
  EXPECT_TRUE(EphemeralHeap::find_child(local_root(), "same.txt"));
  EXPECT_EQ(changes_sent(), 0u);
}

TEST_F(MutateTest, ALinkHoldingTheWriterWhileATransitionRunsIsStaleAndSendsNothing) {
  auto handle = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(handle);
  // Kept in an optional so the test can release the writer at a chosen point while the link is
  // queued for it.
  std::optional<WriteHandle> writer(std::move(*handle));
  const std::shared_ptr<RepoStateLock> state = ll_->data()->repo_entry("acme", "site")->state;
  const ActiveInodeAddr parent = ll_->reference(mount_);
  auto linking = platform::spawn(ll_->symlink(parent, "ln", "README.md"));
  // Waits until the link is really queued on the state lock. Without this the transition could
  // finish before the link started, and the link would never span it.
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 1; }));
  { RepoPathTransition moved = run(begin_repo_path_transition(*ll_, "acme", "site")); }
  // Released only after the transition has begun and ended. The link then gets its turn with a
  // parent taken before the move, and must fail as stale before sending anything.
  writer.reset();
  auto linked = platform::testing::join_blocking(std::move(linking));
  ASSERT_TRUE(linked);
  ASSERT_FALSE(*linked);
  EXPECT_EQ(linked->error().to_string(), write_test_stale(mount_));
  EXPECT_EQ(calls("ApplyOps").size(), 0u);
  EXPECT_FALSE(indexed(mount_, "ln"));
}

}  // namespace
}  // namespace nolu::core
