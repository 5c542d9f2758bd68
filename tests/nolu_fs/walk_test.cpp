// The walk end to end: pins, links (relative, absolute, chains, loops,
// climbing above the root), parents, and the errors each names.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <string>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

// Builds a site whose links cover each way a walk can turn: relative, absolute, chained,
// self-referring, dangling and climbing out of the root. The tests walk paths through the facade,
// then compare the resolved path, the error text, or the set of inodes left pinned. Looking up an
// inode number is itself a walk and can add pins, so where a test reads the pins relative to such
// lookups matters.
class WalkTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    // A relative target is resolved from the directory holding the link. For `up`, in /acme/site,
    // the first ".." reaches /acme, the second "/", and the third would climb above the root.
    nlohmann::json files = {{"a/b.txt", "b\n"},
                            {"sub/f", "in sub\n"},
                            {"x/f", "in x\n"},
                            {"rel", {{"symlink", "sub"}}},
                            {"abs", {{"symlink", "/acme/site/x"}}},
                            {"up", {{"symlink", "../../.."}}},
                            {"self", {{"symlink", "self"}}},
                            {"dangling", {{"symlink", "nowhere/y"}}},
                            {"ln0", {{"symlink", "sub/f"}}}};
    // chain: cN -> c(N-1) -> ... -> c1 -> sub/f
    files["c1"] = {{"symlink", "sub/f"}};
    // Walking cN follows N links, so c31 and c32 sit on either side of the limit: 31 links
    // resolve, 32 are reported as a loop.
    for (int i = 2; i <= 32; ++i) files["c" + std::to_string(i)] = {{"symlink", "c" + std::to_string(i - 1)}};
    make_site(files);
  }
  // Does not follow a final link, so a link's own inode is returned. A failed lookup is recorded
  // without stopping the test, and yields 0.
  Ino ino_of(const std::string& path) {
    auto found = run(vfs().lookup_path_nofollow(path));
    EXPECT_TRUE(found) << path << ": " << found.error().to_string();
    return found ? found->attrs.ino : 0;
  }
  // Copies the inode numbers out, so a later walk cannot alter a set already taken. It reads
  // `vfs_` directly because `vfs()` is not const.
  std::set<Ino> pinned() const {
    std::set<Ino> out;
    vfs_->pins().for_each([&](const Ino& ino, const ActiveInodeAddr&) { out.insert(ino); });
    return out;
  }
};

TEST_F(WalkTest, PinsEveryDirectoryPassedButNotTheEnd) {
  auto root = run(vfs().lookup_path_impl("/", true));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attrs.ino, NoluLL::kRoot);
  EXPECT_EQ(root->resolved, "/");
  // The root is the end of this walk, not a directory passed on the way, so even it stays
  // unpinned.
  EXPECT_TRUE(pinned().empty());

  auto file = run(vfs().lookup_path("/acme/site/a/b.txt"));
  ASSERT_TRUE(file) << file.error().to_string();
  // Taken before the `ino_of` calls below, whose own walks could otherwise supply pins this one
  // missed.
  const std::set<Ino> pins = pinned();
  const std::set<Ino> expected = {NoluLL::kRoot, ino_of("/acme"), ino_of("/acme/site"), ino_of("/acme/site/a")};
  EXPECT_EQ(pins, expected);
  EXPECT_FALSE(pins.contains(file->attrs.ino));
}

TEST_F(WalkTest, AMissingComponentStillPinsTheWayThere) {
  auto missing = run(vfs().lookup_path("/acme/site/missing/x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "path not found: \"/acme/site/missing/x\"");
  const std::set<Ino> expected = {NoluLL::kRoot, ino_of("/acme"), ino_of("/acme/site")};
  // Reading the pins after `ino_of` is harmless here: those walks end at /acme/site at the
  // furthest and do not pin their end, so its pin can only come from the failed walk.
  EXPECT_EQ(pinned(), expected);
}

TEST_F(WalkTest, LinksRewriteThePath) {
  struct Case {
    std::string path;
    std::string outcome;  // the resolved path, or the error
  };
  const Case cases[] = {
      {"/acme/site/rel/f", "/acme/site/sub/f"},
      {"/acme/site/abs/f", "/acme/site/x/f"},
      {"/acme/site/./a/../rel/f", "/acme/site/sub/f"},
      {"/acme/site/ln0", "/acme/site/sub/f"},
      {"/acme/site/c31", "/acme/site/sub/f"},
      {"/acme/site/c32", "symlink loop resolving \"/acme/site/c32\""},
      {"/acme/site/self", "symlink loop resolving \"/acme/site/self\""},
      {"/acme/site/up", "invalid argument: cannot navigate above root directory"},
      // A missing component after a link names the rewritten path.
      {"/acme/site/dangling", "path not found: \"/acme/site/nowhere/y\""},
      // Below a file, also one a link leads to: the path of the pass.
      {"/acme/site/a/b.txt/z", "path is not a directory: \"/acme/site/a/b.txt/z\""},
      {"/acme/site/ln0/z", "path is not a directory: \"/acme/site/sub/f/z\""},
      {"a/b", "invalid argument: path must be absolute, got 'a/b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto walked = run(vfs().lookup_path_impl(c.path, true));
    // Resolved paths are absolute and none of the error texts begins with a slash, so the first
    // character tells which result a case expects.
    if (c.outcome.starts_with('/')) {
      ASSERT_TRUE(walked) << walked.error().to_string();
      EXPECT_EQ(walked->resolved, c.outcome);
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().to_string(), c.outcome);
    }
  }
}

TEST_F(WalkTest, TheLastLinkIsKeptWithoutFollowing) {
  auto link = run(vfs().lookup_path_nofollow("/acme/site/rel"));
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->attrs.kind, INodeType::Symlink);
  // Only the last component is exempt from following; `rel` in the middle is still followed to
  // reach sub/f.
  auto through = run(vfs().lookup_path_nofollow("/acme/site/rel/f"));
  ASSERT_TRUE(through) << through.error().to_string();
  EXPECT_EQ(through->attrs.kind, INodeType::File);
  // Succeeds because the link itself is the result and its missing target is never looked up.
  auto dangling = run(vfs().lookup_path_nofollow("/acme/site/dangling"));
  ASSERT_TRUE(dangling) << dangling.error().to_string();
}

TEST_F(WalkTest, ParentsAndNames) {
  struct Case {
    std::string path;
    std::string parent;  // the parent's resolved path, or the error
    std::string name;
  };
  // Trailing slashes and "." are dropped before the name is split off, so "/acme/site/a/." gives
  // the name "a" in /acme/site. What remains is walked as the parent: "x" leaves an empty path,
  // hence the quoted '' in its error. A missing parent is named by itself, while a parent that is
  // a file is reported with the whole path.
  const Case cases[] = {
      {"/acme/site/a/b.txt", "/acme/site/a", "b.txt"},
      {"/acme/site/a/", "/acme/site", "a"},
      {"/acme/site/a/.", "/acme/site", "a"},
      {"/acme", "/", "acme"},
      {"/acme/site/rel/new", "/acme/site/sub", "new"},
      {"/", "invalid argument: path has no parent directory", ""},
      {"", "invalid argument: path has no parent directory", ""},
      {"/a/..", "invalid argument: path has no file name component", ""},
      {"/acme/\xff", "invalid argument: invalid UTF-8 in path component", ""},
      {"x", "invalid argument: path must be absolute, got ''", ""},
      {"/acme/site/nothere/x", "path not found: \"/acme/site/nothere\"", ""},
      {"/acme/site/a/b.txt/x", "path is not a directory: \"/acme/site/a/b.txt/x\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto parent = run(vfs().lookup_parent(c.path));
    if (c.parent.starts_with('/')) {
      ASSERT_TRUE(parent) << parent.error().to_string();
      EXPECT_EQ(parent->name, c.name);
      // Walking the expected parent separately gives an inode to compare with, which also shows
      // that `rel/new` lands in the link's target directory.
      auto expected = run(vfs().lookup_path_impl(c.parent, true));
      ASSERT_TRUE(expected);
      EXPECT_EQ(parent->attrs.ino, expected->attrs.ino);
    } else {
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error().to_string(), c.parent);
    }
  }
}

TEST_F(WalkTest, TheInvalidatorDropsExactlyThePinItIsTold) {
  ASSERT_TRUE(run(vfs().lookup_path("/acme/site/a/b.txt")));
  const Ino dir = ino_of("/acme/site/a");
  // A map of the test's own, apart from the facade's, so that only the notices sent below can
  // change it.
  auto pins = std::make_shared<PinMap>();
  pins->insert(dir, ll().reference(dir));
  VfsInvalidator invalidator(pins);
  // A notice about the entry "a" in its parent leaves the pin on the directory's inode alone; only
  // the inode notice further down releases it.
  invalidator.notify(InvalidationNotice{InvalidationNotice::Entry{"a", ino_of("/acme/site")}});
  EXPECT_TRUE(pins->contains(dir));
  // A number that is not in the map must be ignored, not take the one pin present.
  invalidator.drop_pinned(dir + 1000);
  EXPECT_EQ(pins->size(), 1u);
  invalidator.notify(InvalidationNotice{InvalidationNotice::Inode{dir}});
  EXPECT_FALSE(pins->contains(dir));
  pins->insert(dir, ll().reference(dir));
  invalidator.drop_pinned(dir);
  EXPECT_TRUE(pins->empty());
}

TEST_F(WalkTest, ARemoteChangeReleasesThePinsOfWhatItReplaced) {
  ASSERT_TRUE(run(vfs().lookup_path("/acme/site/a/b.txt")));
  const Ino dir = ino_of("/acme/site/a");
  ASSERT_TRUE(pinned().contains(dir));
  // The change must come after the watch is established, or the facade might not be told of it.
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  elsewhere({{{"delete", {{"path", "a"}, {"recursive", true}}}}});
  // The notice arrives asynchronously, so this polls for up to 500 × 10 ms, about five seconds,
  // and stops as soon as the pin goes.
  for (int i = 0; i < 500 && pinned().contains(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pinned().contains(dir));
  auto gone = run(vfs().lookup_path("/acme/site/a/b.txt"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "path not found: \"/acme/site/a/b.txt\"");
}

TEST_F(WalkTest, TwoFacadesKeepTheirOwnPins) {
  auto other = run(NoluVfs::builder(vfs_config()).build());
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_TRUE(run(vfs().lookup_path("/acme/site/a")));
  EXPECT_FALSE(pinned().empty());
  // The second facade has the same configuration but has walked nothing, so a pin here would mean
  // the two share a map.
  EXPECT_TRUE(other->pins().empty());
}

TEST_F(WalkTest, ARejectedConfigurationBuildsNothing) {
  NoluConfig bad = vfs_config();
  // /dev/null is not a directory, so no cache directory can be created beneath it, whatever the
  // user's privileges.
  bad.cache.disk = DiskCacheConfig::automatic("/dev/null/nolu-cache");
  auto refused = run(NoluVfs::builder(std::move(bad)).build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), VfsError::Code::Ll);
}

}  // namespace
}  // namespace nolu::core
