// The watcher map under concurrent use: installations of one repository
// racing each other, and the change-op task's records racing the evolog
// task's drains and the watch's replacement. Built into the race test under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "ll_fixture.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_ll/realtime.hpp"

namespace nolu::core {
namespace {

constexpr const char* kRaceRepoId = "acme-widgets-id";

vcs::ChangeId race_change(std::uint8_t seed) {
  vcs::ChangeId id;
  id.bytes.fill(seed);
  return id;
}

class RealtimeRaceTest : public test::LLTest {
 protected:
  void SetUp() override {
    LLTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ll().data()->keys().register_repository_identity(ResolvedRepository{kRaceRepoId, "acme", "widgets"}));
    // A task whose stream fails waits this long before trying again: each
    // makes one attempt in a test.
    realtime::set_reconnect_pause(ll(), std::chrono::hours(1));
  }
  void TearDown() override {
    if (ll_) ll().stop_realtime_watchers();
    LLTest::TearDown();
  }
  // A client whose channel reaches nothing (a closed port): a stream
  // opened on it fails, and nothing else is sent.
  static std::shared_ptr<sdk::VcsClient> unreachable_client() {
    return sdk::VcsClient::create(grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials()),
                                  std::nullopt, kRaceRepoId, sdk::RetryConfig{});
  }
  // Puts a watch for (change, generation) in `watchers_`, as an
  // installation does in the layer's map before its tasks start.
  void watch(const vcs::ChangeId& change, std::uint64_t generation) {
    std::unique_ptr<RealtimeWatcher> displaced;
    (void)watchers_.update(kRaceRepoId, [&](auto& entry) {
      if (entry.occupied()) displaced = std::move(entry.value());
      entry.set(std::make_unique<RealtimeWatcher>(change, generation));
      return true;
    });
  }
  void record(const vcs::ChangeId& change, std::uint64_t generation, std::uint64_t op,
              std::vector<Invalidation> hints) {
    realtime::record_op_invalidation(watchers_, ll().data()->keys(), "acme", "widgets", change, generation, op,
                                     std::move(hints));
  }
  InvalidationOutcome drain(const vcs::ChangeId& change, std::uint64_t generation, std::uint64_t bound) {
    return realtime::drain_op_invalidations(watchers_, ll().data()->keys(), "acme", "widgets", change, generation,
                                            bound);
  }

  realtime::WatcherMap watchers_;
};

TEST_F(RealtimeRaceTest, ConcurrentInstallationsLeaveOneWatchWhoseTasksAreItsOwn) {
  constexpr int kInstallers = 8;
  const CheckoutSnapshot checkout{race_change(5), 1, {}};
  std::vector<platform::JoinHandle<Result<void, LLError>>> installing;
  for (int i = 0; i < kInstallers; ++i) {
    installing.push_back(platform::spawn(realtime::install_watchers(ll(), "acme", "widgets", checkout, unreachable_client())));
  }
  for (auto& handle : installing) {
    auto done = platform::block_on(handle.join());
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error().to_string();
  }
  // One entry, holding the tasks of the installation that put it there.
  const auto watch = realtime::watch_of(ll(), "acme", "widgets");
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->first, checkout.change_id);
  EXPECT_GE(watch->second, 1u);
  EXPECT_LE(watch->second, static_cast<std::uint64_t>(kInstallers));
  EXPECT_EQ(realtime::watch_count(ll()), 1u);
  ll().stop_realtime_watchers();
  EXPECT_FALSE(realtime::watch_of(ll(), "acme", "widgets"));
}

TEST_F(RealtimeRaceTest, RecordsAndDrainsOnTwoThreadsLoseNoHint) {
  constexpr std::uint64_t kOps = 2000;
  const vcs::ChangeId change = race_change(7);
  watch(change, 1);
  std::atomic<std::uint64_t> recorded_through{0};
  std::thread recorder([&] {
    for (std::uint64_t op = 1; op <= kOps; ++op) {
      record(change, 1, op, {Invalidation{"/f" + std::to_string(op), false}});
      recorded_through.store(op, std::memory_order_release);
    }
  });
  std::map<std::string, bool> drained;
  std::uint64_t through = 0;
  bool any_full = false;
  while (through < kOps) {
    const std::uint64_t bound = recorded_through.load(std::memory_order_acquire);
    if (bound == through) {
      std::this_thread::yield();
      continue;
    }
    const InvalidationOutcome outcome = drain(change, 1, bound);
    any_full = any_full || outcome.full;
    drained.insert(outcome.paths.begin(), outcome.paths.end());
    through = bound;
  }
  recorder.join();
  EXPECT_FALSE(any_full);
  EXPECT_EQ(drained.size(), kOps);
}

TEST_F(RealtimeRaceTest, RecordsForAReplacedWatchNeverReachItsSuccessor) {
  constexpr std::uint64_t kOps = 2000;
  const vcs::ChangeId change = race_change(9);
  watch(change, 1);
  std::atomic<bool> replaced{false};
  std::thread recorder([&] {
    for (std::uint64_t op = 1; op <= kOps; ++op) {
      record(change, 1, op, {Invalidation{"/old", true}});
    }
  });
  std::thread replacer([&] {
    watch(change, 2);
    replaced.store(true);
  });
  replacer.join();
  recorder.join();
  ASSERT_TRUE(replaced.load());
  // The successor saw none of them: through op 0 it drains nothing.
  record(change, 2, 1, {Invalidation{"/new", false}});
  const InvalidationOutcome outcome = drain(change, 2, 1);
  EXPECT_EQ(outcome, InvalidationOutcome::selective({{"/new", false}}));
  // A drain for the old generation is no longer trusted.
  EXPECT_TRUE(drain(change, 1, kOps).full);
}

}  // namespace
}  // namespace nolu::core
