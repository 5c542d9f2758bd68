// Loading a directory's ignore files, and its ancestors', against the fake
// service.
#include <gtest/gtest.h>

#include <string>

#include "service_fixture.hpp"

namespace nolu::core {
namespace {

class ParentIgnoresTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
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
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  // A fresh layer (cold caches) with the repository opened and mounted
  // under its organisation, as lookup would.
  void mount_site() {
    auto built = test::build_layer(config());
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    NoluData& data = *ll_->data();
    auto guard = run(data.lock_checkout_transition("acme", "site"));
    ASSERT_TRUE(guard);
    auto opened = run(data.open_repo(*guard, "acme", "site", std::nullopt));
    ASSERT_TRUE(opened) << opened.error().to_string();
    root_tree_ = opened->root_tree_id;
    const Ino org = ll_->org_dir_addr("acme").value();
    mount_ = ll_->allocate_or_reuse_ino(org, "site");
    ll_->register_structural(
        InoEntry::new_with_repo(mount_, "site", dir(mount_, org), Backing::stored(StoredOid::tree(root_tree_)), mount_,
                                false, ll_->intern_repo_id("acme", "site")),
        StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(RepoMountInfo{
            std::make_shared<const std::string>(repo_id_), "acme", "site", std::nullopt, mount_, true})));
  }

  INode dir(Ino ino, Ino parent) const { return INode{parent, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory}; }
  vcs::TreeOid tree_of(const vcs::TreeOid& tree, const std::string& name) {
    auto listed = run(ll_->data()->list_tree("acme", "site", tree));
    EXPECT_TRUE(listed);
    for (const TreeEntry& e : *listed) {
      if (e.name == name) return *e.oid.as_tree();
    }
    ADD_FAILURE() << name;
    return {};
  }
  Ino add_dir(Ino parent, const std::string& name, Backing backing) {
    const Ino ino = ll_->allocate_or_reuse_ino(parent, name);
    (void)ll_->inner()->itable.insert_if_absent(InoEntry::new_with_repo(
        ino, name, dir(ino, parent), std::move(backing), mount_, false, ll_->intern_repo_id("acme", "site")));
    return ino;
  }
  Result<void, LLError> ensure(const std::string& path, Ino parent) {
    ActiveInodeAddr addr = ActiveInodeAddr::create(parent, ll_->inner());
    return run(ll_->ensure_parent_ignores("acme", "site", path, addr));
  }
  bool ignored(const std::string& path, bool is_dir = false) {
    return ll_->data()->is_ignored("acme", "site", path, is_dir);
  }

  std::string repo_id_;
  std::optional<NoluLL> ll_;
  vcs::TreeOid root_tree_{};
  Ino mount_ = 0;
  Ino sub_ = 0;
  Ino deeper_ = 0;
};

TEST_F(ParentIgnoresTest, TheParentsAndItsAncestorsRulesAreLoaded) {
  ASSERT_FALSE(ignored("sub/deeper/x.log"));
  ASSERT_TRUE(ensure("sub/deeper", deeper_));
  EXPECT_TRUE(ignored("sub/deeper/a.tmp"));           // the parent's own rules
  EXPECT_TRUE(ignored("sub/deeper/x.log"));           // the root's
  EXPECT_TRUE(ignored("sub/deeper/secret", true));    // sub's
  EXPECT_FALSE(ignored("sub/deeper/keep.txt"));
}

TEST_F(ParentIgnoresTest, ALocalDirectoryHasNoFilesButItsAncestorsRulesApply) {
  const Ino local = add_dir(sub_, "build", Backing::local(EphemeralHeap::create_dir(0755)));
  ASSERT_TRUE(ensure("sub/build", local));
  EXPECT_TRUE(ignored("sub/build/out.log"));
  EXPECT_TRUE(ignored("sub/build/secret", true));
}

TEST_F(ParentIgnoresTest, AFailedListingIsReturned) {
  mount_site();  // nothing listed yet
  fault({{"method", "ListTree"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"count", 0}});
  auto failed = ensure("", mount_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<LLError::Data>(), nullptr) << failed.error().debug_string();
  EXPECT_FALSE(ignored("x.log"));
}

}  // namespace
}  // namespace nolu::core
