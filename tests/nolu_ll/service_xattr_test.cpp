// The whole metadata of inodes, against the fake service.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "nolu/sdk/vcs_client.hpp"
#include "nolu_ll/xattr.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

using sdk::StatusCode;

// Fixture that puts one inode in front of the low-level layer and checks it from two sides: the
// merged map or error a call returns, and the requests the fake service recorded. Setup ends with
// clear(), so the call counts in the tests leave out the traffic of mounting.
class XattrTest : public test::MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    mount_widgets(true);
  }
  // With `open` false the mount has no repository state behind it. A second call in the same test
  // mounts again and overwrites readme_, so tests must read readme_ after the last mount.
  void mount_widgets(bool open) {
    mount_repo("widgets", repo_.repo_id, open);
    readme_ = add(mount_, "README.md", INodeType::File, Backing::empty());
    clear();
  }

  Result<XattrMap, LLError> all(Ino ino) { return run(ll_->getxattrs_all(ino)); }
  // Writes straight into the fake service, past the layer under test, and only for acme/widgets. A
  // failed ASSERT leaves just this helper: the failure is recorded, but the calling test runs on.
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
  // Both stored "org" and "repo" values lose to the names of the mount, while user.a passes
  // through untouched.
  EXPECT_EQ(*merged, (XattrMap{{"org", "acme"}, {"repo", "widgets"}, {"user.a", "1"}}));
  const auto asked = calls("GetXattrs");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["request"]["path"], "README.md");
}

// The directory belongs to no repository, so the map holds "org" alone and is built without a
// request.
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
  // The service answered here, so there is no failing status to translate; an answer the client
  // cannot accept ends as EIO.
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
  // The error is of the Data kind, not an error number, so it is told apart by its type.
  EXPECT_NE(merged.error().get<LLError::Data>(), nullptr) << merged.error().debug_string();
  EXPECT_EQ(calls("").size(), 0u);
}

TEST_F(XattrTest, AReadOnlyRepositoryRefusesChangesBeforeAnyCall) {
  auto set = run(ll_->setxattrs(readme_, {sdk::XattrEntry{"user.a", "1"}}));
  ASSERT_FALSE(set);
  ASSERT_NE(set.error().get<LLError::Data>(), nullptr) << set.error().debug_string();
  EXPECT_NE(set.error().to_string().find("repo is read-only"), std::string::npos) << set.error().to_string();
  auto cleared = run(ll_->clearxattrs(readme_));
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().get<LLError::Data>(), nullptr) << cleared.error().debug_string();
  // Counts cannot be negative, so a zero sum proves that neither method was called.
  EXPECT_EQ(calls("SetXattrs").size() + calls("ClearXattrs").size(), 0u);
}

// A writable repository of its own, with README.md presented.
class XattrWriteTest : public XattrTest {
 protected:
  // Calls the grandparent's SetUp, skipping XattrTest's, so widgets is not mounted and readme_
  // belongs to site. A fatal failure inside a called function returns only from that function,
  // hence the checks before each step that builds on the last.
  void SetUp() override {
    test::MountedRepoTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = fake_->create_repo("acme", "site", {{"README.md", "hello\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    mount_repo("site", made->repo_id, true);
    if (HasFatalFailure()) return;
    readme_ = add(mount_, "README.md", INodeType::File, Backing::empty());
    clear();
  }
  // Reads the service's own state, keyed by path and then by attribute name, so a write is checked
  // without trusting getxattrs_all. If the read fails it returns a null value, which differs from
  // the empty object and so also fails the comparison.
  nlohmann::json stored() {
    auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "site"}});
    EXPECT_TRUE(state);
    return state ? (*state)["xattrs"] : nlohmann::json();
  }
  Result<std::uint64_t, LLError> set(Ino ino, std::vector<sdk::XattrEntry> entries) {
    return run(ll_->setxattrs(ino, std::move(entries)));
  }
};

TEST_F(XattrWriteTest, SetMergesRemovesAndClears) {
  auto first = set(readme_, {{"user.a", "1"}, {"user.b", "2"}});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, 0u);
  // An absent value removes its key; keys not named keep their values.
  auto second = set(readme_, {{"user.a", std::nullopt}, {"user.c", "3"}, {"user.none", std::nullopt}});
  ASSERT_TRUE(second) << second.error().to_string();
  // The result counts keys really removed: user.a existed and counts as 1, user.none was never
  // there, and setting user.c adds nothing.
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(stored(), nlohmann::json({{"README.md", {{"user.b", "2"}, {"user.c", "3"}}}}));
  const auto sent = calls("SetXattrs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["request"]["path"], "README.md");

  auto merged = all(readme_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(*merged, (XattrMap{{"org", "acme"}, {"repo", "site"}, {"user.b", "2"}, {"user.c", "3"}}));

  auto cleared = run(ll_->clearxattrs(readme_));
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_TRUE(*cleared);
  // Clearing drops the file's whole entry, leaving {} and not README.md with an empty map.
  EXPECT_EQ(stored(), nlohmann::json::object());
  // Nothing left to clear is not an error.
  auto again = run(ll_->clearxattrs(readme_));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(*again);
}

TEST_F(XattrWriteTest, OnlyTheExactNamesOrgAndRepoAreReserved) {
  // Covers setting a reserved name, removing one, and hiding one behind a valid entry. In the last
  // batch user.ok must not be stored either: one reserved name refuses the whole batch.
  const std::vector<std::vector<sdk::XattrEntry>> refused = {
      {{"org", "x"}},
      {{"repo", std::nullopt}},
      {{"user.ok", "1"}, {"repo", "x"}},
  };
  for (const auto& entries : refused) {
    SCOPED_TRACE(entries.back().name);
    auto got = set(readme_, entries);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), LLError(LLError::Posix{EPERM}));
  }
  EXPECT_EQ(calls("SetXattrs").size(), 0u);
  EXPECT_EQ(stored(), nlohmann::json::object());

  // Matching is on the full name and is case-sensitive, so a longer name such as "repo2" or an
  // upper-case "ORG" is an ordinary key.
  auto accepted = set(readme_, {{"origin", "a"}, {"repo2", "b"}, {"ORG", "c"}});
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(stored(), nlohmann::json({{"README.md", {{"origin", "a"}, {"repo2", "b"}, {"ORG", "c"}}}}));
}

TEST_F(XattrWriteTest, OutsideEveryRepositoryIsUnsupported) {
  // Neither inode lies inside a repository, so there is no place to store attributes. The answer
  // is ENOTSUP, distinct from the EPERM given for reserved names.
  for (const Ino ino : {NoluLL::kRoot, ll_->org_dir_addr("acme").value()}) {
    SCOPED_TRACE(ino);
    auto got = set(ino, {{"user.a", "1"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), LLError(LLError::Posix{ENOTSUP}));
    auto cleared = run(ll_->clearxattrs(ino));
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), LLError(LLError::Posix{ENOTSUP}));
  }
  EXPECT_EQ(calls("").size(), 0u);
}

TEST_F(XattrWriteTest, RefusedCallsBecomeErrorNumbers) {
  // Each fault names its method, so both can be set up front and the two calls below still fail
  // with different codes.
  fault({{"method", "SetXattrs"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  fault({{"method", "ClearXattrs"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}});
  auto set_missing = set(readme_, {{"user.a", "1"}});
  ASSERT_FALSE(set_missing);
  EXPECT_EQ(set_missing.error(), LLError(LLError::Posix{ENODATA}));
  auto clear_denied = run(ll_->clearxattrs(readme_));
  ASSERT_FALSE(clear_denied);
  EXPECT_EQ(clear_denied.error(), LLError(LLError::Posix{EPERM}));
  // The service's own refusal of a nameless key.
  clear();
  auto nameless = set(readme_, {{"", "1"}});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), LLError(LLError::Posix{EINVAL}));
}

TEST(XattrErrno, FollowsTheStatusCode) {
  struct Case {
    StatusCode code;
    int expected;
  };
  // Codes without a closer error number fall back to EIO, and so does OK when it arrives wrapped
  // in an error. Both permission and authentication failures give EPERM.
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
  // This error is not built from a gRPC status, yet it must give the same number as OUT_OF_RANGE.
  EXPECT_EQ(xattr_errno(sdk::VcsError::payload_too_large("big")), E2BIG);
}

}  // namespace
}  // namespace nolu::core
