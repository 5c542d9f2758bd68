// The whole metadata of inodes, against the fake service.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "nolu_ll/xattr.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

using sdk::StatusCode;

class XattrTest : public test::MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    mount_widgets(true);
  }
  void mount_widgets(bool open) {
    mount_repo("widgets", repo_.repo_id, open);
    readme_ = add(mount_, "README.md", INodeType::File, Backing::empty());
    clear();
  }

  Result<XattrMap, LLError> all(Ino ino) { return run(ll_->getxattrs_all(ino)); }
  void store(const std::string& path, const nlohmann::json& values) {
    auto done = fake_->control("/xattrs/set", {{"org", "acme"}, {"repo", "widgets"}, {"path", path}, {"xattrs", values}});
    ASSERT_TRUE(done) << done.error().to_string();
  }

  Ino readme_ = 0;
};

TEST_F(XattrTest, TheInodesOwnOrgAndRepoReplaceStoredKeys) {
  store("README.md", {{"org", "stored"}, {"repo", "stored"}, {"user.a", "1"}});
  auto merged = all(readme_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(*merged, (XattrMap{{"org", "acme"}, {"repo", "widgets"}, {"user.a", "1"}}));
  const auto asked = calls("GetXattrs");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["request"]["path"], "README.md");
}

TEST_F(XattrTest, AnOrganisationDirectoryAsksNothing) {
  auto merged = all(ll_->org_dir_addr("acme").value());
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(*merged, (XattrMap{{"org", "acme"}}));
  EXPECT_EQ(calls("GetXattrs").size(), 0u);
}

TEST_F(XattrTest, FailedCallsBecomeErrorNumbers) {
  store("README.md", {{"user.bin", {{"value_b64", "/w=="}}}});  // not UTF-8: the client refuses the answer
  auto refused = all(readme_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LLError(LLError::Posix{EIO}));

  fault({{"method", "GetXattrs"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  auto missing = all(readme_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LLError(LLError::Posix{ENODATA}));
}

TEST_F(XattrTest, ARepositoryWithoutStateIsADataError) {
  mount_widgets(false);
  auto merged = all(readme_);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().get<LLError::Data>(), nullptr) << merged.error().debug_string();
  EXPECT_EQ(calls("").size(), 0u);
}

TEST(XattrErrno, FollowsTheStatusCode) {
  struct Case {
    StatusCode code;
    int expected;
  };
  const std::vector<Case> cases = {
      {StatusCode::INVALID_ARGUMENT, EINVAL}, {StatusCode::NOT_FOUND, ENODATA},
      {StatusCode::ALREADY_EXISTS, EEXIST},   {StatusCode::PERMISSION_DENIED, EPERM},
      {StatusCode::OUT_OF_RANGE, E2BIG},      {StatusCode::UNAUTHENTICATED, EPERM},
      {StatusCode::OK, EIO},                  {StatusCode::UNAVAILABLE, EIO},
      {StatusCode::INTERNAL, EIO},            {StatusCode::DATA_LOSS, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(xattr_errno(sdk::VcsError::grpc(sdk::Status(c.code, "x"))), c.expected);
  }
  EXPECT_EQ(xattr_errno(sdk::VcsError::payload_too_large("big")), E2BIG);
}

}  // namespace
}  // namespace nolu::core
