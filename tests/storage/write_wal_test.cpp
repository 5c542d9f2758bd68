// The write-back buffer's byte operations against a fake backend.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>

#include "config/config.hpp"
#include "fake_wal_backend.hpp"
#include "fallocate_failure.hpp"

namespace nolu::core {
namespace {

using namespace std::string_literals;
using platform::spawn;
using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;
using testing::as_bytes;
using testing::FakeError;
using testing::TestKey;
using testing::WalFixture;

using testing::kA;
using testing::kB;

// The tests drive a write-back buffer over a fake store that counts loads, version fetches and
// pins, so a check can tell what was fetched as well as what content results. A test seeds the
// store with put, runs an operation to its end through f.run, then compares the entry seen by
// inspect with the store's counters. State lives in the fixture, which is made anew for a test, so
// counters and generations start from zero. Dirty entries are expected to hold one pin and clean
// ones none. The last test needs no buffer: it checks how the configuration picks the directory.
TEST(WriteWal, AWritePastTheEndZeroFillsMarksDirtyAndPins) {
  WalFixture f;
  f.store->put(kA, "abcd", 7);
  auto written = f.run(f.wal->write(kA, 10, as_bytes("xyz")));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 3u);
  // Four stored bytes and a write at offset 10 leave a gap of six, which must read as zeros: 4 + 6
  // + 3 = 13. The s suffix keeps the embedded NULs, where a plain literal would end at the first
  // one.
  EXPECT_EQ(f.content(kA), "abcd\0\0\0\0\0\0xyz"s);
  auto info = f.wal->inspect(kA);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 13u);
  EXPECT_TRUE(info->dirty);
  EXPECT_TRUE(info->pinned);
  EXPECT_EQ(info->generation, 1u);
  // The version is the one the store held at load time; writing moves the generation and leaves
  // the version alone.
  EXPECT_EQ(info->version, 7u);
  EXPECT_EQ(f.store->loads, 1);
  EXPECT_EQ(f.store->pins_live, 1);

  // Later writes keep the one pin and count on.
  ASSERT_TRUE(f.run(f.wal->write(kA, 1, as_bytes("B"))));
  // A write of no bytes counts too, so three writes make generation 3.
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, {})));
  EXPECT_EQ(f.wal->inspect(kA)->generation, 3u);
  EXPECT_EQ(f.store->pins_taken, 1);
  EXPECT_EQ(f.content(kA), "aBcd\0\0\0\0\0\0xyz"s);
  EXPECT_EQ(f.store->loads, 1);
}

TEST(WriteWal, AnEmptyWriteStillDirtiesACleanEntry) {
  WalFixture f;
  f.store->put(kA, "abc", 1);
  // Loading alone gives a clean entry at generation 0, so the changes checked after the empty
  // write can only come from that write.
  ASSERT_TRUE(f.run(f.wal->ensure_loaded(kA)));
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(f.wal->inspect(kA)->generation, 0u);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, {})));
  EXPECT_TRUE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(f.wal->inspect(kA)->generation, 1u);
  EXPECT_EQ(f.content(kA), "abc");
}

TEST(WriteWal, AnOverflowingWriteIsAnInternalFaultAndChangesNothing) {
  WalFixture f;
  f.store->put(kA, "abc", 1);
  // The end of this write would be 2^64 - 2 + 3, which wraps to 1 and would pass for a small valid
  // length. The sum has to be checked before it is used.
  auto written = f.run(f.wal->write(kA, std::numeric_limits<std::uint64_t>::max() - 1, as_bytes("xyz")));
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().is_fault());
  EXPECT_EQ(written.error().as_fault()->kind(), platform::Fault::Kind::Internal);
  EXPECT_EQ(written.error().as_fault()->message(), "write offset overflow");
  auto info = f.wal->inspect(kA);
  ASSERT_TRUE(info);  // loaded first
  EXPECT_FALSE(info->dirty);
  EXPECT_EQ(info->generation, 0u);
  EXPECT_EQ(f.content(kA), "abc");
}

TEST(WriteWal, ReadsClipToTheContent) {
  WalFixture f;
  f.store->put(kA, "hello", 1);
  EXPECT_EQ(f.wal->read(kA, 0, 5), std::nullopt);  // no entry yet
  ASSERT_TRUE(f.run(f.wal->ensure_loaded(kA)));
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    const char* expected;
  };
  // A range that runs over the end is cut, so 100 bytes from offset 3 give "lo". A range that
  // starts at or past the end gives empty bytes, not nullopt, which stands for a key without an
  // entry. The last case would wrap to 9 if offset and size were added without a check.
  for (const Case& c : {Case{0, 5, "hello"}, Case{1, 3, "ell"}, Case{3, 100, "lo"}, Case{5, 1, ""}, Case{99, 1, ""},
                        Case{2, 0, ""}, Case{std::numeric_limits<std::uint64_t>::max(), 10, ""}}) {
    auto bytes = f.wal->read(kA, c.offset, c.size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->as_string_view(), c.expected) << c.offset << "+" << c.size;
  }
}

TEST(WriteWal, TruncatingAVacantKeyToZeroLoadsNothing) {
  WalFixture f;
  f.store->put(kA, "stored content", 42);
  ASSERT_TRUE(f.run(f.wal->truncate(kA, 0)));
  // Nothing of the old content survives a cut to zero, so the content is not loaded. The version
  // is still fetched, because the new entry has to record which stored state it replaces.
  EXPECT_EQ(f.store->loads, 0);
  EXPECT_EQ(f.store->versions, 1);
  auto info = f.wal->inspect(kA);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 0u);
  EXPECT_TRUE(info->dirty);
  EXPECT_TRUE(info->pinned);
  EXPECT_EQ(info->generation, 1u);
  EXPECT_EQ(info->version, 42u);
  EXPECT_EQ(f.store->pins_live, 1);
}

TEST(WriteWal, TruncatingADirtyEntryToZeroKeepsItsPin) {
  WalFixture f;
  f.store->put(kA, "abc", 1);
  // The write makes the entry dirty and pinned at generation 1 beforehand, so the truncation meets
  // a pin that already exists.
  ASSERT_TRUE(f.run(f.wal->write(kA, 3, as_bytes("def"))));
  ASSERT_TRUE(f.run(f.wal->truncate(kA, 0)));
  auto info = f.wal->inspect(kA);
  EXPECT_EQ(info->length, 0u);
  EXPECT_EQ(info->generation, 2u);
  EXPECT_TRUE(info->pinned);
  EXPECT_EQ(f.store->pins_taken, 2);  // one for the call ...
  EXPECT_EQ(f.store->pins_live, 1);   // ... given back
  EXPECT_EQ(f.store->versions, 0);    // the entry was there: no version fetched
}

TEST(WriteWal, TruncationSetsTheLengthAndCountsAsAWrite) {
  using namespace std::string_literals;
  struct Case {
    std::uint64_t size;
    // This is a std::string so that the zero padding of the growing case takes part in the
    // comparison.
    std::string expected;
  };
  for (const Case& c : {Case{6, "abcd\0\0"s}, Case{2, "ab"}, Case{4, "abcd"}}) {
    // A new fixture for each case restarts the generation, so a single truncation must end at 1
    // whether it grows, shrinks or keeps the length.
    WalFixture f;
    f.store->put(kA, "abcd", 1);
    ASSERT_TRUE(f.run(f.wal->truncate(kA, c.size)));
    EXPECT_EQ(f.content(kA), c.expected) << c.size;
    EXPECT_TRUE(f.wal->inspect(kA)->dirty) << c.size;  // also at the same length
    EXPECT_EQ(f.wal->inspect(kA)->generation, 1u);
  }
}

TEST(WriteWal, BackendErrorsComeBackUnchangedAndCreateNoEntry) {
  WalFixture f;
  f.store->fail_loads("load broke");
  auto written = f.run(f.wal->write(kA, 0, as_bytes("x")));
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().is_backend());
  EXPECT_EQ(*written.error().as_backend(), FakeError{"load broke"});
  EXPECT_EQ(written.error().debug_string(), "Backend(FakeError(\"load broke\"))");
  EXPECT_FALSE(f.wal->contains(kA));

  // Truncating to zero asks for the version and not the content, so this path needs a failure of
  // its own.
  f.store->fail_versions("version broke");
  auto truncated = f.run(f.wal->truncate(kA, 0));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "version broke");
  EXPECT_FALSE(f.wal->contains(kA));
  // Neither failed call may leave a pin behind, since there is no entry that could later release
  // it.
  EXPECT_EQ(f.store->pins_live, 0);
}

TEST(WriteWal, AStorageFailureIsASystemFaultAndLeavesTheEntryAsItWas) {
  WalFixture f;
  f.store->put(kA, "small", 1);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("S"))));
  const std::string big(2 * 1024 * 1024, 'b');
  {
    // The failure is confined to this block; the same write is repeated after it and must then
    // succeed.
    testing::FallocateFailure full(ENOSPC);
    auto written = f.run(f.wal->write(kA, 5, as_bytes(big)));
    ASSERT_FALSE(written);
    ASSERT_TRUE(written.error().is_fault());
    EXPECT_EQ(written.error().as_fault()->kind(), platform::Fault::Kind::System);
    EXPECT_NE(written.error().to_string().find("No space left on device"), std::string::npos)
        << written.error().to_string();
    EXPECT_FALSE(f.run(f.wal->truncate(kA, big.size())));
  }
  // Only the first one-byte write counts: the failed write and the failed truncation add no
  // generation, and no part of the big data shows.
  auto info = f.wal->inspect(kA);
  EXPECT_EQ(info->length, 5u);
  EXPECT_EQ(info->generation, 1u);
  EXPECT_EQ(f.content(kA), "Small");
  ASSERT_TRUE(f.run(f.wal->write(kA, 5, as_bytes(big))));
  EXPECT_EQ(f.wal->inspect(kA)->length, 5 + big.size());
}

TEST(WriteWal, RacingLoadsLeaveOneEntry) {
  WalFixture f;
  f.store->put(kA, "base", 1);
  // The gate holds both loads until both callers are waiting. Without it the first could install
  // its entry before the second looked, and there would be no race to test.
  f.store->gate_loads();
  auto first = spawn(f.wal->ensure_loaded(kA));
  auto second = spawn(f.wal->ensure_loaded(kA));
  ASSERT_TRUE(eventually([&] { return f.store->gate_waiters == 2; }));
  f.store->open_gate(2);
  EXPECT_TRUE(*join_blocking(std::move(first)));
  EXPECT_TRUE(*join_blocking(std::move(second)));
  // Both callers really loaded; the duplicate is settled at installation, not by sharing one load.
  EXPECT_EQ(f.store->loads, 2);
  EXPECT_EQ(f.wal->size(), 1u);
  EXPECT_EQ(f.content(kA), "base");
  EXPECT_EQ(f.wal->heap().stats().allocated_blocks, 1u);  // the loser's copy is gone
}

TEST(WriteWal, ForgettingDiscardsContentAndReleasesThePin) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("unpublished"))));
  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("other"))));
  // The third key is loaded but never written, so it takes no pin and must be missing from the
  // dirty keys: three entries, two pins.
  f.store->put(TestKey{3, 1}, "clean", 1);
  ASSERT_TRUE(f.run(f.wal->ensure_loaded(TestKey{3, 1})));
  auto dirty = f.wal->dirty_keys();
  // Sorting keeps the comparison independent of the order in which the buffer lists its keys.
  std::sort(dirty.begin(), dirty.end());
  EXPECT_EQ(dirty, (std::vector<TestKey>{kA, kB}));
  EXPECT_EQ(f.store->pins_live, 2);

  f.wal->forget_sync(kA);
  EXPECT_FALSE(f.wal->contains(kA));
  EXPECT_EQ(f.store->pins_live, 1);
  // The awaited form must have the same effect as forget_sync.
  f.run(f.wal->forget(kB));
  EXPECT_EQ(f.store->pins_live, 0);
  f.wal->forget_sync(kA);  // nothing left to do
  EXPECT_EQ(f.wal->dirty_keys(), std::vector<TestKey>{});
  EXPECT_EQ(f.wal->heap().stats().allocated_blocks, 1u);  // only key 3's content
}

TEST(WriteWal, PreparedBasesAreFetchedOutsideAndInstalledOnce) {
  WalFixture f;
  f.store->put(kA, "base", 5);
  // Preparing only fetches the base and hands it to the caller; the entry appears when
  // install_prepared is called with it.
  auto prepared = f.run(f.wal->prepare_write(kA));
  ASSERT_TRUE(prepared && prepared->base);
  EXPECT_FALSE(f.wal->contains(kA));
  ASSERT_TRUE(f.wal->install_prepared(kA, std::move(*prepared)));
  EXPECT_EQ(f.content(kA), "base");
  EXPECT_FALSE(f.wal->inspect(kA)->dirty);
  EXPECT_EQ(f.wal->inspect(kA)->version, 5u);

  // With an entry present there is nothing to prepare, and a late
  // installation leaves the entry alone.
  auto nothing = f.run(f.wal->prepare_truncate(kA, 10));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->base);
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("B"))));
  // Replacing the entry here would lose the write just made, so the call succeeds but the stale
  // base is dropped.
  ASSERT_TRUE(f.wal->install_prepared(kA, testing::prepared_of("stale", 1)));
  EXPECT_EQ(f.content(kA), "Base");

  // Truncation to zero fetches only the version.
  f.store->put(kB, "unread", 9);
  auto empty = f.run(f.wal->prepare_truncate(kB, 0));
  ASSERT_TRUE(empty && empty->base);
  EXPECT_TRUE(empty->base->content.empty());
  EXPECT_EQ(empty->base->version, 9u);
  // The one load is from preparing kA; kB added none.
  EXPECT_EQ(f.store->loads, 1);
}

TEST(WriteWal, ReleasingAPinMayRemoveEntriesOfTheSameBuffer) {
  // Releasing the last pin of a file evicts it, and eviction removes the
  // file's entry: the buffer must not hold a shard lock when it lets go.
  WalFixture f;
  // A weak pointer keeps the callback, which the store holds, from keeping the buffer alive.
  std::weak_ptr<testing::TestWal> weak = f.wal;
  f.store->on_unpin = [weak](const TestKey& key) {
    if (auto wal = weak.lock()) wal->forget_sync(key);
  };
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("a"))));
  ASSERT_TRUE(f.run(f.wal->flush(kA)));
  EXPECT_FALSE(f.wal->contains(kA));  // evicted as the publication let go of its pin

  ASSERT_TRUE(f.run(f.wal->write(kB, 0, as_bytes("b"))));
  // Here forgetting itself releases the pin, so the callback calls forget_sync for the same key
  // from inside the first call. It must find the entry already gone and no lock held.
  f.wal->forget_sync(kB);
  EXPECT_EQ(f.store->pins_live, 0);
}

TEST(WriteWal, DroppingTheBufferReleasesPinsAndRemovesItsHeap) {
  WalFixture f;
  ASSERT_TRUE(f.run(f.wal->write(kA, 0, as_bytes("a"))));
  // The path is copied before the reset, because the heap goes away with the buffer.
  const std::filesystem::path dir = f.wal->heap().dir();
  f.wal.reset();
  EXPECT_EQ(f.store->pins_live, 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(WalConfig, ResolvesTheDirectoryFromTheDiskCache) {
  WalConfig defaults = WalConfig::defaults();
  EXPECT_EQ(defaults.dir, WalConfig::default_dir());
  EXPECT_EQ(WalConfig::default_dir().filename(), "nolufs-wal");
  WalConfig custom = defaults;
  custom.dir = "/somewhere/else";
  struct Case {
    const WalConfig* config;
    DiskCacheConfig disk;
    std::filesystem::path expected;
  };
  // A configuration left at its defaults follows the disk cache into its "wal" subdirectory,
  // whatever the cache's size setting, and falls back to the default directory when the cache is
  // disabled. A directory set by hand wins in both situations.
  for (const Case& c : {Case{&defaults, DiskCacheConfig::automatic("/cache"), "/cache/wal"},
                        Case{&defaults, DiskCacheConfig::enabled("/cache", 1 << 30), "/cache/wal"},
                        Case{&defaults, DiskCacheConfig::disabled(), WalConfig::default_dir()},
                        Case{&custom, DiskCacheConfig::automatic("/cache"), "/somewhere/else"},
                        Case{&custom, DiskCacheConfig::disabled(), "/somewhere/else"}}) {
    EXPECT_EQ(c.config->resolve_dir(c.disk), c.expected) << c.config->dir << " " << c.disk.path;
  }
}

}  // namespace
}  // namespace nolu::core
