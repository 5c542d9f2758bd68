// Overlays of ignored tracked files against the fake service over loopback:
// materialising the shared overlay at a path (adopted by every inode of the
// path, one node for concurrent first changes, a private node where the
// path cannot be linked) and installing one through an open handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_ll/overlay.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Exercises the two ways an ignored file of the repository gets a local overlay node in the heap.
// materialize_shared_overlay seeds a node from the base blob and returns it, leaving the caller to
// record it in the inode's backing; install_ephemeral_overlay takes ready contents and sets the
// backing itself through a captured file handle. The fixture commits the files, mounts the
// repository and inserts inodes by hand, and the tests then compare node identity, node text and
// permissions, the backing, and how many blobs were fetched. Blob ids are computed from text, so
// the text given as a base has to match the committed file byte for byte wherever the blob is to
// be fetched.
vcs::BlobOid overlay_test_blob(std::string_view text) { return git_blob_oid(test::bytes_of(text)); }
std::string overlay_test_text(const ActiveEphemeralId& node) {
  return std::string(EphemeralHeap::read_file(node).value().as_string_view());
}

// Mounts acme/site with one ignored file at the root and one at each of two nested levels, so that
// linking can be tried at different depths. Inodes are inserted directly rather than looked up,
// which lets a test give one path two inode numbers.
class OverlayServiceTest : public test::MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be tested here before the fixture is used; the same holds after mount_repo.
    if (HasFatalFailure()) return;
    auto made = fake_->create_repo("acme", "site",
                                   {{".gitignore", "*.env\n"},
                                    {"app.env", "KEY=1\n"},
                                    {"cfg/x.env", "X=1\n"},
                                    {"cfg/sub/y.env", "Y=1\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    mount_repo("site", made->repo_id);
    if (HasFatalFailure()) return;
    cfg_ = held(add_dir(mount_, "cfg", Backing::stored(StoredOid::tree(tree_of(root_tree_, "cfg")))));
    // Forgets the calls made while mounting, so a test's GetBlob count starts from its own work.
    clear();
  }

  // An ignored file presenting its blob; with `fresh_number` a second inode
  // for a (parent, name) that already has one, as two presentations of one
  // path are.
  Ino ignored(Ino parent, const std::string& name, std::string_view content, bool fresh_number = false) {
    Backing backing = Backing::stored_with_overlay(StoredOid::blob(overlay_test_blob(content)));
    if (!fresh_number) return held(add(parent, name, INodeType::File, std::move(backing)));
    // Numbers are reused per parent and name, so the altered name is what yields a second number.
    // The entry itself is stored under the real name, which leaves both inodes at one path.
    const Ino ino = allocate_or_reuse_ino(*ll_, parent, name + " (second presentation)");
    (void)inodes(*ll_).itable.insert_if_absent(InoEntry::new_with_repo(ino, name, attrs(ino, parent, INodeType::File),
                                                                  std::move(backing), mount_, false,
                                                                  intern_repo_id(*ll_, "acme", "site")));
    return held(ino);
  }
  Result<ActiveEphemeralId, LLError> materialize(Ino ino, std::string_view base) {
    return run(materialize_shared_overlay(*ll_, ino, overlay_test_blob(base)));
  }
  // What the caller of materialize_shared_overlay does with the node.
  void record(Ino ino, const ActiveEphemeralId& node) {
    inodes(*ll_).itable.modify(ino, [&](InoEntry& e) {
      // The stored blob stays in the backing as the overlay's base. The size must be copied from
      // the node too, since the node may have been written after it was materialised.
      e.backing = Backing::stored_with_overlay(*e.backing.stored_oid(), node);
      e.attrs.size = EphemeralHeap::meta(node).size;
    });
  }

  Ino cfg_ = 0;
};

TEST_F(OverlayServiceTest, TwoInodesOfOneIgnoredPathShareItsOverlay) {
  const Ino first = ignored(mount_, "app.env", "KEY=1\n");
  const Ino second = ignored(mount_, "app.env", "KEY=1\n", true);
  ASSERT_NE(first, second);

  auto node = materialize(first, "KEY=1\n");
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(overlay_test_text(*node), "KEY=1\n");
  EXPECT_EQ(EphemeralHeap::meta(*node).perm, 0644);
  EXPECT_EQ(calls("GetBlob").size(), 1u);
  static constexpr std::string_view kMore = "MORE=2\n";
  // The base is 6 bytes, so offset 6 appends: 6 + 7 gives the 13 bytes expected below.
  ASSERT_TRUE(ephemeral(*ll_).write_file(*node, 6, test::bytes_of(kMore)));
  record(first, *node);

  // Only the first inode had the node recorded. Reading the second one's attributes is what finds
  // the node at the shared path, adopts it into the backing and reports its size.
  auto attrs = run(ll_->getattr(ll_->reference(second)));
  ASSERT_TRUE(attrs) << attrs.error().to_string();
  EXPECT_EQ(attrs->size, 13u);
  ASSERT_NE(entry(second).backing.overlay(), nullptr);
  EXPECT_EQ(*entry(second).backing.overlay(), *node);
  // Materialising the second finds the node: no second copy, no fetch.
  auto again = materialize(second, "KEY=1\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *node);
  EXPECT_EQ(calls("GetBlob").size(), 1u);
}

TEST_F(OverlayServiceTest, ConcurrentFirstChangesOfOnePathConvergeOnOneLinkedNode) {
  const Ino one = ignored(cfg_, "x.env", "X=1\n");
  const Ino other = ignored(cfg_, "x.env", "X=1\n", true);
  auto a = platform::spawn(materialize_shared_overlay(*ll_, one, overlay_test_blob("X=1\n")));
  auto b = platform::spawn(materialize_shared_overlay(*ll_, other, overlay_test_blob("X=1\n")));
  auto got_a = platform::testing::join_blocking(std::move(a));
  auto got_b = platform::testing::join_blocking(std::move(b));
  ASSERT_TRUE(got_a && *got_a);
  ASSERT_TRUE(got_b && *got_b);
  // Whichever task links its node first, the other must return that same node; two different nodes
  // would split later writes to one path.
  EXPECT_EQ(**got_a, **got_b);
  // The test never creates cfg in the heap: materialising the file also made the local directory
  // above it.
  const ActiveEphemeralId dir = ephemeral(*ll_).resolve_path("acme", "site", "cfg");
  ASSERT_TRUE(dir);
  EXPECT_EQ(EphemeralHeap::find_child(dir, "x.env")->node, **got_a);
  // Neither inode's backing was changed: the callers record the node.
  EXPECT_EQ(entry(one).backing.overlay(), nullptr);
}

TEST_F(OverlayServiceTest, TheOverlayTakesTheInodesPermissionBitsOr0644OnceItLeftTheTable) {
  const Ino kept = ignored(cfg_, "x.env", "X=1\n");
  // Differs from the 0644 fallback, so the node can only have got these bits from the inode.
  inodes(*ll_).itable.modify(kept, [](InoEntry& e) { e.attrs.perm = 0600; });
  auto node = materialize(kept, "X=1\n");
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(EphemeralHeap::meta(*node).perm, 0600);

  // Evicted while its blob is fetched: only its last reference held it.
  const Ino evicted = allocate_or_reuse_ino(*ll_, mount_, "app.env");
  (void)inodes(*ll_).itable.insert_if_absent(
      InoEntry::new_with_repo(evicted, "app.env", INode{mount_, {}, {}, evicted, 0, 0, 0, 0600, INodeType::File},
                              Backing::stored_with_overlay(StoredOid::blob(overlay_test_blob("KEY=1\n"))), mount_,
                              false, intern_repo_id(*ll_, "acme", "site")));
  // The inode is not passed through held(), so this is the one reference keeping it in the table.
  std::optional<ActiveInodeAddr> last(ll_->reference(evicted));
  fault({{"method", "GetBlob"}, {"action", "hold"}, {"count", 1}});
  auto materializing = platform::spawn(materialize_shared_overlay(*ll_, evicted, overlay_test_blob("KEY=1\n")));
  // The fetch must be in flight before the reference is dropped, so that the inode leaves the
  // table in the middle of materialising.
  ASSERT_TRUE(fake_->wait_for("held", "GetBlob", 1));
  last.reset();
  ASSERT_FALSE(inodes(*ll_).itable.contains(evicted));
  ASSERT_TRUE(fake_->control("/release"));
  auto orphan = platform::testing::join_blocking(std::move(materializing));
  ASSERT_TRUE(orphan && *orphan);
  // The inode carried 0600, but its entry is gone by the time the node is made, so the default
  // applies. The blob's text still arrives whole.
  EXPECT_EQ(EphemeralHeap::meta(**orphan).perm, 0644);
  EXPECT_EQ(overlay_test_text(**orphan), "KEY=1\n");
}

TEST_F(OverlayServiceTest, WhereThePathCannotBeLinkedTheChangeStaysInAPrivateNode) {
  // "cfg" is a local file in the heap, so nothing can be linked below it.
  auto blocker = ephemeral(*ll_).create_file(test::bytes_of("file\n"), 0644);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(EphemeralHeap::add_child(ephemeral(*ll_).repo_root("acme", "site"), "cfg", *blocker));
  // The inode tree has cfg/sub although the heap has a file at cfg, so linking y.env fails one
  // level further down than linking x.env.
  const Ino sub = held(add_dir(cfg_, "sub", Backing::stored(StoredOid::tree(tree_of(tree_of(root_tree_, "cfg"), "sub")))));
  struct Case {
    Ino ino;
    const char* base;
  };
  // The parent is the file itself; the parent lies below the file.
  for (const Case& c : {Case{ignored(cfg_, "x.env", "X=1\n"), "X=1\n"}, Case{ignored(sub, "y.env", "Y=1\n"), "Y=1\n"}}) {
    // A new capture for each case, so the error logged for the first cannot satisfy the check for
    // the second.
    log::ScopedCapture capture;
    auto node = materialize(c.ino, c.base);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ(overlay_test_text(*node), c.base);
    EXPECT_TRUE(capture->contains(log::Level::Error, overlay::kLogTarget,
                                  "failed to link overlay into the ephemeral heap"));
  }
  // The failed links neither replaced the blocking file nor wrote to it.
  EXPECT_EQ(overlay_test_text(EphemeralHeap::find_child(ephemeral(*ll_).repo_root("acme", "site"), "cfg")->node),
            "file\n");
}

TEST_F(OverlayServiceTest, AnOverlayIsInstalledThroughACurrentHandleOnlyOnItsBase) {
  const Ino file = ignored(mount_, "app.env", "KEY=1\n");
  const ActiveInodeAddr addr = ll_->reference(file);
  auto handle = run(capture_file_handle(*ll_, addr));
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto contents = [](std::string_view base) {
    return std::optional(OverlayContents{test::bytes_of("new\n"), overlay_test_blob(base), 0600});
  };

  // No contents is a success that leaves the backing without an overlay.
  ASSERT_TRUE(install_ephemeral_overlay(*ll_, *handle, std::nullopt));
  EXPECT_EQ(entry(file).backing.overlay(), nullptr);
  // The handle is current, but the contents were made from a blob other than the one the inode
  // presents, so they are refused as stale and nothing is installed.
  auto other_base = install_ephemeral_overlay(*ll_, *handle, contents("OTHER\n"));
  ASSERT_FALSE(other_base);
  EXPECT_EQ(other_base.error(), LLError(LLError::Stale{file}));
  EXPECT_EQ(entry(file).backing.overlay(), nullptr);

  ASSERT_TRUE(install_ephemeral_overlay(*ll_, *handle, contents("KEY=1\n")));
  ASSERT_NE(entry(file).backing.overlay(), nullptr);
  const ActiveEphemeralId installed = *entry(file).backing.overlay();
  EXPECT_EQ(overlay_test_text(installed), "new\n");
  EXPECT_EQ(EphemeralHeap::meta(installed).perm, 0600);
  // Unlike a materialised overlay, an installed one belongs to the inode alone and is not linked
  // at its path.
  EXPECT_FALSE(EphemeralHeap::find_child(ephemeral(*ll_).repo_root("acme", "site"), "app.env"));
  // A second install keeps the first overlay.
  ASSERT_TRUE(install_ephemeral_overlay(*ll_, *handle, contents("KEY=1\n")));
  // Both installs carry the same text, so only the node's identity shows that the first was kept.
  EXPECT_EQ(*entry(file).backing.overlay(), installed);

  // Detaching makes the captured handle stale: the call that has just succeeded is now refused,
  // although its base still matches.
  run(detach_pinned_inode(*ll_, file));
  auto stale = install_ephemeral_overlay(*ll_, *handle, contents("KEY=1\n"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), LLError(LLError::Stale{file}));
}

}  // namespace
}  // namespace nolu::core
