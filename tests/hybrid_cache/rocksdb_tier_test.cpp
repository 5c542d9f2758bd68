#include "hybrid_cache/rocksdb_tier.hpp"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hybrid_cache/framing.hpp"
#include "nolu/platform/log.hpp"
#include "lock_in_child.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace nolu::hybrid_cache {
namespace {

using Blob = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1024 * 1024;

Blob pattern(std::size_t size, std::uint8_t seed = 1) {
  Blob out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 12));
  return out;
}

ByteSpan key_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::shared_ptr<DiskTier> open_tier(const std::filesystem::path& dir, std::uint64_t capacity = 64 * kMiB,
                                    std::uint64_t block = 4096, bool wipe = false) {
  auto tier = open_rocksdb_tier(RocksDbTierOptions{dir, capacity, block, wipe});
  EXPECT_TRUE(tier.has_value()) << (tier ? "" : tier.error().to_string());
  return tier ? *tier : nullptr;
}

void put(DiskTier& tier, const std::string& key, const Blob& value) {
  const ByteSpan parts[] = {value};
  ASSERT_TRUE(tier.put(key_of(key), parts).has_value());
}

std::optional<Blob> get(DiskTier& tier, const std::string& key) {
  auto got = tier.get(key_of(key));
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
  return got ? *got : std::nullopt;
}

TEST(RocksDbTier, BlockSizeRoundsUpToMultiplesOf4096) {
  struct Case {
    std::uint64_t requested, expected;
  };
  for (const Case& c : {Case{0, 4096}, Case{1, 4096}, Case{1000, 4096}, Case{4096, 4096}, Case{5000, 8192},
                        Case{16 * kMiB, 16 * kMiB}, Case{UINT64_MAX, UINT64_MAX / 4096 * 4096}}) {
    EXPECT_EQ(round_block_size(c.requested), c.expected) << c.requested;
  }
}

TEST(RocksDbTier, ValuesOfEverySizeRoundTripWhateverTheirParts) {
  nolu::testing::TempDir dir;
  auto tier = open_tier(dir / "t");
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->block_size(), 4096u);
  // Inline, exactly one block, one byte over, and many pieces, each handed
  // over in parts that do not line up with the pieces.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}, std::size_t{50'000}}) {
    const Blob value = pattern(size, static_cast<std::uint8_t>(size));
    const std::size_t cut1 = size / 3, cut2 = size / 3 + size / 5;
    const ByteSpan parts[] = {ByteSpan(value).subspan(0, cut1), ByteSpan(value).subspan(cut1, cut2 - cut1),
                              ByteSpan(value).subspan(cut2)};
    const std::string key = "k" + std::to_string(size);
    ASSERT_TRUE(tier->put(key_of(key), parts).has_value());
    EXPECT_EQ(get(*tier, key), value) << size;
  }
  EXPECT_EQ(get(*tier, "absent"), std::nullopt);
}

TEST(RocksDbTier, ReplacingAndRemoving) {
  nolu::testing::TempDir dir;
  auto tier = open_tier(dir / "t");
  put(*tier, "k", pattern(20'000, 1));
  put(*tier, "k", pattern(10, 2));  // pieced, then inline
  EXPECT_EQ(get(*tier, "k"), pattern(10, 2));
  put(*tier, "k", pattern(9'000, 3));
  EXPECT_EQ(get(*tier, "k"), pattern(9'000, 3));
  ASSERT_TRUE(tier->remove(key_of("k")).has_value());
  EXPECT_EQ(get(*tier, "k"), std::nullopt);
  ASSERT_TRUE(tier->remove(key_of("never")).has_value());
}

TEST(RocksDbTier, KeysThatExtendEachOtherStayApart) {
  nolu::testing::TempDir dir;
  auto tier = open_tier(dir / "t");
  // Without the length prefix, the head of "ab\x01\0\0\0" would be the
  // first piece key of "ab".
  const std::string a = "ab";
  const std::string b("ab\x01\0\0\0", 6);
  put(*tier, a, pattern(10'000, 1));
  put(*tier, b, pattern(5, 2));
  EXPECT_EQ(get(*tier, a), pattern(10'000, 1));
  EXPECT_EQ(get(*tier, b), pattern(5, 2));
}

TEST(RocksDbTier, ValueLargerThanTheTierIsNotStoredAndDropsTheOldOne) {
  nolu::testing::TempDir dir;
  auto tier = open_tier(dir / "t", 10'000);
  put(*tier, "k", pattern(100));
  put(*tier, "k", pattern(10'001));
  EXPECT_EQ(get(*tier, "k"), std::nullopt);
}

TEST(RocksDbTier, ReopeningKeepsValuesUnlessWiped) {
  nolu::testing::TempDir dir;
  {
    auto tier = open_tier(dir / "t");
    put(*tier, "small", pattern(100));
    put(*tier, "large", pattern(30'000));
  }
  {
    auto tier = open_tier(dir / "t");
    EXPECT_EQ(get(*tier, "small"), pattern(100));
    EXPECT_EQ(get(*tier, "large"), pattern(30'000));
  }
  auto wiped = open_tier(dir / "t", 64 * kMiB, 4096, /*wipe=*/true);
  EXPECT_EQ(get(*wiped, "small"), std::nullopt);
  EXPECT_EQ(get(*wiped, "large"), std::nullopt);
}

// Edits the closed store's records behind the tier's back.
void edit_raw(const std::filesystem::path& dir, const std::function<void(rocksdb::DB&)>& edit) {
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dir.string(), &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  edit(*db);
}

TEST(RocksDbTier, AValueMissingAPieceOrHoldingAnotherWritesPieceIsAMiss) {
  const Blob key_bytes{0x00, 'k'};  // "k" in the shared namespace
  const std::string piece1 = framing::piece_key(key_bytes, 1);
  struct Case {
    const char* name;
    std::function<void(rocksdb::DB&, const std::string& earlier_piece)> damage;
  };
  const Case cases[] = {
      {"evicted piece", [&](rocksdb::DB& db, const std::string&) {
         ASSERT_TRUE(db.Delete(rocksdb::WriteOptions(), piece1).ok());
       }},
      {"piece of an earlier write", [&](rocksdb::DB& db, const std::string& earlier) {
         ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), piece1, earlier).ok());
       }},
  };
  for (const Case& c : cases) {
    nolu::testing::TempDir dir;
    std::string earlier_piece;
    {
      auto tier = open_tier(dir / "t");
      put(*tier, "k", pattern(12'000, 1));
    }
    edit_raw(dir / "t", [&](rocksdb::DB& db) { ASSERT_TRUE(db.Get({}, piece1, &earlier_piece).ok()); });
    {
      auto tier = open_tier(dir / "t");
      put(*tier, "k", pattern(12'000, 2));  // same length, new nonce
    }
    edit_raw(dir / "t", [&](rocksdb::DB& db) { c.damage(db, earlier_piece); });
    auto tier = open_tier(dir / "t");
    EXPECT_EQ(get(*tier, "k"), std::nullopt) << c.name;
  }
}

TEST(RocksDbTier, OldestDataGoesWhenTheCapacityIsReached) {
  nolu::testing::TempDir dir;
  // 8 MiB of table files at most; memtables of 4 MiB flush as the writes go.
  auto tier = open_tier(dir / "t", 8 * kMiB, 64 * 1024);
  Blob value(256 * 1024);  // incompressible, so the files are as large as the data
  std::mt19937 rng(7);
  for (auto& b : value) b = static_cast<std::uint8_t>(rng());
  for (int i = 0; i < 160; ++i) put(*tier, "k" + std::to_string(i), value);  // 40 MiB
  // Flushes and FIFO deletions run in the background.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (get(*tier, "k0") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(get(*tier, "k0"), std::nullopt);
  EXPECT_EQ(get(*tier, "k159"), value);
  EXPECT_LE(tier->usage(), 8 * kMiB + 4 * kMiB);  // at most one file over
}

TEST(RocksDbTier, FilesAreOwnerOnly) {
  nolu::testing::TempDir dir;
  {
    auto tier = open_tier(dir / "a" / "t");
    put(*tier, "k", pattern(100'000));
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    const auto mode = st.st_mode & 0777;
    EXPECT_EQ(mode & 077, 0u) << entry.path() << " has mode " << std::oct << mode;
  }
}

TEST(RocksDbTier, OpeningsInOneProcessShareTheStoreUnlessIsolated) {
  nolu::testing::TempDir dir;
  auto a = open_tier(dir / "t");
  auto b = open_tier(dir / "t");
  auto isolated = open_rocksdb_tier(RocksDbTierOptions{dir / "t", kMiB, 4096, /*wipe=*/true, /*isolated=*/true});
  ASSERT_TRUE(isolated.has_value() && *isolated);
  put(*a, "k", pattern(10, 1));
  EXPECT_EQ(get(*b, "k"), pattern(10, 1));
  // The isolated opening neither wiped the shared data nor sees it.
  EXPECT_EQ(get(**isolated, "k"), std::nullopt);
  put(**isolated, "k", pattern(10, 2));
  EXPECT_EQ(get(*a, "k"), pattern(10, 1));
  EXPECT_EQ(get(**isolated, "k"), pattern(10, 2));
}

TEST(RocksDbTier, OpeningsHeldInFlightAtOnceShareEachDirectorysStore) {
  // Openings of different directories run side by side; two of one
  // directory at once must still end with one store between them.
  nolu::testing::TempDir dir;
  constexpr int kDirs = 4;
  constexpr int kPerDir = 3;
  std::vector<std::shared_ptr<DiskTier>> tiers(kDirs * kPerDir);
  std::atomic<int> waiting{kDirs * kPerDir};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDirs * kPerDir; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      auto tier = open_rocksdb_tier(RocksDbTierOptions{dir / std::to_string(i % kDirs), 64 * kMiB, 4096, false});
      if (tier) tiers[i] = *tier;
    });
  }
  for (auto& t : threads) t.join();
  for (int d = 0; d < kDirs; ++d) {
    ASSERT_TRUE(tiers[d]) << "directory " << d;
    put(*tiers[d], "k", pattern(100, static_cast<std::uint8_t>(d)));
  }
  for (int i = 0; i < kDirs * kPerDir; ++i) {
    ASSERT_TRUE(tiers[i]) << "opening " << i;
    EXPECT_EQ(get(*tiers[i], "k"), pattern(100, static_cast<std::uint8_t>(i % kDirs))) << "opening " << i;
  }
}

TEST(RocksDbTier, ClosingEveryStoreAtExitKeepsWhatWasWrittenAndFailsLaterCalls) {
  nolu::testing::TempDir dir;
  auto a = open_tier(dir / "a");
  auto shared = open_tier(dir / "a");
  auto b = open_tier(dir / "b");
  put(*a, "k", pattern(30'000, 3));
  put(*b, "k", pattern(100, 4));

  close_open_disk_tiers();
  // The tiers are still held; their databases are closed, not reopened.
  for (DiskTier* tier : {a.get(), shared.get(), b.get()}) {
    EXPECT_FALSE(tier->get(key_of("k")).has_value());
    const Blob value = pattern(10);
    const ByteSpan parts[] = {value};
    EXPECT_FALSE(tier->put(key_of("k"), parts).has_value());
    EXPECT_FALSE(tier->remove(key_of("k")).has_value());
    EXPECT_EQ(tier->usage(), 0u);
  }
  // Their locks are released and their memtables were written out: a new
  // opening (another process, the next start) finds both values.
  auto reopened_a = open_tier(dir / "a");
  auto reopened_b = open_tier(dir / "b");
  EXPECT_EQ(get(*reopened_a, "k"), pattern(30'000, 3));
  EXPECT_EQ(get(*reopened_b, "k"), pattern(100, 4));
  a.reset();
  shared.reset();
  b.reset();
  EXPECT_EQ(get(*reopened_a, "k"), pattern(30'000, 3));
}

TEST(RocksDbTier, ADirectoryAnotherProcessHoldsGivesNoTier) {
  nolu::testing::TempDir dir;
  { auto tier = open_tier(dir / "t"); }
  auto holder = std::make_unique<nolu::testing::LockHeldByChild>(dir / "t");

  log::ScopedCapture capture;
  for (bool wipe : {false, true}) {
    auto tier = open_rocksdb_tier(RocksDbTierOptions{dir / "t", kMiB, 4096, wipe});
    ASSERT_TRUE(tier.has_value()) << tier.error().to_string();
    EXPECT_EQ(*tier, nullptr);
  }
  EXPECT_EQ(capture->find(log::Level::Warn, "nolufs_core::hybrid_cache",
                          "disk cache directory in use by another process — running without a disk tier")
                .size(),
            2u);
  holder.reset();
  EXPECT_TRUE(std::filesystem::exists(dir / "t" / "CURRENT"));  // not wiped under its holder
}

TEST(RocksDbTier, ADirectoryThatCannotBeMadeGivesNoTier) {
  nolu::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  log::ScopedCapture capture;
  auto tier = open_rocksdb_tier(RocksDbTierOptions{dir / "file" / "t", kMiB, 4096, false});
  ASSERT_TRUE(tier.has_value()) << tier.error().to_string();
  EXPECT_EQ(*tier, nullptr);
  EXPECT_TRUE(capture->contains(log::Level::Warn, "nolufs_core::hybrid_cache",
                                "disk cache directory cannot be made — running without a disk tier"));
  std::string kept;
  std::ifstream(dir / "file") >> kept;
  EXPECT_EQ(kept, "x");
}

TEST(RocksDbTier, ACorruptStoreIsStartedAfresh) {
  nolu::testing::TempDir dir;
  {
    auto tier = open_tier(dir / "t");
    put(*tier, "k", pattern(100));
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir / "t")) {
    if (entry.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(entry.path(), std::ios::trunc) << "not a manifest at all, just some bytes";
    }
  }
  log::ScopedCapture capture;
  auto tier = open_tier(dir / "t");
  ASSERT_TRUE(tier);
  EXPECT_TRUE(capture->contains(log::Level::Warn, "nolufs_core::hybrid_cache", "disk cache unreadable — starting it afresh"));
  EXPECT_EQ(get(*tier, "k"), std::nullopt);
  put(*tier, "k", pattern(5));
  EXPECT_EQ(get(*tier, "k"), pattern(5));
}

// Damage as it happens to a cache directory left on disk (a crash, a full
// disk, a user's cleanup, a stray file or directory): every kind opens
// afresh, empty and working, with one warning, and a link is never
// followed out of the cache directory.
TEST(RocksDbTier, ADamagedStoreIsStartedAfreshWhateverTheDamage) {
  namespace fs = std::filesystem;
  const auto files_named = [](const fs::path& dir, std::string_view prefix_or_suffix, bool suffix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      const bool hit = suffix ? name.size() >= prefix_or_suffix.size() &&
                                    name.compare(name.size() - prefix_or_suffix.size(), std::string::npos,
                                                 prefix_or_suffix) == 0
                              : name.rfind(prefix_or_suffix, 0) == 0;
      if (hit) out.push_back(entry.path());
    }
    return out;
  };
  const auto cut_to = [](const fs::path& file, double fraction) {
    fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * fraction));
  };
  // Outside the tier's directory: links point here, and it must survive.
  nolu::testing::TempDir outside;
  std::ofstream(outside / "precious") << "keep me";
  const auto replace_by_dir = [](const fs::path& file) {
    fs::remove(file);
    fs::create_directories(file / "x");
  };
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
    // RocksDB itself recovers from a manifest cut at a record boundary, so
    // that damage may open without a wipe.
    bool may_open_as_is = false;
  };
  const Damage damages[] = {
      {"a table file cut to half", [&](const fs::path& d) { for (auto& f : files_named(d, ".sst", true)) cut_to(f, 0.5); }},
      {"a table file cut to 0 bytes", [&](const fs::path& d) { for (auto& f : files_named(d, ".sst", true)) cut_to(f, 0); }},
      {"CURRENT emptied", [&](const fs::path& d) { cut_to(d / "CURRENT", 0); }},
      {"MANIFEST deleted", [&](const fs::path& d) { for (auto& f : files_named(d, "MANIFEST-", false)) fs::remove(f); }},
      {"MANIFEST cut to half",
       [&](const fs::path& d) { for (auto& f : files_named(d, "MANIFEST-", false)) cut_to(f, 0.5); }, true},
      {"CURRENT garbage", [&](const fs::path& d) { std::ofstream(d / "CURRENT", std::ios::trunc) << "garbage\n"; }},
      {"CURRENT a non-empty directory", [&](const fs::path& d) { replace_by_dir(d / "CURRENT"); }},
      {"LOCK a non-empty directory", [&](const fs::path& d) { replace_by_dir(d / "LOCK"); }},
      {"a table file a non-empty directory", [&](const fs::path& d) { replace_by_dir(files_named(d, ".sst", true)[0]); }},
      {"CURRENT a link out of the cache",
       [&](const fs::path& d) {
         fs::remove(d / "CURRENT");
         fs::create_symlink(outside / "precious", d / "CURRENT");
       }},
      {"the directory a file",
       [&](const fs::path& d) {
         fs::remove_all(d);
         std::ofstream(d) << "a file";
       }},
      {"the directory a link out of the cache",
       [&](const fs::path& d) {
         fs::remove_all(d);
         fs::create_symlink(outside.path(), d);
       }},
  };
  std::mt19937_64 rng(7);
  Blob noise(256 * 1024);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    nolu::testing::TempDir dir;
    {
      auto tier = open_tier(dir / "t");
      ASSERT_TRUE(tier);
      for (int i = 0; i < 8; ++i) put(*tier, "k" + std::to_string(i), noise);
    }
    ASSERT_FALSE(files_named(dir / "t", ".sst", true).empty()) << "the clean close leaves table files";
    damage.apply(dir / "t");

    for (int start = 0; start < 2; ++start) {
      log::ScopedCapture capture;
      auto opened = open_rocksdb_tier(RocksDbTierOptions{dir / "t", 64 * kMiB, 4096, false});
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      const auto warnings =
          capture->find(log::Level::Warn, "nolufs_core::hybrid_cache", "disk cache unreadable — starting it afresh");
      if (damage.may_open_as_is || start == 1) {
        EXPECT_LE(warnings.size(), start == 1 ? 0u : 1u) << "start " << start;
      } else {
        EXPECT_EQ(warnings.size(), 1u);
      }
      ASSERT_NE(*opened, nullptr);
      DiskTier& tier = **opened;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "t")));
      if (start == 0) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(get(tier, "k" + std::to_string(i)), std::nullopt);
        put(tier, "k0", pattern(5000, 3));
      }
      // The next start finds what this one stored.
      EXPECT_EQ(get(tier, "k0"), pattern(5000, 3));
    }
    std::string kept;
    std::getline(std::ifstream(outside / "precious"), kept);
    EXPECT_EQ(kept, "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}

// The full-disk cases run in a fresh process each (gtest's threadsafe
// death tests re-run the binary), where an abort or a signal fails the test
// instead of killing the runner. Not a forked child: this process has
// RocksDB's background threads from other tests, and a child without them
// waits forever for a flush. Exit code 0: as it should be; 77: no
// filesystem could be mounted here (the reason on stderr).
constexpr int kCannotMount = 77;
bool as_it_should_be(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kCannotMount);
}

int report_failure(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Opening on a full disk, a cache left there by an earlier start.
int open_on_a_full_disk(nolu::testing::SmallFs::Kind kind, std::uint64_t leave) {
  using nolu::testing::SmallFs;
  auto mounted = SmallFs::mount(kind, 32 * kMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return kCannotMount;
  }
  SmallFs& disk = *std::get<std::unique_ptr<SmallFs>>(mounted);
  const std::filesystem::path cache = disk / "cache";
  const std::string kept_name = "kept";
  const ByteSpan kept_key = key_of(kept_name);
  const Blob kept = pattern(3000);
  const ByteSpan kept_parts[] = {kept};
  {
    auto tier = open_rocksdb_tier(RocksDbTierOptions{cache / "blobs", 4 * kMiB, 4096, false});
    if (!tier || *tier == nullptr || !(*tier)->put(kept_key, kept_parts)) return report_failure("no tier with room");
  }
  disk.fill(leave);

  log::ScopedCapture capture;
  for (const char* name : {"blobs", "trees", "conflicts"}) {
    auto tier = open_rocksdb_tier(RocksDbTierOptions{cache / name, 4 * kMiB, 4096, /*wipe=*/true});
    if (!tier) return report_failure(std::string(name) + ": " + tier.error().to_string());
    if (*tier != nullptr) return report_failure(std::string(name) + ": opened on a full disk");
  }
  const auto warnings = capture->find(log::Level::Warn, "nolufs_core::hybrid_cache",
                                      "no room for the disk cache — running without a disk tier");
  if (warnings.size() != 1) return report_failure(std::to_string(warnings.size()) + " warnings");

  // Nothing was wiped: a start with room finds what the cache held.
  disk.unfill();
  auto tier = open_rocksdb_tier(RocksDbTierOptions{cache / "blobs", 4 * kMiB, 4096, false});
  if (!tier || *tier == nullptr) return report_failure("no tier once the disk has room");
  auto got = (*tier)->get(kept_key);
  if (!got || *got != kept) return report_failure("the cache lost what it held");
  return 0;
}

// A store that fills its disk while it runs.
int fill_a_disk(nolu::testing::SmallFs::Kind kind) {
  using nolu::testing::SmallFs;
  auto mounted = SmallFs::mount(kind, 48 * kMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return kCannotMount;
  }
  const SmallFs& disk = *std::get<std::unique_ptr<SmallFs>>(mounted);
  auto tier = open_rocksdb_tier(RocksDbTierOptions{disk / "blobs", 1024 * kMiB, 4096, false});
  if (!tier || *tier == nullptr) return report_failure("no tier");
  Blob value(256 * 1024);  // incompressible
  std::mt19937_64 rng(11);
  for (auto& b : value) b = static_cast<std::uint8_t>(rng());
  const ByteSpan parts[] = {value};
  int refused = 0;
  for (int i = 0; i < 400 && refused < 20; ++i) {
    if (!(*tier)->put(key_of("k" + std::to_string(i)), parts)) ++refused;
  }
  if (refused == 0) return report_failure("the disk never filled");
  auto first = (*tier)->get(key_of("k0"));
  if (!first || *first != value) return report_failure("a stored value lost");
  return 0;
}

// A full disk: opening must not get as far as RocksDB writing there (its
// own log writer aborts the process when the disk is full), so each tier
// is left out, with one warning for the volume however many tiers, and the
// directory stays as it was (no wipe, not even for a tier that asks for
// one) for a start with room.
TEST(RocksDbTierOnAFullDisk, NoRoomLeavesTheTierOutAndTheDirectoryAsItWas) {
  using nolu::testing::SmallFs;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const SmallFs::Kind kind : {SmallFs::Kind::Ext4, SmallFs::Kind::Tmpfs}) {
    for (const std::uint64_t leave : {std::uint64_t{0}, std::uint64_t{64 * 1024}, std::uint64_t{512 * 1024}}) {
      SCOPED_TRACE(std::string(kind == SmallFs::Kind::Ext4 ? "ext4" : "tmpfs") + " with " + std::to_string(leave) +
                   " bytes free");
      EXPECT_EXIT(::_exit(open_on_a_full_disk(kind, leave)), as_it_should_be, "");
    }
  }
}

// A store that fills its disk while it runs fails its writes (the engine
// logs and drops them), never the process, and what it held stays
// readable.
TEST(RocksDbTierOnAFullDisk, FillingTheDiskFailsWritesNotTheProcess) {
  using nolu::testing::SmallFs;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const SmallFs::Kind kind : {SmallFs::Kind::Ext4, SmallFs::Kind::Tmpfs}) {
    SCOPED_TRACE(kind == SmallFs::Kind::Ext4 ? "ext4" : "tmpfs");
    EXPECT_EXIT(::_exit(fill_a_disk(kind)), as_it_should_be, "");
  }
}

}  // namespace
}  // namespace nolu::hybrid_cache
