// The inode store, the name index and the write-back backend on their own,
// with no layer around them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_data/cache/bundle.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/name_index.hpp"
#include "nolu_ll/publication.hpp"
#include "nolu_ll/wal.hpp"

namespace nolu::core {
namespace {

std::shared_ptr<InodeStore> lone_inode_store() {
  CacheCapacities capacities;
  capacities.memory_bytes = 1 << 20;
  auto conflicts = platform::block_on(build_conflict_cache<FileWalKey, FileWalKeySerializer>(capacities));
  EXPECT_TRUE(conflicts);
  return std::make_shared<InodeStore>(std::move(*conflicts));
}

// A repository mounted at 10 ("acme/web"), its directory "src" (11) and the
// file "src/a.txt" (12), each with the mount as origin.
class LoneStoreTest : public ::testing::Test {
 protected:
  static constexpr Ino kMount = 10;
  static constexpr Ino kDir = 11;
  static constexpr Ino kFile = 12;

  void SetUp() override {
    store_ = lone_inode_store();
    auto mount = std::make_shared<const RepoMountInfo>(
        RepoMountInfo{std::make_shared<const std::string>("web-id"), "acme", "web", std::nullopt, kMount, true});
    store_->structure.nodes.insert(kMount, StructuralNode::repo_mount(mount));
    put(kMount, "web", std::nullopt, INodeType::Directory, true);
    put(kDir, "src", kMount, INodeType::Directory, false);
    put(kFile, "a.txt", kDir, INodeType::File, false);
  }

  void put(Ino ino, std::string name, std::optional<Ino> parent, INodeType kind, bool pinned) {
    const std::uint16_t perm = kind == INodeType::Directory ? 0755 : 0644;
    const INode attrs{parent, {}, {}, ino, 0, 0, 0, perm, kind};
    InoEntry entry = InoEntry::new_with_repo(ino, std::move(name), attrs, Backing::empty(), kMount, false, RepoId{1});
    entry.pinned = pinned;
    ASSERT_FALSE(store_->itable.insert_if_absent(std::move(entry)));
  }
  std::uint64_t count_of(Ino ino) { return store_->itable.get(ino).value().refcount; }
  FileWalKey key_of(Ino ino) { return store_->itable.get(ino).value().key_for(ino); }

  std::shared_ptr<InodeStore> store_;
};

TEST_F(LoneStoreTest, TheLastReleaseEvictsTheEntryAndWhatLivesWithIt) {
  const FileWalKey key = key_of(kFile);
  store_->symlink_targets.insert(kFile, platform::SharedBytes::copy_of("t"));
  store_->conflicts.insert(key, platform::SharedBytes::copy_of("<<<<<<<"));
  {
    ActiveInodeAddr a = ActiveInodeAddr::create(kFile, *store_);
    ActiveInodeAddr b = ActiveInodeAddr::create(kFile, *store_);
    EXPECT_TRUE(a.counted() && b.counted());
    EXPECT_EQ(count_of(kFile), 2u);
    a.reset();
    EXPECT_EQ(count_of(kFile), 1u);
  }
  EXPECT_FALSE(store_->itable.contains(kFile));
  EXPECT_FALSE(store_->symlink_targets.contains(kFile));
  EXPECT_FALSE(store_->conflicts.get_memory(key));

  // Pinned entries only count; absent numbers count nothing.
  { ActiveInodeAddr mount = ActiveInodeAddr::create(kMount, *store_); }
  EXPECT_EQ(count_of(kMount), 0u);
  EXPECT_FALSE(ActiveInodeAddr::create(4040, *store_).counted());
}

TEST_F(LoneStoreTest, AReleaseAfterTheGateClosedTouchesNothing) {
  ActiveInodeAddr held = ActiveInodeAddr::create(kFile, *store_);
  store_->close_gate();
  store_->close_gate();  // a second close does nothing
  held.reset();
  EXPECT_EQ(count_of(kFile), 1u);
  EXPECT_FALSE(ActiveInodeAddr::unchecked(kFile, std::weak_ptr<InodeStore>()).counted());
}

TEST_F(LoneStoreTest, TheParentWalkEndsAtTheMount) {
  const auto found = store_->repo_location_with_root(kFile);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->org, "acme");
  EXPECT_EQ(found->repo, "web");
  EXPECT_EQ(found->path, "src/a.txt");
  EXPECT_EQ(found->root, kMount);
  EXPECT_EQ(store_->repo_location_with_root(kMount)->path, "");
  EXPECT_EQ(store_->owning_repo_mount(kFile)->repo, "web");

  EXPECT_EQ(store_->repo_location_with_root(4040).error(), LLError::missing_active_inode());
  (void)store_->itable.remove(kDir);
  EXPECT_EQ(store_->repo_location_with_root(kFile).error(), LLError::missing_active_inode());
  put(kDir, "src", std::nullopt, INodeType::Directory, false);
  EXPECT_EQ(store_->repo_location_with_root(kFile).error().to_string().rfind(
                "internal nolu bug: walk-up reached None parent on repo-interior inode", 0),
            0u);
}

// Directories "lib" (20) and "bin" (21) under the mount, the file "lib/x" (22)
// filed under "lib" and then moved to "bin/x": whichever of a directory's own
// references goes last, it stays while something below it is loaded, so the
// walk up from the file always finds its chain.
TEST_F(LoneStoreTest, ADirectoryStaysWhileAnEntryBelowItIsLoaded) {
  auto file_under = [&](Ino ino, std::string name, Ino parent, INodeType kind) {
    const INode attrs{parent, {}, {}, ino, 0, 0, 0, 0755, kind};
    return ActiveInodeAddr::insert_counted(
        InoEntry::new_with_repo(ino, std::move(name), attrs, Backing::empty(), kMount, false, RepoId{1}), *store_);
  };
  std::optional<ActiveInodeAddr> lib = file_under(20, "lib", kMount, INodeType::Directory);
  std::optional<ActiveInodeAddr> bin = file_under(21, "bin", kMount, INodeType::Directory);
  std::optional<ActiveInodeAddr> file = file_under(22, "x", 20, INodeType::File);
  ASSERT_TRUE(lib && bin && file);
  EXPECT_FALSE(file_under(22, "x", 20, INodeType::File));  // a refused entry gives its parent's count back
  EXPECT_EQ(count_of(20), 2u);
  EXPECT_EQ(count_of(kMount), 0u);  // a pinned parent is not counted

  lib.reset();
  EXPECT_EQ(store_->repo_location_with_root(22)->path, "lib/x");

  // Moved, the file counts its new parent: the old one goes with its last
  // count, the new one outlives its own reference.
  EXPECT_TRUE(store_->move_entry(22, 20, "x", 21, "x", true));
  EXPECT_FALSE(store_->itable.contains(20));
  EXPECT_FALSE(store_->move_entry(22, 20, "x", 21, "y", true));  // no longer stands there
  EXPECT_EQ(count_of(21), 2u);
  bin.reset();
  EXPECT_EQ(store_->repo_location_with_root(22)->path, "bin/x");

  // The file's last release evicts it and then the directory it kept.
  file.reset();
  EXPECT_FALSE(store_->itable.contains(22));
  EXPECT_FALSE(store_->itable.contains(21));
  EXPECT_TRUE(store_->itable.contains(kMount));
}

TEST_F(LoneStoreTest, AKeyIsCurrentWhileItsIncarnationStandsAndNoTransitionRuns) {
  PathPublications publications;
  const FileWalKey key = key_of(kFile);
  EXPECT_TRUE(store_->wal_key_is_current(key));
  EXPECT_TRUE(store_->ensure_wal_key_current(key, publications));
  {
    auto transition = platform::block_on(RepoPathPublication::begin_transition(publications.publication("acme", "web")));
    EXPECT_EQ(store_->ensure_wal_key_current(key, publications).error(), LLError(LLError::Stale{kFile}));
  }
  EXPECT_TRUE(store_->ensure_wal_key_current(key, publications));

  store_->itable.modify(kFile, [](InoEntry& e) { (void)e.renew_incarnation(e.repo_id()); });
  EXPECT_FALSE(store_->wal_key_is_current(key));
  EXPECT_EQ(store_->ensure_wal_key_current(key, publications).error(), LLError(LLError::Stale{kFile}));
}

TEST_F(LoneStoreTest, TheBackendReadsTheStoreUntilItsComponentsGo) {
  auto publications = std::make_shared<PathPublications>();
  const NoluWalBackend backend(store_, publications);
  const FileWalKey key = key_of(kFile);
  store_->symlink_targets.insert(kFile, platform::SharedBytes::copy_of("dest"));
  auto loaded = platform::block_on(backend.load(key));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(std::string(loaded->content.begin(), loaded->content.end()), "dest");
  ActiveInodeAddr pin = backend.pin(key);
  EXPECT_TRUE(pin.counted());
  EXPECT_EQ(count_of(kFile), 1u);

  publications.reset();
  auto gone = platform::block_on(backend.load(key));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string().rfind("internal nolu bug: NoluLL dropped before WAL backend call (at ", 0), 0u);
}

TEST(LoneNameIndexTest, ANameKeepsItsNumberAndTheCounterMovesOncePerName) {
  NameIndex names(7);
  EXPECT_EQ(names.allocate_or_reuse(1, "a"), 7u);
  EXPECT_EQ(names.allocate_or_reuse(1, "a"), 7u);
  EXPECT_EQ(names.allocate_or_reuse(2, "a"), 8u);
  EXPECT_EQ(names.next_ino(), 9u);
  EXPECT_FALSE(names.remove_if(1, "a", 8));
  EXPECT_TRUE(names.remove_if(1, "a", 7));
  EXPECT_EQ(names.allocate_or_reuse(1, "a"), 9u);
}

TEST(LoneNameIndexTest, AListingNumbersItsNamesAsOneByOneAndAKeptNumberingNeverOutlivesARemoval) {
  NameIndex names(10);
  const std::size_t count = NameIndex::kCachedFrom;
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < count; ++i) listed.push_back("f" + std::to_string(i));
  const auto name_at = [&](std::size_t i) -> std::string_view { return listed[i]; };
  const Ino earlier = names.allocate_or_reuse(1, listed[5]);

  auto first = names.listing_numbers(1, "tree-a", count, name_at);
  ASSERT_EQ(first->size(), count);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ((*first)[i], names.allocate_or_reuse(1, listed[i])) << i;
  EXPECT_EQ((*first)[5], earlier);
  // Listed again: the same numbering; under another parent, its own.
  EXPECT_EQ(names.listing_numbers(1, "tree-a", count, name_at), first);
  auto elsewhere = names.listing_numbers(2, "tree-a", count, name_at);
  EXPECT_NE((*elsewhere)[0], (*first)[0]);

  // A removal (here of an unrelated name) sets aside every kept numbering;
  // the removed name of the listing gets a new number, the others theirs.
  ASSERT_TRUE(names.remove_if(1, listed[7], (*first)[7]));
  auto after = names.listing_numbers(1, "tree-a", count, name_at);
  EXPECT_NE(after, first);
  EXPECT_NE((*after)[7], (*first)[7]);
  EXPECT_EQ((*after)[7], names.get(1, listed[7]));
  EXPECT_EQ((*after)[6], (*first)[6]);
  static_cast<void>(names.remove(9, "unrelated"));
  EXPECT_NE(names.listing_numbers(1, "tree-a", count, name_at), after);
}

TEST(LoneNameIndexTest, ARenameMovesTheNumberAndHandsTheDisplacedOneToDetach) {
  std::shared_ptr<InodeStore> store = lone_inode_store();
  InodeTable& itable = store->itable;
  NameIndex names(100);
  auto put_named = [&](Ino parent, const std::string& name) {
    const Ino ino = names.allocate_or_reuse(parent, name);
    const INode attrs{parent, {}, {}, ino, 0, 0, 0, 0644, INodeType::File};
    EXPECT_FALSE(itable.insert_if_absent(InoEntry::create(ino, name, attrs, Backing::empty(), std::nullopt, false)));
    return ino;
  };
  const Ino moved = put_named(1, "old");
  const Ino displaced = put_named(2, "new");
  std::vector<Ino> detached;
  auto detach = [&](Ino ino) -> platform::Task<void> {
    detached.push_back(ino);
    co_return;
  };

  auto renamed = platform::block_on(names.publish_rename(*store, 1, "old", 2, "new", detach));
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(detached, std::vector<Ino>{displaced});
  EXPECT_EQ(names.get(2, "new"), moved);
  EXPECT_FALSE(names.get(1, "old"));
  EXPECT_EQ(itable.get(moved)->name, "new");
  EXPECT_EQ(itable.get(moved)->attrs.parent, 2u);

  // An entry that no longer stands at the recorded name is not moved.
  names.insert_if_absent(3, "stale", moved);
  auto refused = platform::block_on(names.publish_rename(*store, 3, "stale", 4, "x", detach));
  EXPECT_EQ(refused.error(), LLError(LLError::Stale{moved}));
  EXPECT_EQ(itable.get(moved)->name, "new");
  EXPECT_FALSE(names.get(4, "x"));
}

// What a collection keeps, by how a record's parent is reached. Records
// are (parent, name) -> number; an entry in the table is made for the
// numbers the row says are loaded.
TEST(LoneNameIndexTest, ACollectionKeepsWhatAnEntryOrAKeptRecordReachesAndClearsUnderReplacedRoots) {
  std::shared_ptr<InodeStore> store = lone_inode_store();
  InodeTable& itable = store->itable;
  NameIndex names(1000);
  enum class Loaded { No, Attached, Detached, Pinned };
  const auto load = [&](Ino ino, Ino parent, Loaded how) {
    if (how == Loaded::No) return;
    const INode attrs{parent, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory};
    InoEntry entry = InoEntry::create(ino, SharedName("n"), attrs, Backing::empty(), std::nullopt, false);
    entry.detached = how == Loaded::Detached;
    entry.pinned = how == Loaded::Pinned;
    ASSERT_FALSE(itable.insert_if_absent(std::move(entry)));
  };
  constexpr Ino kMount = 10;  // a mount: pinned, loaded
  constexpr Ino kRoot = 20;   // a root whose presentation a reset replaced
  load(kMount, 1, Loaded::Pinned);
  load(kRoot, 1, Loaded::Pinned);
  struct Row {
    const char* why;
    Ino parent;
    const char* name;
    Ino number;
    Loaded loaded;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"a loaded directory's record", kMount, "src", 100, Loaded::Attached, true},
      {"listed under a loaded directory", 100, "a.txt", 101, Loaded::No, true},
      {"an evicted directory keeps its record", kMount, "lib", 110, Loaded::No, true},
      {"listed under it: its record reaches it", 110, "b.txt", 111, Loaded::No, true},
      {"two levels of evicted directories", 110, "deep", 112, Loaded::No, true},
      {"listed below them", 112, "c.txt", 113, Loaded::No, true},
      {"under a directory whose record is gone", 120, "d.txt", 121, Loaded::No, false},
      {"and below that", 121, "e.txt", 122, Loaded::No, false},
      {"under a detached directory still held", 130, "f.txt", 131, Loaded::No, true},
      {"listed under a replaced root", kRoot, "old.txt", 140, Loaded::No, false},
      {"below a name listed under it", 140, "g.txt", 141, Loaded::No, false},
      {"loaded under it but detached by the reset", kRoot, "gone", 142, Loaded::Detached, false},
      {"a layout child or mount under it", kRoot, "mounted", 143, Loaded::Pinned, true},
      {"listed under that child", 143, "h.txt", 144, Loaded::No, true},
  };
  load(130, kMount, Loaded::Detached);
  for (const Row& row : rows) {
    load(row.number, row.parent, row.loaded);
    ASSERT_TRUE(names.insert_if_absent(row.parent, row.name, row.number)) << row.why;
  }

  const std::vector<Ino> cleared{kRoot};
  EXPECT_EQ(names.collect(itable, cleared), 5u);
  for (const Row& row : rows) {
    EXPECT_EQ(names.get(row.parent, row.name).has_value(), row.kept) << row.why;
  }
  // Nothing changed since: a second collection keeps everything.
  EXPECT_EQ(names.collect(itable), 0u);
  EXPECT_EQ(names.size(), 9u);
}

// The index collects by itself once it has grown by half (at least
// kCollectFloor records) since the last collection and a record was
// removed meanwhile; never without a removal.
TEST(LoneNameIndexTest, TheIndexCollectsByItselfOnlyAfterARemovalAndEnoughGrowth) {
  std::shared_ptr<InodeStore> store = lone_inode_store();
  constexpr Ino kDir = 10;
  const INode attrs{1, {}, {}, kDir, 0, 0, 0, 0755, INodeType::Directory};
  ASSERT_FALSE(store->itable.insert_if_absent(
      InoEntry::create(kDir, SharedName("dir"), attrs, Backing::empty(), std::nullopt, false)));
  NameIndex names(1000, &store->itable);
  // A directory listed (ten names) and then no longer recorded.
  const auto listed_dir = [&](const std::string& name) {
    const Ino dir = names.allocate_or_reuse(kDir, name);
    for (int i = 0; i < 10; ++i) names.allocate_or_reuse(dir, "x" + std::to_string(i));
    return dir;
  };
  const auto grow = [&](const std::string& prefix, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) names.allocate_or_reuse(kDir, prefix + std::to_string(i));
  };

  const Ino first = listed_dir("first");
  ASSERT_TRUE(names.remove_if(kDir, "first", first));
  grow("a", NameIndex::kCollectFloor - 11);
  EXPECT_TRUE(names.get(first, "x0"));  // fewer records than the floor
  grow("b", 1);
  EXPECT_FALSE(names.get(first, "x0"));
  EXPECT_EQ(names.size(), NameIndex::kCollectFloor - 10);

  const Ino second = listed_dir("second");
  grow("c", NameIndex::kCollectFloor);
  EXPECT_TRUE(names.get(second, "x0"));  // grown enough, but nothing removed
  ASSERT_TRUE(names.remove_if(kDir, "second", second));
  grow("d", 1);
  EXPECT_FALSE(names.get(second, "x0"));
}

}  // namespace
}  // namespace nolu::core
