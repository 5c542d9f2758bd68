// Presentation resets without a service: detaching loaded inodes, and the
// reset of mounts still realized under a recreated repository's retired id.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/reset.hpp"

#include "ll_fixture.hpp"

namespace nolu::core {
namespace {

// Checks two ways of withdrawing loaded inodes from view, with no service involved. A test loads
// inodes through the fixture, runs the reset, then compares the entries left behind and the
// notices collected by invalidator_ with ones built by the small helpers here. Whether an inode is
// held by a reference or pinned decides if its entry disappears or stays behind marked detached.
// second_mount gives one repository two roots, so the reset has to reach both.
InvalidationNotice gone_entry(std::string name, Ino parent) {
  return InvalidationNotice{InvalidationNotice::Entry{std::move(name), parent}};
}
InvalidationNotice gone_inode(Ino ino) { return InvalidationNotice{InvalidationNotice::Inode{ino}}; }

class ResetTest : public test::RepoTest {
 protected:
  // A second presentation of acme/web under the organisation's directory,
  // realized under `identity`.
  Ino second_mount(const std::string& identity) {
    const Ino org_dir = ll().org_dir_addr("acme").value();
    const Ino ino = allocate_or_reuse_ino(ll(), org_dir, "web-again");
    // The repo id is interned from the names, while identity goes only into the RepoMountInfo. A
    // mount can therefore match acme/web by name and still carry an identity other than the live
    // one.
    register_structural(ll(),
                        InoEntry::new_with_repo(ino, "web-again", dir_attrs(ino, org_dir),
                                                Backing::stored(StoredOid::tree(test::tree_id(1))), ino, false,
                                                intern_repo_id(ll(), "acme", "web")),
                        StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(RepoMountInfo{
                            std::make_shared<const std::string>(identity), "acme", "web", std::nullopt, ino, true})));
    return ino;
  }
};

TEST_F(ResetTest, DetachingEvictsWhatNothingHoldsAndDetachesTheRestThenNotifiesInListOrder) {
  const Ino loose = add(repo_, "loose", INodeType::File);
  const Ino held = add(repo_, "held", INodeType::File);
  // The reference must live until the assertions; without it this entry would be evicted just as
  // "loose" is.
  const ActiveInodeAddr holder = ref(held);
  const Ino pinned = mount("acme", "api");  // structural, pinned
  // One target for each case: unreferenced, referenced, pinned, and a number for which nothing was
  // added here.
  const std::vector<EvictedInode> targets{
      {"loose", loose, repo_}, {"held", held, repo_}, {"api", pinned, ll().org_dir_addr("acme").value()},
      {"gone", 999, repo_}};
  run(presentation_reset::detach_loaded_inodes(ll(), targets));

  EXPECT_FALSE(entry(loose));
  EXPECT_TRUE(entry(held)->detached);
  EXPECT_TRUE(entry(pinned)->detached);
  for (const EvictedInode& t : targets) EXPECT_FALSE(names(ll()).get(t.parent, t.name)) << t.name;
  std::vector<InvalidationNotice> expected;
  // Four targets give eight notices, Entry before Inode for each. The target without an entry,
  // 999, is announced like the others.
  for (const EvictedInode& t : targets) {
    expected.push_back(gone_entry(t.name, t.parent));
    expected.push_back(gone_inode(t.ino));
  }
  EXPECT_EQ(invalidator_->notices(), expected);
  // The name comes back under a new number.
  EXPECT_NE(allocate_or_reuse_ino(ll(), repo_, "held"), held);
}

TEST_F(ResetTest, MountsUnderARetiredIdentityFollowTheLiveTreeAndLoseWhatWasLoadedBelowThem) {
  const Ino again = second_mount("acme-web-id");
  const Ino other = mount("acme", "api");
  const Ino file = add(repo_, "a.txt", INodeType::File);
  const Ino dir = add(again, "src", INodeType::Directory);
  const ActiveInodeAddr holder = ref(dir);
  const Ino kept = add(other, "keep", INodeType::File);
  ASSERT_TRUE(ensure_ephemeral_parent_dir(ll(), "acme", "web", "local"));
  // Establishes that there is something to drop, so the opposite check after the reset means
  // something.
  ASSERT_TRUE(ephemeral(ll()).has_repo_entries("acme", "web"));

  log::ScopedCapture capture;
  // Both roots carry "acme-web-id", which differs from "live-id", hence the root_count of 2 in the
  // log.
  run(reset_recreated_repo_presentations(ll(), "acme", "web", "live-id", test::tree_id(9)));
  EXPECT_EQ(capture
                ->find(log::Level::Info, kLLResetTarget,
                       "resetting presentations realized under a recreated repository's retired identity",
                       {log::field("live", "live-id"), log::field("root_count", 2)})
                .size(),
            1U);
  for (const Ino root : {repo_, again}) {
    EXPECT_EQ(entry(root)->backing, Backing::stored(StoredOid::tree(test::tree_id(9)))) << root;
  }
  EXPECT_FALSE(entry(file));
  EXPECT_TRUE(entry(dir)->detached);
  EXPECT_FALSE(ephemeral(ll()).has_repo_entries("acme", "web"));
  // Another repository's mount and what lies below it are untouched.
  EXPECT_EQ(entry(other)->backing, Backing::stored(StoredOid::tree(test::tree_id(1))));
  EXPECT_TRUE(entry(kept));
  // Descendants' notices first, then one Inode notice per retired root.
  const std::vector<InvalidationNotice> notices = invalidator_->notices();
  // a.txt and src give an Entry and an Inode notice each, which makes four, and the two roots add
  // one Inode notice each.
  ASSERT_EQ(notices.size(), 6U);
  // The order of the two roots is left open, so they are compared as a permutation.
  std::vector<InvalidationNotice> roots(notices.end() - 2, notices.end());
  std::vector<InvalidationNotice> expected_roots{gone_inode(repo_), gone_inode(again)};
  EXPECT_TRUE(std::is_permutation(roots.begin(), roots.end(), expected_roots.begin(), expected_roots.end()));

  // Every mount carries the live id: nothing happens, nothing is logged.
  capture->clear();
  // Finding nothing to do here also shows that the first reset changed the backing but left the
  // identity in the mounts as it was. The tree stays at 9 and does not become 5.
  run(reset_recreated_repo_presentations(ll(), "acme", "web", "acme-web-id", test::tree_id(5)));
  EXPECT_TRUE(capture->find(log::Level::Info, kLLResetTarget,
                            "resetting presentations realized under a recreated repository's retired identity")
                  .empty());
  EXPECT_EQ(entry(repo_)->backing, Backing::stored(StoredOid::tree(test::tree_id(9))));
}

}  // namespace
}  // namespace nolu::core
