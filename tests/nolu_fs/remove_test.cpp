// Removal, mode and times by path against the fake service: what each sends
// and in which order, and the directories whose removal is refused before
// anything below them goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class RemoveTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"},
               {"t/a", "a"},
               {"t/b", "b"},
               {"t/d1/x", "x"},
               {"t/d2/y", "y"},
               {"keep/f", "f"},
               {"dlink", {{"symlink", "keep"}}}});
  }
  // The deleted paths, in the order the operations reached the service.
  std::vector<std::string> deleted() {
    std::vector<std::string> out;
    for (const auto& call : calls("ApplyOps")) {
      for (const auto& message : call["request"]["messages"]) {
        for (const auto& op : message["ops"]) {
          if (op.contains("delete")) out.push_back(op["delete"]["path"].get<std::string>());
        }
      }
    }
    return out;
  }
};

TEST_F(RemoveTest, ADirectoryNeedsRecursive) {
  EXPECT_EQ(outcome(run(vfs().rm("/acme/site/t", false, false))), "path is a directory: \"/acme/site/t\"");
  EXPECT_EQ(count("ApplyOps"), 0u);
}

TEST_F(RemoveTest, RecursiveRemovalOrder) {
  ASSERT_EQ(outcome(run(vfs().rm("/acme/site/t", true, false))), "ok");
  // Files while the listing is read, subdirectories afterwards in reverse
  // order; a directory the deletions emptied is no longer in the service's
  // tree, so its own removal is local.
  EXPECT_EQ(deleted(), (std::vector<std::string>{"t/a", "t/b", "t/d2/y", "t/d1/x"}));
  EXPECT_EQ(outcome(run(vfs().stat("/acme/site/t"))), "path not found: \"/acme/site/t\"");
  EXPECT_TRUE(service_file("t/a").is_null());
  EXPECT_EQ(read_text("/acme/site/t/a"), "error: path not found: \"/acme/site/t/a\"");
}

TEST_F(RemoveTest, PlacesThatCannotGoAreRefusedBeforeAnythingBelow) {
  struct Case {
    std::string path;
    VfsError::Code code;
  };
  const Case cases[] = {{"/", VfsError::Code::InvalidArgument},
                        {"/acme", VfsError::Code::Ll},
                        {"/acme/site", VfsError::Code::Ll},
                        {"/acme/site/", VfsError::Code::Ll}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = run(vfs().rm(c.path, true, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), c.code) << refused.error().to_string();
  }
  EXPECT_EQ(outcome(run(vfs().rm("/", true, false))), "invalid argument: path has no parent directory");
  EXPECT_EQ(count("ApplyOps"), 0u);
  EXPECT_EQ(read_text("/acme/site/t/a"), "a");
}

TEST_F(RemoveTest, LinksAndForce) {
  // A link to a directory goes itself; what it points at stays.
  ASSERT_EQ(outcome(run(vfs().rm("/acme/site/dlink", true, false))), "ok");
  EXPECT_EQ(deleted(), (std::vector<std::string>{"dlink"}));
  EXPECT_EQ(read_text("/acme/site/keep/f"), "f");

  EXPECT_EQ(outcome(run(vfs().rm("/acme/site/missing", false, true))), "ok");
  EXPECT_EQ(outcome(run(vfs().rm("/acme/site/nodir/missing", false, true))), "ok");
  EXPECT_EQ(outcome(run(vfs().rm("/acme/site/missing", false, false))), "path not found: \"/acme/site/missing\"");
  EXPECT_EQ(outcome(run(vfs().rm("relative", false, true))), "invalid argument: path must be absolute, got 'relative'");
}

TEST_F(RemoveTest, ModeAndTimes) {
  ASSERT_EQ(outcome(run(vfs().chmod("/acme/site/README.md", 0700))), "ok");
  auto file = run(vfs().stat("/acme/site/README.md"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->perm, 0755);
  EXPECT_EQ(service_file("README.md")["mode"], "100755");
  ASSERT_EQ(outcome(run(vfs().chmod("/acme/site/README.md", 0600))), "ok");
  file = run(vfs().stat("/acme/site/README.md"));
  EXPECT_EQ(file->perm, 0644);

  auto before = run(vfs().stat("/acme/site/t"));
  ASSERT_EQ(outcome(run(vfs().chmod("/acme/site/t", 0700))), "ok");
  auto after = run(vfs().stat("/acme/site/t"));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->perm, before->perm);

  clear();
  const WallTime when = std::chrono::system_clock::now() - std::chrono::hours(24);
  EXPECT_EQ(outcome(run(vfs().utimes("/acme/site/README.md", when, when))), "ok");
  EXPECT_EQ(count("ApplyOps"), 0u);
  EXPECT_EQ(outcome(run(vfs().chmod("/acme/site/missing", 0644))), "path not found: \"/acme/site/missing\"");
}

}  // namespace
}  // namespace nolu::core
