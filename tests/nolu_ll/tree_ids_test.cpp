// Tree-id updates after a write, on presentations built in process: the
// snapshot route (no listing needed), layout directories on the chain, the
// fence against transitions and resets, and how a child's new id is read.
// The listing route and kept directories run against the fake service
// (service_tree_ids_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async_test_util.hpp"
#include "ll_fixture.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {
namespace {

using platform::testing::eventually;
using platform::testing::join_blocking;

class TreeIdsTest : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure()) return;
    d1_ = add(repo_, "d1", INodeType::Directory, Backing::stored(StoredOid::tree(test::tree_id(11))));
    d2_ = add(d1_, "d2", INodeType::Directory, Backing::stored(StoredOid::tree(test::tree_id(12))));
  }

  // A snapshot naming `paths` with trees 100, 101, ... in order.
  static SnapshotTreeUpdate states(std::initializer_list<const char*> paths, std::uint8_t root = 99) {
    SnapshotTreeUpdate update;
    update.root_tree_id = test::tree_id(root);
    std::uint8_t seed = 100;
    for (const char* p : paths) update.path_tree_states.push_back({p, test::tree_id(seed++)});
    return update;
  }

  Backing backing(Ino ino) { return entry(ino).value().backing; }
  static Backing tree(std::uint8_t seed) { return Backing::stored(StoredOid::tree(test::tree_id(seed))); }

  Result<TreeIdUpdate, LLError> update(Ino parent, const SnapshotTreeUpdate& u, bool fenced = false) {
    return run(update_path_tree_oids_inner(ll(), parent, u, false, fenced));
  }

  Ino d1_ = 0;
  Ino d2_ = 0;
};

TEST_F(TreeIdsTest, SnapshotStatesCoveringTheChainAreAppliedWhole) {
  // Listed twice, the later state wins; states off the chain are ignored.
  SnapshotTreeUpdate u = states({"", "d1", "other", "d1/d2"});
  u.path_tree_states.push_back({"d1", test::tree_id(120)});
  auto done = update(d2_, u);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (TreeIdUpdate{"acme", "web", test::tree_id(103)}));
  EXPECT_EQ(backing(repo_), tree(100));
  EXPECT_EQ(backing(d1_), tree(120));
  EXPECT_EQ(backing(d2_), tree(103));
}

TEST_F(TreeIdsTest, TheMountAloneTakesTheRootWithoutListing) {
  // The organisation's client never connects: any listing would fail.
  for (const SnapshotTreeUpdate& u : {states({}, 42), states({""}, 42)}) {
    auto done = update(repo_, u);
    ASSERT_TRUE(done) << done.error().to_string();
    const std::uint8_t expected = u.path_tree_states.empty() ? 42 : 100;
    EXPECT_EQ(done->tree, test::tree_id(expected));
    EXPECT_EQ(backing(repo_), tree(expected));
  }
}

TEST_F(TreeIdsTest, ALayoutDirectoryOnTheChainKeepsItsBacking) {
  // A layout directory presented inside the mount (scaffolding) has no tree
  // of its own; its name still selects the next directory's path.
  register_structural(ll(), entry(d1_).value(), StructuralNode::namespace_dir(3));
  const Backing before = backing(d1_);
  auto done = update(d2_, states({"", "d1", "d1/d2"}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(backing(repo_), tree(100));
  EXPECT_EQ(backing(d1_), before);
  EXPECT_EQ(backing(d2_), tree(102));
}

TEST_F(TreeIdsTest, AnUnfencedUpdateIsStaleWhileTheRepositoryChanges) {
  const auto pub = repo_path_publication(ll(), "acme", "web");
  const SnapshotTreeUpdate u = states({"", "d1", "d1/d2"});
  auto untouched = [&] {
    EXPECT_EQ(backing(repo_), tree(1));
    EXPECT_EQ(backing(d1_), tree(11));
    EXPECT_EQ(backing(d2_), tree(12));
  };

  {  // A transition runs.
    RepoPathTransition t = run(begin_repo_path_transition(ll(), "acme", "web"));
    auto stale = update(d2_, u);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), LLError(LLError::Stale{d2_}));
    untouched();
  }

  {  // A reset happens between the reading and `state`.
    platform::MutexGuard state = run(pub->lock_state());
    auto waiting = platform::spawn(update_path_tree_oids_inner(ll(), d2_, u, false, false));
    ASSERT_TRUE(eventually([&] { return pub->state_waiters() == 1; }));
    pub->count_reset(state);  // a reset under `state`
    state.unlock();
    auto stale = join_blocking(std::move(waiting));
    ASSERT_TRUE(stale.has_value());
    ASSERT_FALSE(*stale);
    EXPECT_EQ(stale->error(), LLError(LLError::Stale{d2_}));
    untouched();
    EXPECT_FALSE(pub->state_locked());
  }
}

TEST_F(TreeIdsTest, AFencedUpdateRunsUnderTheCallersState) {
  // The caller holds `state` already; the update neither checks nor takes it.
  const auto pub = repo_path_publication(ll(), "acme", "web");
  platform::MutexGuard held = run(pub->lock_state());
  auto done = update(d2_, states({"", "d1", "d1/d2"}), /*fenced=*/true);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(backing(d2_), tree(102));
  EXPECT_TRUE(held.owns_lock());
}

TEST_F(TreeIdsTest, ErrorsOfTheChainComeBackUnchanged) {
  // Outside any repository.
  auto outside = update(ll().org_dir_addr("acme").value(), states({""}));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().get<LLError::Fault>(), nullptr) << outside.error().debug_string();
  // A chain inode gone from the table.
  const Ino d3 = add(d2_, "d3", INodeType::Directory, tree(13));
  (void)inodes(ll()).itable.remove(d2_);
  auto gone = update(d3, states({"", "d1", "d1/d2", "d1/d2/d3"}));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("itable lookup failed on active inode"), std::string::npos);
  EXPECT_EQ(backing(repo_), tree(1));
}

TEST_F(TreeIdsTest, UpdatesNeverLandInsideATransition) {
  // A transition sets the mount's backing and checks, before it ends, that
  // nobody rewrote it meanwhile; unfenced updates race it. An update that
  // wrote while a transition ran would be seen here (and by ThreadSanitizer
  // as a race on the entry if the shard lock were missing).
  const SnapshotTreeUpdate u = states({"", "d1", "d1/d2"});
  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  std::atomic<int> stale{0};
  std::thread updater([&] {
    while (!stop.load()) {
      auto done = update(d2_, u);
      (done ? applied : stale).fetch_add(1);
    }
  });
  int overwritten = 0;
  for (int i = 0; i < 300 || applied.load() == 0 || stale.load() == 0; ++i) {
    RepoPathTransition t = run(begin_repo_path_transition(ll(), "acme", "web"));
    inodes(ll()).itable.modify(repo_, [](InoEntry& e) { e.backing = tree(7); });
    std::this_thread::yield();
    if (backing(repo_) != tree(7)) ++overwritten;
    if (i > 20000) break;
  }
  stop = true;
  updater.join();
  EXPECT_EQ(overwritten, 0);
  EXPECT_GT(applied.load(), 0);
  EXPECT_GT(stale.load(), 0);
}

TEST(WrittenChildBlobTest, TheIdAChildCarries) {
  const vcs::BlobOid a = test::blob_id(1);
  const vcs::BlobOid b = test::blob_id(2);
  const struct {
    StoredOid oid;
    std::optional<vcs::BlobOid> expected;
  } cases[] = {
      {StoredOid::blob(a), a},
      {StoredOid::conflicted({b, a}, {a}), b},  // the first added side
      {StoredOid::conflicted({}, {a}), std::nullopt},
      {StoredOid::tree(test::tree_id(1)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(written_child_blob(c.oid), c.expected) << c.oid.debug_string();
}

TEST(TreeEntryByNameTest, FirstByteEqualName) {
  std::vector<TreeEntry> entries(3);
  entries[0].name = "a";
  entries[1].name = "B";
  entries[2].name = "B";
  entries[2].size = 7;
  EXPECT_EQ(tree_entry_by_name(entries, "B"), &entries[1]);
  EXPECT_EQ(tree_entry_by_name(entries, "b"), nullptr);
  EXPECT_EQ(tree_entry_by_name({}, "a"), nullptr);
}

}  // namespace
}  // namespace nolu::core
