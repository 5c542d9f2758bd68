// Batch stat against the fake service: a snapshot pinned to the checkout,
// or nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "store_fixture.hpp"

namespace nolu::core {
namespace {

class BatchStat : public test::StoreFakeTest {
 protected:
  Result<std::optional<BatchStatSnapshot>, DataError> stat(std::vector<std::string> paths) {
    return run(data_->batch_stat("acme", "widgets", std::move(paths)));
  }
  std::shared_ptr<RepoStateLock> state_lock() {
    auto entry = data_->repo_entry("acme", "widgets");
    EXPECT_TRUE(entry);
    return entry ? entry->state : nullptr;
  }
};

TEST_F(BatchStat, EntriesInTheServicesOrderUnderAHeldRead) {
  const auto seeded = seed_and_load({{"docs/guide.md", "guide\n"}});
  auto snapshot = stat({"docs/guide.md", "missing.txt", "docs", "README.md"});
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  ASSERT_TRUE(snapshot->has_value());
  const auto& entries = (*snapshot)->entries;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, "docs/guide.md");
  ASSERT_TRUE(entries[0].entry);
  EXPECT_EQ(entries[0].entry->size, 6u);
  EXPECT_EQ(entries[1].path, "missing.txt");
  EXPECT_FALSE(entries[1].entry);
  ASSERT_TRUE(entries[2].entry);
  EXPECT_EQ(entries[2].entry->entry_type, INodeType::Directory);
  EXPECT_EQ((*snapshot)->checkout().commit_id, sdk::test::commit_from_hex(seeded["commit_oid"]));

  // One call, at the state's commit.
  auto log = calls("BatchStat");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["request"]["view"]["commit"]["commit_oid"], seeded["commit_oid"]) << log[0]["request"].dump();

  // A writer of the state waits for the snapshot and gets in once it is
  // dropped.
  auto lock = state_lock();
  auto writer = platform::spawn([lock]() -> platform::Task<void> { auto write = co_await lock->write(); });
  ASSERT_TRUE(platform::testing::eventually([&] { return lock->waiting() == 1; }));
  EXPECT_FALSE(writer.is_finished());
  snapshot->reset();
  ASSERT_TRUE(platform::testing::join_blocking(std::move(writer)));
}

TEST_F(BatchStat, AnEmptyPathListStillAsksOnce) {
  seed_and_load(nlohmann::json::object());
  auto snapshot = stat({});
  ASSERT_TRUE(snapshot && snapshot->has_value());
  EXPECT_TRUE((*snapshot)->entries.empty());
  EXPECT_EQ(count("BatchStat"), 1u);
}

TEST_F(BatchStat, NoSnapshotWhenTheAnswerCannotBeTrusted) {
  seed_and_load({{"mod", {{"submodule", repo_.commit_oid}}}});
  // The service fails (after its retries).
  fault({{"method", "BatchStat"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 0}});
  auto failed = stat({"README.md"});
  ASSERT_TRUE(failed) << failed.error().to_string();
  EXPECT_FALSE(failed->has_value());
  clear();

  // One result does not convert: the whole answer is dropped.
  auto partial = stat({"README.md", "mod"});
  ASSERT_TRUE(partial) << partial.error().to_string();
  EXPECT_FALSE(partial->has_value());
}

TEST_F(BatchStat, NoSnapshotWhenTheCheckoutMovedDuringTheCall) {
  seed_and_load(nlohmann::json::object());
  hold("BatchStat");
  auto pending = platform::spawn(data_->batch_stat("acme", "widgets", {"README.md"}));
  wait_held("BatchStat");
  // A checkout switch completes while the call is in flight: the read is
  // not held across it.
  {
    auto write = state_lock()->try_write();
    ASSERT_TRUE(write);
    (*write)->evolog_id += 1;
  }
  release_held();
  auto outcome = platform::testing::join_blocking(std::move(pending));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE((*outcome)->has_value());
}

TEST_F(BatchStat, UnloadedRepositoryFailsWithoutACall) {
  auto failed = stat({"README.md"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(test::starts_with(failed.error().to_string(), test::internal_prefix("repo state not initialized")));
  EXPECT_EQ(count("BatchStat"), 0u);
}

}  // namespace
}  // namespace nolu::core
