// Repository locations of inodes, modification-time touches, repository
// first-seen times.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ll_fixture.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {


// Checks how an inode number is turned into a repository location: the walk follows parent links
// upward, collecting names until it reaches the mount, and fails if the links run out, break or go
// on too long. RepoTest mounts acme/web as repo_, and the tests grow trees below it with add and
// chain, then alter the inode table directly to force the failures. The splitting of a path, the
// touching of modification times and the reading of repository create times are checked beside it.
class PathsTest : public test::RepoTest {};

// Success gives an empty string, which no expected prefix matches, so a walk that wrongly succeeds
// fails the test instead of reading an error that isn't there.
std::string internal_text(const Result<RepoLocation, LLError>& r) { return r ? "" : r.error().to_string(); }

TEST_F(PathsTest, LocationsBelowAMount) {
  auto at_mount = resolve_repo_location_with_root(ll(), repo_);
  ASSERT_TRUE(at_mount);
  EXPECT_EQ(*at_mount, (RepoLocationWithRoot{"acme", "web", "", repo_}));
  EXPECT_EQ(abspath(ll(), repo_).value(), "");

  const Ino a = add(repo_, "a", INodeType::Directory);
  const Ino b = add(a, "b", INodeType::Directory);
  const Ino file = add(b, "f.txt", INodeType::File);
  EXPECT_EQ(resolve_repo_location(ll(), add(repo_, "top", INodeType::File)).value(),
            (RepoLocation{"acme", "web", "top"}));
  EXPECT_EQ(resolve_repo_location_with_root(ll(), file).value(),
            (RepoLocationWithRoot{"acme", "web", "a/b/f.txt", repo_}));
  EXPECT_EQ(resolve_org_repo(ll(), file).value(), (RepoNames{"acme", "web"}));
  EXPECT_EQ(abspath(ll(), file).value(), "a/b/f.txt");

  // A layout directory presented inside the mount contributes its name.
  register_structural(ll(), InoEntry::create(a, "a", entry(a)->attrs, Backing::empty(), repo_, false),
                           StructuralNode::namespace_dir(2));
  // The path is the same as before the registration: the walk passes through the structural node
  // of a and goes on to repo_.
  EXPECT_EQ(abspath(ll(), file).value(), "a/b/f.txt");
}

TEST_F(PathsTest, WalksThatFindNoMount) {
  // The message is compared only up to "(at ". With position 0, rfind can match at the start
  // alone, so 0 means the prefix is there.
  const std::string none = "internal nolu bug: walk-up reached None parent on repo-interior inode (at ";
  EXPECT_EQ(internal_text(resolve_repo_location(ll(), NoluLL::kRoot)).rfind(none, 0), 0u);
  EXPECT_EQ(internal_text(resolve_repo_location(ll(), ll().org_dir_addr("acme").value())).rfind(none, 0), 0u);
  const std::string missing = "internal nolu bug: itable lookup failed on active inode (at ";
  EXPECT_EQ(internal_text(resolve_repo_location(ll(), 4242)).rfind(missing, 0), 0u);

  // A parent that left the table.
  const Ino dir = add(repo_, "gone", INodeType::Directory);
  const Ino file = add(dir, "f", INodeType::File);
  // Only dir leaves the table. The entry of file still names it as parent, so the walk fails one
  // step up, not at its start.
  inodes(ll()).itable.remove(dir);
  EXPECT_EQ(internal_text(resolve_repo_location(ll(), file)).rfind(missing, 0), 0u);
}

TEST_F(PathsTest, TheWalkExaminesAtMost4096Inodes) {
  // 4095 directories and the mount make 4096 inodes, the most the walk accepts; the file below
  // them is the 4097th.
  const Ino deepest_ok = chain(repo_, 4095);
  const Ino too_deep = add(deepest_ok, "one-more", INodeType::File);
  auto ok = abspath(ll(), deepest_ok);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->substr(0, 6), "d1/d2/");

  log::ScopedCapture capture;
  auto failed = resolve_repo_location(ll(), too_deep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind(
                "internal nolu bug: parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(too_deep) +
                    " (at ",
                0),
            0u);
  EXPECT_EQ(capture
                ->find(log::Level::Error, kLLPathsTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH",
                       {log::field("addr", too_deep)})
                .size(),
            1u);
}

// The slash itself goes to neither half. An empty parent stands for the repository root, just as
// abspath gives "" for the mount.
TEST(ParentPathTest, SplitsAtTheLastSlash) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(parent_path_and_name("a/b/c"), (P{"a/b", "c"}));
  EXPECT_EQ(parent_path_and_name("c"), (P{"", "c"}));
  EXPECT_EQ(parent_path_and_name("a/"), (P{"a", ""}));
  EXPECT_EQ(parent_path_and_name(""), (P{"", ""}));
}

TEST_F(PathsTest, TouchMovesOnlyTheModificationTime) {
  const Ino file = add(repo_, "f", INodeType::File, Backing::empty(), 7);
  const INode before = entry(file)->attrs;
  // The entry's times come from now_, read when the fixture was built; the pause keeps the strict
  // comparison from failing on a coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  touch_mtime(ll(), file);
  INode after = entry(file)->attrs;
  EXPECT_GT(after.mtime, before.mtime);
  // With the old mtime put back, one comparison covers the other attributes. The size of 7 would
  // show a reset to zero.
  after.mtime = before.mtime;
  EXPECT_EQ(after, before);
  touch_mtime(ll(), 999999);  // absent: nothing happens
  EXPECT_FALSE(entry(999999));
}

TEST_F(PathsTest, CreateTimesAreReadNeverRecorded) {
  // Only lookup records a first-seen time (the lookup tests read it back,
  // unchanged, after the repository was presented again); reading one for
  // a repository never opened answers now each time and records nothing.
  const WallTime first = repo_create_time(ll(), "acme", "other");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Had the first call recorded its time, this one would return the same value and the strict
  // comparison would fail.
  const WallTime second = repo_create_time(ll(), "acme", "other");
  EXPECT_GT(second, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(repo_create_time(ll(), "acme", "other"), second);
}

}  // namespace
}  // namespace nolu::core
