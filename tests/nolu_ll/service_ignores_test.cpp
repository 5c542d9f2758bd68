// Loading a directory's ignore files, and its ancestors', against the fake
// service.
#include <gtest/gtest.h>

#include <string>

#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Mounts a fake repository whose root, sub and sub/deeper each hold an ignore file, then checks
// which paths count as ignored once ensure_parent_ignores has run for one directory. The function
// takes that directory as a held inode, so SetUp adds the inodes of sub and deeper by hand, each
// backed by the tree id found in its parent's listing. The mount comes first, because those steps
// need mount_ and root_tree_.
class ParentIgnoresTest : public test::MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    auto made = fake_->create_repo("acme", "site",
                                   {{".gitignore", "*.log\n"},
                                    {"sub/.noluignore", "secret/\n"},
                                    {"sub/deeper/keep.txt", "k\n"},
                                    {"sub/deeper/.gitignore", "*.tmp\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    repo_id_ = made->repo_id;
    mount_site();
    sub_ = add_dir(mount_, "sub", Backing::stored(StoredOid::tree(tree_of(root_tree_, "sub"))));
    deeper_ = add_dir(sub_, "deeper", Backing::stored(StoredOid::tree(tree_of(tree_of(root_tree_, "sub"), "deeper"))));
    clear();
  }
  void mount_site() { mount_repo("site", repo_id_); }

  Result<void, LLError> ensure(const std::string& path, Ino parent) {
    ActiveInodeAddr addr = ll_->reference(parent);
    return run(ensure_parent_ignores(*ll_, "acme", "site", path, addr));
  }
  bool ignored(const std::string& path, bool is_dir = false) {
    return ll_->data()->is_ignored("acme", "site", path, is_dir);
  }

  std::string repo_id_;
  Ino sub_ = 0;
  Ino deeper_ = 0;
};

TEST_F(ParentIgnoresTest, TheParentsAndItsAncestorsRulesAreLoaded) {
  // Checked before the call as well, so that the root's rule is shown to come from ensure and not
  // from the mount.
  ASSERT_FALSE(ignored("sub/deeper/x.log"));
  ASSERT_TRUE(ensure("sub/deeper", deeper_));
  EXPECT_TRUE(ignored("sub/deeper/a.tmp"));           // the parent's own rules
  EXPECT_TRUE(ignored("sub/deeper/x.log"));           // the root's
  EXPECT_TRUE(ignored("sub/deeper/secret", true));    // sub's
  EXPECT_FALSE(ignored("sub/deeper/keep.txt"));
}

TEST_F(ParentIgnoresTest, ALocalDirectoryHasNoFilesButItsAncestorsRulesApply) {
  // There is no stored tree behind this directory.
  const Ino local = add_dir(sub_, "build", Backing::local(EphemeralHeap::create_dir(0755)));
  ASSERT_TRUE(ensure("sub/build", local));
  EXPECT_TRUE(ignored("sub/build/out.log"));
  EXPECT_TRUE(ignored("sub/build/secret", true));
}

TEST_F(ParentIgnoresTest, AFailedListingIsReturned) {
  // The tree_of calls in SetUp already listed the root tree, so a fresh layer is needed for the
  // fault to be met. sub_ and deeper_ still hold numbers of the layer replaced here; use only
  // mount_ from now on.
  mount_site();  // nothing listed yet
  fault({{"method", "ListTree"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"count", 0}});
  auto failed = ensure("", mount_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<LLError::Data>(), nullptr) << failed.error().debug_string();
  EXPECT_FALSE(ignored("x.log"));
}

}  // namespace
}  // namespace nolu::core
