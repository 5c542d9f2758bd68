// The inode store's parent counts under concurrent use: threads filing the
// same directory and file, dropping the directory's own references (as a
// reset's notices drop the facade's pins) and walking up from the file,
// while the last releases evict. Built into the race test under
// ThreadSanitizer too.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nolu::core
