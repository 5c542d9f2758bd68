/*
 * Tests a table, one for each repository, from a path to the blob ids a conflict adds and removes.
 * The tests pass input records to a replacement and compare a later lookup with the expected id
 * lists. Both calls take the RepoKeys, which decides the key a repository's table is filed under,
 * so registering an identity changes which table a lookup finds. The last test reads from several
 * threads while the table is being replaced.
 */
#include "nolu_data/conflict_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace nolu::core {
namespace {

using sdk::ConflictInfo;

// Fills the whole id with one byte, so different numbers give different ids and the tests can
// write ids as small integers.
vcs::BlobOid blob(std::uint8_t n) {
  vcs::BlobOid oid;
  oid.value.fill(n);
  return oid;
}

// Builds the expected side of a comparison. The lists keep the order given.
PathConflictOids oids(std::vector<std::uint8_t> adds, std::vector<std::uint8_t> removes) {
  PathConflictOids out;
  for (auto a : adds) out.adds.push_back(blob(a));
  for (auto r : removes) out.removes.push_back(blob(r));
  return out;
}

// Builds the input side from the same numbers: info("a", {1}, {}) is stored as what oids({1}, {})
// expects.
ConflictInfo info(std::string path, std::vector<std::uint8_t> adds, std::vector<std::uint8_t> removes) {
  ConflictInfo c;
  c.path = std::move(path);
  for (auto a : adds) c.adds.push_back(blob(a));
  for (auto r : removes) c.removes.push_back(blob(r));
  return c;
}

TEST(ConflictMaps, NothingIsConflictedBeforeTheFirstReplacement) {
  RepoKeys keys;
  ConflictMaps maps;
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", "a.txt"), std::nullopt);
}

TEST(ConflictMaps, LookupsFindExactlyThePathsTheServiceWrote) {
  RepoKeys keys;
  ConflictMaps maps;
  // The two "dup" records share no ids, so merging them would show: adds would be 1, 2, 7 and not
  // just 7.
  maps.replace_conflict_map(keys, "acme", "web",
                            {info("dir/a.txt", {1, 2}, {3}), info("big", {1, 2, 3}, {4, 5}),
                             info("dup", {1, 2}, {3}), info("dup", {7}, {})});
  struct Case {
    const char* path;
    std::optional<PathConflictOids> expected;
  };
  const Case cases[] = {
      {"dir/a.txt", oids({1, 2}, {3})},
      {"big", oids({1, 2, 3}, {4, 5})},  // beyond the inline room, order kept
      {"dup", oids({7}, {})},            // the later record wins
      {"/dir/a.txt", std::nullopt},      // no normalisation
      {"dir//a.txt", std::nullopt},
      {"dir", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", c.path), c.expected) << c.path;
  // Other repositories have no map.
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "api", "dir/a.txt"), std::nullopt);
}

TEST(ConflictMaps, ReplacementSwapsTheWholeMap) {
  RepoKeys keys;
  ConflictMaps maps;
  maps.replace_conflict_map(keys, "acme", "web", {info("a", {1, 2}, {3}), info("b", {4, 5}, {6})});
  maps.replace_conflict_map(keys, "acme", "web", {info("b", {8, 9}, {})});
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", "a"), std::nullopt);
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", "b"), oids({8, 9}, {}));
  // An empty replacement is valid and leaves the repository with no conflicts.
  maps.replace_conflict_map(keys, "acme", "web", {});
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", "b"), std::nullopt);
}

TEST(ConflictMaps, MapsFollowTheRepositoryKey) {
  RepoKeys keys;
  ConflictMaps maps;
  maps.replace_conflict_map(keys, "acme", "web", {info("a", {1}, {})});
  // From here on acme/web is looked up by id.
  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"r1", "acme", std::string("web")}).has_value());
  // The map filed under the name is not moved; the id key starts empty.
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", "a"), std::nullopt);
  maps.replace_conflict_map(keys, "acme", "web", {info("a", {2}, {})});
  EXPECT_EQ(maps.get_conflict_oids(keys, "acme", "web", "a"), oids({2}, {}));
}

TEST(ConflictMaps, ReadersSeeTheOldOrTheNewEntryWhole) {
  RepoKeys keys;
  ConflictMaps maps;
  const auto old_entry = oids({1, 2}, {3});
  const auto new_entry = oids({4, 5, 6}, {7, 8});
  maps.replace_conflict_map(keys, "acme", "web", {info("p", {1, 2}, {3})});
  std::atomic<bool> stop{false};
  // Readers count bad results and the main thread asserts once, after they have joined.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto got = maps.get_conflict_oids(keys, "acme", "web", "p");
        // "p" is in both tables and the first was stored before the readers start, so a missing
        // entry is an error too. The two entries share no ids and differ in list lengths, so a
        // mixture of them equals neither.
        if (!got || (*got != old_entry && *got != new_entry)) torn.fetch_add(1);
      }
    });
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      // The extra "q" makes the table change size as well as content on each swap.
      maps.replace_conflict_map(keys, "acme", "web", {info("p", {4, 5, 6}, {7, 8}), info("q", {1}, {})});
    } else {
      maps.replace_conflict_map(keys, "acme", "web", {info("p", {1, 2}, {3})});
    }
  }
  stop = true;
  // The readers use locals by reference, so they must end before the count is read and the locals
  // go out of scope.
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nolu::core
