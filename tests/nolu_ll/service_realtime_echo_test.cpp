// The layer's own changes coming back on the evolog stream, over loopback
// with the layer's default services and its realtime watches running: a
// tracked mutation made right after a flush or another mutation must not
// see the echo of that change as a presentation change (Stale), while a
// change of another writer still resets the presentation and publishes its
// watch event.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/publication.hpp"
#include "nolu_ll/realtime.hpp"

#include "service_fixture.hpp"

namespace nolu::core {
namespace {

std::span<const std::uint8_t> echo_test_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// acme/site ({README.md, src/main.c}) reached through lookups, so the
// state entry installs the watches; no background flushes.
class RealtimeEchoTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = fake_->create_repo("acme", "site", {{"README.md", "hello\n"}, {"src/main.c", "int x;\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    NoluConfig c = config();
    quiet_sweeper(c);
    auto built = test::build_layer(std::move(c));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    realtime::set_reconnect_pause(*ll_, std::chrono::milliseconds(20));
    root_ = look(ll_->org_dir_addr("acme").value(), "site").attrs.ino;
    ASSERT_NE(root_, 0U);
    for (const char* method : {"WatchChangeOps", "WatchEvoLog"}) {
      auto waited = fake_->control("/wait", {{"condition", "watchers"}, {"method", method}, {"count", 1}});
      ASSERT_TRUE(waited) << waited.error().to_string();
    }
  }
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  FoundChild look(Ino parent, const std::string& name) {
    const ActiveInodeAddr addr = ll_->reference(parent);
    auto found = run(ll_->lookup(addr, name));
    EXPECT_TRUE(found) << name << ": " << (found ? "" : found.error().to_string());
    return found ? std::move(*found) : FoundChild{};
  }
  // A tracked file made, written and flushed: one publication, whose
  // snapshot the evolog stream sends back.
  Result<void, LLError> publish_file(const std::string& name) {
    const ActiveInodeAddr root = ll_->reference(root_);
    auto created = run(ll_->create(root, name, 0644));
    if (!created) return make_unexpected(std::move(created).error());
    auto written = run(ll_->write(created->addr, 0, echo_test_bytes("x\n")));
    if (!written) return make_unexpected(std::move(written).error());
    return run(ll_->flush_file(created->addr));
  }
  Result<void, LLError> unlink(const std::string& name) {
    const ActiveInodeAddr root = ll_->reference(root_);
    return run(ll_->unlink(root, name));
  }
  Result<void, LLError> symlink(const std::string& name) {
    const ActiveInodeAddr root = ll_->reference(root_);
    auto made = run(ll_->symlink(root, name, "README.md"));
    if (!made) return make_unexpected(std::move(made).error());
    return {};
  }

  // Another writer modifies `path` (a file of acme/site) to `content`; the
  // operation's hint is buffered before its snapshot names the new commit,
  // so the advance covers `path`. Returns the watch events received until
  // the one naming `path`, which is published once the reset has run.
  std::vector<WatchEvent> remote_edit(platform::BroadcastReceiver<WatchEvent>& events, const std::string& path,
                                      const std::string& content) {
    log::ScopedCapture capture;
    auto applied = fake_->control("/changes/apply_ops",
                                  {{"org", "acme"},
                                   {"repo", "site"},
                                   {"ops", {{{"modify_file", {{"path", path}, {"content", content}}}}}},
                                   {"snapshot", false}});
    EXPECT_TRUE(applied) << applied.error().to_string();
    if (!applied) return {};
    const auto op_id = applied->at("op_ids").back().get<std::uint64_t>();
    bool hinted = false;
    for (int i = 0; i < 10000 && !hinted; ++i) {
      hinted = capture->contains(log::Level::Debug, kLLRealtimeTarget, "recorded realtime op invalidation hints",
                                 {log::field("op_id", op_id)});
      if (!hinted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(hinted);
    auto snapped = fake_->control("/changes/snapshot", {{"org", "acme"}, {"repo", "site"}});
    EXPECT_TRUE(snapped) << snapped.error().to_string();
    const std::string presented = "/acme/site/" + path;
    std::vector<WatchEvent> seen;
    for (int i = 0; i < 10000 && (seen.empty() || seen.back().path != presented); ++i) {
      if (auto got = events.try_recv()) {
        seen.push_back(**got);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return seen;
  }

  std::optional<NoluLL> ll_;
  Ino root_ = 0;
};

TEST_F(RealtimeEchoTest, MutationsRightAfterOwnChangesAreNeverStale) {
  // Each round: a flush, then at once a tracked symlink and unlink; a
  // symlink, then at once its unlink. Every one of them is echoed.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string file = "f" + std::to_string(round);
    const std::string link = "l" + std::to_string(round);
    const auto published = publish_file(file);
    ASSERT_TRUE(published) << published.error().to_string();
    const auto linked = symlink(link);
    ASSERT_TRUE(linked) << linked.error().to_string();
    const auto unlinked_link = unlink(link);
    ASSERT_TRUE(unlinked_link) << unlinked_link.error().to_string();
    const auto unlinked_file = unlink(file);
    ASSERT_TRUE(unlinked_file) << unlinked_file.error().to_string();
  }
}

TEST_F(RealtimeEchoTest, TheEchoOfASnapshotWhoseReplyIsStillOutBeginsNoTransition) {
  // A flush held at its snapshot, while the service records that very
  // state (the same commit our snapshot then answers with): its echo
  // arrives before the reply is stored. Deciding it then would see a new
  // commit and begin a transition after the flush, under the next mutation.
  const ActiveInodeAddr root = ll_->reference(root_);
  auto created = run(ll_->create(root, "held.txt", 0644));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(run(ll_->write(created->addr, 0, echo_test_bytes("x\n"))));
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(*ll_, "acme", "site");
  const std::uint64_t before = publication->generation();
  ASSERT_TRUE(fake_->add_fault({{"method", "SnapshotChange"}, {"action", "hold"}, {"count", 1}}));
  auto flushing = platform::spawn(ll_->flush_file(created->addr));
  ASSERT_TRUE(fake_->wait_for("held", "SnapshotChange", 1));
  ASSERT_TRUE(fake_->control("/changes/snapshot", {{"org", "acme"}, {"repo", "site"}}));
  // A transition begun for the echo would wait here for the flush's
  // `state`; none may come (a bounded look, no condition to wait for).
  for (int i = 0; i < 300 && publication->state_waiters() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fake_->control("/release"));
  auto flushed = platform::testing::join_blocking(std::move(flushing));
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(*flushed) << flushed->error().to_string();

  // The echo is decided before the next event of the stream: after another
  // writer's change, the generation moved by that one transition alone, as
  // much as for a second one. Each names one path (the first drains our own
  // hint for the same file), since every path reset moves it too.
  platform::BroadcastReceiver<WatchEvent> events = ll_->subscribe_watch_events();
  ASSERT_FALSE(remote_edit(events, "held.txt", "theirs\n").empty());
  const std::uint64_t after_one = publication->generation();
  ASSERT_FALSE(remote_edit(events, "README.md", "bye\n").empty());
  const std::uint64_t after_two = publication->generation();
  EXPECT_EQ(after_one - before, after_two - after_one);
  EXPECT_TRUE(symlink("l"));
}

TEST_F(RealtimeEchoTest, AnotherWritersChangeStillResetsAndPublishesItsEvent) {
  // Our own change first, so its echo precedes the remote one.
  ASSERT_TRUE(publish_file("mine.txt"));
  ASSERT_NE(look(look(root_, "src").attrs.ino, "main.c").attrs.ino, 0U);
  platform::BroadcastReceiver<WatchEvent> events = ll_->subscribe_watch_events();
  // The remote snapshot's advance drains every buffered hint: our own
  // operation's (mine.txt, its echo having moved nothing) comes first.
  const std::vector<WatchEvent> seen = remote_edit(events, "src/main.c", "int yy;\n");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (WatchEvent{"/acme/site/src/main.c", false}));
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].path, "/acme/site/mine.txt");
  EXPECT_FALSE(events.try_recv());
  // The presentation was reset to the new commit: main.c shows its content.
  EXPECT_EQ(look(look(root_, "src").attrs.ino, "main.c").attrs.size, std::string("int yy;\n").size());
}

TEST_F(RealtimeEchoTest, AnAdvanceDrainingOurOwnOlderHintsKeepsWhatWeWroteSince) {
  // Our own file, published (its hint stays buffered: the echo moved
  // nothing), then open and written again without a flush. The layer
  // presents a newer state of it than the hint speaks of.
  ASSERT_TRUE(publish_file("mine.txt"));
  const FoundChild mine = look(root_, "mine.txt");
  auto opened = run(ll_->open(mine.addr, O_RDWR));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(run(ll_->write(mine.addr, 0, echo_test_bytes("edited locally\n"))));

  platform::BroadcastReceiver<WatchEvent> events = ll_->subscribe_watch_events();
  const std::vector<WatchEvent> seen = remote_edit(events, "src/main.c", "int yy;\n");
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), (WatchEvent{"/acme/site/src/main.c", false}));

  // The remote change shows; our file is the same inode, its handle reads
  // what we wrote, and the next flush publishes it.
  EXPECT_EQ(look(look(root_, "src").attrs.ino, "main.c").attrs.size, std::string("int yy;\n").size());
  const FoundChild again = look(root_, "mine.txt");
  EXPECT_EQ(again.attrs.ino, mine.attrs.ino);
  EXPECT_EQ(again.attrs.size, std::string("edited locally\n").size());
  auto read = run(ll_->read(*opened, 0, 100));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->as_string_view(), "edited locally\n");
  ASSERT_TRUE(run(ll_->flush_file(mine.addr)));
  auto file = fake_->control("/file", {{"org", "acme"}, {"repo", "site"}, {"path", "mine.txt"}});
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->value("content", ""), "edited locally\n") << file->dump();

  // Another writer's change of that same file still replaces it, our own
  // older hint for it drained with theirs.
  const std::vector<WatchEvent> theirs = remote_edit(events, "mine.txt", "theirs\n");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs.back(), (WatchEvent{"/acme/site/mine.txt", false}));
  const FoundChild replaced = look(root_, "mine.txt");
  EXPECT_NE(replaced.attrs.ino, mine.attrs.ino);
  EXPECT_EQ(replaced.attrs.size, std::string("theirs\n").size());
}

}  // namespace
}  // namespace nolu::core
