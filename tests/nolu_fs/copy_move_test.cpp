// Copies and moves by path against the fake service: what lands where, and
// the refusals made before anything is copied or renamed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

// Each test runs cp or mv through the layer, then checks both sides of the result: what the
// service stores, read with content() or service_file(), and for some paths what a read or stat
// through the layer shows. Refusals are compared by their error text, and the count of ApplyOps
// calls shows that they sent no change. SetUp seeds the site anew for each test, so no test sees
// another's moves.
class CopyMoveTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"},
               {"other.txt", "other\n"},
               {"run.sh", {{"content", "#!/bin/sh\n"}, {"executable", true}}},
               {"src/a.txt", "a"},
               {"src/sub/b.txt", "b"},
               {"src/ln", {{"symlink", "a.txt"}}},
               {"full/x", "x"},
               {"empty/.keep", "k"}});
  }
  // An answer that is no object and a content that is no string both become "<absent>", so one
  // string comparison checks presence and bytes together.
  std::string content(const std::string& path) {
    const nlohmann::json file = service_file(path);
    return file.is_object() && file["content"].is_string() ? file["content"].get<std::string>() : "<absent>";
  }
};

TEST_F(CopyMoveTest, CopyingFiles) {
  ASSERT_EQ(outcome(run(vfs().cp("/acme/site/README.md", "/acme/site/other.txt", false))), "ok");
  EXPECT_EQ(content("other.txt"), "hello\n");
  ASSERT_EQ(outcome(run(vfs().cp("/acme/site/run.sh", "/acme/site/new/run.sh", false))), "ok");
  EXPECT_EQ(content("new/run.sh"), "#!/bin/sh\n");
  // The source is executable but the copy is a plain file: cp carries the bytes, not the mode.
  EXPECT_EQ(service_file("new/run.sh")["mode"], "100644");
  EXPECT_EQ(outcome(run(vfs().cp("/acme/site/README.md", "/acme/site/src", false))),
            "path is a directory: \"/acme/site/src\"");
  // Without the recursive flag a directory source is refused, and the error names the source, not
  // the destination.
  EXPECT_EQ(outcome(run(vfs().cp("/acme/site/src", "/acme/site/dst", false))), "path is a directory: \"/acme/site/src\"");
}

TEST_F(CopyMoveTest, CopyingTrees) {
  ASSERT_EQ(outcome(run(vfs().cp("/acme/site/src", "/acme/site/dst", true))), "ok");
  EXPECT_EQ(content("dst/a.txt"), "a");
  EXPECT_EQ(content("dst/sub/b.txt"), "b");
  // The link is copied as a link with its target text unchanged, so dst/ln now leads to dst/a.txt.
  EXPECT_EQ(service_file("dst/ln")["symlink"], "a.txt");

  // The copy above sent changes of its own; the zero count below must cover the refusals alone.
  clear();
  EXPECT_EQ(outcome(run(vfs().cp("/acme/site/src", "/acme/site/full", true))), "path already exists: \"/acme/site/full\"");
  EXPECT_EQ(outcome(run(vfs().cp("/acme/site/src", "/acme/site/src/sub/copy", true))),
            "invalid argument: cannot copy a directory into itself");
  // The destination exists here too, yet the answer is not "already exists": the check for copying
  // into itself wins.
  EXPECT_EQ(outcome(run(vfs().cp("/acme/site/src", "/acme/site/src", true))),
            "invalid argument: cannot copy a directory into itself");
  EXPECT_EQ(count("ApplyOps"), 0u);
  // Directories can be made locally without any ApplyOps, so the count alone would miss a
  // leftover.
  EXPECT_EQ(outcome(run(vfs().stat("/acme/site/src/sub/copy"))), "path not found: \"/acme/site/src/sub/copy\"");
}

TEST_F(CopyMoveTest, MovingRenames) {
  ASSERT_EQ(outcome(run(vfs().mv("/acme/site/README.md", "/acme/site/moved.md"))), "ok");
  EXPECT_EQ(content("moved.md"), "hello\n");
  EXPECT_EQ(content("README.md"), "<absent>");
  ASSERT_EQ(outcome(run(vfs().mv("/acme/site/moved.md", "/acme/site/other.txt"))), "ok");
  EXPECT_EQ(content("other.txt"), "hello\n");
  EXPECT_EQ(read_text("/acme/site/other.txt"), "hello\n");
  // A source that is not there is the caller's path not found, never the
  // layer's words.
  EXPECT_EQ(outcome(run(vfs().mv("/acme/site/missing", "/acme/site/x"))), "path not found: \"/acme/site/missing\"");
}

TEST_F(CopyMoveTest, MovesThatWouldDestroyADirectoryAreRefused) {
  struct Case {
    std::string from, to, outcome;
  };
  const Case cases[] = {
      {"/acme/site/README.md", "/acme/site/full", "path is a directory: \"/acme/site/full\""},
      {"/acme/site/src", "/acme/site/other.txt", "path is not a directory: \"/acme/site/other.txt\""},
      {"/acme/site/src", "/acme/site/full", "NotEmpty"},
      {"/acme/site/src", "/acme/site/src/sub/inner", "invalid argument: cannot move a directory into itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto refused = run(vfs().mv(c.from, c.to));
    ASSERT_FALSE(refused);
    // "NotEmpty" is a marker, not an error text: this refusal comes from the layer and is checked
    // by its type.
    if (c.outcome == "NotEmpty") {
      ASSERT_NE(refused.error().layer_error(), nullptr) << refused.error().to_string();
      EXPECT_TRUE(refused.error().layer_error()->is<LLError::NotEmpty>());
    } else {
      EXPECT_EQ(refused.error().to_string(), c.outcome);
    }
  }
  EXPECT_EQ(count("ApplyOps"), 0u);
  EXPECT_EQ(content("full/x"), "x");
}

}  // namespace
}  // namespace nolu::core
