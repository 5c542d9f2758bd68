// Realtime watches over loopback with the fake service: state entry opening
// a repository once and starting one stream of each kind, the change-op
// stream's reconnects and stops, remote changes reaching the presentation
// (full reset, notices, watch events), and closing the watches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/realtime.hpp"
#include "nolu_ll/reset.hpp"

#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Every notice, with each flush as the marker Inode{0}, in arrival order.
class SequenceInvalidator final : public OnInvalidate {
 public:
  void notify(InvalidationNotice notice) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(notice));
  }
  void flush() override {
    std::lock_guard lock(mu_);
    seen_.push_back(kFlush);
  }
  void drop_pinned(Ino) override {}
  [[nodiscard]] std::vector<InvalidationNotice> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  static inline const InvalidationNotice kFlush{InvalidationNotice::Inode{0}};

 private:
  mutable std::mutex mu_;
  std::vector<InvalidationNotice> seen_;
};

InvalidationNotice entry_notice(std::string name, Ino parent) {
  return InvalidationNotice{InvalidationNotice::Entry{std::move(name), parent}};
}
InvalidationNotice inode_notice(Ino ino) { return InvalidationNotice{InvalidationNotice::Inode{ino}}; }

class RealtimeServiceTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    if (HasFatalFailure()) return;
    auto built = test::build_layer(config(), invalidator_);
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    realtime::set_reconnect_pause(*ll_, std::chrono::milliseconds(20));
    clear();
  }
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  NoluLL& ll() { return *ll_; }

  void enter() {
    auto entered = run(ll().ensure_repo_state_default("acme", "widgets"));
    ASSERT_TRUE(entered) << entered.error().to_string();
  }
  // Blocks until `n` streams of `method` follow live events.
  void wait_watchers(const char* method, std::int64_t n = 1) {
    auto waited = fake_->control("/wait", {{"condition", "watchers"}, {"method", method}, {"count", n}});
    ASSERT_TRUE(waited) << waited.error().to_string();
  }
  void wait_finished(const char* method, std::int64_t n) {
    auto waited = fake_->control("/wait", {{"condition", "finished"}, {"method", method}, {"count", n}});
    ASSERT_TRUE(waited) << waited.error().to_string();
  }
  void end_streams(const char* method, const char* code) {
    auto ended = fake_->control("/streams/end", {{"method", method}, {"code", code}, {"message", "injected"}});
    ASSERT_TRUE(ended) << ended.error().to_string();
  }
  bool healthy() { return run(ll().realtime_watcher_is_healthy("acme", "widgets")); }
  // Waits (bounded, against a hang) until the log holds `message`.
  static bool logged(log::ScopedCapture& capture, log::Level level, std::string_view message) {
    for (int i = 0; i < 10000; ++i) {
      if (!capture->find(level, kLLRealtimeTarget, message).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Another writer: the operations land (their hints buffered before going
  // on), then a separate snapshot moves the change to a new commit.
  void remote_write(log::ScopedCapture& capture, const nlohmann::json& ops) {
    auto applied = fake_->control("/changes/apply_ops",
                                  {{"org", "acme"}, {"repo", "widgets"}, {"ops", ops}, {"snapshot", false}});
    ASSERT_TRUE(applied) << applied.error().to_string();
    ASSERT_TRUE(logged(capture, log::Level::Debug, "recorded realtime op invalidation hints"));
    auto snapped = fake_->control("/changes/snapshot", {{"org", "acme"}, {"repo", "widgets"}});
    ASSERT_TRUE(snapped) << snapped.error().to_string();
  }
  FoundChild must(Ino parent, const std::string& name) {
    const ActiveInodeAddr held = ll().reference(parent);
    auto found = run(ll().lookup(held, name));
    EXPECT_TRUE(found) << name << ": " << (found ? "" : found.error().to_string());
    return found ? std::move(*found) : FoundChild{};
  }

  std::shared_ptr<SequenceInvalidator> invalidator_ = std::make_shared<SequenceInvalidator>();
  std::optional<NoluLL> ll_;
};

TEST_F(RealtimeServiceTest, ConcurrentEntriesOpenOnceAndStartOneStreamOfEachKind) {
  std::vector<platform::JoinHandle<Result<void, LLError>>> entries;
  for (int i = 0; i < 2; ++i) entries.push_back(platform::spawn(ll().ensure_repo_state_default("acme", "widgets")));
  for (auto& entry : entries) {
    auto joined = run(entry.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().to_string();
  }
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  EXPECT_EQ(calls("OpenRepo").size(), 1U);
  // A fresh open installs from its own reply: nothing to refresh.
  EXPECT_EQ(calls("GetChange").size(), 0U);
  EXPECT_EQ(calls("WatchChangeOps").size(), 1U);
  EXPECT_EQ(calls("WatchEvoLog").size(), 1U);
  EXPECT_TRUE(healthy());
  // Healthy: the next entry takes the fast path.
  enter();
  EXPECT_EQ(calls("OpenRepo").size(), 1U);
}

TEST_F(RealtimeServiceTest, TransientStatusesReconnectAfterTheLastEventAndOthersStopTheWatch) {
  log::ScopedCapture capture;
  enter();
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  auto hinted = fake_->control("/changes/op_event",
                               {{"org", "acme"}, {"repo", "widgets"}, {"invalidations", {{{"path", "/a/b/"}}}}});
  ASSERT_TRUE(hinted) << hinted.error().to_string();
  const std::uint64_t op_id = (*hinted)["op_id"].get<std::uint64_t>();
  // The hint reaches the buffer before the stream is ended.
  ASSERT_TRUE(logged(capture, log::Level::Debug, "recorded realtime op invalidation hints"));

  end_streams("WatchChangeOps", "UNAVAILABLE");
  end_streams("WatchEvoLog", "UNAVAILABLE");
  ASSERT_TRUE(logged(capture, log::Level::Warn, "change op watcher reconnecting"));
  ASSERT_TRUE(logged(capture, log::Level::Warn, "evolog watcher reconnecting"));
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  const nlohmann::json ops = calls("WatchChangeOps");
  ASSERT_EQ(ops.size(), 2U);
  EXPECT_EQ(ops[1]["request"]["after_op_id"].get<std::uint64_t>(), op_id);
  EXPECT_TRUE(healthy());

  end_streams("WatchChangeOps", "NOT_FOUND");
  ASSERT_TRUE(logged(capture, log::Level::Warn, "change op watcher stopped"));
  // The ended task makes the watch unhealthy (the handle reports it once
  // the task's frame is gone).
  for (int i = 0; i < 10000 && healthy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(healthy());

  // The next entry refreshes (one GetChange) and reopens both streams.
  clear();
  enter();
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  EXPECT_EQ(calls("GetChange").size(), 1U);
  EXPECT_EQ(calls("OpenRepo").size(), 0U);
  EXPECT_EQ(calls("WatchChangeOps").size(), 1U);
  EXPECT_EQ(calls("WatchEvoLog").size(), 1U);
  EXPECT_TRUE(healthy());
}

TEST_F(RealtimeServiceTest, ARemoteEditResetsThePresentationAndPublishesOneEventForItsPath) {
  const Ino org = ll().org_dir_addr("acme").value();
  const FoundChild root = must(org, "widgets");
  const FoundChild src = must(root.attrs.ino, "src");
  const FoundChild main_c = must(src.attrs.ino, "main.c");
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  platform::BroadcastReceiver<WatchEvent> events = ll().subscribe_watch_events();
  invalidator_->clear();

  log::ScopedCapture capture;
  remote_write(capture, {{{"modify_file", {{"path", "src/main.c"}, {"content", "int main() { return 1; }\n"}}}}});
  std::optional<WatchEvent> event;
  for (int i = 0; i < 10000 && !event; ++i) {
    if (auto got = events.try_recv()) event = **got;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (WatchEvent{"/acme/widgets/src/main.c", false}));
  EXPECT_FALSE(events.try_recv());

  // The root keeps its number and shows the new tree; what was loaded below
  // it is detached, breadth first, then the root, then one flush.
  const InoEntry root_entry = ll().inodes().itable.get(root.attrs.ino).value();
  auto fresh_root = run(ll().data()->resolve_root_tree("acme", "widgets"));
  ASSERT_TRUE(fresh_root);
  EXPECT_EQ(root_entry.backing, Backing::stored(StoredOid::tree(*fresh_root)));
  EXPECT_TRUE(ll().inodes().itable.get(src.attrs.ino).value().detached);
  EXPECT_EQ(invalidator_->seen(),
            (std::vector<InvalidationNotice>{entry_notice("src", root.attrs.ino), inode_notice(src.attrs.ino),
                                             entry_notice("main.c", src.attrs.ino), inode_notice(main_c.attrs.ino),
                                             entry_notice("widgets", org), inode_notice(root.attrs.ino),
                                             SequenceInvalidator::kFlush}));
  const FoundChild src_again = must(root.attrs.ino, "src");
  EXPECT_NE(src_again.attrs.ino, src.attrs.ino);
}

TEST_F(RealtimeServiceTest, ANeverLookedUpRepositoryResetsNothingButStillFlushes) {
  log::ScopedCapture capture;
  enter();
  run(presentation_reset::reset_repo_state_to_tree(ll(), "acme", "widgets", test::tree_id(4)));
  EXPECT_EQ(capture
                ->find(log::Level::Debug, kLLResetTarget,
                       "reset_repo_state: no repo root inodes to update (not yet looked up)")
                .size(),
            1U);
  EXPECT_EQ(invalidator_->seen(), (std::vector<InvalidationNotice>{SequenceInvalidator::kFlush}));
  EXPECT_EQ(capture
                ->find(log::Level::Debug, kLLResetTarget, "invalidated FUSE kernel cache entries",
                       {log::field("invalidated_count", 0)})
                .size(),
            1U);
}

TEST_F(RealtimeServiceTest, StoppingTheWatchesClosesEveryStream) {
  enter();
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  ll().stop_realtime_watchers();
  EXPECT_FALSE(realtime::watch_of(ll(), "acme", "widgets"));
  EXPECT_FALSE(healthy());
  wait_finished("WatchChangeOps", 1);
  wait_finished("WatchEvoLog", 1);
  // The next entry starts a new watch with a newer generation.
  enter();
  const auto watch = realtime::watch_of(ll(), "acme", "widgets");
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->second, 2U);
  EXPECT_TRUE(healthy());
}

}  // namespace
}  // namespace nolu::core
