// The inode store's parent counts under concurrent use: threads filing the
// same directory and file, dropping the directory's own references (as a
// reset's notices drop the facade's pins) and walking up from the file,
// while the last releases evict. Built into the race test under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/inode_store.hpp"

namespace nolu::core {
namespace {

constexpr Ino kRaceMount = 10;
constexpr Ino kRaceDir = 20;
constexpr Ino kRaceFile = 21;

std::shared_ptr<InodeStore> race_store() {
  CacheCapacities capacities;
  capacities.memory_bytes = 1 << 20;
  auto conflicts = platform::block_on(build_conflict_cache<FileWalKey, FileWalKeySerializer>(capacities));
  EXPECT_TRUE(conflicts);
  auto store = std::make_shared<InodeStore>(std::move(*conflicts));
  auto mount = std::make_shared<const RepoMountInfo>(
      RepoMountInfo{std::make_shared<const std::string>("web-id"), "acme", "web", std::nullopt, kRaceMount, true});
  store->structure.nodes.insert(kRaceMount, StructuralNode::repo_mount(mount));
  InoEntry root = InoEntry::new_with_repo(kRaceMount, "web", INode{std::nullopt, {}, {}, kRaceMount, 0, 0, 0, 0755, INodeType::Directory},
                                          Backing::empty(), kRaceMount, false, RepoId{1});
  root.pinned = true;
  EXPECT_FALSE(store->itable.insert_if_absent(std::move(root)));
  return store;
}

// A reference to the entry `ino` ("name" under `parent`), filed now unless
// the table holds one, counted in the same step either way.
ActiveInodeAddr race_file(InodeStore& store, Ino ino, const char* name, Ino parent, INodeType kind) {
  const INode attrs{parent, {}, {}, ino, 0, 0, 0, 0755, kind};
  (void)store.insert_child(InoEntry::new_with_repo(ino, name, attrs, Backing::empty(), kRaceMount, false, RepoId{1}),
                           InodeStore::CountFor::Held);
  return ActiveInodeAddr::adopt(ino, store);
}

TEST(StoreRace, AWalkUpFindsTheParentWhateverDropsItsOwnReferences) {
  std::shared_ptr<InodeStore> store = race_store();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<ActiveInodeAddr> dir = race_file(*store, kRaceDir, "lib", kRaceMount, INodeType::Directory);
        std::optional<ActiveInodeAddr> file = race_file(*store, kRaceFile, "x", kRaceDir, INodeType::File);
        // Another holder's view of the directory comes and goes too.
        if (store->count_attached(kRaceDir)) ActiveInodeAddr::adopt(kRaceDir, *store).reset();
        dir.reset();
        auto found = store->repo_location_with_root(kRaceFile);
        if (!found) {
          failures[t].push_back(found.error().to_string());
        } else if (found->path != "lib/x") {
          failures[t].push_back(found->path);
        }
        file.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});
  // Everything released: both went, in order, and the mount stayed.
  EXPECT_FALSE(store->itable.contains(kRaceFile));
  EXPECT_FALSE(store->itable.contains(kRaceDir));
  EXPECT_TRUE(store->itable.contains(kRaceMount));
}

// A rename moves an entry to another directory and gives back the count it
// held on the old one, which a last release then evicts, between any two
// steps of a walk up from the entry. Movers shuttle one held file between
// two directories that only the file and the movers themselves hold;
// walkers walk up from it all the while. Every walk answers one of the
// file's two paths, never a missing ancestor.
TEST(StoreRace, AWalkUpFromAnEntryMovedBetweenDirectoriesAnswersOneOfItsPlaces) {
  std::shared_ptr<InodeStore> store = race_store();
  constexpr Ino kLeft = 30;
  constexpr Ino kRight = 31;
  constexpr Ino kMoved = 32;
  constexpr int kMovers = 2;
  constexpr int kWalkers = 2;
  constexpr int kRounds = 10000;
  std::optional<ActiveInodeAddr> file;
  {
    ActiveInodeAddr left = race_file(*store, kLeft, "left", kRaceMount, INodeType::Directory);
    file = race_file(*store, kMoved, "f", kLeft, INodeType::File);
  }
  std::atomic<int> movers_left{kMovers};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> failures(kMovers + kWalkers);
  for (int t = 0; t < kMovers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Both directories present (and held) for the move's duration;
        // the one the file leaves goes with the last of these releases.
        ActiveInodeAddr left = race_file(*store, kLeft, "left", kRaceMount, INodeType::Directory);
        ActiveInodeAddr right = race_file(*store, kRight, "right", kRaceMount, INodeType::Directory);
        const bool to_right = (i + t) % 2 == 0;
        (void)store->move_entry(kMoved, to_right ? kLeft : kRight, "f", to_right ? kRight : kLeft, "f", true);
      }
      movers_left.fetch_sub(1);
    });
  }
  for (int t = 0; t < kWalkers; ++t) {
    threads.emplace_back([&, t] {
      // As long as any mover moves, and at least kRounds walks.
      for (int i = 0; i < kRounds || movers_left.load() > 0; ++i) {
        auto found = store->repo_location_with_root(kMoved);
        if (!found) {
          failures[kMovers + t].push_back(found.error().to_string());
        } else if (found->path != "left/f" && found->path != "right/f") {
          failures[kMovers + t].push_back(found->path);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});
  // The file still counts the directory it ended in; releasing it lets
  // both directories go.
  file.reset();
  EXPECT_FALSE(store->itable.contains(kMoved));
  EXPECT_FALSE(store->itable.contains(kLeft));
  EXPECT_FALSE(store->itable.contains(kRight));
}

}  // namespace
}  // namespace nolu::core
