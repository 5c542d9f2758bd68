// Construction of the inode layer without a custom layout: numbers, the
// root, organisation directories, local directories, the write-back buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "ll_fixture.hpp"
#include "lock_in_child.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/sys.hpp"
#include "prefetch/prefetch.hpp"
#include "temp_dir.hpp"

namespace nolu::core {
namespace {

using test::build_layer;
using test::offline_config;

// Gives only the permission bits, so results compare directly with values such as 0700: the mask
// drops the file type and the setuid, setgid and sticky bits. A failed stat is recorded as a test
// failure naming the path, but doesn't stop the caller.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The smallest layer: one entry in the table, and the counter at 2, which is the number the next
// test sees its first organisation get.
TEST(ConstructionTest, NoOrganisationsGiveTheRootAlone) {
  auto built = build_layer(offline_config({}));
  ASSERT_TRUE(built) << built.error().to_string();
  const InodeStore& inodes = core::inodes(*built);
  EXPECT_EQ(inodes.itable.size(), 1u);
  EXPECT_EQ(names(*built).next_ino(), 2u);
  const InoEntry root = inodes.itable.get(NoluLL::kRoot).value();
  EXPECT_TRUE(root.pinned);
  EXPECT_FALSE(root.attrs.parent);
  EXPECT_EQ(root.attrs.kind, INodeType::Directory);
  EXPECT_EQ(root.attrs.perm, 0755);
  EXPECT_EQ(root.backing.kind(), Backing::Kind::Empty);
  EXPECT_NE(file_wal(*built), nullptr);

  // Both references must stay in named variables until the count is read; a temporary would
  // already have given its count back. Exactly 2 also shows that construction leaves no count of
  // its own on the root, which stays loaded because it is pinned.
  ActiveInodeAddr a = built->root();
  ActiveInodeAddr b = built->root();
  EXPECT_EQ(inodes.itable.get(NoluLL::kRoot)->refcount, 2u);
}

// Numbers follow an organisation's place in the configuration: "one" gets 2, "two" would get 3 and
// "three" gets 4. The failed client leaves 3 as a gap with no entry, and the counter still ends at
// 5, so a failure doesn't shift the numbers after it.
TEST(ConstructionTest, AnOrganisationWhoseClientFailsIsSkippedButKeepsItsNumber) {
  NoluConfig config = offline_config({"one", "two", "three"});
  config.orgs[1].api_key = platform::SecretString("bad\nkey");  // no valid header
  config.orgs[0].repos.push_back(RepoOptions{"frozen", std::nullopt, true});

  // Capturing has to start before the build, since the message is logged during construction.
  log::ScopedCapture capture;
  auto built = build_layer(std::move(config));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->org_dir_addr("one"), 2u);
  EXPECT_FALSE(built->org_dir_addr("two"));
  EXPECT_EQ(built->org_dir_addr("three"), 4u);
  EXPECT_FALSE(inodes(*built).itable.contains(3));
  EXPECT_EQ(names(*built).next_ino(), 5u);
  const auto events = capture->events();
  std::size_t errors = 0;
  for (const auto& e : events) errors += e.level == log::Level::Error;
  EXPECT_EQ(errors, 1u);
  EXPECT_TRUE(capture->contains(log::Level::Error, kLLInitTarget,
                                "failed to create a nolu client for org two. skipping..."));

  // Registered with the data layer: read-only names, and only the
  // organisations that built.
  EXPECT_TRUE(built->data()->keys().is_repo_readonly("one", "frozen"));
  EXPECT_TRUE(built->data()->has_org_sync("three"));
  EXPECT_FALSE(built->data()->has_org_sync("two"));
  // 2 is the number org_dir_addr gave for "one" above. An organisation directory hangs off the
  // root and lies outside any repository mount, hence no origin.
  const InoEntry one = inodes(*built).itable.get(2).value();
  EXPECT_EQ(one.name, "one");
  EXPECT_EQ(one.attrs.parent, NoluLL::kRoot);
  EXPECT_TRUE(one.pinned);
  EXPECT_FALSE(one.origin());
}

TEST(ConstructionTest, APrefetcherExistsOnlyWhenPrefetchingIsOn) {
  NoluConfig on = offline_config();
  on.prefetch_enabled = true;
  on.prefetch_concurrency = 3;
  auto with = build_layer(std::move(on));
  ASSERT_TRUE(with);
  const auto& prefetcher = core::prefetcher(*with);
  // Fatal on null, because the next checks dereference the prefetcher.
  ASSERT_NE(prefetcher, nullptr);
  EXPECT_EQ(prefetcher->settings().concurrency, 3u);
  EXPECT_EQ(prefetcher->blob_budget(), with->data()->blob_budget());

  auto without = build_layer(offline_config());
  ASSERT_TRUE(without);
  EXPECT_EQ(core::prefetcher(*without), nullptr);
}

// Unlike a client that can't be made, which costs only its own organisation, a name registered
// twice fails the whole layer.
TEST(ConstructionTest, DuplicateOrganisationsFailTheConstruction) {
  log::ScopedCapture capture;
  auto built = build_layer(offline_config({"acme", "acme"}));
  ASSERT_FALSE(built);
  // rfind with start 0 can match only at the beginning, so this is a prefix test; the location
  // that follows "(at " is left out of the comparison.
  EXPECT_EQ(built.error().to_string().rfind("internal nolu bug: org directory acme already registered (at ", 0), 0u);
  EXPECT_FALSE(capture->find(log::Level::Debug, kLLInitTarget, "construction failed").empty());
}

TEST(ConstructionTest, AnInvalidLayoutChoiceFailsBeforeAnythingIsBuilt) {
  NoluConfig config = offline_config({"a", "b"});
  config.layout = LayoutSpec{};  // two organisations and none selected
  auto built = build_layer(std::move(config));
  ASSERT_FALSE(built);
  // get answers null for any other kind of error, so this pins the kind and not the wording.
  EXPECT_NE(built.error().get<LLError::InvalidConfig>(), nullptr) << built.error().debug_string();
}

TEST(ConstructionTest, WithoutADiskCacheLocalDirectoriesArePrivateAndGoWithTheLayer) {
  // Declared outside the block so the paths can still be looked up once the layer is gone.
  std::filesystem::path ephemeral;
  std::filesystem::path wal;
  {
    auto built = build_layer(offline_config());
    ASSERT_TRUE(built);
    // The heap's chunks live in "heap_chunks" inside the private directory.
    const std::filesystem::path chunks = core::ephemeral(*built).mmap_heap().dir();
    // Fatal, because parent_path below is the private directory only if the heap really sits one
    // level down.
    ASSERT_EQ(chunks.filename(), "heap_chunks");
    ephemeral = chunks.parent_path();
    wal = file_wal(*built)->heap().dir();
    EXPECT_EQ(inodes(*built).conflicts.has_disk_tier(), false);

    // "{prefix}-{pid}-{n}-" and a random suffix; the buffer's directory
    // takes the next number of the same counter.
    const std::string pid = std::to_string(::getpid());
    std::smatch e;
    std::smatch w;
    // The names need variables of their own: an smatch keeps iterators into the text it matched,
    // and regex_match doesn't accept a temporary string with one.
    const std::string e_name = ephemeral.filename().string();
    const std::string w_name = wal.filename().string();
    ASSERT_TRUE(std::regex_match(e_name, e, std::regex("nolufs-ephemeral-" + pid + "-([0-9]+)-[A-Za-z0-9]{6}")))
        << e_name;
    ASSERT_TRUE(std::regex_match(w_name, w, std::regex("nolufs-wal-" + pid + "-([0-9]+)-[A-Za-z0-9]{6}"))) << w_name;
    // Other layers built in this process may have moved the counter, so only the difference is
    // fixed: a heap directory numbered 4 means a buffer directory numbered 5.
    EXPECT_EQ(std::stoull(w[1]), std::stoull(e[1]) + 1);
    EXPECT_EQ(ephemeral.parent_path(), platform::sys::system_temp_dir());
    EXPECT_EQ(mode_of(ephemeral), 0700u);
    EXPECT_EQ(mode_of(wal), 0700u);
  }
  // The layer was destroyed at the end of the block, and both directories must have gone with it.
  EXPECT_FALSE(std::filesystem::exists(ephemeral));
  EXPECT_FALSE(std::filesystem::exists(wal));
}

TEST(ConstructionTest, WithADiskCacheLocalDirectoriesLiveInIt) {
  // Declared before the layer and so destroyed after it.
  nolu::testing::TempDir cache;
  NoluConfig config = offline_config();
  config.cache.disk = DiskCacheConfig::automatic(cache / "cache");
  auto built = build_layer(std::move(config));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(ephemeral(*built).mmap_heap().dir(), cache / "cache" / "ephemeral" / "heap_chunks");
  EXPECT_EQ(file_wal(*built)->heap().dir(), cache / "cache" / "wal");
  EXPECT_TRUE(inodes(*built).conflicts.has_disk_tier());
  EXPECT_TRUE(std::filesystem::is_directory(cache / "cache" / "conflicts"));
  EXPECT_EQ(mode_of(cache / "cache" / "ephemeral"), 0700u);
  // The configured directory is the cache's, not a private one: it stays
  // when the layer goes.
  built.value() = NoluLL(nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(cache / "cache" / "ephemeral"));
}

TEST(ConstructionTest, AConflictTierHeldByAnotherProcessLeavesTheCacheInMemory) {
  nolu::testing::TempDir cache;
  NoluConfig config = offline_config();
  config.cache.disk = DiskCacheConfig::automatic(cache / "cache");
  { ASSERT_TRUE(build_layer(config)); }  // leaves the tier's files behind
  // Taken after the first layer has gone and before the second is built, then held to the end of
  // the test, so the second layer meets existing files under a foreign lock.
  nolu::testing::LockHeldByChild held(cache / "cache" / "conflicts");

  log::ScopedCapture capture;
  auto built = build_layer(std::move(config));
  ASSERT_TRUE(built) << built.error().to_string();
  // The lock costs the layer only its disk tier: construction succeeds, and a warning is logged on
  // the way.
  EXPECT_FALSE(inodes(*built).conflicts.has_disk_tier());
  bool warned = false;
  for (const auto& e : capture->events()) warned |= e.level == log::Level::Warn;
  EXPECT_TRUE(warned);
}

TEST(ConstructionTest, TheWriteBackBufferReachesTheLayerOnlyWhileItLives) {
  auto built = build_layer(offline_config());
  ASSERT_TRUE(built);
  // This shared pointer keeps the buffer, and the backend referred to below, alive after the layer
  // is dropped.
  std::shared_ptr<FileWal> wal = file_wal(*built);
  const NoluWalBackend& backend = wal->backend();
  ASSERT_TRUE(backend.reach());
  // Replacing the layer with an empty one destroys the real one while the buffer lives on, the
  // state in which a late backend call must fail cleanly.
  built.value() = NoluLL(nullptr);
  auto gone = backend.reach();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string().rfind("internal nolu bug: NoluLL dropped before WAL backend call (at ", 0), 0u);
  auto load = platform::block_on(backend.load(FileWalKey{1, 1, RepoId{0}}));
  ASSERT_FALSE(load);
  // load passes on the error reach gives, so both report the dropped layer alike.
  EXPECT_EQ(load.error(), gone.error());
  // pin has no error to return, so it answers with a reference that counts nothing.
  EXPECT_FALSE(backend.pin(FileWalKey{1, 1, RepoId{0}}).counted());
}

}  // namespace
}  // namespace nolu::core
