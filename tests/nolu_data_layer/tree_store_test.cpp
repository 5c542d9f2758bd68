// Tree listing against the fake service: the empty tree, pages, bundled
// subtrees, coalesced loads, failures and the page loop's guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "async_test_util.hpp"
#include "nolu/sdk/paginate.hpp"
#include "nolu_data/empty_root.hpp"
#include "store_fixture.hpp"

namespace nolu::core {
namespace {

class TreeListing : public test::StoreFakeTest {
 protected:
  // `n` files "f0000" ... in the root: more than one page from 501 on.
  static nlohmann::json many_files(int n) {
    nlohmann::json files = nlohmann::json::object();
    for (int i = 0; i < n; ++i) files[fmt::format("f{:04}", i)] = fmt::format("{}\n", i);
    return files;
  }
};

TEST_F(TreeListing, EmptyTreeIsAnsweredLocally) {
  // No repository is loaded and the fake would not know the tree.
  auto listed = list(kEmptyTreeOid, "nowhere");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(count("ListTree"), 0u);
}

TEST_F(TreeListing, PagesOf500WithThePrefetchDepthOnlyOnTheFirst) {
  const auto seeded = seed_and_load(many_files(1200));
  auto listed = list(root_tree(seeded));
  ASSERT_TRUE(listed) << listed.error().to_string();

  // The seeded repository's README.md and src/ plus the 1200 files, in
  // the service's order across the three pages.
  ASSERT_EQ(listed->size(), 1202u);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "README.md");
  EXPECT_EQ((*listed)[1].name, "f0000");
  EXPECT_EQ((*listed)[1].size, 2u);

  auto log = calls("ListTree");
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& request = log[i]["request"];
    EXPECT_EQ(request["page"]["page_size"], 500);
    EXPECT_EQ(request["page"].contains("page_token"), i > 0) << request.dump();
    if (i == 0) {
      EXPECT_EQ(request["prefetch_depth"], 5);
    } else {
      EXPECT_FALSE(request.contains("prefetch_depth")) << request.dump();
    }
  }
}

TEST_F(TreeListing, ListingAndBundledSubtreesAreServedFromTheCache) {
  const auto seeded = seed_and_load({{"a/x.txt", "x\n"}, {"a/deep/y.txt", "y\n"}, {"b/z.txt", "z\n"}});
  auto root = list(root_tree(seeded));
  ASSERT_TRUE(root) << root.error().to_string();
  ASSERT_EQ(count("ListTree"), 1u);

  // The subtrees came with the first page; a cached tree needs no loaded
  // repository.
  auto a = list(subtree(*root, "a"), "not-loaded");
  ASSERT_TRUE(a) << a.error().to_string();
  auto deep = list(subtree(*a, "deep"));
  ASSERT_TRUE(deep && deep->size() == 1u);
  EXPECT_EQ((*deep)[0].name, "y.txt");
  auto again = list(root_tree(seeded));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *root);
  EXPECT_EQ(count("ListTree"), 1u);
  EXPECT_EQ(data_->cache_stats().tree_misses.load(), 1u);
  EXPECT_EQ(data_->cache_stats().tree_hits.load(), 3u);
}

TEST_F(TreeListing, UncachedTreeOfAnUnloadedRepositoryFailsWithoutACall) {
  auto listed = list(test::oid_from_hex<vcs::oid_kind::Tree>(repo_.tree_oid));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(test::starts_with(listed.error().to_string(), test::internal_prefix("repo state not initialized")));
  EXPECT_EQ(count("ListTree"), 0u);
}

TEST_F(TreeListing, ConcurrentMissesMakeOneListTreeSequence) {
  struct Case {
    const char* name;
    std::optional<CacheConfig> cache;  // none: the default
  };
  for (const Case& c : {Case{"default caches", std::nullopt}, Case{"caches off", caches_off()}}) {
    SCOPED_TRACE(c.name);
    if (c.cache) use_data(*c.cache);
    const auto seeded = seed_and_load(many_files(700));
    hold("ListTree");
    std::vector<platform::JoinHandle<Result<std::vector<TreeEntry>, DataError>>> listings;
    for (int i = 0; i < 100; ++i) listings.push_back(platform::spawn(data_->list_tree("acme", "widgets", root_tree(seeded))));
    wait_held("ListTree");
    release_held();
    for (auto& listing : listings) {
      auto listed = platform::testing::join_blocking(std::move(listing));
      ASSERT_TRUE(listed && *listed) << (listed && !*listed ? listed->error().to_string() : "task failed");
      EXPECT_EQ((*listed)->size(), 702u);
    }
    // Two pages, loaded once for all hundred callers.
    EXPECT_EQ(count("ListTree"), 2u);
  }
}

TEST_F(TreeListing, ServiceFailureCachesNothing) {
  const auto seeded = seed_and_load({{"a.txt", "a\n"}});
  fault({{"method", "ListTree"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"message", "gone"}});
  auto failed = list(root_tree(seeded));
  ASSERT_FALSE(failed);
  const DataError::Sdk* sdk = failed.error().get<DataError::Sdk>();
  ASSERT_NE(sdk, nullptr) << failed.error().debug_string();
  EXPECT_EQ(sdk->context.op, "list_tree");
  EXPECT_EQ(sdk->context.resource, fmt::format("{} in acme/widgets", std::string(seeded["commit_tree_oid"])));
  EXPECT_TRUE(test::starts_with(failed.error().to_string(), "list_tree on " + sdk->context.resource + ": "));

  auto listed = list(root_tree(seeded));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(count("ListTree"), 2u);
}

TEST_F(TreeListing, ARepeatedPageTokenEndsTheListing) {
  const auto seeded = seed_and_load(many_files(600));
  fault({{"method", "ListTree"}, {"action", "repeat_page_token"}, {"count", 0}});
  auto listed = list(root_tree(seeded));
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().to_string().find(sdk::kRepeatedPageTokenMessage), std::string::npos)
      << listed.error().to_string();
  // The first page, then the second once: it answered with its own token.
  EXPECT_EQ(count("ListTree"), 2u);
}

TEST_F(TreeListing, NamesThatAreNotOnePathComponentOrRepeatAreLeftOutWithOneWarning) {
  // A bundled listing as a hostile service could send it: "src/main.c" as
  // one name would alias the real file's path, "" the directory itself,
  // ".." its parent; a NUL cuts a C string short; the repeat of "a.txt"
  // would be a second inode for one path.
  use_data(memory_of(64 << 20));
  auto entry = [](std::string name, std::uint8_t id) {
    vcs::TreeEntry e;
    e.name = std::move(name);
    e.mode = 100644;
    e.kind = vcs::TreeEntryKind::Blob;
    vcs::AnyOid oid;
    oid.value.fill(id);
    e.target_oid = oid;
    e.size_bytes = 1;
    return e;
  };
  vcs::BundledTree bundled;
  bundled.tree_oid = vcs::TreeOid{};
  bundled.tree_oid->value.fill(0x42);
  for (auto& e : {entry("a.txt", 1), entry("src/main.c", 2), entry("", 3), entry(".", 4), entry("..", 5),
                  entry(std::string("a\0b", 3), 6), entry("a.txt", 7), entry("b.txt", 8)}) {
    bundled.entries.push_back(e);
  }
  vcs::TreeBundle bundle;
  bundle.trees.push_back(bundled);

  log::ScopedCapture capture;
  ASSERT_TRUE(data_->cache_tree_bundle(bundle, "acme", "widgets"));
  auto listed = list(*bundled.tree_oid);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ((*listed)[0].oid.as_blob()->value[0], 1);  // the first of the two stays
  const auto warnings = capture->find(log::Level::Warn, kDataLogTarget,
                                      "skipped tree entries whose names cannot be file names, or repeat an earlier one",
                                      {log::field("skipped", std::size_t{6})});
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(count("ListTree"), 0u);
}

TEST_F(TreeListing, AnEntryThatDoesNotConvertFailsTheListingUncached) {
  const auto seeded = seed_and_load({{"mod", {{"submodule", repo_.commit_oid}}}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto listed = list(root_tree(seeded));
    ASSERT_FALSE(listed);
    EXPECT_TRUE(test::starts_with(listed.error().to_string(), "internal nolu bug: unsupported tree entry kind: "))
        << listed.error().to_string();
  }
  EXPECT_EQ(count("ListTree"), 2u);
}

TEST_F(TreeListing, DroppedWaitersLeaveTheLoadToOthers) {
  // A listing cancelled while it loads releases the tree's load lock and
  // caches nothing; the next listing loads the tree itself.
  const auto seeded = seed_and_load({{"a.txt", "a\n"}});
  hold("ListTree");
  auto first = platform::spawn(data_->list_tree("acme", "widgets", root_tree(seeded)));
  wait_held("ListTree");
  first.cancel();
  // The cancelled call ends the task, as a cancellation or as the call's
  // CANCELLED status.
  auto outcome = platform::testing::join_blocking(std::move(first));
  if (outcome) {
    ASSERT_FALSE(*outcome);
    EXPECT_NE(outcome->error().to_string().find("CANCELLED"), std::string::npos) << outcome->error().to_string();
  } else {
    EXPECT_TRUE(outcome.error().is_cancelled());
  }
  release_held();

  auto listed = list(root_tree(seeded));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(count("ListTree"), 2u);
}

}  // namespace
}  // namespace nolu::core
