// Per-repository ignore rules read from the repository's own ignore files,
// through NoluData's probing, against the fake service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nolu/platform/log.hpp"
#include "store_fixture.hpp"

namespace nolu::core {
namespace {

class IgnoreProbing : public test::StoreFakeTest {
 protected:
  void probe(const std::string& dir, const std::vector<TreeEntry>& entries) {
    run(data_->probe_ignore_files("acme", "widgets", dir, entries));
  }
  bool ignored(const std::string& path, bool is_dir = false) {
    return data_->is_ignored("acme", "widgets", path, is_dir);
  }
  std::vector<TreeEntry> listing(const vcs::TreeOid& tree) {
    auto listed = list(tree);
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? *listed : std::vector<TreeEntry>{};
  }
};

TEST_F(IgnoreProbing, RepositoryWhitelistBeatsTheGlobalRules) {
  // The default global rules ignore "*.swp".
  const auto seeded = seed_and_load({{".gitignore", "!keep.swp\n"}});
  EXPECT_FALSE(ignored("other.swp")) << "nothing is ignored before the first probe";

  probe("", listing(root_tree(seeded)));
  EXPECT_FALSE(ignored("keep.swp"));
  EXPECT_TRUE(ignored("other.swp"));
  EXPECT_TRUE(ignored("src/deeper/other.swp"));

  // Probed once: a second probe reads nothing.
  const std::size_t reads = count("GetBlob");
  probe("", listing(root_tree(seeded)));
  EXPECT_EQ(count("GetBlob"), reads);

  // Cleared: nothing is ignored until the next probe, which reads again
  // (from the cache here).
  data_->clear_ignore_tracker("acme", "widgets");
  EXPECT_FALSE(ignored("other.swp"));
  probe("", listing(root_tree(seeded)));
  EXPECT_TRUE(ignored("other.swp"));
  EXPECT_FALSE(ignored("keep.swp"));
}

TEST_F(IgnoreProbing, WhichFilesADirectoryContributes) {
  const auto seeded = seed_and_load({
      // No final newline before ".noluignore": the two must not run together.
      {"both/.gitignore", "*.log"},
      {"both/.noluignore", "!keep.log\n"},
      {"nolu_only/.noluignore", "*.tmp\n"},
      // ".noluignore" wins in both directions.
      {"reverse/.gitignore", "!x.o\n"},
      {"reverse/.noluignore", "x.o\n"},
      // A directory named .gitignore holds no rules.
      {"tree_named/.gitignore/inner", "*.bak\n"},
      {"tree_named/.noluignore", "*.bak\n"},
      // Not UTF-8: skipped with a warning, the other file still applies.
      {"bad_utf8/.gitignore", {{"content_b64", "KiouYwr/"}}},  // "**.c\n" followed by 0xFF
      {"bad_utf8/.noluignore", "*.h\n"},
      // Names are compared byte for byte.
      {"other_names/.GITIGNORE", "*\n"},
      {"other_names/.gitignore ", "*\n"},
  });
  log::ScopedCapture capture;
  const auto root = listing(root_tree(seeded));
  for (const char* dir : {"both", "nolu_only", "reverse", "tree_named", "bad_utf8", "other_names"}) {
    probe(dir, listing(subtree(root, dir)));
  }

  struct Case {
    const char* path;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{
           {"both/a.log", true},
           {"both/keep.log", false},
           {"nolu_only/x.tmp", true},
           {"reverse/x.o", true},
           {"tree_named/x.bak", true},
           {"bad_utf8/x.h", true},
           {"bad_utf8/x.c", false},
           {"other_names/x", false},
       }) {
    EXPECT_EQ(ignored(c.path), c.ignored) << c.path;
  }
  const auto warnings = capture->find(log::Level::Warn, kDataLogTarget, "non-utf8 ignore blob, skipping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].get("name"), ".gitignore");
  EXPECT_EQ(warnings[0].get("dir_path"), "bad_utf8");
  EXPECT_TRUE(capture->find(log::Level::Warn, kDataLogTarget, "failed to read ignore blob").empty());
  const auto loaded = capture->find(log::Level::Debug, kDataLogTarget, "loaded per-dir ignore rules",
                                    {log::Field{"dir_path", "both"}});
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].get("bytes"), "16");  // "*.log" + "\n" + "!keep.log\n"
}

TEST_F(IgnoreProbing, AnUnreadableFileLeavesTheOtherInForce) {
  const auto seeded = seed_and_load({{"d/.gitignore", "*.a\n"}, {"d/.noluignore", "*.b\n"}});
  const auto d = listing(subtree(listing(root_tree(seeded)), "d"));
  fault({{"method", "GetBlob"},
         {"action", "fail"},
         {"code", "NOT_FOUND"},
         {"match", {{"blob_oid", seeded["blobs"]["d/.gitignore"]}}}});
  log::ScopedCapture capture;
  probe("d", d);
  EXPECT_FALSE(ignored("d/x.a"));
  EXPECT_TRUE(ignored("d/x.b"));
  const auto warnings = capture->find(log::Level::Warn, kDataLogTarget, "failed to read ignore blob");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].get("name"), ".gitignore");

  // The directory counts as probed: its rules stay as they are until the
  // tracker is cleared.
  probe("d", d);
  EXPECT_FALSE(ignored("d/x.a"));
}

TEST_F(IgnoreProbing, AnIgnoreFileListedAbove100MiBIsNotRead) {
  // The listing's size decides, before any byte is fetched: a service (or
  // a repository) with a huge ignore file cannot make the probe hold it.
  const auto seeded = seed_and_load({{".gitignore", "*.big\n"}, {".noluignore", "*.tmp\n"}});
  std::vector<TreeEntry> root = listing(root_tree(seeded));
  for (TreeEntry& entry : root) {
    if (entry.name == ".gitignore") entry.size = 100ULL * 1024 * 1024 + 1;
  }
  log::ScopedCapture capture;
  const std::size_t reads = count("GetBlob");
  probe("", root);
  EXPECT_FALSE(ignored("a.big"));
  EXPECT_TRUE(ignored("a.tmp"));  // the other file still applies
  EXPECT_EQ(count("GetBlob"), reads + 1);
  EXPECT_EQ(capture->find(log::Level::Warn, kDataLogTarget, "ignore file too large, skipping",
                          {log::field("name", std::string_view(".gitignore"))})
                .size(),
            1u);
}

}  // namespace
}  // namespace nolu::core
