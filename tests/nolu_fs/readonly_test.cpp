// Read-only calls beside writes: a metadata call of one path never waits
// for another file's publication, and never reports absent a file the
// service holds while another writer keeps committing elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "race.hpp"
#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class ReadOnlyTest : public test::VfsTest {
 protected:
  // Runs `task` to its end; a failure (and a leaked task) only when it has
  // not ended after a bound far beyond any wait but a hang.
  template <class T>
  std::optional<T> finished(platform::Task<T> task) {
    auto pending = platform::spawn(std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pending.is_finished() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!pending.is_finished()) return std::nullopt;
    auto joined = run(pending.join());
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }
};

// Another writer committing a new version of `path` on the fake every
// ~0.1 s until destroyed.
class OtherWriter {
 public:
  OtherWriter(testing::FakeService& fake, std::string path) : fake_(fake), path_(std::move(path)) {
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        const nlohmann::json ops = {{{"modify_file", {{"path", path_}, {"content", fmt::format("{}\n", i)}}}}};
        if (fake_.control("/changes/apply_ops", {{"org", "acme"}, {"repo", "site"}, {"ops", ops}})) ++commits_;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  ~OtherWriter() {
    stop_ = true;
    thread_.join();
  }
  int commits() const { return commits_.load(); }

 private:
  testing::FakeService& fake_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> commits_{0};
  std::thread thread_;
};

// The service holds one file's publication (its ApplyOps) until released:
// stat, lstat and exists of every other path, loaded or not, present or
// not, end meanwhile; those of the file being published wait for its
// outcome and then show it.
TEST_F(ReadOnlyTest, MetadataCallsEndWhileAnotherFilesPublicationIsHeld) {
  make_site({{"README.md", "r\n"}, {"a.txt", "a\n"}, {"d/b.txt", "b\n"}, {"e/c.txt", "c\n"}, {"l", {{"symlink", "d"}}}});
  ASSERT_TRUE(run(vfs().stat("/acme/site/d/b.txt")));
  fault({{"method", "ApplyOps"}, {"action", "hold"}});
  const std::vector<std::uint8_t> data = test::vfs_bytes("new\n");
  auto writing = platform::spawn(vfs().write_bytes("/acme/site/a.txt", data));
  ASSERT_TRUE(fake_->wait_for("held", "ApplyOps"));

  struct Case {
    std::string path;
    bool present;
  };
  for (const Case& c : std::vector<Case>{{"README.md", true},
                                         {"d/b.txt", true},
                                         {"e/c.txt", true},
                                         {"l/b.txt", true},
                                         {"e", true},
                                         {"missing.txt", false},
                                         {"e/missing.txt", false}}) {
    SCOPED_TRACE(c.path);
    const std::string path = "/acme/site/" + c.path;
    const auto stat = finished(vfs().stat(path));
    ASSERT_TRUE(stat) << "stat did not end while the publication was held";
    EXPECT_EQ(stat->has_value(), c.present) << outcome(*stat);
    const auto lstat = finished(vfs().lstat(path));
    ASSERT_TRUE(lstat) << "lstat did not end while the publication was held";
    EXPECT_EQ(lstat->has_value(), c.present) << outcome(*lstat);
    const auto exists = finished(vfs().exists(path));
    ASSERT_TRUE(exists) << "exists did not end while the publication was held";
    ASSERT_TRUE(*exists) << exists->error().to_string();
    EXPECT_EQ(**exists, c.present);
  }
  EXPECT_EQ(fake_->control("/held")->at("held").size(), 1u) << "the publication was let go before the calls ended";
  auto published_stat = platform::spawn(vfs().stat("/acme/site/a.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(published_stat.is_finished()) << "stat of the file being published did not wait for its outcome";

  ASSERT_TRUE(fake_->control("/release", {{"method", "ApplyOps"}}));
  auto written = run(writing.join());
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written) << written->error().to_string();
  auto after = run(published_stat.join());
  ASSERT_TRUE(after && *after) << (after ? outcome(*after) : "joined with a fault");
  EXPECT_EQ((*after)->size, 4u);
  EXPECT_EQ(read_text("/acme/site/a.txt"), "new\n");
  EXPECT_EQ(service_file("a.txt").value("content", ""), "new\n");
}

// One change held at the service (its ApplyOps) while another waits
// behind it (a second write called at once, as asyncio.gather does), or a
// removal, move, link or mode held: reads, listings and the status of
// paths neither touches end meanwhile.
TEST_F(ReadOnlyTest, ReadsOfOtherPathsEndWhileChangesAreHeld) {
  struct Case {
    const char* name;
    std::function<platform::Task<Result<void, VfsError>>(NoluVfs&)> first;
    // A second write queued behind the first, when given.
    const char* then_write;
  };
  const std::vector<std::uint8_t> data = test::vfs_bytes("new\n");
  const std::vector<Case> cases = {
      {"two writes of existing files",
       [&](NoluVfs& v) { return v.write_bytes("/acme/site/a.txt", data); }, "/acme/site/b.txt"},
      {"two writes of new files",
       [&](NoluVfs& v) { return v.write_bytes("/acme/site/n1.txt", data); }, "/acme/site/n2.txt"},
      {"an append and a write",
       [&](NoluVfs& v) { return v.append_bytes("/acme/site/a.txt", data); }, "/acme/site/n2.txt"},
      {"a removal", [](NoluVfs& v) { return v.rm("/acme/site/a.txt", false, false); }, nullptr},
      {"a move", [](NoluVfs& v) { return v.mv("/acme/site/a.txt", "/acme/site/m.txt"); }, nullptr},
      {"a link", [](NoluVfs& v) { return v.symlink("a.txt", "/acme/site/l2"); }, nullptr},
      {"a mode", [](NoluVfs& v) { return v.chmod("/acme/site/a.txt", 0755); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_site({{"README.md", "r\n"}, {"a.txt", "a\n"}, {"b.txt", "b\n"}, {"d/e.txt", "e\n"}});
    ASSERT_TRUE(run(vfs().stat("/acme/site/d/e.txt")));
    ASSERT_TRUE(run(vfs().stat("/acme/site/a.txt")));
    fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
    auto first = platform::spawn(c.first(vfs()));
    std::optional<platform::JoinHandle<Result<void, VfsError>>> second;
    if (c.then_write != nullptr) second.emplace(platform::spawn(vfs().write_bytes(c.then_write, data)));
    ASSERT_TRUE(fake_->wait_for("held", "ApplyOps"));
    const auto read = finished(vfs().read_bytes("/acme/site/README.md"));
    ASSERT_TRUE(read) << "read did not end while the change was held";
    EXPECT_TRUE(*read) << outcome(*read);
    const auto listed = finished(vfs().readdir("/acme/site/d"));
    ASSERT_TRUE(listed) << "readdir did not end while the change was held";
    EXPECT_TRUE(*listed) << outcome(*listed);
    const auto stat = finished(vfs().stat("/acme/site/d/e.txt"));
    ASSERT_TRUE(stat) << "stat did not end while the change was held";
    const auto exists = finished(vfs().exists("/acme/site/missing.txt"));
    ASSERT_TRUE(exists) << "exists did not end while the change was held";
    EXPECT_EQ(fake_->control("/held")->at("held").size(), 1u) << "the change was let go before the calls ended";
    ASSERT_TRUE(fake_->control("/release", {{"method", "ApplyOps"}}));
    auto done = run(first.join());
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << outcome(*done);
    if (second) {
      auto then = run(second->join());
      ASSERT_TRUE(then);
      EXPECT_TRUE(*then) << outcome(*then);
    }
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  }
}

// Without memory caches every new tree is listed from the service, so the
// resets another writer's commits cause land in the middle of walks.
TEST_F(ReadOnlyTest, ExistingFilesNeverReadAbsentWhileAnotherWriterCommitsElsewhere) {
  caches_off_ = true;
  nlohmann::json files = {{"README.md", "r\n"}, {"other.txt", "0\n"}, {"pkg/other.txt", "0\n"}};
  std::vector<std::string> paths = {"/acme/site/README.md"};
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 4; ++f) {
      files[fmt::format("pkg/d{}/f{}.txt", d, f)] = "x\n";
      paths.push_back(fmt::format("/acme/site/pkg/d{}/f{}.txt", d, f));
    }
  }
  make_site(files);
  ASSERT_TRUE(run(vfs().readdir("/acme/site")));
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  std::vector<std::string> wrong;
  int asked = 0;
  {
    OtherWriter root(*fake_, "other.txt");
    OtherWriter sibling(*fake_, "pkg/other.txt");
    test::Race race(std::chrono::seconds(2), [&] { return root.commits() + sibling.commits() >= 10; });
    for (std::size_t k = 0; race.going(); ++k) {
      const std::string& path = paths[k % paths.size()];
      asked += 3;
      auto exists = run(vfs().exists(path));
      if (!exists || !*exists) wrong.push_back("exists " + path + ": " + (exists ? "false" : exists.error().to_string()));
      auto stat = run(vfs().stat(path));
      if (!stat) wrong.push_back("stat " + path + ": " + stat.error().to_string());
      auto lstat = run(vfs().lstat(path));
      if (!lstat) wrong.push_back("lstat " + path + ": " + lstat.error().to_string());
    }
    EXPECT_GE(root.commits() + sibling.commits(), 10);
    EXPECT_TRUE(race.reached());
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << asked << ", first: " << wrong.front();
}

}  // namespace
}  // namespace nolu::core
