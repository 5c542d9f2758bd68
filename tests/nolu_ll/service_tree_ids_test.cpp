// Tree-id updates after real writes: one ApplyOps and one SnapshotChange
// through the change writer against the fake service, then the update of
// the directory inodes from the mount down to the written file's parent.
#include <gtest/gtest.h>

#include <string>

#include "nolu_ll/nolu_ll_internal.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Keeps a small directory tree whose inodes are added by hand, each backed by its tree in the
// mounted root. The write helpers change the repository but leave these inodes on their old trees;
// a test then passes the returned update to the function under test and compares the backings from
// the mount downwards.
class TreeIdsServiceTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    auto made = fake_->create_repo("acme", "site",
                                   {{"a/b/c/f.txt", "f\n"}, {"a/b/g.txt", "g\n"}, {"a/only/x.txt", "x\n"},
                                    {"top.txt", "t\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    auto built = test::build_layer(config());
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    const Mounted mounted = open_and_mount(*ll_, "site", made->repo_id);
    mount_ = mounted.ino;
    const vcs::TreeOid root = mounted.root;
    // Parents come first because each child needs its parent's inode number. The modes differ so
    // that a test can tell a directory's own permissions from a default.
    a_ = add_dir(mount_, "a", 0700, stored(tree_at(root, "a")));
    b_ = add_dir(a_, "b", 0750, stored(tree_at(root, "a/b")));
    c_ = add_dir(b_, "c", 0755, stored(tree_at(root, "a/b/c")));
    only_ = add_dir(a_, "only", 0711, stored(tree_at(root, "a/only")));
    // tree_at lists trees through the data layer, so the calls recorded during setup are dropped
    // before a test counts its own.
    clear();
  }
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  RepoId repo_id() { return intern_repo_id(*ll_, "acme", "site"); }
  static Backing stored(const vcs::TreeOid& tree) { return Backing::stored(StoredOid::tree(tree)); }
  static INode dir(Ino ino, Ino parent, std::uint16_t perm) {
    return INode{parent, {}, {}, ino, 0, 0, 0, perm, INodeType::Directory};
  }
  // Enters a directory without a lookup, so a test can present one that the repository does not
  // have. The expectation fails if the table already holds the inode.
  Ino add_dir(Ino parent, const std::string& name, std::uint16_t perm, Backing backing) {
    const Ino ino = allocate_or_reuse_ino(*ll_, parent, name);
    EXPECT_FALSE(inodes(*ll_).itable.insert_if_absent(
        InoEntry::new_with_repo(ino, name, dir(ino, parent, perm), std::move(backing), mount_, false, repo_id())));
    return ino;
  }
  Backing backing(Ino ino) { return inodes(*ll_).itable.get(ino).value().backing; }
  std::uint16_t perm(Ino ino) { return inodes(*ll_).itable.get(ino).value().attrs.perm; }

  // The tree at `path` below `root`, listed through the data layer.
  vcs::TreeOid tree_at(vcs::TreeOid tree, const std::string& path) {
    // Takes one name per round. For "a/b/c" the slashes are at 1 and 3, giving "a" and "b"; the
    // third search finds none, is capped at the length 5, gives "c", and start becomes 6, which
    // ends the loop. An empty path answers the given tree itself.
    std::size_t start = 0;
    while (start < path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      auto listed = run(ll_->data()->list_tree("acme", "site", tree));
      EXPECT_TRUE(listed);
      const TreeEntry* e = listed ? tree_entry_by_name(*listed, path.substr(start, slash - start)) : nullptr;
      // Covers a failed listing, a missing name and an entry that is not a tree. The failure is
      // recorded and an empty id returned, so the caller's comparison goes on without a null
      // pointer.
      if (e == nullptr || e->oid.as_tree() == nullptr) {
        ADD_FAILURE() << "no tree at " << path;
        return {};
      }
      tree = *e->oid.as_tree();
      start = slash + 1;
    }
    return tree;
  }

  SnapshotTreeUpdate modify(const std::string& path, std::string_view text) {
    return modify_file(*ll_, "site", path, text);
  }
  SnapshotTreeUpdate remove(const std::string& path) { return delete_path(*ll_, "site", path); }
  // Affects one SnapshotChange, so it must be called right before the write whose states are to be
  // missing.
  void omit_tree_states() {
    fault({{"method", "SnapshotChange"}, {"action", "omit_field"}, {"field", "path_tree_states"}, {"count", 1}});
  }
  std::size_t list_tree_calls() { return calls("ListTree").size(); }

  std::optional<NoluLL> ll_;
  Ino mount_ = 0;
  Ino a_ = 0;
  Ino b_ = 0;
  Ino c_ = 0;
  Ino only_ = 0;
};

TEST_F(TreeIdsServiceTest, BothRoutesGiveTheChainTheNewTrees) {
  // Both passes use the same inodes, so the second starts from the trees the first installed. The
  // texts differ to make each write produce new trees.
  for (const bool with_states : {true, false}) {
    SCOPED_TRACE(with_states ? "snapshot states" : "listing");
    if (!with_states) omit_tree_states();
    const SnapshotTreeUpdate u = modify("a/b/c/f.txt", with_states ? "one\n" : "two\n");
    // Confirms that the intended route is taken; without this, a fault that did not apply would
    // test the same route twice.
    ASSERT_EQ(u.path_tree_states.empty(), !with_states);
    ASSERT_TRUE(fake_->clear_calls());

    auto done = run(update_path_tree_oids_inner(*ll_, c_, u, false, false));
    ASSERT_TRUE(done) << done.error().to_string();
    if (with_states) {
      // Has to be checked before the comparisons below, whose tree_at calls list trees themselves.
      EXPECT_EQ(list_tree_calls(), 0u);
    }

    EXPECT_EQ(backing(mount_), stored(u.root_tree_id));
    EXPECT_EQ(backing(a_), stored(tree_at(u.root_tree_id, "a")));
    EXPECT_EQ(backing(b_), stored(tree_at(u.root_tree_id, "a/b")));
    EXPECT_EQ(backing(c_), stored(tree_at(u.root_tree_id, "a/b/c")));
    // The answer names the tree of the deepest directory, the one passed in, not the root.
    EXPECT_EQ(*done, (TreeIdUpdate{"acme", "site", tree_at(u.root_tree_id, "a/b/c")}));
  }
}

TEST_F(TreeIdsServiceTest, StatesMissingOneDirectoryAreNotUsedAtAll) {
  SnapshotTreeUpdate u = modify("a/b/c/f.txt", "one\n");
  // Without a/b's state the update lists from the new root; with that
  // listing failing, nothing below the mount may have changed, so a's
  // (marked) state must not have been applied first.
  std::erase_if(u.path_tree_states, [](const SnapshotPathTreeState& s) { return s.path == "a/b"; });
  for (auto& s : u.path_tree_states) {
    // A made-up id serves as the mark: if the state of a were applied, its backing would show this
    // tree.
    if (s.path == "a") s.tree_id = test::tree_id(9);
  }
  const Backing a_before = backing(a_);
  fault({{"method", "ListTree"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"count", 1}});
  auto failed = run(update_path_tree_oids_inner(*ll_, c_, u, false, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(backing(a_), a_before);

  // The fault covered one listing, so the same incomplete update now succeeds by listing, and a
  // gets its real tree instead of the marked one.
  auto done = run(update_path_tree_oids_inner(*ll_, c_, u, false, false));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(backing(a_), stored(tree_at(u.root_tree_id, "a")));
  EXPECT_EQ(backing(c_), stored(tree_at(u.root_tree_id, "a/b/c")));
}

TEST_F(TreeIdsServiceTest, DirectoriesTheWriteRemovedAreKeptOrReported) {
  // Removing a/only's one file removes a/only from the new tree; its
  // fenced caller (unlink) keeps it presented as a local-only directory.
  const SnapshotTreeUpdate u = remove("a/only/x.txt");
  auto kept = run(update_path_oids_fenced(*ll_, only_, u, std::nullopt));
  ASSERT_TRUE(kept) << kept.error().to_string();
  // Empty because no child was named, not because the update failed.
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(backing(mount_), stored(u.root_tree_id));
  EXPECT_EQ(backing(a_), stored(tree_at(u.root_tree_id, "a")));
  EXPECT_EQ(backing(only_), Backing::empty());
  EXPECT_EQ(perm(only_), 0711);
  // Keeping the directory means more than an empty backing on the inode: it is also made in the
  // heap under its parent, with the inode's own 0711.
  const ActiveEphemeralId heap_a = ephemeral(*ll_).resolve_path("acme", "site", "a");
  ASSERT_TRUE(heap_a);
  const auto heap_only = EphemeralHeap::find_child(heap_a, "only");
  ASSERT_TRUE(heap_only);
  EXPECT_EQ(heap_only->perm, 0711);
  EXPECT_EQ(heap_only->kind, EphemeralKind::Dir);

  // A named child (symlink, mode change) needs the parent to exist.
  const Ino deeper = add_dir(only_, "deeper", 0755, Backing::empty());
  // A write elsewhere gives a new root, different from the one already applied. The checks at the
  // end could not tell an update from none if both roots were equal.
  const SnapshotTreeUpdate again = modify("top.txt", "t2\n");
  auto missing = run(update_path_oids_fenced(*ll_, deeper, again, std::string("child")));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("update_path_oids: directory missing from just-written tree"),
            std::string::npos);
  // Nothing was written, not even the levels above.
  EXPECT_EQ(backing(mount_), stored(u.root_tree_id));
  EXPECT_EQ(backing(a_), stored(tree_at(u.root_tree_id, "a")));
}

TEST_F(TreeIdsServiceTest, AWholeBranchGoneKeepsEveryLevelWithItsPermissions) {
  // a/b/c/f.txt, a/b/g.txt and a/only/x.txt removed: a itself is gone.
  (void)remove("a/b/c/f.txt");
  (void)remove("a/b/g.txt");
  // Placed after the first two removals, because the fault would otherwise be used up by one of
  // them.
  omit_tree_states();
  const SnapshotTreeUpdate u = remove("a/only/x.txt");
  // A local file made meanwhile where a/b will be kept is not replaced.
  const ActiveEphemeralId heap_a = ensure_ephemeral_parent_dir(*ll_, "acme", "site", "a").value();
  // Puts a file where the directory b would have to be linked. Keeping the branch then meets a
  // name that is taken, and c has no directory to go under.
  auto file = ephemeral(*ll_).create_file(test::bytes_of("mine"), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(EphemeralHeap::add_child_if_absent(heap_a, "b", *file));

  log::ScopedCapture capture;
  // Succeeds in spite of the blocked link: failing to keep a directory in the heap is logged, and
  // the inodes still lose their old trees.
  auto kept = run(update_path_oids_fenced(*ll_, c_, u, std::nullopt));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(backing(mount_), stored(u.root_tree_id));
  for (const auto& [ino, mode] : {std::pair{a_, 0700}, {b_, 0750}, {c_, 0755}}) {
    EXPECT_EQ(backing(ino), Backing::empty()) << ino;
    EXPECT_EQ(perm(ino), mode) << ino;
  }
  EXPECT_EQ(EphemeralHeap::find_child(heap_a, "b")->kind, EphemeralKind::File);  // still the file
  EXPECT_EQ(EphemeralHeap::meta(heap_a).perm, 0755);           // made before, kept
  // c cannot be linked under a file: logged, and c is still local-only.
  EXPECT_TRUE(capture->contains(log::Level::Error, "nolufs_core::nolu_ll::paths", "failed to preserve pruned synthetic dir"));
}

TEST_F(TreeIdsServiceTest, AChainNameThatIsNowAFileIsAnError) {
  // A directory inode under the name of a real file, with an invented tree id that the last check
  // expects to find untouched.
  const Ino fake_dir = add_dir(mount_, "top.txt", 0755, stored(test::tree_id(5)));
  // Without the states the update must list the new root, where it meets the entry as a file.
  omit_tree_states();
  const SnapshotTreeUpdate u = modify("top.txt", "t2\n");
  auto failed = run(update_path_tree_oids_inner(*ll_, fake_dir, u, true, false));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("update_path_oids: expected directory entry, found file"),
            std::string::npos);
  EXPECT_EQ(backing(fake_dir), stored(test::tree_id(5)));
}

TEST_F(TreeIdsServiceTest, ANamedChildAnswersItsNewBlob) {
  const SnapshotTreeUpdate u = modify("a/b/g.txt", "new g\n");
  const std::vector<std::uint8_t> content = test::bytes_of("new g\n");
  struct Case {
    const char* child;
    std::optional<vcs::BlobOid> expected;
  };
  // A name that is a directory and a name that does not exist both answer empty without an error;
  // what must exist is the parent. The same update is applied for each case, so repeating it has
  // to be harmless.
  for (const Case& c : {Case{"g.txt", git_blob_oid(content)}, Case{"c", std::nullopt}, Case{"absent", std::nullopt}}) {
    auto got = run(update_path_oids_fenced(*ll_, b_, u, std::string(c.child)));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.child;
  }
  EXPECT_EQ(backing(b_), stored(tree_at(u.root_tree_id, "a/b")));
}

TEST_F(TreeIdsServiceTest, AFailedListingIsData) {
  omit_tree_states();
  const SnapshotTreeUpdate u = modify("a/b/c/f.txt", "one\n");
  const Backing root_before = backing(mount_);
  fault({{"method", "ListTree"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"count", 0}});
  auto failed = run(update_path_tree_oids_inner(*ll_, c_, u, false, false));
  ASSERT_FALSE(failed);
  // The service's failure must arrive as a data error, not as a missing path or a stale inode.
  EXPECT_NE(failed.error().get<LLError::Data>(), nullptr) << failed.error().debug_string();
  // The chain stays whole: not even the level above the failing one moved.
  EXPECT_EQ(backing(mount_), root_before);
  // Shows that the write really produced another root; otherwise the check above would hold even
  // if the mount had been moved.
  EXPECT_NE(backing(mount_), stored(u.root_tree_id));
}

}  // namespace
}  // namespace nolu::core
