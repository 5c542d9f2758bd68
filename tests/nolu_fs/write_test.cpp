// Writes and appends by path against the fake service: what reaches the
// service before the call returns, what a failed publication leaves, faults of
// the publication, two writers at once, and calls abandoned while the
// service holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class WriteTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"},
               {"log.txt", "a"},
               {"d/one.txt", "1"},
               {"link", {{"symlink", "d/one.txt"}}}});
  }
  std::string on_service(const std::string& path) {
    const nlohmann::json file = service_file(path);
    return file.is_object() && file.contains("content") && file["content"].is_string()
               ? file["content"].get<std::string>()
               : "<absent>";
  }
};

TEST_F(WriteTest, AReplacementReachesTheServiceBeforeItReturns) {
  // Opened first: the opening snapshots the change as it stands.
  ASSERT_TRUE(run(vfs().stat("/acme/site")));
  clear();
  ASSERT_EQ(outcome(write("/acme/site/README.md", "new content\n")), "ok");
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(count("SnapshotChange"), 1u);
  EXPECT_EQ(on_service("README.md"), "new content\n");
  EXPECT_EQ(read_text("/acme/site/README.md"), "new content\n");
  // Through a link, the target is written.
  ASSERT_EQ(outcome(write("/acme/site/link", "via link")), "ok");
  EXPECT_EQ(on_service("d/one.txt"), "via link");
}

TEST_F(WriteTest, EmptyContentReachesTheServiceBeforeItReturns) {
  ASSERT_EQ(outcome(write("/acme/site/README.md", "")), "ok");
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(on_service("README.md"), "");
  EXPECT_EQ(read_text("/acme/site/README.md"), "");
}

// Another writer's change makes the layer reset what it presents of the
// repository; a write that returned is already on the service, so the
// reset loses nothing, an empty one included.
TEST_F(WriteTest, EmptyWritesOutliveAnotherWritersChangeRightAfter) {
  // A write racing the other writer's last change may be told StaleWrite
  // (the change moved on under it), and is then made again, as a caller
  // would; a reset that took what it wrote before anything was sent is the
  // write's own business, never the caller's.
  auto overtaken = [](const Result<void, VfsError>& result) {
    const LLError* layer = result ? nullptr : result.error().layer_error();
    return layer != nullptr && layer->is<LLError::StaleWrite>();
  };
  auto written = [&](const std::string& path, std::string_view bytes) {
    auto result = write(path, bytes);
    for (int i = 0; i < 5 && overtaken(result); ++i) {
      result = write(path, bytes);
    }
    return outcome(result);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string made = "made" + std::to_string(round) + ".txt";
    const std::string cut = "cut" + std::to_string(round) + ".txt";
    ASSERT_EQ(written("/acme/site/" + cut, "abc"), "ok");
    ASSERT_EQ(written("/acme/site/" + made, ""), "ok");
    ASSERT_EQ(written("/acme/site/" + cut, ""), "ok");
    elsewhere({{{"modify_file", {{"path", "d/one.txt"}, {"content", std::to_string(round)}}}}});
  }
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(on_service("made" + std::to_string(round) + ".txt"), "");
    EXPECT_EQ(on_service("cut" + std::to_string(round) + ".txt"), "");
  }
}

TEST_F(WriteTest, DirectoriesAreRefused) {
  EXPECT_EQ(outcome(write("/acme/site/d/", "x")), "path is a directory: \"/acme/site/d/\"");
  EXPECT_EQ(outcome(append("/acme/site/d", "")), "path is a directory: \"/acme/site/d\"");
  EXPECT_EQ(outcome(write("relative", "x")), "invalid argument: path must be absolute, got 'relative'");
  EXPECT_EQ(count("ApplyOps"), 0u);
}

// A write whose publication fails has changed nothing, whatever the
// failure: refused for good (the bytes could never be published), or one
// that may pass (the client does not retry it). The file is as it was
// before it, here and at the service, with nothing left for the sweeper or
// a drain to send later: a caller that retries never duplicates a line.
TEST_F(WriteTest, AFailedPublicationFailsTheWriteAndLeavesTheFileAsItWas) {
  struct Case {
    const char* code;
    const char* path;
    bool append;
    const char* bytes;
    const char* before;  // "<absent>": no such file
  };
  const Case cases[] = {
      {"INVALID_ARGUMENT", "log.txt", true, "b", "a"},
      {"OUT_OF_RANGE", "log.txt", true, "bb", "a"},
      {"UNKNOWN", "log.txt", true, "line\n", "a"},
      {"INVALID_ARGUMENT", "README.md", false, "refused\n", "hello\n"},
      {"UNKNOWN", "README.md", false, "passing\n", "hello\n"},
      {"INVALID_ARGUMENT", "README.md", false, "", "hello\n"},
      {"UNKNOWN", "README.md", false, "", "hello\n"},
      {"INVALID_ARGUMENT", "new.txt", false, "refused", "<absent>"},
      {"UNKNOWN", "new.txt", false, "passing", "<absent>"},
      {"INVALID_ARGUMENT", "new/sub/empty.txt", false, "", "<absent>"},
      {"UNKNOWN", "new/sub/empty.txt", false, "", "<absent>"},
      {"OUT_OF_RANGE", "appended.txt", true, "refused", "<absent>"},
      {"UNKNOWN", "appended.txt", true, "passing", "<absent>"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.path + " " + c.bytes);
    const std::string path = std::string("/acme/site/") + c.path;
    fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", c.code}});
    const auto failed = c.append ? append(path, c.bytes) : write(path, c.bytes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), VfsError::Code::Ll);
    EXPECT_EQ(count("ApplyOps"), ++sent);
    if (std::string(c.before) == "<absent>") {
      EXPECT_EQ(outcome(run(vfs().stat(path))).rfind("path not found", 0), 0u);
    } else {
      EXPECT_EQ(read_text(path), c.before);
      auto attrs = run(vfs().stat(path));
      ASSERT_TRUE(attrs) << attrs.error().to_string();
      EXPECT_EQ(attrs->size, std::string(c.before).size());
    }
    ASSERT_EQ(outcome(run(vfs().close())), "ok");
    EXPECT_EQ(count("ApplyOps"), sent);
    EXPECT_EQ(on_service(c.path), c.before);
  }
  // Written again, a file is published again.
  ASSERT_EQ(outcome(append("/acme/site/log.txt", "c")), "ok");
  EXPECT_EQ(on_service("log.txt"), "ac");
  ASSERT_EQ(outcome(write("/acme/site/new.txt", "accepted")), "ok");
  EXPECT_EQ(on_service("new.txt"), "accepted");
}

// A quota or rate limit (RESOURCE_EXHAUSTED) on every ApplyOps from
// `begin` until `end`: four writes (an empty file, a truncation, a
// replacement, a file in new directories) fail during it.
class QuotaEpisodeTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    client_retry_budget_ = std::chrono::milliseconds(500);
    close_patience_ = std::chrono::milliseconds(1500);
    build_vfs();
    ASSERT_EQ(outcome(write("/acme/site/log.txt", "abc")), "ok");
  }
  void begin() {
    fault({{"method", "ApplyOps"},
           {"action", "fail"},
           {"code", "RESOURCE_EXHAUSTED"},
           {"message", "quota exceeded"},
           {"count", 0}});
    for (const auto& [path, bytes] : changes) {
      SCOPED_TRACE(path);
      const auto failed = write("/acme/site/" + path, bytes);
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().to_string().find("quota exceeded"), std::string::npos) << failed.error().to_string();
    }
  }
  // Every failed change reads as before it, here and at the service.
  void expect_as_before() {
    for (const auto& [path, bytes] : before) {
      EXPECT_EQ(on_service(path), bytes) << path;
      EXPECT_EQ(bytes == "<absent>" ? outcome(run(vfs().stat("/acme/site/" + path))).substr(0, 14)
                                    : read_text("/acme/site/" + path),
                bytes == "<absent>" ? "path not found" : bytes)
          << path;
    }
  }
  // Ends the episode. Nothing it failed reaches the service afterwards:
  // the sweeper, which publishes what waits in the buffer within a second,
  // is given a few, and a close publishes whatever is left; then a new
  // write goes through.
  void end() {
    ASSERT_TRUE(fake_->control("/faults/clear"));
    const std::size_t sent = count("ApplyOps");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(count("ApplyOps"), sent);
    expect_as_before();
    ASSERT_EQ(outcome(run(vfs().close())), "ok");
    EXPECT_EQ(count("ApplyOps"), sent);
    expect_as_before();
    ASSERT_EQ(outcome(write("/acme/site/README.md", "after\n")), "ok");
    EXPECT_EQ(on_service("README.md"), "after\n");
  }

  std::vector<std::pair<std::string, std::string>> changes = {
      {"empty.txt", ""}, {"log.txt", ""}, {"README.md", "new\n"}, {"d/deeper/new.txt", "made\n"}};
  std::vector<std::pair<std::string, std::string>> before = {
      {"empty.txt", "<absent>"}, {"log.txt", "abc"}, {"README.md", "hello\n"}, {"d/deeper/new.txt", "<absent>"}};
};

// A quota that outlasts a write's retries fails the write, and the write
// then has changed nothing: a close during the episode has nothing to
// publish, and nothing is published once the service takes changes again.
TEST_F(QuotaEpisodeTest, AChangeItFailsIsNeverPublishedLater) {
  begin();
  expect_as_before();
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  end();
}

// Another writer's change resets what the layer presents of the repository
// during the episode: nothing of the failed writes comes back with it.
TEST_F(QuotaEpisodeTest, AnotherWritersChangeDuringItBringsNothingBack) {
  begin();
  elsewhere({{{"modify_file", {{"path", "d/one.txt"}, {"content", "theirs"}}}}});
  // The reset has run once the listing shows the other writer's size.
  for (int i = 0; i < 500; ++i) {
    auto attrs = run(vfs().stat("/acme/site/d/one.txt"));
    if (attrs && attrs->size == 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expect_as_before();
  end();
  EXPECT_EQ(on_service("d/one.txt"), "theirs");
}

// The service takes every call for the apply-ops policy and never answers
// it. A write asks for the policy before it takes the repository's locks,
// and a write made meanwhile shares that ask: neither waits a budget of its
// own behind the other, and no publication asks again, so both fail with
// the budget's error after the one unanswered call, having changed
// nothing. Once the service answers, a write asks for the policy once more
// and never again.
TEST_F(WriteTest, AnUnansweredPolicyCallFailsOverlappingWritesAfterOneAsk) {
  client_retry_budget_ = std::chrono::milliseconds(500);
  close_patience_ = std::chrono::seconds(20);  // catches a hang only
  quiet_sweeper_ = true;
  build_vfs();
  fault({{"method", "GetApplyOpsPolicy"}, {"action", "hold"}, {"count", 0}});
  const std::vector<std::uint8_t> made = test::vfs_bytes("made\n");
  const std::vector<std::uint8_t> replaced = test::vfs_bytes("replaced\n");
  auto first = platform::spawn(vfs().write_bytes("/acme/site/new.txt", made));
  ASSERT_TRUE(fake_->wait_for("held", "GetApplyOpsPolicy"));
  auto second = platform::spawn(vfs().write_bytes("/acme/site/README.md", replaced));
  for (auto* running : {&first, &second}) {
    auto joined = run(running->join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_NE(joined->error().to_string().find("Deadline Exceeded"), std::string::npos) << joined->error().to_string();
  }
  EXPECT_EQ(count("GetApplyOpsPolicy"), 1u);
  EXPECT_EQ(count("ApplyOps"), 0u);
  EXPECT_EQ(outcome(run(vfs().stat("/acme/site/new.txt"))).rfind("path not found", 0), 0u);
  EXPECT_EQ(read_text("/acme/site/README.md"), "hello\n");

  ASSERT_TRUE(fake_->control("/faults/clear"));
  ASSERT_TRUE(fake_->control("/release", {{"method", "GetApplyOpsPolicy"}, {"code", "CANCELLED"}}));
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  EXPECT_EQ(count("ApplyOps"), 0u);
  // The failed ask is kept a little (for up to the budget): writes meanwhile
  // fail with it, asking nothing.
  auto rewritten = run(vfs().write_bytes("/acme/site/README.md", replaced));
  for (int i = 0; i < 100 && !rewritten; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rewritten = run(vfs().write_bytes("/acme/site/README.md", replaced));
  }
  ASSERT_EQ(outcome(rewritten), "ok");
  ASSERT_EQ(outcome(run(vfs().write_bytes("/acme/site/new.txt", made))), "ok");
  EXPECT_EQ(on_service("new.txt"), "made\n");
  EXPECT_EQ(on_service("README.md"), "replaced\n");
  EXPECT_EQ(count("GetApplyOpsPolicy"), 2u);
}

TEST_F(WriteTest, AppendsLandAtTheEnd) {
  ASSERT_EQ(outcome(append("/acme/site/log.txt", "b")), "ok");
  ASSERT_EQ(outcome(append("/acme/site/log.txt", "")), "ok");
  EXPECT_EQ(on_service("log.txt"), "ab");
  EXPECT_EQ(count("ApplyOps"), 1u);
}

TEST_F(WriteTest, ConcurrentAppendsNeverShareAnOffset) {
  constexpr int kWriters = 8;
  std::vector<platform::JoinHandle<Result<void, VfsError>>> pending;
  std::vector<std::vector<std::uint8_t>> parts;
  for (int i = 0; i < kWriters; ++i) parts.push_back(test::vfs_bytes(std::string(1, static_cast<char>('0' + i))));
  for (int i = 0; i < kWriters; ++i) pending.push_back(platform::spawn(vfs().append_bytes("/acme/site/log.txt", parts[i])));
  // Each lands once, at its own offset, here and at the service: one
  // append's publication never disturbs another's.
  std::string landed = "a";
  for (int i = 0; i < kWriters; ++i) {
    auto joined = run(pending[i].join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().to_string();
    landed += static_cast<char>('0' + i);
  }
  for (std::string got : {read_text("/acme/site/log.txt"), on_service("log.txt")}) {
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, landed);
  }
  EXPECT_EQ(count("ApplyOps"), static_cast<std::size_t>(kWriters));
}

TEST_F(WriteTest, AnAbandonedReplacementLeavesOldOrNewNeverEmpty) {
  fault({{"method", "ApplyOps"}, {"action", "hold"}});
  const std::vector<std::uint8_t> data = test::vfs_bytes("replacement\n");
  auto pending = platform::spawn(vfs().write_bytes("/acme/site/README.md", data));
  ASSERT_TRUE(fake_->wait_for("held", "ApplyOps"));
  pending.cancel();
  (void)run(pending.join());
  // The publication goes on without its caller; a read meanwhile waits for
  // it and sees the new bytes.
  auto reading = platform::spawn(vfs().read_bytes("/acme/site/README.md"));
  ASSERT_TRUE(fake_->control("/release", {{"method", "ApplyOps"}}));
  auto read = run(reading.join());
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read) << read->error().to_string();
  EXPECT_EQ(test::vfs_text(**read), "replacement\n");
  for (int i = 0; i < 500 && on_service("README.md") != "replacement\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(on_service("README.md"), "replacement\n");
}

}  // namespace
}  // namespace nolu::core
