// Several writers on one repository: local writers and readers running at
// once on the runtime while another writer changes the repository on the
// service, whose every advance resets what the layer presents. Each round
// runs for a couple of seconds and until what it needs has happened (see
// race.hpp); what it checks is what a user sees: which errors a write may
// give, what reads return, and what reaches the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "race.hpp"
#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class WritersTest : public test::VfsTest {
 protected:
  // Each writer's log, once it has ended (a writer that failed to run adds
  // a failure and no log).
  template <class Log>
  std::vector<Log> join_all(std::vector<platform::JoinHandle<Log>>& writers) {
    std::vector<Log> logs;
    for (auto& writer : writers) {
      auto joined = run(writer.join());
      EXPECT_TRUE(joined);
      if (joined) logs.push_back(std::move(*joined));
    }
    return logs;
  }
  std::string on_service(const std::string& path) {
    const nlohmann::json file = service_file(path);
    return file.is_object() && file.contains("content") && file["content"].is_string()
               ? file["content"].get<std::string>()
               : "<absent>";
  }
};

// Another writer modifying `path` of acme/site on the service every
// `period`, from a thread of its own, until stopped.
class AnotherWriter {
 public:
  AnotherWriter(const nolu::testing::FakeService& fake, std::string path, std::chrono::milliseconds period)
      : thread_([this, &fake, path = std::move(path), period] {
          for (int i = 0; going_.load(); ++i) {
            auto done = fake.control(
                "/changes/apply_ops",
                {{"org", "acme"},
                 {"repo", "site"},
                 {"ops", {{{"modify_file", {{"path", path}, {"content", std::to_string(i)}}}}}}});
            if (done) advances_.fetch_add(1);
            std::this_thread::sleep_for(period);
          }
        }) {}
  AnotherWriter(const AnotherWriter&) = delete;
  AnotherWriter& operator=(const AnotherWriter&) = delete;
  ~AnotherWriter() { stop(); }

  int advances() const { return advances_.load(); }
  // Waits for the operation under way; returns how many landed.
  int stop() {
    going_.store(false);
    if (thread_.joinable()) thread_.join();
    return advances_.load();
  }

 private:
  std::atomic<bool> going_{true};
  std::atomic<int> advances_{0};
  std::thread thread_;
};

// What one local writer did to its own files.
struct WriterLog {
  int acknowledged = 0;
  std::vector<std::string> failures;        // errors other than the change moving on
  std::vector<std::string> wrong_readback;  // an acknowledged write that read back otherwise
  // Per file, every value written, in order, and how many of the first ones
  // were acknowledged up to the last acknowledged one.
  std::map<std::string, std::vector<std::string>> written;
  std::map<std::string, std::size_t> acknowledged_up_to;
};

// The change moving on under a write is answered StaleWrite (the service
// refused the operation as stale); nothing else may fail. A reset that took
// the write before anything was sent is the write's own business.
bool moved_on(const VfsError& error) {
  const LLError* ll = error.layer_error();
  return ll != nullptr && ll->code() == LLError::Code::StaleWrite;
}

// Lines appended to one file, and what became of each: acknowledged, or
// failed (told StaleWrite, or anything else).
struct AppendLog {
  std::vector<std::string> acknowledged;
  std::vector<std::string> stale;
  std::vector<std::string> failures;
};

// Appends lines `tag`-0, `tag`-1, ... to `path` through `vfs` while the
// race goes on, counting the acknowledged ones in `acknowledged` too.
platform::Task<AppendLog> append_lines(NoluVfs& vfs, std::string path, std::string tag, test::Race& race,
                                       std::atomic<int>& acknowledged) {
  AppendLog log;
  for (int k = 0; race.going(); ++k) {
    const std::string line = tag + "-" + std::to_string(k) + "\n";
    const std::vector<std::uint8_t> bytes = test::vfs_bytes(line);
    auto appended = co_await vfs.append_bytes(path, bytes);
    if (appended) {
      log.acknowledged.push_back(line);
      ++acknowledged;
    } else if (moved_on(appended.error())) {
      log.stale.push_back(line);
    } else {
      log.failures.push_back(line + appended.error().to_string());
    }
  }
  co_return log;
}

bool each_positive(const std::deque<std::atomic<int>>& counts) {
  return std::all_of(counts.begin(), counts.end(), [](const std::atomic<int>& n) { return n.load() > 0; });
}

int sum_of(const std::deque<std::atomic<int>>& counts) {
  int sum = 0;
  for (const std::atomic<int>& n : counts) sum += n.load();
  return sum;
}

// Waits until `other` has advanced `times` times (or, against a hang, for
// ten seconds): steps that keep pace with the other writer, so that its
// resets land among them however quick the machine is.
platform::Task<void> advanced(const AnotherWriter& other, int times) {
  for (int wait = 0; other.advances() < times && wait < 2000; ++wait) {
    co_await platform::sleep_for(std::chrono::milliseconds(5));
  }
}

// Every acknowledged line is in `content` exactly once; no line told it
// failed is there at all.
void expect_each_acknowledged_once(const std::string& content, const std::vector<AppendLog>& logs) {
  std::map<std::string, int> held;
  for (std::size_t at = 0, end = 0; at < content.size(); at = end) {
    end = content.find('\n', at);
    end = end == std::string::npos ? content.size() : end + 1;
    ++held[content.substr(at, end - at)];
  }
  std::vector<std::string> wrong;
  for (const AppendLog& log : logs) {
    EXPECT_EQ(log.failures, std::vector<std::string>{});
    for (const std::string& line : log.acknowledged) {
      if (held[line] != 1) wrong.push_back("acknowledged, held " + std::to_string(held[line]) + " times: " + line);
    }
    for (const std::string& line : log.stale) {
      if (held[line] != 0) wrong.push_back("failed, held " + std::to_string(held[line]) + " times: " + line);
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Two local writers each replace their own three files (reading each back)
// while another writer modifies an unrelated file every 100 ms. Every
// advance resets the presentation; a write it overtakes may fail as stale,
// never as an internal fault, and closing drains what is left.
TEST_F(WritersTest, LocalWritersGoOnWhileAnotherWriterAdvancesTheChange) {
  make_site({{"r/remote.txt", "0\n"}, {"d0/f0.txt", "x"}, {"d1/f0.txt", "y"}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AnotherWriter other(*fake_, "r/remote.txt", std::chrono::milliseconds(100));
    std::deque<std::atomic<int>> acknowledged(2);
    test::Race race(std::chrono::milliseconds(2500),
                    [&] { return other.advances() >= 10 && each_positive(acknowledged); });
    std::vector<platform::JoinHandle<WriterLog>> writers;
    for (int d = 0; d < 2; ++d) {
      writers.push_back(platform::spawn([this, d, round, &race, &acknowledged]() -> platform::Task<WriterLog> {
        WriterLog log;
        for (int k = 0; race.going(); ++k) {
          const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(k % 3) + ".txt";
          const std::string text = std::to_string(round) + "-" + std::to_string(d) + "-" + std::to_string(k) + "\n";
          log.written[path].push_back(text);
          const std::vector<std::uint8_t> bytes = test::vfs_bytes(text);
          auto written = co_await vfs().write_bytes("/acme/site/" + path, bytes);
          if (!written) {
            if (!moved_on(written.error())) log.failures.push_back(written.error().to_string());
            continue;
          }
          ++log.acknowledged;
          ++acknowledged[d];
          log.acknowledged_up_to[path] = log.written[path].size();
          auto read = co_await vfs().read_bytes("/acme/site/" + path);
          if (!read || test::vfs_text(*read) != text) {
            log.wrong_readback.push_back(path + ": " + (read ? test::vfs_text(*read) : read.error().to_string()));
          }
        }
        co_return log;
      }));
    }
    const std::vector<WriterLog> logs = join_all(writers);
    const int advances = other.stop();
    ASSERT_EQ(outcome(run(vfs().close())), "ok");

    EXPECT_TRUE(race.reached());
    EXPECT_GE(advances, 10);
    for (const WriterLog& log : logs) {
      EXPECT_GT(log.acknowledged, 0);
      EXPECT_EQ(log.failures, std::vector<std::string>{});
      EXPECT_EQ(log.wrong_readback, std::vector<std::string>{});
      // After the drain the service holds the last acknowledged value of
      // each file, or one written after it (a stale write's bytes, which
      // stay buffered and are published later).
      for (const auto& [path, values] : log.written) {
        const auto acked = log.acknowledged_up_to.find(path);
        if (acked == log.acknowledged_up_to.end()) continue;
        const std::vector<std::string> allowed(values.begin() + static_cast<std::ptrdiff_t>(acked->second - 1),
                                               values.end());
        const std::string held = on_service(path);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), held), allowed.end()) << path << " holds " << held;
      }
    }
  }
}

// Writes that make new nested directories while another writer advances
// the change every 100 ms: each advance's reset drops the directories made
// here, so a write may find its parents gone under it. It makes them again
// and succeeds, or fails as stale; never "not found" for what it makes.
TEST_F(WritersTest, WritesIntoNewDirectoriesGoOnWhileAnotherWriterAdvances) {
  make_site({{"r/remote.txt", "0\n"}});
  AnotherWriter other(*fake_, "r/remote.txt", std::chrono::milliseconds(100));
  std::deque<std::atomic<int>> acknowledged(4);
  test::Race race(std::chrono::milliseconds(2500),
                  [&] { return other.advances() >= 10 && each_positive(acknowledged); });
  std::vector<platform::JoinHandle<WriterLog>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(platform::spawn([this, w, &race, &acknowledged]() -> platform::Task<WriterLog> {
      WriterLog log;
      for (int k = 0; race.going(); ++k) {
        const std::string path = "n" + std::to_string(w) + "_" + std::to_string(k) + "/sub/f.txt";
        const std::string text = std::to_string(w) + "-" + std::to_string(k) + "\n";
        const std::vector<std::uint8_t> bytes = test::vfs_bytes(text);
        auto written = co_await vfs().write_bytes("/acme/site/" + path, bytes);
        if (!written) {
          if (!moved_on(written.error())) log.failures.push_back(path + ": " + written.error().to_string());
          continue;
        }
        ++log.acknowledged;
        ++acknowledged[w];
        log.written[path].push_back(text);
      }
      co_return log;
    }));
  }
  const std::vector<WriterLog> logs = join_all(writers);
  EXPECT_GE(other.stop(), 10);
  EXPECT_TRUE(race.reached());
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  for (const WriterLog& log : logs) {
    EXPECT_GT(log.acknowledged, 0);
    EXPECT_EQ(log.failures, std::vector<std::string>{});
    for (const auto& [path, values] : log.written) EXPECT_EQ(on_service(path), values.back()) << path;
  }
}

// Appenders, each to a file of its own, while another writer edits an
// unrelated file every 30 ms and a directory made here gives the
// repository local state, so that every advance resets the whole
// presentation under the appends (their files detached, their buffered
// bytes dropped, mid-write or mid-publication). An append that returns is
// at the service exactly once; one told StaleWrite is not there at all.
TEST_F(WritersTest, AppendsRacingResetsLandExactlyOnceOrNotAtAll) {
  make_site({{"r/remote.txt", "0\n"}, {"logs/keep.txt", ""}});
  ASSERT_EQ(outcome(run(vfs().mkdir("/acme/site/made-here", false))), "ok");
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  AnotherWriter other(*fake_, "r/remote.txt", std::chrono::milliseconds(30));
  std::deque<std::atomic<int>> acknowledged(3);
  test::Race race(std::chrono::milliseconds(2500),
                  [&] { return other.advances() >= 10 && each_positive(acknowledged); });
  std::vector<platform::JoinHandle<AppendLog>> appenders;
  for (int t = 0; t < 3; ++t) {
    appenders.push_back(platform::spawn(append_lines(vfs(), "/acme/site/logs/a" + std::to_string(t) + ".log",
                                                     "t" + std::to_string(t), race, acknowledged[t])));
  }
  std::vector<AppendLog> logs = join_all(appenders);
  EXPECT_GE(other.stop(), 10);
  EXPECT_TRUE(race.reached());
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(logs[t].acknowledged.size(), 0u);
    const std::string content = on_service("logs/a" + std::to_string(t) + ".log");
    expect_each_acknowledged_once(content == "<absent>" ? "" : content, {logs[t]});
    // And in the order acknowledged.
    std::string in_order;
    for (const std::string& line : logs[t].acknowledged) in_order += line;
    EXPECT_EQ(content == "<absent>" ? "" : content, in_order);
  }
}

// Moves and removals while another writer edits an unrelated file every
// 30 ms and local state makes every advance reset the whole presentation:
// a move or removal whose walk a reset took walks again; each answers
// success, or StaleWrite having changed nothing, never a detached inode or
// a name the layer could not find; the service holds exactly what
// succeeded.
TEST_F(WritersTest, MovesAndRemovalsRacingResetsSucceedOrChangeNothing) {
  constexpr int kFiles = 40;
  nlohmann::json files = {{"r/remote.txt", "0\n"}};
  for (int k = 0; k < kFiles; ++k) files["m/f" + std::to_string(k)] = std::to_string(k);
  make_site(files);
  ASSERT_EQ(outcome(run(vfs().mkdir("/acme/site/made-here", false))), "ok");
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  AnotherWriter other(*fake_, "r/remote.txt", std::chrono::milliseconds(30));
  struct Step {
    bool moved = false;    // f -> g succeeded
    bool removed = false;  // then g (or f) removed
    std::vector<std::string> failures;
  };
  std::vector<platform::JoinHandle<std::vector<Step>>> workers;
  for (int w = 0; w < 2; ++w) {
    workers.push_back(platform::spawn([this, w, &other]() -> platform::Task<std::vector<Step>> {
      std::vector<Step> steps;
      for (int k = w; k < kFiles; k += 2) {
        co_await advanced(other, k / 3);
        Step step;
        const std::string f = "/acme/site/m/f" + std::to_string(k);
        const std::string g = "/acme/site/m/g" + std::to_string(k);
        auto moved = co_await vfs().mv(f, g);
        step.moved = static_cast<bool>(moved);
        if (!moved && !moved_on(moved.error())) step.failures.push_back("mv: " + moved.error().to_string());
        auto removed = co_await vfs().rm(step.moved ? g : f, false, false);
        step.removed = static_cast<bool>(removed);
        if (!removed && !moved_on(removed.error())) step.failures.push_back("rm: " + removed.error().to_string());
        steps.push_back(std::move(step));
      }
      co_return steps;
    }));
  }
  std::vector<std::vector<Step>> done = join_all(workers);
  EXPECT_GE(other.stop(), 10);
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  int succeeded = 0;
  for (int w = 0; w < 2; ++w) {
    for (std::size_t i = 0; i < done[w].size(); ++i) {
      const Step& step = done[w][i];
      const int k = w + 2 * static_cast<int>(i);
      SCOPED_TRACE(k);
      EXPECT_EQ(step.failures, std::vector<std::string>{});
      const std::string f = on_service("m/f" + std::to_string(k));
      const std::string g = on_service("m/g" + std::to_string(k));
      const std::string content = std::to_string(k);
      EXPECT_EQ(f, step.moved || step.removed ? "<absent>" : content);
      EXPECT_EQ(g, step.moved && !step.removed ? content : "<absent>");
      succeeded += static_cast<int>(step.moved) + static_cast<int>(step.removed);
    }
  }
  EXPECT_GT(succeeded, kFiles);
}

// Two filesystems on one repository (two agents), two tasks each appending
// to one shared file: a publication is never based on content older than
// the operation it is sent against, so no acknowledged line of one is
// overwritten by the other, and none lands twice.
TEST_F(WritersTest, TwoInstancesAppendingToOneFileLoseNothing) {
  make_site({{"shared.log", ""}});
  auto second = run(NoluVfs::builder(vfs_config()).build());
  ASSERT_TRUE(second) << second.error().to_string();
  std::deque<std::atomic<int>> appended(4);
  test::Race race(std::chrono::milliseconds(3000), [&] { return sum_of(appended) > 20; });
  std::vector<platform::JoinHandle<AppendLog>> appenders;
  for (int t = 0; t < 4; ++t) {
    NoluVfs& vfs_of = t < 2 ? vfs() : *second;
    appenders.push_back(platform::spawn(
        append_lines(vfs_of, "/acme/site/shared.log", "i" + std::to_string(t), race, appended[t])));
  }
  std::vector<AppendLog> logs = join_all(appenders);
  EXPECT_TRUE(race.reached());
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  ASSERT_EQ(outcome(run(second->close())), "ok");
  std::size_t acknowledged = 0;
  for (const AppendLog& log : logs) acknowledged += log.acknowledged.size();
  EXPECT_GT(acknowledged, 20u);
  expect_each_acknowledged_once(on_service("shared.log"), logs);
}

// Two filesystems on one repository, each with one task appending to a
// shared log and another replacing a file of its own (reading it back,
// then pausing as an agent between steps does). Each instance's
// publications keep moving the change, so the other's are often sent
// against a presentation the change has passed: those are refused as
// stale, never taken over the other's lines. Every
// acknowledged line is at the service once, every acknowledged own write
// reads back at once and is what the service holds last.
TEST_F(WritersTest, TwoInstancesWithOwnFilesBesideASharedLogLoseNothing) {
  make_site({{"shared.log", ""}, {"own0.txt", ""}, {"own1.txt", ""}});
  auto second = run(NoluVfs::builder(vfs_config()).build());
  ASSERT_TRUE(second) << second.error().to_string();
  std::deque<std::atomic<int>> appended(2);
  std::deque<std::atomic<int>> own(2);
  test::Race race(std::chrono::milliseconds(3000), [&] { return sum_of(appended) > 10 && sum_of(own) > 0; });
  std::vector<platform::JoinHandle<AppendLog>> appenders;
  std::vector<platform::JoinHandle<WriterLog>> writers;
  for (int i = 0; i < 2; ++i) {
    NoluVfs& vfs_of = i == 0 ? vfs() : *second;
    appenders.push_back(platform::spawn(
        append_lines(vfs_of, "/acme/site/shared.log", "i" + std::to_string(i), race, appended[i])));
    writers.push_back(platform::spawn([&vfs_of, i, &race, &own]() -> platform::Task<WriterLog> {
      WriterLog log;
      const std::string path = "own" + std::to_string(i) + ".txt";
      for (int k = 0; race.going(); ++k) {
        const std::string text = std::to_string(i) + "-" + std::to_string(k) + "\n";
        log.written[path].push_back(text);
        const std::vector<std::uint8_t> bytes = test::vfs_bytes(text);
        auto written = co_await vfs_of.write_bytes("/acme/site/" + path, bytes);
        if (!written) {
          if (!moved_on(written.error())) log.failures.push_back(written.error().to_string());
          continue;
        }
        ++log.acknowledged;
        ++own[i];
        log.acknowledged_up_to[path] = log.written[path].size();
        auto read = co_await vfs_of.read_bytes("/acme/site/" + path);
        if (!read || test::vfs_text(*read) != text) {
          log.wrong_readback.push_back(path + ": " + (read ? test::vfs_text(*read) : read.error().to_string()));
        }
        co_await platform::sleep_for(std::chrono::milliseconds(10));
      }
      co_return log;
    }));
  }
  const std::vector<AppendLog> appends = join_all(appenders);
  const std::vector<WriterLog> wrote = join_all(writers);
  ASSERT_EQ(outcome(run(vfs().close())), "ok");
  ASSERT_EQ(outcome(run(second->close())), "ok");
  EXPECT_TRUE(race.reached());
  std::size_t acknowledged = 0;
  for (const AppendLog& log : appends) acknowledged += log.acknowledged.size();
  EXPECT_GT(acknowledged, 10u);
  expect_each_acknowledged_once(on_service("shared.log"), appends);
  // The service takes an operation only against the change's last one, so
  // an instance whose every try meets the other's next publication is
  // refused each time (StaleWrite, nothing applied): one instance alone may
  // land everything in a run. Writes land, and the refused ones changed
  // nothing.
  int own_acknowledged = 0;
  for (const WriterLog& log : wrote) own_acknowledged += log.acknowledged;
  EXPECT_GT(own_acknowledged, 0);
  for (const WriterLog& log : wrote) {
    EXPECT_EQ(log.failures, std::vector<std::string>{});
    EXPECT_EQ(log.wrong_readback, std::vector<std::string>{});
    for (const auto& [path, values] : log.written) {
      // The last acknowledged value, or the file as it was made when every
      // try was refused.
      const auto acked = log.acknowledged_up_to.find(path);
      EXPECT_EQ(on_service(path), acked == log.acknowledged_up_to.end() ? "" : values[acked->second - 1]) << path;
    }
  }
}

// Links, modes and directories made while another writer edits an
// unrelated file every 30 ms and local state makes every advance reset the
// whole presentation: a call whose walk a reset took walks again, and
// each answers success or StaleWrite, never a detached inode.
TEST_F(WritersTest, LinksModesAndDirectoriesRacingResetsSucceedOrAreStale) {
  nlohmann::json files = {{"r/remote.txt", "0\n"}};
  for (int k = 0; k < 30; ++k) files["x/f" + std::to_string(k)] = "#!/bin/sh\n";
  make_site(files);
  ASSERT_EQ(outcome(run(vfs().mkdir("/acme/site/made-here", false))), "ok");
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  AnotherWriter other(*fake_, "r/remote.txt", std::chrono::milliseconds(30));
  std::vector<platform::JoinHandle<std::vector<std::string>>> workers;
  for (int w = 0; w < 3; ++w) {
    workers.push_back(platform::spawn([this, w, &other]() -> platform::Task<std::vector<std::string>> {
      std::vector<std::string> failures;
      for (int k = 0; k < 30; ++k) {
        co_await advanced(other, k / 4);
        const std::string n = std::to_string(k);
        Result<void, VfsError> done;
        switch (w) {
          case 0: done = co_await vfs().chmod("/acme/site/x/f" + n, 0755); break;
          case 1: done = co_await vfs().symlink("f" + n, "/acme/site/x/l" + n); break;
          default: done = co_await vfs().mkdir("/acme/site/made-here/d" + n + "/e", true); break;
        }
        if (!done && !moved_on(done.error())) failures.push_back(std::to_string(w) + ": " + done.error().to_string());
      }
      co_return failures;
    }));
  }
  std::vector<std::vector<std::string>> failed = join_all(workers);
  EXPECT_GE(other.stop(), 5);
  for (const std::vector<std::string>& failures : failed) EXPECT_EQ(failures, std::vector<std::string>{});
}

// Readers only, while another writer edits an unrelated file every 50 ms
// and the memory cache is off (every walk lists its directories from the
// service, so resets land in the middle of walks): each edit resets the
// presentation and detaches what a reader's walk passed. A read-only call
// that meets a detached inode walks again and answers from the new state;
// none fails, none says a file that is there is missing.
TEST_F(WritersTest, ReadOnlyCallsNeverFailWhileAnotherWriterEdits) {
  nlohmann::json files = {{"other/e.txt", "0\n"}, {"pkg/l", {{"symlink", "m0/f0.txt"}}}};
  for (int m = 0; m < 4; ++m) {
    for (int f = 0; f < 4; ++f) files["pkg/m" + std::to_string(m) + "/f" + std::to_string(f) + ".txt"] = "x\n";
  }
  make_site(files);
  NoluConfig config = vfs_config();
  config.cache.memory = CacheMemory::none();
  vfs_.reset();
  auto built = run(NoluVfs::builder(std::move(config)).build());
  ASSERT_TRUE(built) << built.error().to_string();
  vfs_.emplace(std::move(*built));
  ASSERT_TRUE(run(vfs().stat("/acme/site/pkg")));
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AnotherWriter other(*fake_, "other/e.txt", std::chrono::milliseconds(50));
    test::Race race(std::chrono::milliseconds(2500), [&] { return other.advances() >= 10; });
    std::vector<platform::JoinHandle<std::vector<std::string>>> readers;
    for (int r = 0; r < 8; ++r) {
      readers.push_back(platform::spawn([this, r, &race]() -> platform::Task<std::vector<std::string>> {
        std::vector<std::string> failures;
        for (int k = r; race.going(); ++k) {
          const std::string dir = "/acme/site/pkg/m" + std::to_string(k % 4);
          const std::string file = dir + "/f" + std::to_string((k / 4) % 4) + ".txt";
          std::string failed;
          switch (k % 8) {
            case 0: if (auto got = co_await vfs().stat(file); !got) failed = got.error().to_string(); break;
            case 1: if (auto got = co_await vfs().lstat(file); !got) failed = got.error().to_string(); break;
            case 2: if (auto got = co_await vfs().readdir(dir); !got) failed = got.error().to_string(); break;
            case 3: if (auto got = co_await vfs().read_bytes(file); !got) failed = got.error().to_string(); break;
            case 4: if (auto got = co_await vfs().realpath("/acme/site/pkg/l"); !got) failed = got.error().to_string(); break;
            case 5: if (auto got = co_await vfs().readlink("/acme/site/pkg/l"); !got) failed = got.error().to_string(); break;
            case 6: if (auto got = co_await vfs().get_metadata(file); !got) failed = got.error().to_string(); break;
            default: if (auto got = co_await vfs().lookup_path(file); !got) failed = got.error().to_string(); break;
          }
          if (!failed.empty()) failures.push_back(std::to_string(k % 8) + ": " + failed);
        }
        co_return failures;
      }));
    }
    std::vector<std::string> failures;
    for (auto& reader : readers) {
      auto joined = run(reader.join());
      ASSERT_TRUE(joined);
      failures.insert(failures.end(), joined->begin(), joined->end());
    }
    EXPECT_GE(other.stop(), 10);
    EXPECT_TRUE(race.reached());
    EXPECT_EQ(failures, std::vector<std::string>{});
  }
}

// A reader racing writers that replace one file with values of different
// sizes: every read is one whole value that was written, never the head of
// a longer one cut at a shorter one's size, nor pieces of two.
TEST_F(WritersTest, AReadIsOneWholeVersionWhileWritersReplaceTheFile) {
  make_site({{"p", "init"}});
  struct Case {
    std::size_t a;
    std::size_t b;
    int writers;
  };
  // Whatever the file held before a case (its seed, a value of the case
  // before) is a whole version too.
  std::vector<std::string> before{"init"};
  for (const Case c : {Case{1000, 2000, 2}, Case{70000, 1000, 2}}) {
    SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b));
    const std::vector<std::string> values{std::string(c.a, 'a'), std::string(c.b, 'b')};
    std::deque<std::atomic<int>> acknowledged(static_cast<std::size_t>(c.writers));
    test::Race race(std::chrono::milliseconds(1500), [&] { return each_positive(acknowledged); });
    std::vector<platform::JoinHandle<int>> writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.push_back(platform::spawn([this, w, &values, &race, &acknowledged]() -> platform::Task<int> {
        for (int k = w; race.going(); ++k) {
          const std::vector<std::uint8_t> bytes = test::vfs_bytes(values[k % 2]);
          if (co_await vfs().write_bytes("/acme/site/p", bytes)) ++acknowledged[w];
        }
        co_return acknowledged[w].load();
      }));
    }
    auto reader = platform::spawn([this, &values, &before, &race]() -> platform::Task<std::vector<std::string>> {
      std::vector<std::string> wrong;
      while (race.going()) {
        auto read = co_await vfs().read_bytes("/acme/site/p");
        if (!read) {
          wrong.push_back(read.error().to_string());
          continue;
        }
        const std::string got = test::vfs_text(*read);
        if (got != values[0] && got != values[1] && std::find(before.begin(), before.end(), got) == before.end()) {
          wrong.push_back(std::to_string(got.size()) + " bytes starting " + got.substr(0, 1));
        }
      }
      co_return wrong;
    });
    auto wrong = run(reader.join());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(*wrong, std::vector<std::string>{});
    for (auto& writer : writers) {
      auto acknowledged = run(writer.join());
      ASSERT_TRUE(acknowledged);
      EXPECT_GT(*acknowledged, 0);
    }
    EXPECT_TRUE(race.reached());
    before.insert(before.end(), values.begin(), values.end());
  }
}

}  // namespace
}  // namespace nolu::core
