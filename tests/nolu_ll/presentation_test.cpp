// Presentation and repository queries.
#include <gtest/gtest.h>

#include <cerrno>

#include "ll_fixture.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_ll/init.hpp"

namespace nolu::core {
namespace {

using test::LLTest;

// Checks the questions the layer asks about where an inode stands: which organisation and
// repository it belongs to, whether two inodes share a presentation, whether that presentation may
// be written, and which heap directory or repository path lies behind it. The tests start from a
// root, organisation, mount and file chain and add mounts, heap nodes or missing parents as
// needed. Refusals are checked by error type and payload, and some by the log record they leave.
class PresentationTest : public LLTest {
 protected:
  // The order matters: the base builds the layer that ll() dereferences, and add takes origin and
  // repository id from its parent, so the mount must exist before the file.
  void SetUp() override {
    LLTest::SetUp();
    org_ = ll().org_dir_addr("acme").value();
    repo_ = mount("acme", "web");
    file_ = add(repo_, "f", INodeType::File);
  }
  Ino org_ = 0;
  Ino repo_ = 0;
  Ino file_ = 0;
};

TEST_F(PresentationTest, WhereInodesStand) {
  struct Case {
    Ino ino;
    bool interior;
    std::optional<std::string> org;
    std::optional<std::string> repo;
  };
  // The mount has a repository but is not interior, since it stands on the boundary. A number with
  // no entry counts as interior, yet has neither organisation nor repository.
  const Case cases[] = {
      {NoluLL::kRoot, false, std::nullopt, std::nullopt},
      {org_, false, "acme", std::nullopt},
      {repo_, false, "acme", "web"},
      {file_, true, "acme", "web"},
      {777777, true, std::nullopt, std::nullopt},  // never allocated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ino);
    EXPECT_EQ(is_repo_interior(ll(), c.ino), c.interior);
    EXPECT_EQ(org_of(ll(), c.ino), c.org);
    EXPECT_EQ(repo_of(ll(), c.ino), c.repo);
  }
  const Ino scaffold = allocate_or_reuse_ino(ll(), NoluLL::kRoot, "team");
  register_structural(
      ll(),
      InoEntry::create(scaffold, "team", dir_attrs(scaffold, NoluLL::kRoot), Backing::empty(), std::nullopt, true),
      StructuralNode::namespace_dir(1));
  EXPECT_FALSE(is_repo_interior(ll(), scaffold));
  EXPECT_TRUE(is_pure_namespace_dir(ll(), scaffold));
  // A directory above the organisations belongs to none, even though it has a structural node like
  // theirs.
  EXPECT_FALSE(org_of(ll(), scaffold));
}

TEST_F(PresentationTest, SamePresentation) {
  EXPECT_TRUE(ensure_same_presentation(ll(), file_, file_));
  // The mount belongs to its own presentation here, although is_repo_interior is false for it.
  EXPECT_TRUE(ensure_same_presentation(ll(), file_, repo_));
  // Both arguments are outside a repository, and the error names the first. Below, where only the
  // second is outside, it names that one.
  auto outside = ensure_same_presentation(ll(), NoluLL::kRoot, org_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(*outside.error().get<LLError::OutsideRepoInterior>(), LLError::OutsideRepoInterior{NoluLL::kRoot});
  auto target_outside = ensure_same_presentation(ll(), file_, org_);
  EXPECT_EQ(*target_outside.error().get<LLError::OutsideRepoInterior>(), LLError::OutsideRepoInterior{org_});

  // A second presentation of the same repository is another device.
  const Ino other = mount("acme", "web-again");
  const Ino other_file = add(other, "g", INodeType::File);
  auto cross = ensure_same_presentation(ll(), file_, other_file);
  ASSERT_FALSE(cross);
  // The error carries the two mounts in argument order, not the two files that were passed.
  EXPECT_EQ(*cross.error().get<LLError::CrossDevice>(), (LLError::CrossDevice{repo_, other}));
}

TEST_F(PresentationTest, WritabilityOfPresentations) {
  EXPECT_TRUE(ensure_presentation_writable(ll(), NoluLL::kRoot));
  EXPECT_TRUE(ensure_presentation_writable(ll(), org_));
  EXPECT_TRUE(ensure_presentation_writable(ll(), file_));

  // Only a ReadOnly error wrapped in LLError::Data counts, so a refusal for some other reason
  // fails the test.
  auto refused = [&](Ino ino) {
    auto r = ensure_presentation_writable(ll(), ino);
    return !r && r.error().get<LLError::Data>() != nullptr &&
           r.error().get<LLError::Data>()->get<DataError::ReadOnly>() != nullptr;
  };
  // Read-only by canonical id.
  ll().data()->keys().set_repository_mode("acme-web-id", MountMode::ReadOnly);
  // The fixture's mount builds the id as "{org}-{repo}-id", which is why a mark on acme-web-id
  // reaches file_.
  EXPECT_TRUE(refused(file_));
  ll().data()->keys().set_repository_mode("acme-web-id", MountMode::ReadWrite);
  EXPECT_TRUE(ensure_presentation_writable(ll(), file_));

  // Read-only by (org, name).
  const Ino frozen = mount("acme", "frozen");
  auto client = build_nolu_client(platform::SecretString("key"), "http://127.0.0.1:9", "http://127.0.0.1:9");
  ASSERT_TRUE(client);
  // The test sets no mode for acme-frozen-id, so the refusal has to come from the names in the
  // last argument.
  ll().data()->add_org_sync("acme", std::move(*client), MountedRepos::all(), {"frozen"});
  EXPECT_TRUE(refused(add(frozen, "x", INodeType::File)));

  // A mount presented read-only refuses whatever the marks say: the marks
  // keep only the mode applied last for the repository.
  const Ino ro_mount = mount("acme", "shown-read-only", /*writable=*/false);
  // Nothing here marks this repository by id or name; the mount's own writable flag decides.
  EXPECT_TRUE(refused(add(ro_mount, "y", INodeType::File)));
}

TEST_F(PresentationTest, HeapDirectoriesBehindDirectories) {
  ActiveEphemeralId node = EphemeralHeap::create_dir(0755);
  const Ino local_dir = add(repo_, "build", INodeType::Directory, Backing::local(node));
  EXPECT_EQ(get_ephemeral_dir_id(ll(), local_dir), node);
  EXPECT_FALSE(get_ephemeral_dir_id(ll(), add(repo_, "src", INodeType::Directory)));
  auto file_node = ephemeral(ll()).create_file(test::bytes_of("x"), 0644);
  ASSERT_TRUE(file_node);
  // A local backing is not enough: the node behind it must be a directory, so a heap file gives no
  // id.
  EXPECT_FALSE(get_ephemeral_dir_id(ll(), add(repo_, "local.txt", INodeType::File, Backing::local(*file_node))));
  EXPECT_FALSE(get_ephemeral_dir_id(ll(), 123456));
}

TEST_F(PresentationTest, EphemeralParentsAreMadeOnce) {
  const ActiveEphemeralId root = ephemeral(ll()).repo_root("acme", "web");
  // An empty path has no components to create, so the answer is the repository's heap root itself.
  EXPECT_EQ(ensure_ephemeral_parent_dir(ll(), "acme", "web", "").value(), root);

  // Empty components are skipped: "a//b/" makes a and then b, and the later "a/b" finds that same
  // b instead of adding another.
  const ActiveEphemeralId b = ensure_ephemeral_parent_dir(ll(), "acme", "web", "a//b/").value();
  EXPECT_EQ(ensure_ephemeral_parent_dir(ll(), "acme", "web", "a/b").value(), b);
  const auto a = EphemeralHeap::find_child(root, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, EphemeralKind::Dir);
  // Parents made along the way get mode 0755.
  EXPECT_EQ(a->perm, 0755);
  EXPECT_EQ(EphemeralHeap::find_child(a->node, "b")->node, b);
}

TEST_F(PresentationTest, AnEphemeralParentThroughAFileIsRefused) {
  const ActiveEphemeralId root = ephemeral(ll()).repo_root("acme", "web");
  auto file = ephemeral(ll()).create_file(test::bytes_of("x"), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(EphemeralHeap::add_child(root, "notes", *file));

  // The file itself as the last component is found as it is.
  EXPECT_EQ(ensure_ephemeral_parent_dir(ll(), "acme", "web", "notes").value(), *file);

  log::ScopedCapture capture;
  // The component notes is found, but deeper would have to be added below a file, which gives
  // ENOTDIR and one error record.
  auto through = ensure_ephemeral_parent_dir(ll(), "acme", "web", "notes/deeper");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), LLError(LLError::Posix{ENOTDIR}));
  EXPECT_EQ(capture->find(log::Level::Error, kLLStructureTarget, "failed to add ephemeral parent dir").size(), 1u);
}

TEST_F(PresentationTest, RepoRelativePaths) {
  EXPECT_EQ(repo_relative_path(ll(), file_), (RepoLocation{"acme", "web", "f"}));
  EXPECT_FALSE(repo_relative_path(ll(), org_));

  const Ino dir = add(repo_, "gone", INodeType::Directory);
  const Ino orphan = add(dir, "child", INodeType::File);
  // The entry of orphan stays and still names the removed directory as its parent, so its walk
  // breaks at the first step up.
  inodes(ll()).itable.remove(dir);
  log::ScopedCapture capture;
  // The caller gets only an empty result; the failed walk shows in a single Debug record that
  // carries the inode number.
  EXPECT_FALSE(repo_relative_path(ll(), orphan));
  EXPECT_EQ(capture
                ->find(log::Level::Debug, kLLStructureTarget, "repo_relative_path: failed to resolve",
                       {log::field("addr", orphan)})
                .size(),
            1u);
}

}  // namespace
}  // namespace nolu::core
