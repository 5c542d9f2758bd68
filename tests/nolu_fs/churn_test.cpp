// What the layer keeps while another writer keeps committing: a walk that
// lists every directory (and reads a file in each, so the walk pins it)
// after each remote commit must leave as many name records after many
// commits as after the first few. Counted, never timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nolu_ll/name_index.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

constexpr int kChurnDirs = 10;
constexpr int kChurnFiles = 200;

class ChurnTest : public test::VfsTest {
 protected:
  std::string dir(int d) const { return fmt::format("d{}r{}", d, renamed_[d]); }

  void seed() {
    nlohmann::json files = nlohmann::json::object();
    for (int d = 0; d < kChurnDirs; ++d) {
      for (int f = 0; f < kChurnFiles; ++f) files[fmt::format("{}/f{}.txt", dir(d), f)] = "v0\n";
    }
    make_site(files);
  }

  void walk() {
    for (int d = 0; d < kChurnDirs; ++d) {
      const std::string path = "/acme/site/" + dir(d);
      auto listed = run(vfs().readdir(path));
      ASSERT_TRUE(listed) << listed.error().to_string();
      ASSERT_EQ(listed->size(), static_cast<std::size_t>(kChurnFiles));
      auto stat = run(vfs().stat(path + "/f0.txt"));
      ASSERT_TRUE(stat) << stat.error().to_string();
    }
  }

  // One commit of another writer, awaited until its event arrives: a
  // directory renamed (the selective reset detaches the old one whole), or,
  // with local-only state made first, a file modified (the full reset).
  void commit(bool rename, platform::BroadcastReceiver<WatchEvent>& events) {
    ++commits_;
    const int d = commits_ % kChurnDirs;
    // The earlier commit's other events are all in by now (an advance
    // publishes its events together).
    while (events.try_recv()) {
    }
    std::string path;
    if (rename) {
      const std::string from = dir(d);
      ++renamed_[d];
      path = dir(d);
      elsewhere({{{"move", {{"from_path", from}, {"to_path", path}}}}});
    } else {
      ASSERT_TRUE(run(vfs().mkdir(fmt::format("/acme/site/scratch{}", commits_), false)));
      path = fmt::format("{}/f{}.txt", dir(d), commits_ % kChurnFiles);
      elsewhere({{{"modify_file", {{"path", path}, {"content", fmt::format("v{}\n", commits_)}}}}});
    }
    for (;;) {
      auto event = run(events.recv());
      ASSERT_TRUE(event);
      if (event->recursive || event->path == "/acme/site/" + path) return;
    }
  }

  void expect_records_bounded(bool rename);

  int commits_ = 0;
  std::vector<int> renamed_ = std::vector<int>(kChurnDirs, 0);
};

// Renames leave a directory's 200 names unreachable per commit, which the
// index collects once it has grown by a floor's worth; resets drop what they
// replaced at once. Enough commits that keeping every record would pass the
// bound either way: one collection's floor plus one commit's names above
// what the first passes held, whatever the number of commits.
void ChurnTest::expect_records_bounded(bool rename) {
  constexpr int kWarmup = 5;
  constexpr int kPasses = kWarmup + 2 * static_cast<int>(NameIndex::kCollectFloor) / kChurnFiles;
  seed();
  platform::BroadcastReceiver<WatchEvent> events = ll().subscribe_watch_events();
  walk();
  std::vector<std::size_t> records;
  for (int pass = 0; pass < kPasses; ++pass) {
    commit(rename, events);
    walk();
    records.push_back(names(ll()).size());
  }
  const std::size_t warm = *std::max_element(records.begin(), records.begin() + kWarmup);
  const std::size_t most = *std::max_element(records.begin() + kWarmup, records.end());
  EXPECT_LE(most, warm + NameIndex::kCollectFloor + kChurnFiles)
      << "records per pass: " << fmt::format("{}", fmt::join(records, " "));
}

TEST_F(ChurnTest, RecordsStayBoundedWhileAnotherWriterRenamesDirectories) { expect_records_bounded(true); }

TEST_F(ChurnTest, RecordsStayBoundedWhileEachRemoteCommitResetsThePresentation) { expect_records_bounded(false); }

}  // namespace
}  // namespace nolu::core
