// Appends and moves abandoned while the service holds one of their calls:
// the caller is cancelled in flight at each place it waits, the held call
// is then let go (the service serves it, as a request that reached it
// would be), and what a user relies on is checked: the bytes are the old
// ones or the new ones, never half, nothing is lost, the locks are free
// (the next call succeeds), and the service ends with what a read shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class CancelTest : public test::VfsTest {
 protected:
  void SetUp() override {
    // Only the operations under test publish: nothing is flushed behind
    // their back while they are held.
    quiet_sweeper_ = true;
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"},
               {"log.txt", "a"},
               {"d/one.txt", "1"},
               {"dst/.gitignore", "*.tmp\n"},
               {"dst/keep", "k"}});
  }

  std::string on_service(const std::string& path) {
    const nlohmann::json file = service_file(path);
    return file.is_object() && file.contains("content") && file["content"].is_string()
               ? file["content"].get<std::string>()
               : "<absent>";
  }

  // Runs `task` until the service holds its call of `method`, cancels it
  // there, then lets the held call go. The task ends cancelled, or with the
  // error its abandoned call gave; never as if it had finished its work.
  template <class T>
  void cancel_while_held(platform::Task<T> task, const std::string& method) {
    auto pending = platform::spawn(std::move(task));
    ASSERT_TRUE(fake_->wait_for("held", method));
    EXPECT_FALSE(pending.is_finished());
    pending.cancel();
    expect_abandoned(run(pending.join()));
    release(method);
  }

  template <class T>
  static void expect_abandoned(const Result<Result<T, VfsError>, platform::JoinError>& joined) {
    if (joined) {
      EXPECT_FALSE(*joined) << "an abandoned call reported success";
    } else {
      EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
    }
  }

  // Lets the held calls of `method` go and waits until the service holds
  // none (a released call then runs as any other; one its caller gave up
  // runs too, and ends CANCELLED in the log).
  void release(const std::string& method) {
    ASSERT_TRUE(fake_->control("/release", {{"method", method}}));
    for (int i = 0; i < 500; ++i) {
      auto held = fake_->control("/held");
      ASSERT_TRUE(held);
      if ((*held)["held"].empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the service still holds calls of " << method;
  }

  // Move operations sent.
  std::size_t moves_sent() {
    std::size_t n = 0;
    for (const auto& call : calls("ApplyOps")) {
      for (const auto& message : call["request"]["messages"]) {
        for (const auto& op : message["ops"]) n += op.contains("move") ? 1 : 0;
      }
    }
    return n;
  }

  // What `get` answers once it answers `want` (a bounded wait), else its
  // last answer.
  template <class Get>
  static std::string settles_on(Get get, const std::string& want) {
    std::string got = get();
    for (int i = 0; i < 500 && got != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = get();
    }
    return got;
  }
  std::string service_settles_on(const std::string& path, const std::string& want) {
    return settles_on([&] { return on_service(path); }, want);
  }
  std::string read_settles_on(const std::string& path, const std::string& want) {
    return settles_on([&] { return read_text(path); }, want);
  }
};

// Each place an append waits on the service, in the order it reaches
// them: the walk (repository, directory), the preparation of a deep path,
// the old content's load under the file's mutex, then the publication of
// the buffered bytes (the change, its snapshot). Cancelled before the
// buffer holds the bytes, the file is untouched; after it, the bytes stay
// and the next publication carries them.
TEST_F(CancelTest, AnAppendCancelledWhereItWaits) {
  struct Case {
    std::string method;
    std::string path;  // below acme/site
    bool kept;         // the cancelled append's bytes survive
  };
  const Case cases[] = {
      {"OpenRepo", "log.txt", false},
      {"ListTree", "log.txt", false},
      {"BatchStat", "d/one.txt", false},
      {"GetBlob", "log.txt", false},
      {"ApplyOps", "log.txt", true},
      {"SnapshotChange", "log.txt", true},
      // A missing file: cancelled while its creation is sent.
      {"ApplyOps", "made.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    build_vfs();
    const std::string path = "/acme/site/" + c.path;
    std::string before = on_service(c.path);
    if (before == "<absent>") before.clear();
    // The opening snapshots the change too: the held snapshot is the append's.
    if (c.method == "SnapshotChange") {
      ASSERT_TRUE(run(vfs().stat("/acme/site")));
    }
    fault({{"method", c.method}, {"action", "hold"}});
    const std::vector<std::uint8_t> data = test::vfs_bytes("+cancelled");
    cancel_while_held(vfs().append_bytes(path, data), c.method);
    const std::string expected = before + (c.kept ? "+cancelled" : "");
    EXPECT_EQ(read_text(path), expected);
    if (!c.kept) {
      EXPECT_EQ(count("ApplyOps"), 0u);
    }
    // Nothing stays locked: the next append lands after whatever survived,
    // and its publication carries everything.
    ASSERT_EQ(outcome(append(path, "+next")), "ok");
    EXPECT_EQ(read_text(path), expected + "+next");
    EXPECT_EQ(service_settles_on(c.path, expected + "+next"), expected + "+next");
    clear();
  }
}

// A second append waiting for the file's mutex while the first holds it
// (loading the old content): cancelling either leaves the other to finish.
TEST_F(CancelTest, AnAppendCancelledAtTheFileMutexOrHoldingIt) {
  for (const bool cancel_holder : {false, true}) {
    SCOPED_TRACE(cancel_holder ? "holder cancelled" : "waiter cancelled");
    build_vfs();
    const std::string before = on_service("log.txt");
    fault({{"method", "GetBlob"}, {"action", "hold"}});
    const std::vector<std::uint8_t> first = test::vfs_bytes("1");
    const std::vector<std::uint8_t> second = test::vfs_bytes("2");
    auto holder = platform::spawn(vfs().append_bytes("/acme/site/log.txt", first));
    ASSERT_TRUE(fake_->wait_for("held", "GetBlob"));
    auto waiter = platform::spawn(vfs().append_bytes("/acme/site/log.txt", second));
    // The waiter is parked on the mutex, no call of its own is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiter.is_finished());
    EXPECT_EQ(count("GetBlob"), 1u);
    auto& cancelled = cancel_holder ? holder : waiter;
    auto& finishing = cancel_holder ? waiter : holder;
    cancelled.cancel();
    expect_abandoned(run(cancelled.join()));
    release("GetBlob");
    auto done = run(finishing.join());
    ASSERT_TRUE(done);
    EXPECT_EQ(outcome(*done), "ok");
    const std::string expected = before + (cancel_holder ? "2" : "1");
    EXPECT_EQ(read_text("/acme/site/log.txt"), expected);
    EXPECT_EQ(service_settles_on("log.txt", expected), expected);
    clear();
  }
}

// Each place a move waits on the service: the checks' walk (the
// destination's listing, its ignore rules), then inside the rename the
// source's own buffered bytes published first, the move sent, its snapshot.
// A rename, once begun, runs to its end without its caller: a move the
// service applied is presented and snapshotted, never left half-done. The
// walk again after Stale is the caller's, and stops with it. Either way
// the service got the move at most once, and a following move works.
TEST_F(CancelTest, AMoveCancelledWhereItWaits) {
  struct Case {
    std::string method;
    nlohmann::json match;
    bool dirty;  // the source has unpublished bytes
    bool moved;  // the move happens
  };
  const nlohmann::json any = nlohmann::json::object();
  const Case cases[] = {
      {"ListTree", any, false, false},
      {"GetBlob", any, false, false},
      {"ApplyOps", {{"messages.ops.modify_file.path", "README.md"}}, true, true},
      {"ApplyOps", {{"messages.ops.move.from_path", "README.md"}}, true, true},
      {"ApplyOps", {{"messages.ops.move.from_path", "README.md"}}, false, true},
      {"SnapshotChange", any, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + c.match.dump() + (c.dirty ? " (dirty source)" : ""));
    build_vfs();
    ASSERT_EQ(read_text("/acme/site/README.md"), "hello\n");  // opens the repository
    ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
    if (c.dirty) {
      auto file = run(vfs().lookup_path("/acme/site/README.md"));
      ASSERT_TRUE(file) << file.error().to_string();
      ASSERT_TRUE(run(ll().write(file->addr, 0, test::vfs_bytes("dirty!"))));
    }
    const std::string content = c.dirty ? "dirty!" : "hello\n";
    clear();
    fault({{"method", c.method}, {"action", "hold"}, {"match", c.match}});
    cancel_while_held(vfs().mv("/acme/site/README.md", "/acme/site/dst/R.md"), c.method);
    const std::string at = c.moved ? "dst/R.md" : "README.md";
    const std::string away = c.moved ? "README.md" : "dst/R.md";
    EXPECT_EQ(service_settles_on(at, content), content);
    EXPECT_EQ(on_service(away), "<absent>");
    EXPECT_EQ(read_settles_on("/acme/site/" + at, content), content);
    const std::string missing = "error: path not found: \"/acme/site/" + away + "\"";
    EXPECT_EQ(read_settles_on("/acme/site/" + away, missing), missing);
    EXPECT_EQ(moves_sent(), c.moved ? 1u : 0u);
    // Nothing stays locked: the file moves on from where it stands.
    ASSERT_EQ(outcome(run(vfs().mv("/acme/site/" + at, "/acme/site/final.md"))), "ok");
    EXPECT_EQ(on_service("final.md"), content);
    EXPECT_EQ(on_service(at), "<absent>");
    EXPECT_EQ(read_text("/acme/site/final.md"), content);
    // Back for the next case, as it was.
    ASSERT_EQ(outcome(write("/acme/site/final.md", "hello\n")), "ok");
    ASSERT_EQ(outcome(run(vfs().mv("/acme/site/final.md", "/acme/site/README.md"))), "ok");
    clear();
  }
}

// A removal (the same hazard as a move: a delete the service applied
// cannot be taken back) cancelled at the walk, the delete sent, its
// snapshot. Once begun, the removal runs to its end; a file written at the
// path afterwards is a new file on the service.
TEST_F(CancelTest, ARemovalCancelledWhereItWaits) {
  struct Case {
    std::string method;
    bool removed;
  };
  const Case cases[] = {{"ListTree", false}, {"ApplyOps", true}, {"SnapshotChange", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    build_vfs();
    ASSERT_EQ(service_settles_on("README.md", "hello\n"), "hello\n");
    // The opening snapshots the change too: the held snapshot is the removal's.
    if (c.method == "SnapshotChange") {
      ASSERT_TRUE(run(vfs().stat("/acme/site")));
    }
    clear();
    fault({{"method", c.method}, {"action", "hold"}});
    cancel_while_held(vfs().rm("/acme/site/README.md", false, false), c.method);
    const std::string left = c.removed ? "<absent>" : "hello\n";
    EXPECT_EQ(service_settles_on("README.md", left), left);
    const std::string read = c.removed ? "error: path not found: \"/acme/site/README.md\"" : "hello\n";
    EXPECT_EQ(read_settles_on("/acme/site/README.md", read), read);
    ASSERT_EQ(outcome(write("/acme/site/README.md", "again\n")), "ok");
    EXPECT_EQ(on_service("README.md"), "again\n");
    ASSERT_EQ(outcome(write("/acme/site/README.md", "hello\n")), "ok");
    clear();
  }
}

// A call cancelled while the service holds it may still land; the
// caller's next call on the same path lands after it, never before: a
// write made at once at a path a cancelled move is taking away makes the
// file anew there, rather than being carried along by the move.
TEST_F(CancelTest, TheNextCallOnAPathLandsAfterACancelledOne) {
  ASSERT_EQ(read_text("/acme/site/README.md"), "hello\n");
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
  auto moving = platform::spawn(vfs().mv("/acme/site/README.md", "/acme/site/moved.md"));
  ASSERT_TRUE(fake_->wait_for("held", "ApplyOps"));
  moving.cancel();
  expect_abandoned(run(moving.join()));
  const std::vector<std::uint8_t> bytes = test::vfs_bytes("new\n");
  auto writing = platform::spawn(vfs().write_bytes("/acme/site/README.md", bytes));
  release("ApplyOps");
  auto written = run(writing.join());
  ASSERT_TRUE(written);
  EXPECT_EQ(outcome(*written), "ok");
  EXPECT_EQ(read_text("/acme/site/README.md"), "new\n");
  EXPECT_EQ(on_service("README.md"), "new\n");
  EXPECT_EQ(on_service("moved.md"), "hello\n");
}

}  // namespace
}  // namespace nolu::core
