/*
 * Drives the cache registry with fixed system answers and checks what it grants. A bundle
 * registers with a memory claim and a disk sizing, gets an id and a first grant, and may then hand
 * over a resize callback through finalize, by which later arrivals and departures reach it. The
 * memory tests follow how the budget is split, the disk tests the pool size and the claim on a
 * volume, and the last one the guard that ties a registration to a scope. Log lines are matched by
 * target, text and fields, so rewording a message in the registry breaks tests here.
 */
#include "nolu_data/cache/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_system.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {

using testing::FakeSystem;
using testing::kGiB;
using testing::kMiB;

constexpr std::string_view kTarget = "nolufs_core::nolu_data::cache::registry";
constexpr std::string_view kExhausted = "cache memory budget exhausted — auto-sized caches will be minimal";
constexpr std::string_view kClaimed =
    "disk cache pool already claimed by another NoluFileSystem on this mount — new bundle will run memory-only. "
    "Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the first-wins rule.";

// Records what each bundle's resize callback was told.
struct Resizes {
  // Keyed by bundle id, with the sizes in the order they were told.
  std::map<std::uint64_t, std::vector<std::uint64_t>> calls;
  ResizeCallback for_bundle(std::uint64_t id) {
    // The callback points at this object, so it must still exist whenever the registry calls back.
    return [this, id](std::uint64_t bytes) { calls[id].push_back(bytes); };
  }
  // Empty means the callback never ran, which is not the same as having been told 0; the test of
  // explicit claims relies on the difference.
  std::optional<std::uint64_t> last(std::uint64_t id) const {
    auto it = calls.find(id);
    if (it == calls.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

// 16 GiB / 32 is 512 MiB, while 4 GiB / 32 is 128 MiB and is lifted to 320 MiB. Memory that can't
// be read and a reading of 0 both count as 8 GiB, whose share of 256 MiB is lifted as well.
TEST(CacheRegistry, BudgetIsAThirtySecondOfMemoryAtLeast320MiB) {
  struct Case {
    std::optional<std::uint64_t> ram;
    std::uint64_t total_ram, budget;
  };
  for (const Case& c : {Case{16 * kGiB, 16 * kGiB, 512 * kMiB}, Case{4 * kGiB, 4 * kGiB, 320 * kMiB},
                        Case{std::nullopt, 8 * kGiB, 320 * kMiB}, Case{0, 8 * kGiB, 320 * kMiB},
                        Case{64 * kGiB, 64 * kGiB, 2 * kGiB}}) {
    log::ScopedCapture capture;
    FakeSystem sys;
    sys.ram = c.ram;
    CacheRegistry registry(sys.probes());
    EXPECT_EQ(registry.memory_budget(), c.budget);
    EXPECT_TRUE(capture->contains(log::Level::Info, kTarget, "cache registry initialized",
                                  {log::field("total_ram", c.total_ram), log::field("memory_budget", c.budget)}));
  }
}

TEST(CacheRegistry, FirstUseRaisesTheOpenFileLimit) {
  FakeSystem sys;
  sys.limit = platform::sys::FileLimit{256, testing::kUnlimited};
  sys.kernel_ceiling = 24'576;
  // Building the registry is enough to raise the limit. With no hard limit in the way, the kernel
  // ceiling of 24,576 is the target, and it is set once.
  CacheRegistry registry(sys.probes());
  EXPECT_EQ(sys.soft_limits_set, std::vector<std::uint64_t>{24'576});
}

TEST(CacheRegistry, AutomaticBundlesShareTheBudgetAndFollowArrivalsAndDepartures) {
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  Resizes resizes;

  auto first = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  EXPECT_EQ(first.memory_bytes, 512 * kMiB);
  // Finalize itself calls back with the share as it then stands, so the bundle has its size
  // without waiting for another to come or go.
  registry.finalize(first.id, resizes.for_bundle(first.id));
  EXPECT_EQ(resizes.last(first.id), 512 * kMiB);

  auto second = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  EXPECT_EQ(second.memory_bytes, 256 * kMiB);
  EXPECT_EQ(resizes.last(first.id), 256 * kMiB);  // resized during the registration
  registry.finalize(second.id, resizes.for_bundle(second.id));
  EXPECT_EQ(resizes.last(second.id), 256 * kMiB);

  // The remaining bundle is alone again and gets back the whole 512 MiB.
  registry.unregister(second.id);
  EXPECT_EQ(resizes.last(first.id), 512 * kMiB);
  EXPECT_EQ(registry.bundle_count(), 1u);
  registry.unregister(second.id);  // unknown now: nothing happens
  EXPECT_EQ(registry.bundle_count(), 1u);
}

TEST(CacheRegistry, ExplicitClaimsComeFirstAndAreNeverResized) {
  log::ScopedCapture capture;
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  Resizes resizes;
  // 600 MiB is more than the whole 512 MiB budget, yet an explicit claim is granted in full.
  auto fixed = registry.register_bundle(MemoryClaim::explicit_bytes(600 * kMiB), DiskSizing::disabled());
  EXPECT_EQ(fixed.memory_bytes, 600 * kMiB);
  registry.finalize(fixed.id, resizes.for_bundle(fixed.id));

  auto automatic = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  EXPECT_EQ(automatic.memory_bytes, 0u);
  // The claim of 629,145,600 bytes is 600 MiB. What is left for automatic bundles stops at 0; a
  // plain unsigned 512 - 600 would wrap to a huge share.
  EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget, kExhausted,
                                {log::field("memory_budget", 512 * kMiB), log::field("explicit_claimed", 629'145'600),
                                 log::field("auto_count", 1), log::field("per_auto", 0)}));
  registry.finalize(automatic.id, resizes.for_bundle(automatic.id));
  // A share of 0 is still delivered to the automatic bundle, while the explicit one is never
  // called, not even by its own finalize.
  EXPECT_EQ(resizes.last(automatic.id), 0u);
  EXPECT_FALSE(resizes.last(fixed.id));
}

TEST(CacheRegistry, SharesBelow16MiBGiveEveryAutomaticBundleNothing) {
  log::ScopedCapture capture;
  FakeSystem sys;
  sys.ram = 4 * kGiB;  // 320 MiB budget
  CacheRegistry registry(sys.probes());
  Resizes resizes;
  std::vector<std::uint64_t> ids;
  // Twenty bundles share 320 MiB at exactly 16 MiB each, which is still granted, so the limit
  // itself counts as enough.
  for (int i = 0; i < 20; ++i) {
    auto a = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
    registry.finalize(a.id, resizes.for_bundle(a.id));
    ids.push_back(a.id);
  }
  EXPECT_EQ(resizes.last(ids.front()), 16 * kMiB);
  EXPECT_FALSE(capture->contains(log::Level::Warn, kTarget, kExhausted));

  // The 21st bundle brings the share to 335,544,320 / 21 = 15,978,300 bytes, rounded down and
  // below 16 MiB (16,777,216). Earlier bundles lose their memory too, not just the newcomer. The
  // log carries the computed share, not the 0 that was granted.
  auto last = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  EXPECT_EQ(last.memory_bytes, 0u);
  for (auto id : ids) EXPECT_EQ(resizes.last(id), 0u);
  EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget, kExhausted,
                                {log::field("auto_count", 21), log::field("per_auto", 15'978'300)}));
}

TEST(CacheRegistry, FinalizeOfAnUnknownIdDropsTheCallbackAndStillRebalances) {
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  Resizes resizes;
  auto a = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  registry.finalize(a.id, resizes.for_bundle(a.id));
  // Registering and then unregistering gives an id that was once valid but is unknown by the time
  // finalize is called.
  auto b = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  registry.unregister(b.id);
  // Cleared so that the checks below see just the calls made by the finalize under test.
  resizes.calls.clear();

  // The callback will hold the one other reference to this object. Once probe is reset, the weak
  // pointer expires only if the registry has destroyed the callback and not stored it.
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> alive = probe;
  registry.finalize(b.id, [probe, &resizes, id = b.id](std::uint64_t v) { resizes.calls[id].push_back(v); });
  probe.reset();
  EXPECT_TRUE(alive.expired());  // the callback was dropped
  EXPECT_FALSE(resizes.last(b.id));
  // The other bundle is told its size again although it has not changed, which shows that the
  // rebalance ran.
  EXPECT_EQ(resizes.last(a.id), 512 * kMiB);
}

TEST(CacheRegistry, ExplicitDiskIsGrantedAsConfiguredWithoutProbing) {
  FakeSystem sys;  // knows no volume and no free space
  CacheRegistry registry(sys.probes());
  // Both probes would answer with nothing for this path, and an automatic sizing would end up with
  // no disk. The full grant shows that an explicit size does not depend on them.
  auto a = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::explicit_size("/cache", 10 * kGiB));
  EXPECT_EQ(a.disk_dir, std::filesystem::path("/cache"));
  EXPECT_EQ(a.disk_bytes, 10 * kGiB);
  auto none = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::disabled());
  EXPECT_EQ(none.disk_dir, std::nullopt);
  EXPECT_EQ(none.disk_bytes, 0u);
}

TEST(CacheRegistry, AutomaticDiskIsATenthOfFreeSpaceCappedByOpenFilesAndFloored) {
  struct Case {
    const char* name;
    std::uint64_t free;
    std::optional<platform::sys::FileLimit> limit;
    std::uint64_t block;
    std::uint64_t expected;
    // Empty means that no warning is checked for the case, not that none may be logged.
    std::string_view warning;
    std::vector<log::Field> fields;
  };
  // The pool is a tenth of the free space, rounded down: 100 GiB gives 10 GiB, and 900 MiB gives
  // 90 MiB, which is too small and becomes 0. A limit of 256 files with 16 MiB blocks caps the
  // pool at 1 GiB, or 64 blocks, a quarter of the limit. With 5000-byte blocks the same quarter is
  // 320,000 bytes, so the capped pool falls below the minimum and is refused. An unreadable limit
  // is logged and leaves the pool uncapped.
  const Case cases[] = {
      {"plenty, no limit", 100 * kGiB, platform::sys::FileLimit{testing::kUnlimited, testing::kUnlimited}, 16 * kMiB,
       10 * kGiB, "", {}},
      {"below minimum", 900 * kMiB, std::nullopt, 16 * kMiB, 0,
       "disk cache pool below minimum bundle size — disk disabled",
       {log::field("disk_free", 943'718'400), log::field("pool", 94'371'840), log::field("path", "/vol/cache")}},
      {"capped by 256 files", 1024 * kGiB, platform::sys::FileLimit{256, 256}, 16 * kMiB, 1 * kGiB,
       "auto disk cache pool capped by process open-file limit",
       {log::field("pool", 1024 * kGiB / 10), log::field("max_bytes", 1 * kGiB),
        log::field("open_file_soft_limit", 256), log::field("block_size_bytes", 16 * kMiB)}},
      {"limit unreadable", 10 * kGiB, std::nullopt, 16 * kMiB, 1 * kGiB,
       "could not read open-file limit for auto disk cache sizing", {log::field("error", "system error: probe failed")}},
      {"capped below minimum", 1024 * kGiB, platform::sys::FileLimit{256, 256}, 5000, 0,
       "auto disk cache pool capped by process open-file limit", {log::field("block_size_bytes", 5000)}},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    FakeSystem sys;
    // The volume needs some id, or the registry would turn the disk off before sizing it; the
    // number itself is not checked here.
    sys.mounts["/vol"] = 7;
    sys.free["/vol"] = c.free;
    CacheRegistry registry(sys.probes());
    sys.limit = c.limit;  // as read at registration, after the registry raised it
    auto a = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::automatic("/vol/cache", c.block));
    EXPECT_EQ(a.disk_bytes, c.expected) << c.name;
    EXPECT_EQ(a.disk_dir.has_value(), c.expected > 0) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget, c.warning, c.fields)) << c.name;
    }
  }
}

TEST(CacheRegistry, FirstAutomaticPoolOnAVolumeWins) {
  log::ScopedCapture capture;
  FakeSystem sys;
  sys.mounts["/a"] = 1;
  sys.mounts["/b"] = 2;
  // Listed at the root, so both volumes report the same free space and differ only in their mount
  // ids.
  sys.free["/"] = 100 * kGiB;
  CacheRegistry registry(sys.probes());
  auto disk = [](const char* path) { return DiskSizing::automatic(path, 4096); };

  auto winner = registry.register_bundle(MemoryClaim::automatic(), disk("/a/one"));
  EXPECT_EQ(winner.disk_bytes, 10 * kGiB);
  auto loser = registry.register_bundle(MemoryClaim::automatic(), disk("/a/two"));
  EXPECT_EQ(loser.disk_bytes, 0u);
  EXPECT_EQ(loser.disk_dir, std::nullopt);
  // The refusal names the loser's own path and the id of the volume it shares with the winner.
  EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget, kClaimed,
                                {log::field("path", "/a/two"), log::field("mount_id", 1)}));
  // Another volume is free; an explicit directory is never refused.
  EXPECT_EQ(registry.register_bundle(MemoryClaim::automatic(), disk("/b/x")).disk_bytes, 10 * kGiB);
  // This grant also puts a claim on volume 1, next to the winner's, which matters for the last
  // check.
  EXPECT_EQ(registry.register_bundle(MemoryClaim::automatic(), DiskSizing::explicit_size("/a/e", kGiB)).disk_bytes,
            kGiB);

  // Once the winner is gone the volume is free again for new bundles, but an
  // explicit directory on it still claims it; the loser stays memory-only.
  registry.unregister(winner.id);
  EXPECT_EQ(registry.register_bundle(MemoryClaim::automatic(), disk("/a/three")).disk_bytes, 0u);
}

TEST(CacheRegistry, AnExplicitDirectoryClaimsItsVolumeAndAZeroPoolClaimsNothing) {
  FakeSystem sys;
  sys.mounts["/a"] = 1;
  // The lookup takes the nearest listed directory, so paths below this one see 500 MiB and not 100
  // GiB, though both lie on volume 1.
  sys.free["/a/small"] = 500 * kMiB;  // a pool of 50 MiB: refused
  sys.free["/a"] = 100 * kGiB;
  CacheRegistry registry(sys.probes());
  auto small = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::automatic("/a/small/c", 4096));
  EXPECT_EQ(small.disk_bytes, 0u);
  // On the same volume as the refused pool. The full 10 GiB shows that a bundle granted no disk
  // leaves no claim behind.
  auto next = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::automatic("/a/big", 4096));
  EXPECT_EQ(next.disk_bytes, 10 * kGiB);

  // A second system and registry start without claims, so the explicit directory is the first on
  // its volume.
  FakeSystem sys2;
  sys2.mounts["/a"] = 1;
  sys2.free["/a"] = 100 * kGiB;
  CacheRegistry registry2(sys2.probes());
  (void)registry2.register_bundle(MemoryClaim::automatic(), DiskSizing::explicit_size("/a/explicit", kGiB));
  // The volume has room for a 10 GiB pool; the 0 comes from the explicit claim alone.
  EXPECT_EQ(registry2.register_bundle(MemoryClaim::automatic(), DiskSizing::automatic("/a/auto", 4096)).disk_bytes,
            0u);
}

TEST(CacheRegistry, AVolumeThatCannotBeProbedRunsMemoryOnly) {
  log::ScopedCapture capture;
  FakeSystem sys;  // no volumes known
  CacheRegistry registry(sys.probes());
  // With no mount id the registry can't tell whether the volume is already claimed, so it grants
  // no disk and logs the path. The registration itself still succeeds.
  auto a = registry.register_bundle(MemoryClaim::automatic(), DiskSizing::automatic("/nowhere", 4096));
  EXPECT_EQ(a.disk_bytes, 0u);
  EXPECT_EQ(a.disk_dir, std::nullopt);
  EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget,
                                "could not determine mount id for disk cache path — disk disabled",
                                {log::field("path", "/nowhere")}));
}

TEST(RegistrationGuard, UnregistersUnlessDefused) {
  FakeSystem sys;
  CacheRegistry registry(sys.probes());
  {
    RegistrationGuard guard(registry, registry.register_bundle(MemoryClaim::automatic(), {}).id);
    // The duty to unregister moves along with the guard, and the bundle is gone once the scope
    // ends.
    RegistrationGuard moved = std::move(guard);
  }
  EXPECT_EQ(registry.bundle_count(), 0u);
  {
    RegistrationGuard guard(registry, registry.register_bundle(MemoryClaim::automatic(), {}).id);
    // Defuse is called on an rvalue and uses the guard up; the bundle then stays registered after
    // the scope.
    std::move(guard).defuse();
  }
  EXPECT_EQ(registry.bundle_count(), 1u);
}

}  // namespace
}  // namespace nolu::core
