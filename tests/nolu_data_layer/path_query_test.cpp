// Path metadata queries against the fake service.
#include "nolu_data/path_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "data_fixture.hpp"

namespace nolu::core {
namespace {

using sdk::StatusCode;

// Runs path lookups and extended attribute reads through the data layer against the fake service,
// checking both the answers and the logged requests. Both queries need a loaded repository state,
// so the tests load one first, except the one that expects a failure without it. Faults and holds
// are placed on the fake before the query starts and decide what the service answers and when.
class PathQueries : public test::DataFakeTest {
 protected:
  // An error means the query could not be made. A path without an entry is a success holding an
  // empty optional.
  Result<std::optional<TreeEntry>, DataError> resolve(const std::string& path) {
    return run(data_->resolve_path("acme", "widgets", path));
  }
  // The outer result fails when the repository is not loaded; the inner one carries the client's
  // own error, so both must be checked before the map is read.
  Result<Result<XattrMap, sdk::VcsError>, DataError> xattrs(const std::string& path) {
    return run(data_->get_xattrs("acme", "widgets", path));
  }

  void store(const std::string& path, const nlohmann::json& values) {
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    auto done = fake_->control("/xattrs/set", {{"org", "acme"}, {"repo", "widgets"}, {"path", path}, {"xattrs", values}});
    ASSERT_TRUE(done) << done.error().to_string();
  }
};

TEST_F(PathQueries, EntryIsLookedUpInTheStatesCommit) {
  // A later commit with a link and a submodule besides the seeded files.
  auto seeded = fake_->control("/seed", {{"org", "acme"},
                                         {"repo", "widgets"},
                                         {"files", {{"link", {{"symlink", "README.md"}}},
                                                    {"mod", {{"submodule", repo_.commit_oid}}}}}});
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  const std::string commit_hex = (*seeded)["commit_oid"];
  // The state now names the new commit instead of the fixture's head, so a lookup that used any
  // other commit would miss link and show a different commit_oid in the log.
  load("widgets", RepoState{true, head_change_, 2, sdk::test::commit_from_hex(commit_hex)});
  // Starts the log afresh so that log[i] below belongs to cases[i].
  ASSERT_TRUE(fake_->clear_calls());

  struct Case {
    std::string path;
    std::optional<INodeType> type;  // none: no entry
  };
  const std::vector<Case> cases = {
      {"README.md", INodeType::File}, {"src", INodeType::Directory}, {"link", INodeType::Symlink},
      {"mod", std::nullopt},  // submodules do not convert
      {"missing.txt", std::nullopt},  // NOT_FOUND
      {"src/main.c/below", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = resolve(c.path);
    ASSERT_TRUE(entry) << entry.error().to_string();
    // This has to stop the test on a mismatch, because the entry is dereferenced below whenever a
    // type is expected.
    ASSERT_EQ(entry->has_value(), c.type.has_value());
    if (c.type) {
      EXPECT_EQ((*entry)->entry_type, *c.type);
    }
  }

  auto readme = resolve("README.md");
  ASSERT_TRUE(readme && *readme);
  EXPECT_EQ((*readme)->name, "README.md");
  EXPECT_EQ((*readme)->size, 6u);
  EXPECT_EQ((*readme)->mode, GitMode::regular());

  auto log = calls("ResolvePath");
  // Six cases plus the separate README.md lookup make seven requests. The second README.md lookup
  // is sent again, so these answers do not come from a cache.
  ASSERT_EQ(log.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& request = log[i]["request"];
    EXPECT_EQ(request["repo_id"], repo_.repo_id);
    EXPECT_EQ(request["path"], cases[i].path);
    EXPECT_EQ(request["view"]["commit"]["commit_oid"], commit_hex) << request.dump();
    EXPECT_EQ(request["flag_4"], true);
  }
}

TEST_F(PathQueries, EntryHoldsTheStateReadLockOnlyForTheCopy) {
  load_head();
  auto entry = data_->repo_entry("acme", "widgets");
  ASSERT_TRUE(entry);
  // The hold must be in place before the task starts, or the request could be answered before the
  // write below.
  hold("ResolvePath");
  auto pending = platform::spawn(data_->resolve_path("acme", "widgets", "README.md"));
  wait_held("ResolvePath");

  // A checkout switch gets the write lock while the request is in flight;
  // the request still names the commit it copied.
  {
    // try_write does not wait, so it succeeds only if the lookup has already given up its read
    // lock. The inner block drops the write lock again before the request is released.
    auto write = entry->state->try_write();
    ASSERT_TRUE(write);
    (*write)->commit_id = vcs::CommitOid{};
  }
  release_held();
  auto found = platform::testing::join_blocking(std::move(pending));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(found->value().has_value());
  // The logged commit is the one loaded at the start, not the zero id written during the hold.
  EXPECT_EQ(calls("ResolvePath")[0]["request"]["view"]["commit"]["commit_oid"], head_commit_.to_string());
}

TEST_F(PathQueries, UnreachableServiceGivesNoEntry) {
  load_head();
  // A count of 0 keeps the fault in place, so the retries fail as well.
  fault({{"method", "ResolvePath"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 0}});
  auto entry = resolve("README.md");
  ASSERT_TRUE(entry) << entry.error().to_string();
  // Callers see the same empty optional as for a missing path and cannot tell the two apart.
  EXPECT_FALSE(entry->has_value());
  EXPECT_GE(count("ResolvePath"), 2u);  // retried before giving up
}

TEST_F(PathQueries, RepositoryNeverOpenedFailsWithoutRequest) {
  auto entry = resolve("README.md");
  ASSERT_FALSE(entry);
  EXPECT_TRUE(test::starts_with(entry.error().to_string(), test::internal_prefix("repo state not initialized")));
  auto map = xattrs("README.md");
  ASSERT_FALSE(map);
  EXPECT_TRUE(test::starts_with(map.error().to_string(), test::internal_prefix("repo state not initialized")));
  EXPECT_EQ(calls("").size(), 0u);
}

TEST_F(PathQueries, XattrsAreTheServicesMap) {
  load_head();
  // An empty value is still an attribute: user.b must come back as a key with an empty string.
  store("README.md", {{"user.a", "1"}, {"user.b", ""}});
  auto map = xattrs("README.md");
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_TRUE(*map) << map->error().to_string();
  EXPECT_EQ(**map, (XattrMap{{"user.a", "1"}, {"user.b", ""}}));

  auto none = xattrs("src/main.c");
  // A file without attributes gives an empty map, not an error.
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
}

TEST_F(PathQueries, NonUtf8ValueIsTheClientsError) {
  load_head();
  store("README.md", {{"user.bin", {{"value_b64", "/w=="}}}});
  auto map = xattrs("README.md");
  ASSERT_TRUE(map) << map.error().to_string();
  // One bad value fails the whole map; it is not dropped or replaced. The outer result still
  // succeeds, since the repository was found.
  ASSERT_FALSE(*map);
  ASSERT_NE(map->error().status(), nullptr);
  EXPECT_EQ(map->error().status()->code, StatusCode::INTERNAL);
  EXPECT_EQ(map->error().status()->message, "non-UTF-8 xattr value (server contract violated)");
}

}  // namespace
}  // namespace nolu::core
