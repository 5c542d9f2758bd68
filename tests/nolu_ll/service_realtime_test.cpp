// Realtime watches over loopback with the fake service: state entry opening
// a repository once and starting one stream of each kind, the change-op
// stream's reconnects and stops, remote changes reaching the presentation
// (full reset, notices, watch events), and closing the watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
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
    auto built = test::build_layer(layer_config(), invalidator_);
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
  [[nodiscard]] virtual NoluConfig layer_config() const { return config(); }

  void enter() {
    auto entered = run(ensure_repo_state_default(ll(), "acme", "widgets"));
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
  bool healthy() { return run(realtime_watcher_is_healthy(ll(), "acme", "widgets")); }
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
  for (int i = 0; i < 2; ++i) entries.push_back(platform::spawn(ensure_repo_state_default(ll(), "acme", "widgets")));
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

struct Loaded {
  Ino org = 0;
  FoundChild root, readme, src, main_c;
};

class RemoteEditTest : public RealtimeServiceTest {
 protected:
  Loaded load() {
    Loaded loaded;
    loaded.org = ll().org_dir_addr("acme").value();
    loaded.root = must(loaded.org, "widgets");
    loaded.readme = must(loaded.root.attrs.ino, "README.md");
    loaded.src = must(loaded.root.attrs.ino, "src");
    loaded.main_c = must(loaded.src.attrs.ino, "main.c");
    wait_watchers("WatchChangeOps");
    wait_watchers("WatchEvoLog");
    invalidator_->clear();
    return loaded;
  }
  // The one event the remote edit of src/main.c publishes.
  void expect_one_event_for_main_c(platform::BroadcastReceiver<WatchEvent>& events) {
    std::optional<WatchEvent> event;
    for (int i = 0; i < 10000 && !event; ++i) {
      if (auto got = events.try_recv()) {
        event = **got;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (WatchEvent{"/acme/widgets/src/main.c", false}));
    EXPECT_FALSE(events.try_recv());
  }
  const nlohmann::json edit_main_c = {
      {{"modify_file", {{"path", "src/main.c"}, {"content", "int main() { return 1; }\n"}}}}};
};

TEST_F(RemoteEditTest, OnlyTheHintedPathIsDetachedAndOneEventNamesIt) {
  const Loaded loaded = load();
  const Backing src_before = inodes(ll()).itable.get(loaded.src.attrs.ino)->backing;
  platform::BroadcastReceiver<WatchEvent> events = ll().subscribe_watch_events();
  log::ScopedCapture capture;
  remote_write(capture, edit_main_c);
  expect_one_event_for_main_c(events);

  // The root and src keep their numbers and show the new trees; README.md
  // stays as it was; main.c is detached.
  auto fresh_root = run(ll().data()->resolve_root_tree("acme", "widgets"));
  ASSERT_TRUE(fresh_root);
  EXPECT_EQ(inodes(ll()).itable.get(loaded.root.attrs.ino)->backing, Backing::stored(StoredOid::tree(*fresh_root)));
  const InoEntry src = inodes(ll()).itable.get(loaded.src.attrs.ino).value();
  EXPECT_FALSE(src.detached);
  EXPECT_NE(src.backing, src_before);
  EXPECT_FALSE(inodes(ll()).itable.get(loaded.readme.attrs.ino)->detached);
  EXPECT_TRUE(inodes(ll()).itable.get(loaded.main_c.attrs.ino)->detached);
  EXPECT_EQ(must(loaded.root.attrs.ino, "README.md").attrs.ino, loaded.readme.attrs.ino);
  EXPECT_EQ(must(loaded.root.attrs.ino, "src").attrs.ino, loaded.src.attrs.ino);
  EXPECT_NE(must(loaded.src.attrs.ino, "main.c").attrs.ino, loaded.main_c.attrs.ino);
  EXPECT_EQ(invalidator_->seen(),
            (std::vector<InvalidationNotice>{inode_notice(loaded.src.attrs.ino),
                                             entry_notice("main.c", loaded.src.attrs.ino),
                                             entry_notice("main.c", loaded.src.attrs.ino),
                                             inode_notice(loaded.main_c.attrs.ino),
                                             inode_notice(loaded.root.attrs.ino)}));
}

TEST_F(RemoteEditTest, LocalOnlyStateTakesTheFullResetWhichDropsIt) {
  const Loaded loaded = load();
  ASSERT_TRUE(ensure_ephemeral_parent_dir(ll(), "acme", "widgets", "scratch"));
  platform::BroadcastReceiver<WatchEvent> events = ll().subscribe_watch_events();
  log::ScopedCapture capture;
  remote_write(capture, edit_main_c);
  expect_one_event_for_main_c(events);
  EXPECT_EQ(capture->find(log::Level::Info, kLLResetTarget, "using full realtime reset to discard local state").size(), 1U);
  EXPECT_FALSE(ephemeral(ll()).has_repo_entries("acme", "widgets"));

  // The root keeps its number; what was loaded below it is detached, breadth
  // first, then the root's own notices, then one flush.
  auto fresh_root = run(ll().data()->resolve_root_tree("acme", "widgets"));
  ASSERT_TRUE(fresh_root);
  EXPECT_EQ(inodes(ll()).itable.get(loaded.root.attrs.ino)->backing, Backing::stored(StoredOid::tree(*fresh_root)));
  const std::vector<InvalidationNotice> seen = invalidator_->seen();
  ASSERT_EQ(seen.size(), 9U);
  // README.md and src are siblings in table order; main.c follows them.
  const std::vector<InvalidationNotice> first_level(seen.begin(), seen.begin() + 4);
  const std::vector<InvalidationNotice> siblings{
      entry_notice("README.md", loaded.root.attrs.ino), inode_notice(loaded.readme.attrs.ino),
      entry_notice("src", loaded.root.attrs.ino), inode_notice(loaded.src.attrs.ino)};
  EXPECT_TRUE(std::is_permutation(first_level.begin(), first_level.end(), siblings.begin(), siblings.end()));
  EXPECT_EQ(std::vector<InvalidationNotice>(seen.begin() + 4, seen.end()),
            (std::vector<InvalidationNotice>{entry_notice("main.c", loaded.src.attrs.ino),
                                             inode_notice(loaded.main_c.attrs.ino),
                                             entry_notice("widgets", loaded.org), inode_notice(loaded.root.attrs.ino),
                                             SequenceInvalidator::kFlush}));
  EXPECT_TRUE(inodes(ll()).itable.get(loaded.src.attrs.ino)->detached);
}

TEST_F(RealtimeServiceTest, AnAdvanceWhoseResetFailedIsResetByTheNextEntry) {
  const Ino org = ll().org_dir_addr("acme").value();
  const FoundChild root = must(org, "widgets");
  const InoEntry before = inodes(ll()).itable.get(root.attrs.ino).value();
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  ll().stop_realtime_watchers();
  wait_finished("WatchChangeOps", 1);
  wait_finished("WatchEvoLog", 1);
  log::ScopedCapture capture;
  auto moved = fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "widgets"},
                                                     {"ops", {{{"delete", {{"path", "README.md"}}}}}}});
  ASSERT_TRUE(moved) << moved.error().to_string();

  // The refresh advances the checkout, but the new root tree cannot be read.
  fault({{"method", "GetCommit"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"count", 1}});
  auto failed = run(ensure_repo_state_default(ll(), "acme", "widgets"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(inodes(ll()).itable.get(root.attrs.ino)->backing, before.backing);
  EXPECT_FALSE(healthy());

  // The next entry finds nothing newer on the service, yet owes the reset.
  enter();
  auto fresh_root = run(ll().data()->resolve_root_tree("acme", "widgets"));
  ASSERT_TRUE(fresh_root);
  EXPECT_NE(before.backing, Backing::stored(StoredOid::tree(*fresh_root)));
  EXPECT_EQ(inodes(ll()).itable.get(root.attrs.ino)->backing, Backing::stored(StoredOid::tree(*fresh_root)));
  EXPECT_TRUE(healthy());
  // Reset once more only when something moves again.
  EXPECT_FALSE(repo_path_publication(ll(), "acme", "widgets")->reset_pending());
}

// A repository entered (its state loaded) but never looked up: the watch
// stops, another writer deletes a file, and the first lookup of the mount
// starts the watch again, whose refresh moves the checkout after the
// opening read the root tree. The mount presents the refreshed tree, not
// the one the opening read, also once the watch has nothing more to say.
TEST_F(RealtimeServiceTest, AMountFirstLookedUpAcrossARefreshPresentsTheRefreshedTree) {
  enter();
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  ll().stop_realtime_watchers();
  wait_finished("WatchChangeOps", 1);
  wait_finished("WatchEvoLog", 1);
  auto moved = fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "widgets"},
                                                     {"ops", {{{"delete", {{"path", "README.md"}}}}}}});
  ASSERT_TRUE(moved) << moved.error().to_string();

  const Ino org = ll().org_dir_addr("acme").value();
  const FoundChild root = must(org, "widgets");
  EXPECT_TRUE(healthy());
  auto fresh_root = run(ll().data()->resolve_root_tree("acme", "widgets"));
  ASSERT_TRUE(fresh_root);
  EXPECT_EQ(inodes(ll()).itable.get(root.attrs.ino)->backing, Backing::stored(StoredOid::tree(*fresh_root)));
  const ActiveInodeAddr held = ll().reference(root.attrs.ino);
  auto gone = run(ll().lookup(held, "README.md"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), LLError(LLError::PathNotFound{root.attrs.ino, "README.md"}));
}

TEST_F(RealtimeServiceTest, ANeverLookedUpRepositoryResetsNothingButStillFlushes) {
  log::ScopedCapture capture;
  enter();
  run(presentation_reset::reset_repo_state_to_tree(ll(), "acme", "widgets", test::tree_id(4), {}));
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

class SwitchingRealtimeTest : public RealtimeServiceTest {
 protected:
  [[nodiscard]] NoluConfig layer_config() const override {
    NoluConfig c = config();
    c.orgs[0].repos[0].read_only = false;  // switches write
    return c;
  }
};

// Each switch replaces the watch and cancels the replaced tasks: their
// streams end with CANCELLED, but a task we cancelled is not reconnecting.
TEST_F(SwitchingRealtimeTest, ChangeSwitchesReplaceTheWatchWithoutAWarning) {
  log::ScopedCapture capture;
  enter();
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  auto first = run(ll().current_change("acme", "widgets"));
  ASSERT_TRUE(first);
  auto second = run(ll().new_change("acme", "widgets", vcs::Rev::change(first->change_id), std::nullopt));
  ASSERT_TRUE(second) << second.error().to_string();
  for (int i = 0; i < 40; ++i) {
    const vcs::ChangeId target = i % 2 == 0 ? first->change_id : *second;
    auto switched = run(ll().edit_change("acme", "widgets", vcs::Rev::change(target)));
    ASSERT_TRUE(switched) << switched.error().to_string();
  }
  wait_watchers("WatchChangeOps");
  wait_watchers("WatchEvoLog");
  // Every replaced stream has ended (the one left is the live watch).
  for (const char* method : {"WatchChangeOps", "WatchEvoLog"}) {
    wait_finished(method, static_cast<std::int64_t>(calls(method).size()) - 1);
  }
  std::vector<std::string> warnings;
  for (const log::Event& event : capture->events()) {
    if (event.level >= log::Level::Warn) warnings.push_back(event.target + ": " + event.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_TRUE(healthy());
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


// Repositories deleted on the service and made again under their names:
// their watches end, and the next lookup presents each new repository in
// the same process, its files read and written there, and a repository the
// configuration marks read-only stays so under its new identity.
TEST_F(RealtimeServiceTest, ARecreatedRepositoryIsPresentedAtTheNextLookup) {
  ASSERT_TRUE(fake_->create_repo("acme", "site", {{"README.md", "old\n"}}));
  const Ino org = ll().org_dir_addr("acme").value();
  const FoundChild site = must(org, "site");
  const FoundChild readme = must(site.attrs.ino, "README.md");
  const FoundChild widgets = must(org, "widgets");
  wait_watchers("WatchEvoLog", 2);
  std::map<std::string, std::string> remade;
  for (const char* name : {"site", "widgets"}) {
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", name}}));
    auto made = fake_->create_repo("acme", name, {{"fresh.txt", std::string("new ") + name + "\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    remade[name] = made->change_id;
  }
  const auto unhealthy = [this](const char* name) {
    for (int i = 0; i < 5000; ++i) {
      if (!run(realtime_watcher_is_healthy(ll(), "acme", name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ASSERT_TRUE(unhealthy("site"));
  ASSERT_TRUE(unhealthy("widgets"));

  const auto read_text = [this](const FoundChild& file) -> std::string {
    auto opened = run(ll().open(file.addr, 0));
    if (!opened) return "error: " + opened.error().to_string();
    auto read = run(ll().read(*opened, 0, 100));
    return read ? std::string(read->as_string_view()) : "error: " + read.error().to_string();
  };
  EXPECT_EQ(must(org, "site").attrs.ino, site.attrs.ino);
  const FoundChild fresh = must(site.attrs.ino, "fresh.txt");
  EXPECT_EQ(read_text(fresh), "new site\n");
  auto gone = run(ll().lookup(site.addr, "README.md"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), LLError::Code::PathNotFound);
  EXPECT_TRUE(inodes(ll()).itable.read(readme.attrs.ino, [](const InoEntry* e) { return e == nullptr || e->detached; }));
  const std::vector<std::uint8_t> newer{'n', 'e', 'w', 'e', 'r'};
  ASSERT_TRUE(run(ll().write(fresh.addr, 0, newer)));
  auto flushed = run(ll().flush_file(fresh.addr));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  auto on_service = fake_->control("/file", {{"org", "acme"}, {"repo", "site"}, {"path", "fresh.txt"}});
  ASSERT_TRUE(on_service) << on_service.error().to_string();
  EXPECT_EQ((*on_service)["content"], "newerite\n");  // over "new site\n"
  EXPECT_EQ((*on_service)["change_id"], remade["site"]);

  EXPECT_EQ(must(org, "widgets").attrs.ino, widgets.attrs.ino);
  const FoundChild theirs = must(widgets.attrs.ino, "fresh.txt");
  EXPECT_EQ(read_text(theirs), "new widgets\n");
  auto refused = run(ll().write(theirs.addr, 0, newer));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "repo is read-only");
}


// The same through a custom layout: the endpoint's next lookup presents
// the new repository and the layout records its id.
TEST_F(RealtimeServiceTest, ARecreatedRepositoryAtALayoutEndpointIsPresentedAtTheNextLookup) {
  ASSERT_TRUE(fake_->create_repo("acme", "site", {{"README.md", "old\n"}}));
  NoluConfig c = layout_config(R"({"/web": {"kind": "repo", "name": "site", "mode": "rw"}})");
  ASSERT_FALSE(HasFailure());
  ll_.reset();
  auto built = test::build_layer(std::move(c));
  ASSERT_TRUE(built) << built.error().to_string();
  ll_.emplace(std::move(*built));
  const FoundChild web = must(NoluLL::kRoot, "web");
  const FoundChild readme = must(web.attrs.ino, "README.md");
  wait_watchers("WatchEvoLog");
  ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  auto remade = fake_->create_repo("acme", "site", {{"fresh.txt", "new\n"}});
  ASSERT_TRUE(remade) << remade.error().to_string();
  for (int i = 0; i < 5000 && run(realtime_watcher_is_healthy(ll(), "acme", "site")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  EXPECT_EQ(must(NoluLL::kRoot, "web").attrs.ino, web.attrs.ino);
  EXPECT_EQ(ll().current_namespace()->mounts[0].repository.id, remade->repo_id);
  const FoundChild fresh = must(web.attrs.ino, "fresh.txt");
  auto opened = run(ll().open(fresh.addr, 0));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto read = run(ll().read(*opened, 0, 100));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->as_string_view(), "new\n");
  EXPECT_TRUE(inodes(ll()).itable.read(readme.attrs.ino, [](const InoEntry* e) { return e == nullptr || e->detached; }));
}

}  // namespace
}  // namespace nolu::core
