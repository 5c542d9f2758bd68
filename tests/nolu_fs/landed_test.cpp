// An operation the service applied is presented before its call ends,
// whatever fails after it: its snapshot refused once or for a while, its
// answer lost, its answer late. Checked the way a user sees it: what the
// call answers, what reads and listings give right after, what the next
// call builds on, and what the service holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

using Clock = std::chrono::steady_clock;

class LandedTest : public test::VfsTest {
 protected:
  std::string on_service(const std::string& path) {
    const nlohmann::json file = service_file(path);
    return file.is_object() && file.contains("content") && file["content"].is_string()
               ? file["content"].get<std::string>()
               : "<absent>";
  }
  bool listed(const std::string& dir, const std::string& name) {
    auto names = run(vfs().readdir(dir));
    return names && std::find(names->begin(), names->end(), name) != names->end();
  }
  static bool outcome_unknown(const Result<void, VfsError>& r) {
    const LLError* ll = r ? nullptr : r.error().layer_error();
    return ll != nullptr && ll->is<LLError::OutcomeUnknown>();
  }
  // Polls `holds` every 20 ms until it does or `limit` passed (a bound
  // against a hang, not a measure); whether it held.
  static bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (!holds()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

// One change each, whose ApplyOps lands and whose first snapshot the
// service refuses (PERMISSION_DENIED: not a stale refusal, so nothing
// tells the client the change moved). The call succeeds, and what it did
// is presented at once.
struct Case {
  const char* name;
  std::function<Result<void, VfsError>()> call;
  std::function<void()> check;
};

TEST_F(LandedTest, AnOperationWhoseSnapshotIsRefusedIsPresentedWhenItsCallEnds) {
  const std::vector<Case> cases = {
      {"a replacement, then an append built on it",
       [this] { return write("/acme/site/log.txt", "one\n"); },
       [this] {
         EXPECT_EQ(read_text("/acme/site/log.txt"), "one\n");
         ASSERT_TRUE(append("/acme/site/log.txt", "two\n"));
         EXPECT_EQ(on_service("log.txt"), "one\ntwo\n");
       }},
      {"a new file in a new directory",
       [this] { return write("/acme/site/new/n.txt", "n\n"); },
       [this] {
         EXPECT_TRUE(listed("/acme/site/new", "n.txt"));
         EXPECT_EQ(read_text("/acme/site/new/n.txt"), "n\n");
       }},
      {"a removal",
       [this] { return run(vfs().rm("/acme/site/gone.txt", false, false)); },
       [this] {
         EXPECT_FALSE(listed("/acme/site", "gone.txt"));
         EXPECT_TRUE(run(vfs().exists("/acme/site/gone.txt")).value_or(true) == false);
       }},
      {"a move",
       [this] { return run(vfs().mv("/acme/site/from.txt", "/acme/site/to.txt")); },
       [this] {
         EXPECT_FALSE(listed("/acme/site", "from.txt"));
         EXPECT_EQ(read_text("/acme/site/to.txt"), "f\n");
       }},
      {"a link",
       [this] { return run(vfs().symlink("log.txt", "/acme/site/l")); },
       [this] { EXPECT_EQ(run(vfs().readlink("/acme/site/l")).value_or("<none>"), "log.txt"); }},
      {"a mode",
       [this] { return run(vfs().chmod("/acme/site/run.sh", 0755)); },
       [this] {
         auto stat = run(vfs().stat("/acme/site/run.sh"));
         ASSERT_TRUE(stat);
         EXPECT_EQ(stat->perm & 0111, 0111);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_site({{"log.txt", "zero\n"}, {"gone.txt", "g\n"}, {"from.txt", "f\n"}, {"run.sh", "#!/bin/sh\n"}});
    ASSERT_TRUE(fake_->add_fault(
        {{"method", "SnapshotChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}, {"count", 1}}));
    const Result<void, VfsError> done = c.call();
    ASSERT_TRUE(done) << done.error().to_string();
    c.check();
    ASSERT_TRUE(fake_->control("/faults/clear"));
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  }
}

// SnapshotChange out for a while, then back. Whatever lands meanwhile is
// this instance's own at once: each call succeeds, reads back and lists
// here as the service holds it, and the next call builds on it (sent
// against the operation the last answer named, never refused for want of
// a commit); once snapshots work again, the commit holding them all is
// made by this instance, and the calls after it build on that.
TEST_F(LandedTest, ASnapshotOutageLeavesWhatLandsReadableHereAndItsCommitFollows) {
  client_retry_budget_ = std::chrono::milliseconds(500);
  make_site({{"log.txt", "zero\n"}, {"old.txt", "o\n"}});
  ASSERT_TRUE(fake_->add_fault({{"method", "SnapshotChange"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 0}}));
  ASSERT_TRUE(write("/acme/site/log.txt", "one\n"));
  ASSERT_TRUE(append("/acme/site/log.txt", "two\n"));
  ASSERT_TRUE(write("/acme/site/sub/new.txt", "n\n"));
  ASSERT_TRUE(run(vfs().rm("/acme/site/old.txt", false, false)));
  EXPECT_EQ(on_service("log.txt"), "one\ntwo\n");
  EXPECT_EQ(read_text("/acme/site/log.txt"), "one\ntwo\n");
  EXPECT_EQ(read_text("/acme/site/sub/new.txt"), "n\n");
  EXPECT_TRUE(listed("/acme/site", "sub"));
  EXPECT_TRUE(listed("/acme/site/sub", "new.txt"));
  EXPECT_FALSE(listed("/acme/site", "old.txt"));
  ASSERT_TRUE(fake_->control("/faults/clear"));
  // The commit of the change comes to hold every operation (its tree the
  // change's live tree).
  EXPECT_TRUE(eventually(
      [&] {
        auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "site"}});
        if (!state) return false;
        for (const nlohmann::json& change : (*state)["changes"]) {
          if (change["change_id"] == (*state)["head_change_id"]) return change["commit_tree_oid"] == change["tree_oid"];
        }
        return false;
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(append("/acme/site/log.txt", "three\n"));
  EXPECT_EQ(on_service("log.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(read_text("/acme/site/log.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(read_text("/acme/site/sub/new.txt"), "n\n");
}

// The service applies the operation and its answer is lost (UNAVAILABLE
// after it ran): the client's retry meets our own operation. The call
// says its outcome is unknown (never that another writer moved the
// change), and when it ends the path reads as the service holds it, so a
// caller that reads back before trying again never applies it twice.
TEST_F(LandedTest, ALostAnswerIsAnUnknownOutcomeAndThePathReadsAsTheServiceHoldsIt) {
  struct Lost {
    const char* name;
    std::function<Result<void, VfsError>()> call;
    const char* path;
    const char* held;
  };
  const std::vector<Lost> cases = {
      {"a replacement", [this] { return write("/acme/site/log.txt", "one\n"); }, "log.txt", "one\n"},
      {"an append", [this] { return append("/acme/site/log.txt", "one\n"); }, "log.txt", "zero\none\n"},
      {"a removal", [this] { return run(vfs().rm("/acme/site/log.txt", false, false)); }, "log.txt",
       "<absent>"},
      {"a move", [this] { return run(vfs().mv("/acme/site/log.txt", "/acme/site/moved.txt")); },
       "moved.txt", "zero\n"},
  };
  for (const Lost& c : cases) {
    SCOPED_TRACE(c.name);
    make_site({{"log.txt", "zero\n"}});
    ASSERT_EQ(read_text("/acme/site/log.txt"), "zero\n");
    ASSERT_TRUE(fake_->add_fault({{"method", "ApplyOps"}, {"action", "fail_after"}, {"code", "UNAVAILABLE"}}));
    const Result<void, VfsError> done = c.call();
    ASSERT_FALSE(done);
    EXPECT_TRUE(outcome_unknown(done)) << done.error().to_string();
    EXPECT_EQ(on_service(c.path), c.held);
    const std::string presented = c.held == std::string("<absent>")
                                      ? "error: path not found: \"/acme/site/" + std::string(c.path) + "\""
                                      : c.held;
    EXPECT_EQ(read_text("/acme/site/" + std::string(c.path)), presented);
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  }
}

// The answer comes after the client gave up (the service slower than the
// client's budget: it holds the operation until the call has ended): the
// call's outcome is unknown; the operation, applied after the call ended,
// is presented in the time an event takes, and what follows builds on it.
TEST_F(LandedTest, AnOperationAppliedAfterItsCallGaveUpIsPresentedOnceItLands) {
  client_retry_budget_ = std::chrono::milliseconds(600);
  make_site({{"log.txt", "zero\n"}});
  ASSERT_EQ(read_text("/acme/site/log.txt"), "zero\n");
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchChangeOps"));
  ASSERT_TRUE(fake_->add_fault({{"method", "ApplyOps"}, {"action", "hold"}}));
  const Result<void, VfsError> done = append("/acme/site/log.txt", "one\n");
  ASSERT_FALSE(done);
  EXPECT_TRUE(outcome_unknown(done)) << done.error().to_string();
  EXPECT_EQ(on_service("log.txt"), "zero\n");
  ASSERT_TRUE(fake_->control("/release", {{"method", "ApplyOps"}}));
  EXPECT_TRUE(eventually([&] { return on_service("log.txt") == "zero\none\n"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(
      eventually([&] { return read_text("/acme/site/log.txt") == "zero\none\n"; }, std::chrono::seconds(10)));
  ASSERT_TRUE(append("/acme/site/log.txt", "two\n"));
  EXPECT_EQ(on_service("log.txt"), "zero\none\ntwo\n");
}

}  // namespace
}  // namespace nolu::core
