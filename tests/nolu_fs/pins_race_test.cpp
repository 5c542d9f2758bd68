// Pins against invalidation, many at once: walks pinning the same
// directories while the layer's observer drops them, and pin races whose
// losers are released. In-process (organisations whose clients never
// connect); also built under ThreadSanitizer (nolu_fs_race_test).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "vfs_test_access.hpp"

namespace nolu::core {
namespace {

NoluConfig pins_race_config() {
  NoluConfig config;
  config.api_base_url = "http://127.0.0.1:9";
  config.prefetch_enabled = false;
  config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
  config.orgs.push_back(OrgConfig{"beta", platform::SecretString("key"), {}, MountedRepos::all()});
  return config;
}

TEST(PinsRace, WalksPinWhileTheLayerDropsPins) {
  auto built = platform::block_on(NoluVfs::builder(pins_race_config()).build());
  ASSERT_TRUE(built) << built.error().to_string();
  NoluVfs& vfs = *built;
  const Ino acme = NoluVfsTestAccess::ll(vfs).org_dir_addr("acme").value();
  const Ino beta = NoluVfsTestAccess::ll(vfs).org_dir_addr("beta").value();
  const std::shared_ptr<OnInvalidate> observer = NoluVfsTestAccess::ll(vfs).invalidator();
  ASSERT_NE(observer, nullptr);

  constexpr int kRounds = 300;
  std::atomic<bool> walking{true};
  std::vector<platform::JoinHandle<int>> walkers;
  for (int w = 0; w < 4; ++w) {
    walkers.push_back(platform::spawn([&vfs, w]() -> platform::Task<int> {
      int ok = 0;
      for (int i = 0; i < kRounds; ++i) {
        auto found = co_await vfs.lookup_path((i + w) % 2 == 0 ? "/acme" : "/beta/");
        if (found) ++ok;
        // Pin races: the same directory handed in twice at once.
        vfs.pin_handle(NoluVfsTestAccess::ll(vfs).reference(found ? found->attrs.ino : NoluLL::kRoot));
      }
      co_return ok;
    }));
  }
  std::thread dropper([&] {
    while (walking.load()) {
      observer->drop_pinned(NoluLL::kRoot);
      observer->notify(InvalidationNotice{InvalidationNotice::Inode{acme}});
      observer->notify(InvalidationNotice{InvalidationNotice::Entry{"beta", NoluLL::kRoot}});
      observer->drop_pinned(beta);
    }
  });
  for (auto& walker : walkers) {
    auto joined = platform::block_on(walker.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, kRounds);
  }
  walking.store(false);
  dropper.join();

  // At most one pin per inode, and only the directories walked.
  EXPECT_LE(vfs.pins().size(), 3u);
  vfs.pins().for_each([&](const Ino& ino, const ActiveInodeAddr& addr) {
    EXPECT_EQ(addr.addr(), ino);
    EXPECT_TRUE(ino == NoluLL::kRoot || ino == acme || ino == beta) << ino;
  });
  // The structural directories outlived every release.
  EXPECT_EQ(NoluVfsTestAccess::ll(vfs).org_dir_addr("acme"), acme);
  auto again = platform::block_on(vfs.lookup_path("/acme"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->attrs.ino, acme);
}

TEST(PinsRace, DroppingTheFacadeReleasesEverything) {
  std::optional<NoluVfs> vfs;
  {
    auto built = platform::block_on(NoluVfs::builder(pins_race_config()).build());
    ASSERT_TRUE(built) << built.error().to_string();
    vfs.emplace(std::move(*built));
  }
  ASSERT_TRUE(platform::block_on(vfs->lookup_path("/acme")));
  EXPECT_FALSE(vfs->pins().empty());
  vfs.reset();
}

}  // namespace
}  // namespace nolu::core
