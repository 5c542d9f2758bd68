// Metadata by path against the fake service: the reserved keys, merge and
// delete, the synthetic keys of every read, paths outside repositories, and
// the service's failures as error numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

// Tests run on a site with one file and a symlink to it, so a call through the link can be told
// from a call on the file by where the service stores the keys.
class MetadataTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"}, {"link", {{"symlink", "README.md"}}}});
  }
  // Asks the service's state directly, past the client, so synthetic keys do not appear. The path
  // is relative to the repository, and one with no stored keys gives an empty object.
  nlohmann::json stored(const std::string& path) {
    auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "site"}});
    EXPECT_TRUE(state);
    if (!state || !(*state)["xattrs"].contains(path)) return nlohmann::json::object();
    return (*state)["xattrs"][path];
  }
};

TEST_F(MetadataTest, ReservedKeysAreRefusedBeforeAnything) {
  for (const std::string key : {"org", "repo"}) {
    // The path does not exist, yet the error is about the key: the key check comes before the path
    // is looked up.
    auto refused = run(vfs().set_metadata("/acme/site/missing", {{key, "x"}}));
    EXPECT_EQ(outcome(refused), "invalid argument: '" + key + "' is a reserved, read-only metadata key");
  }
  // Both counts must be read before the accepted call below, which does reach the service.
  EXPECT_EQ(count("SetXattrs"), 0u);
  EXPECT_EQ(count("OpenRepo"), 0u);
  // Another case is an ordinary key.
  EXPECT_EQ(outcome(run(vfs().set_metadata("/acme/site/README.md", {{"ORG", "x"}}))), "ok");
}

TEST_F(MetadataTest, SetMergesAndDeletesThenReadsAddTheSyntheticKeys) {
  // Set through the link, the keys land on README.md, the link's target.
  ASSERT_EQ(outcome(run(vfs().set_metadata("/acme/site/link", {{"a", "1"}, {"b", "2"}, {"c", "3"}}))), "ok");
  EXPECT_EQ(stored("README.md"), (nlohmann::json{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // An empty value and a null one both delete: a and b go, and c stays because keys not named are
  // left alone.
  ASSERT_EQ(outcome(run(vfs().set_metadata("/acme/site/README.md", {{"a", ""}, {"b", std::nullopt}}))), "ok");
  EXPECT_EQ(stored("README.md"), (nlohmann::json{{"c", "3"}}));

  auto read = run(vfs().get_metadata("/acme/site/README.md"));
  ASSERT_TRUE(read) << read.error().to_string();
  // org and repo come from the path; the service holds only c.
  EXPECT_EQ(*read, (XattrMap{{"c", "3"}, {"org", "acme"}, {"repo", "site"}}));

  // Resets the call counts, so the single SetXattrs below belongs to the empty update alone: a map
  // with no keys is still sent.
  clear();
  ASSERT_EQ(outcome(run(vfs().set_metadata("/acme/site/README.md", {}))), "ok");
  EXPECT_EQ(count("SetXattrs"), 1u);

  ASSERT_EQ(outcome(run(vfs().clear_metadata("/acme/site/README.md"))), "ok");
  auto after = run(vfs().get_metadata("/acme/site/README.md"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (XattrMap{{"org", "acme"}, {"repo", "site"}}));
}

// The root has no keys and an organisation has only org. Both are answered without a GetXattrs
// call, and changes there fail with ENOTSUP.
TEST_F(MetadataTest, OutsideEveryRepository) {
  auto root = run(vfs().get_metadata("/"));
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_TRUE(root->empty());
  auto org = run(vfs().get_metadata("/acme"));
  ASSERT_TRUE(org);
  EXPECT_EQ(*org, (XattrMap{{"org", "acme"}}));
  EXPECT_EQ(count("GetXattrs"), 0u);
  EXPECT_EQ(errno_of(run(vfs().set_metadata("/acme", {{"a", "1"}}))), "errno " + std::to_string(ENOTSUP));
  EXPECT_EQ(errno_of(run(vfs().clear_metadata("/acme"))), "errno " + std::to_string(ENOTSUP));
}

// NOT_FOUND from the service becomes ENODATA for both setting and reading, not the facade's
// path-not-found error.
TEST_F(MetadataTest, ServiceFailuresBecomeErrorNumbers) {
  fault({{"method", "SetXattrs"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  EXPECT_EQ(errno_of(run(vfs().set_metadata("/acme/site/README.md", {{"a", "1"}}))), "errno " + std::to_string(ENODATA));
  fault({{"method", "GetXattrs"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  auto read = run(vfs().get_metadata("/acme/site/README.md"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), VfsError(LLError(LLError::Posix{ENODATA})));
}

TEST_F(MetadataTest, AReadOnlyRepositoryRefusesToSet) {
  NoluConfig c = vfs_config();
  c.orgs[0].repos.push_back(RepoOptions{"site", std::nullopt, true});
  // The fixture's instance is dropped before its replacement is built with site listed as
  // read-only.
  vfs_.reset();
  auto built = run(NoluVfs::builder(std::move(c)).build());
  ASSERT_TRUE(built) << built.error().to_string();
  vfs_.emplace(std::move(*built));
  EXPECT_EQ(outcome(run(vfs().set_metadata("/acme/site/README.md", {{"a", "1"}}))), "repo is read-only");
  // The refusal is made in the client, so no SetXattrs goes out.
  EXPECT_EQ(count("SetXattrs"), 0u);
}

}  // namespace
}  // namespace nolu::core
