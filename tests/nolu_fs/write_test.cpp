// Writes and appends by path against the fake service: what reaches the
// service before the call returns, what waits for the sweeper, faults of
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
  ASSERT_EQ(outcome(write("/acme/site/README.md", "new content\n")), "ok");
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(count("SnapshotChange"), 1u);
  EXPECT_EQ(on_service("README.md"), "new content\n");
  EXPECT_EQ(read_text("/acme/site/README.md"), "new content\n");
  // Through a link, the target is written.
  ASSERT_EQ(outcome(write("/acme/site/link", "via link")), "ok");
  EXPECT_EQ(on_service("d/one.txt"), "via link");
}

TEST_F(WriteTest, EmptyContentWaitsForTheSweeper) {
  ASSERT_EQ(outcome(write("/acme/site/README.md", "")), "ok");
  EXPECT_EQ(read_text("/acme/site/README.md"), "");
  EXPECT_EQ(count("ApplyOps"), 0u);
  for (int i = 0; i < 500 && on_service("README.md") != ""; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(on_service("README.md"), "");
}

TEST_F(WriteTest, DirectoriesAreRefused) {
  EXPECT_EQ(outcome(write("/acme/site/d/", "x")), "path is a directory: \"/acme/site/d/\"");
  EXPECT_EQ(outcome(append("/acme/site/d", "")), "path is a directory: \"/acme/site/d\"");
  EXPECT_EQ(outcome(write("relative", "x")), "invalid argument: path must be absolute, got 'relative'");
  EXPECT_EQ(count("ApplyOps"), 0u);
}

TEST_F(WriteTest, AFailedPublicationKeepsTheNewBytesForTheSweeper) {
  // A failure that may pass (not retried by the client, not a refusal).
  fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", "UNKNOWN"}});
  const auto failed = write("/acme/site/README.md", "kept\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), VfsError::Code::Ll);
  // Never empty, never the old bytes: the new content waits locally.
  EXPECT_EQ(read_text("/acme/site/README.md"), "kept\n");
  for (int i = 0; i < 500 && on_service("README.md") != "kept\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(on_service("README.md"), "kept\n");
}

// Bytes the service refuses as invalid could never be published: the write
// fails; they stay readable here, but no later drain sends them again (and
// fails on them) until they are written again.
TEST_F(WriteTest, ARefusedPublicationFailsTheWriteAndLeavesNothingQueued) {
  std::string local = "a";
  for (const char* code : {"INVALID_ARGUMENT", "OUT_OF_RANGE"}) {
    SCOPED_TRACE(code);
    fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", code}});
    const auto failed = append("/acme/site/log.txt", "b");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), VfsError::Code::Ll);
    local += "b";
    EXPECT_EQ(read_text("/acme/site/log.txt"), local);
    ASSERT_EQ(outcome(run(vfs().close())), "ok");
  }
  EXPECT_EQ(on_service("log.txt"), "a");
  EXPECT_EQ(count("ApplyOps"), 2u);
  ASSERT_EQ(outcome(append("/acme/site/log.txt", "c")), "ok");
  EXPECT_EQ(on_service("log.txt"), "abbc");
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
  // An append whose presentation moved twice under it (another append's
  // publication) gives up with Stale; every other one lands once, at its
  // own offset.
  std::string landed = "a";
  for (int i = 0; i < kWriters; ++i) {
    auto joined = run(pending[i].join());
    ASSERT_TRUE(joined);
    if (*joined) {
      landed += static_cast<char>('0' + i);
    } else {
      ASSERT_NE(joined->error().layer_error(), nullptr) << joined->error().to_string();
      EXPECT_TRUE(joined->error().layer_error()->is<LLError::Stale>()) << joined->error().to_string();
    }
  }
  std::string got = read_text("/acme/site/log.txt");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, landed);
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
