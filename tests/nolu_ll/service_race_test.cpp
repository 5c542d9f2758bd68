// Two callers in flight at once on the write-back paths, against the fake
// service over loopback: a write landing while a flush of the same key
// waits, two flushes of one key, and a read and a transition waiting out a
// flush that holds its locks.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_write_fixture.hpp"

namespace nolu::core {
namespace {

using test::write_test_blob;
using WriteRaceTest = test::WriteFlushTest;

TEST_F(WriteRaceTest, AWriteLandingWhileAFlushWaitsIsNotLost) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  clear();
  // The repository's writer held: the flush has taken the buffer's bytes
  // and waits for the writer while a second write lands.
  auto handle = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(handle);
  std::optional<WriteHandle> writer(std::move(*handle));
  const std::shared_ptr<RepoStateLock> state = ll_->data()->repo_entry("acme", "site")->state;
  // Both calls keep a reference to the address: it outlives them here.
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto flushing = platform::spawn(ll_->flush_file(addr));
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 1; }));
  static constexpr std::uint8_t kByte[] = {'K'};
  auto writing = platform::spawn(ll_->write(addr, 1, std::span<const std::uint8_t>(kByte)));
  // The write needs nothing the waiting flush holds.
  EXPECT_TRUE(platform::testing::eventually([&] { return writing.is_finished(); }));
  writer.reset();
  auto flushed = platform::testing::join_blocking(std::move(flushing));
  auto written = platform::testing::join_blocking(std::move(writing));
  ASSERT_TRUE(flushed && written);
  ASSERT_TRUE(*flushed) << flushed->error().to_string();
  ASSERT_TRUE(*written) << written->error().to_string();
  // The flush published what it took; the later byte keeps the entry dirty
  // and goes with the next flush.
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("Jello\n"));
  EXPECT_TRUE(dirty(key(readme_)));
  EXPECT_EQ(buffered(readme_), "JKllo\n");
  ASSERT_TRUE(flush(readme_));
  EXPECT_EQ(calls("ApplyOps").size(), 2u);
  EXPECT_FALSE(dirty(key(readme_)));
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("JKllo\n"));
}

TEST_F(WriteRaceTest, TwoFlushesOfOneKeyPublishItOnce) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  clear();
  fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto first = platform::spawn(ll_->flush_file(addr));
  ASSERT_TRUE(fake_->wait_for("held", "ApplyOps", 1));
  auto second = platform::spawn(ll_->flush_file(addr));
  ASSERT_TRUE(fake_->control("/release"));
  for (auto* flushing : {&first, &second}) {
    auto flushed = platform::testing::join_blocking(std::move(*flushing));
    ASSERT_TRUE(flushed);
    EXPECT_TRUE(*flushed) << flushed->error().to_string();
  }
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_FALSE(dirty(key(readme_)));
}

TEST_F(WriteRaceTest, ReadsAndATransitionDuringAFlushInFlight) {
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto opened = run(ll_->open(addr, 0));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(write(readme_, 0, "J"));
  clear();
  // Held at its snapshot, the flush has sent the file and holds its locks.
  fault({{"method", "SnapshotChange"}, {"action", "hold"}, {"count", 1}});
  auto flushing = platform::spawn(ll_->flush_file(addr));
  ASSERT_TRUE(fake_->wait_for("held", "SnapshotChange", 1));
  // The flush holds the file's incarnation lock: a read of the file waits
  // for it, then answers from the buffer.
  auto reading = platform::spawn(ll_->read(*opened, 0, 100));
  // `state` is lent to lookups across the call: a transition waits for the
  // flush to take it back and finish with it.
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(*ll_, "acme", "site");
  ASSERT_TRUE(publication->state_lent());
  auto moving = platform::spawn(begin_repo_path_transition(*ll_, "acme", "site"));
  EXPECT_TRUE(platform::testing::eventually([&] { return publication->state_waiters() == 1; }));
  EXPECT_FALSE(moving.is_finished());
  EXPECT_FALSE(reading.is_finished());
  ASSERT_TRUE(fake_->control("/release"));
  auto flushed = platform::testing::join_blocking(std::move(flushing));
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(*flushed) << flushed->error().to_string();
  auto read = platform::testing::join_blocking(std::move(reading));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->as_string_view(), "Jello\n");
  {
    auto transition = platform::testing::join_blocking(std::move(moving));
    ASSERT_TRUE(transition);
  }
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
  EXPECT_FALSE(dirty(key(readme_)));
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("Jello\n"));
}

}  // namespace
}  // namespace nolu::core
