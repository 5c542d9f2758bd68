// Writes another writer overtook: the file was removed or moved on the
// service by an operation whose event reached us while its evolution-log
// entry (which resets what the layer presents) waits. Our watermark stays
// at the operations we present, so the service refuses the modification
// as stale instead of taking bytes based on what it no longer holds; what
// is presented afterwards is what the service holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "nolu_data/nolu_data.hpp"
#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class OvertakenTest : public test::VfsTest {
 protected:
  // The client's watermark of acme/site.
  std::uint64_t watermark() {
    auto loaded = run(ll().data()->repo_client_and_checkout("acme", "site"));
    return loaded ? loaded->first->last_op_id() : 0;
  }

  // Messages the open WatchChangeOps streams have sent.
  std::uint64_t op_events_sent() {
    auto listed = fake_->calls("WatchChangeOps");
    std::uint64_t sent = 0;
    if (listed) {
      for (const auto& call : *listed) sent += call.value("messages_sent", std::uint64_t{0});
    }
    return sent;
  }

  // f7.txt, read (and with `walked`, presented by inodes), is removed or
  // moved by `op`; its operation reaches us, its evolution-log entry waits;
  // then the file is written.
  Result<void, VfsError> write_after(const nlohmann::json& op, bool walked) {
    make_site({{"f7.txt", "orig\n"}, {"dw/keep.txt", "k\n"}});
    EXPECT_EQ(read_text("/acme/site/f7.txt"), "orig\n");
    if (walked) {
      EXPECT_TRUE(run(vfs().stat("/acme/site/f7.txt")));
    }
    EXPECT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
    EXPECT_TRUE(fake_->wait_for("watchers", "WatchChangeOps"));
    const std::uint64_t presented = watermark();
    const std::uint64_t events_before = op_events_sent();
    EXPECT_TRUE(fake_->add_fault({{"method", "WatchEvoLog"}, {"action", "hold_message"}}));
    auto done = fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "site"}, {"ops", {op}}});
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(fake_->wait_for("held", ""));
    // Bounded against a hang, not a measure.
    for (int i = 0; i < 6000 && op_events_sent() == events_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(op_events_sent(), events_before);
    if (walked) {
      EXPECT_EQ(watermark(), presented);
    }
    return write("/acme/site/f7.txt", "local\n");
  }

  // What is presented, before and after the held entry arrives, and what the
  // drain leaves on the service, agree with the write's answer.
  void expect_presented_as_held(const Result<void, VfsError>& written) {
    const LLError* refusal = written ? nullptr : written.error().layer_error();
    ASSERT_TRUE(written || (refusal != nullptr && refusal->is<LLError::StaleWrite>())) << written.error().to_string();
    const std::string presented = written ? "local\n" : "error: path not found: \"/acme/site/f7.txt\"";
    EXPECT_EQ(read_text("/acme/site/f7.txt"), presented);
    ASSERT_TRUE(fake_->control("/release"));
    EXPECT_EQ(outcome(run(vfs().close())), "ok");
    EXPECT_EQ(read_text("/acme/site/f7.txt"), presented);
    const nlohmann::json held = service_file("f7.txt");
    EXPECT_EQ(held.is_null() ? "<absent>" : held["content"].get<std::string>(), written ? "local\n" : "<absent>");
  }
};

const nlohmann::json kDelete = {{"delete", {{"path", "f7.txt"}}}};
const nlohmann::json kMove = {{"move", {{"from_path", "f7.txt"}, {"to_path", "g7.txt"}}}};

// The file's inode still presents it: the modification goes out against
// the watermark of what we present and is refused as stale, never applied.
TEST_F(OvertakenTest, AModificationOfAFileRemovedElsewhereIsStale) {
  for (const nlohmann::json& op : {kDelete, kMove}) {
    SCOPED_TRACE(op.dump());
    auto written = write_after(op, true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "write is stale because the change was updated by another writer");
    auto applied = fake_->calls("ApplyOps");
    ASSERT_TRUE(applied);
    ASSERT_FALSE(applied->empty());
    EXPECT_EQ(applied->back()["status"], "ABORTED");
    expect_presented_as_held(written);
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  }
}

// Only read directly before: the write's walk realizes the repository,
// whose watch refreshes the checkout past the removal as it starts.
TEST_F(OvertakenTest, AWriteThatFirstWalksTheRepositoryFollowsTheRefreshedCheckout) {
  for (const nlohmann::json& op : {kDelete, kMove}) {
    SCOPED_TRACE(op.dump());
    expect_presented_as_held(write_after(op, false));
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  }
}

}  // namespace
}  // namespace nolu::core
