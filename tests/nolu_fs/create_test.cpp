// Making files, directories and links by path against the fake service:
// what is made locally and what is sent, existing names, links on the way,
// and two tasks making the same name at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class CreateTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"},
               {"d/one.txt", "1"},
               {"dlink", {{"symlink", "d"}}},
               {"flink", {{"symlink", "README.md"}}},
               {"dangling", {{"symlink", "nowhere"}}}});
  }
  // A file made and left for taking back, and a write of `content` that
  // found it waiting for its mutex ahead of the take-back.
  void take_back_behind_a_write_of(const std::string& name, const std::string& content, bool append);
  // The create-file operations sent: path and mode.
  std::vector<std::pair<std::string, int>> created() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& call : calls("ApplyOps")) {
      for (const auto& message : call["request"]["messages"]) {
        for (const auto& op : message["ops"]) {
          if (op.contains("create_file")) {
            out.emplace_back(op["create_file"]["path"].get<std::string>(), op["create_file"]["mode"].get<int>());
          }
        }
      }
    }
    return out;
  }
};

TEST_F(CreateTest, OneByteUnderMissingDirectoriesIsPublishedBeforeReturning) {
  // Opened first: the opening snapshots the change as it stands.
  ASSERT_TRUE(run(vfs().stat("/acme/site")));
  clear();
  ASSERT_EQ(outcome(write("/acme/site/x/y/f", "z")), "ok");
  EXPECT_EQ(created(), (std::vector<std::pair<std::string, int>>{{"x/y/f", 100644}}));
  EXPECT_EQ(count("SnapshotChange"), 1u);
  EXPECT_EQ(service_file("x/y/f")["content"], "z");
  auto x = run(vfs().stat("/acme/site/x"));
  ASSERT_TRUE(x) << x.error().to_string();
  EXPECT_EQ(x->kind, INodeType::Directory);
  EXPECT_EQ(x->perm, 0755);
  EXPECT_EQ(read_text("/acme/site/x/y/f"), "z");
}

TEST_F(CreateTest, EmptyContentIsPublishedBeforeReturning) {
  ASSERT_EQ(outcome(write("/acme/site/new.txt", "")), "ok");
  EXPECT_EQ(created(), (std::vector<std::pair<std::string, int>>{{"new.txt", 100644}}));
  EXPECT_EQ(service_file("new.txt")["content"], "");
  EXPECT_EQ(read_text("/acme/site/new.txt"), "");
  // Appending to a missing file is a write of the same bytes, nothing too.
  ASSERT_EQ(outcome(append("/acme/site/fresh.txt", "abc")), "ok");
  EXPECT_EQ(service_file("fresh.txt")["content"], "abc");
  ASSERT_EQ(outcome(append("/acme/site/none.txt", "")), "ok");
  EXPECT_EQ(service_file("none.txt")["content"], "");
}

// Each write gives the directory a new tree. Its new listing is the old
// one with the written entry (checked against the new tree's id), so a
// rewrite after earlier writes lists nothing.
TEST_F(CreateTest, RewritesAfterWritesListNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"/acme/site/d/one.txt", "/acme/site/d/one.txt"},
      {"/acme/site/d/a.txt", "/acme/site/d/b.txt", "/acme/site/d/a.txt"},
      // x and y are made locally first; y's stored tree is listed once.
      {"/acme/site/x/y/f", "/acme/site/x/y/g", "/acme/site/x/y/f"},
  };
  int round = 0;
  for (const auto& paths : cases) {
    SCOPED_TRACE(paths.back());
    ++round;
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) ASSERT_EQ(outcome(write(paths[i], "1")), "ok");
    clear();
    const std::string last = "round " + std::to_string(round);
    ASSERT_EQ(outcome(write(paths.back(), last)), "ok");
    std::vector<std::string> methods;
    for (const auto& call : requests()) methods.push_back(call["method"].get<std::string>());
    EXPECT_EQ(methods, (std::vector<std::string>{"ApplyOps", "SnapshotChange"}));
    // What the derived listing presents is what the service holds.
    const std::string repo_path = paths.back().substr(std::string("/acme/site/").size());
    const std::string dir = repo_path.substr(0, repo_path.rfind('/') + 1);
    auto listed = run(vfs().readdir("/acme/site/" + dir));
    ASSERT_TRUE(listed) << listed.error().to_string();
    for (const std::string& name : *listed) {
      auto st = run(vfs().stat("/acme/site/" + dir + name));
      ASSERT_TRUE(st) << st.error().to_string();
      if (st->kind == INodeType::File) {
        EXPECT_EQ(st->size, service_file(dir + name)["size"].get<std::uint64_t>()) << name;
      }
    }
    EXPECT_EQ(read_text(paths.back()), last);
  }
}

// Each write gives the directories above the file new trees. A new file
// after earlier ones lists nothing: its directory's new listing is derived
// from the write, and the ancestors' ignore files were read before.
TEST_F(CreateTest, ANewFileAfterWritesListsNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"/acme/site/d/a.txt", "/acme/site/d/b.txt"},
      // x and y are made locally first; their stored trees are probed once.
      {"/acme/site/x/y/f", "/acme/site/x/y/g", "/acme/site/x/y/h"},
  };
  for (const auto& paths : cases) {
    SCOPED_TRACE(paths.back());
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) ASSERT_EQ(outcome(write(paths[i], "1")), "ok");
    clear();
    ASSERT_EQ(outcome(write(paths.back(), "2")), "ok");
    std::vector<std::string> methods;
    for (const auto& call : requests()) methods.push_back(call["method"].get<std::string>());
    EXPECT_EQ(methods, (std::vector<std::string>{"ApplyOps", "SnapshotChange"}));
  }
}

TEST_F(CreateTest, CreationRefusals) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  const Case cases[] = {
      // The final name is a dangling link: the walk says missing, the
      // layer finds the name taken, said of the path.
      {"/acme/site/dangling", "path already exists: \"/acme/site/dangling\""},
      // A parent that is a file: the walk's own error, unchanged.
      {"/acme/site/README.md/x", "error"},
      // Outside every repository.
      {"/acme/newrepo", "errno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = errno_of(write(c.path, "x"));
    if (c.outcome == "errno" || c.outcome == "error") {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
  EXPECT_EQ(count("ApplyOps"), 0u);
}

TEST_F(CreateTest, Directories) {
  struct Case {
    std::string path;
    bool recursive;
    std::string outcome;
  };
  const Case cases[] = {
      {"/", false, "path already exists: \"/\""},
      {"/", true, "ok"},
      {"/acme/site/d", false, "path already exists: \"/acme/site/d\""},
      {"/acme/site/d", true, "ok"},
      {"/acme/site/new", false, "ok"},
      {"/acme/site/missing/new", false, "path not found: \"/acme/site/missing\""},
      {"/acme/site/a/b/c", true, "ok"},
      // Below a file (or a link to one) nothing can exist: not a directory;
      // the file itself exists.
      {"/acme/site/README.md/x/y", true, "path is not a directory: \"/acme/site/README.md/x/y\""},
      {"/acme/site/flink/x", true, "path is not a directory: \"/acme/site/flink/x\""},
      {"/acme/site/README.md", true, "path already exists: \"/acme/site/README.md\""},
      {"/acme/site/flink", true, "path already exists: \"/acme/site/flink\""},
      {"/acme/site/dangling/x", true, "path not found: \"/acme/site/nowhere\""},
      {"/acme/site/dangling", false, "errno " + std::to_string(EEXIST)},
      {"relative", true, "invalid argument: path must be absolute, got 'relative'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errno_of(run(vfs().mkdir(c.path, c.recursive))), c.outcome);
  }
  // Through a link to a directory, the rest is made in its target.
  ASSERT_EQ(outcome(run(vfs().mkdir("/acme/site/dlink/sub/deeper", true))), "ok");
  auto made = run(vfs().stat("/acme/site/d/sub/deeper"));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->kind, INodeType::Directory);
  EXPECT_EQ(count("ApplyOps"), 0u);
}

TEST_F(CreateTest, ARecursiveCallPinsEveryDirectoryOfThePath) {
  ASSERT_EQ(outcome(run(vfs().mkdir("/acme/site/p/q", true))), "ok");
  std::set<Ino> pins;
  vfs().pins().for_each([&](const Ino& ino, const ActiveInodeAddr&) { pins.insert(ino); });
  for (const std::string path : {"/", "/acme", "/acme/site", "/acme/site/p", "/acme/site/p/q"}) {
    auto found = run(vfs().lookup_path(path));
    ASSERT_TRUE(found) << path;
    EXPECT_TRUE(pins.contains(found->attrs.ino)) << path;
  }
}

TEST_F(CreateTest, TwoTasksMakingTheSameNames) {
  // Both walk before either makes anything; one create finds the name
  // taken and appends to what the other made. A lookup that read the
  // directory's listing before the other's file was published and found
  // its local placeholder must not present that placeholder (an empty,
  // never published file) once the publication removed it: the append
  // would land at offset 0 and create the file again over the other's
  // bytes. The window is one suspension wide.
  for (int round = 0; round < 4; ++round) {
    // In a tracked directory: publishing a file into a directory made
    // locally presents that directory anew, and the other task's parent
    // reference is then stale (the layer's Stale, returned).
    const std::string dir = "/acme/site/d";
    const std::vector<std::uint8_t> one = test::vfs_bytes("1");
    const std::vector<std::uint8_t> two = test::vfs_bytes("2");
    const std::string file = dir + "/race" + std::to_string(round);
    auto first = platform::spawn(vfs().append_bytes(file, one));
    auto second = platform::spawn(vfs().append_bytes(file, two));
    // Each lands once or gives up with the layer's Stale (the file it
    // found was presented anew by the other's publication); never both
    // at one offset, never lost after success.
    std::string landed;
    int which = 1;
    for (auto* task : {&first, &second}) {
      auto joined = run(task->join());
      ASSERT_TRUE(joined);
      if (*joined) {
        landed += static_cast<char>('0' + which);
      } else {
        ASSERT_NE(joined->error().layer_error(), nullptr) << joined->error().to_string();
        EXPECT_TRUE(joined->error().layer_error()->is<LLError::Stale>()) << joined->error().to_string();
      }
      ++which;
    }
    EXPECT_FALSE(landed.empty());
    std::string got = read_text(file);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, landed);
  }
}

// A write that made a file and then failed, or was abandoned, takes the
// file back. Another write that found the file meanwhile and waits to
// write it keeps it: the take-back waits for the file's mutex behind it,
// finds the file published and leaves it, also when that write published
// it empty (an empty file cannot be told from one never written by its
// size).
TEST_F(CreateTest, ATakeBackLeavesAFileAnotherWriteFound) {
  for (const char* content : {"second", ""}) {
    SCOPED_TRACE(content);
    take_back_behind_a_write_of(std::string("x") + std::to_string(std::string(content).size()) + ".txt", content,
                                false);
  }
  // Appending nothing to a file another task is making publishes it too:
  // told success, the caller finds the file at the service.
  SCOPED_TRACE("an empty append");
  take_back_behind_a_write_of("appended.txt", "", true);
}

void CreateTest::take_back_behind_a_write_of(const std::string& name, const std::string& content, bool append) {
  NoluLL& layer = ll();
  ActiveInodeAddr dir = layer.reference(NoluLL::kRoot);
  for (const char* step : {"acme", "site", "d"}) {
    auto found = run(layer.lookup(dir, step));
    ASSERT_TRUE(found) << found.error().to_string();
    dir = std::move(found->addr);
  }
  // What the first write made before it was abandoned: no content yet.
  auto made = run(layer.create(dir, name, 0644, CreatedContent::ByCreator));
  ASSERT_TRUE(made) << made.error().to_string();
  const Ino file = made->attrs.ino;
  const std::string path = "/acme/site/d/" + name;

  // The second write finds the file, and waits for its mutex.
  auto held = run(platform::lock_weak_keyed_mutex(NoluVfsTestAccess::file_locks(vfs()), file));
  const std::vector<std::uint8_t> bytes = test::vfs_bytes(content);
  auto second = platform::spawn(append ? vfs().append_bytes(path, bytes) : vfs().write_bytes(path, bytes));
  auto waiters = [&](std::size_t n) {
    for (int i = 0; i < 2000 && held.mutex()->waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return held.mutex()->waiting();
  };
  ASSERT_EQ(waiters(1), 1u);
  auto take_back = platform::spawn(NoluVfsTestAccess::take_back_created(vfs(), dir, name, made->addr));
  for (int i = 0; i < 2000 && held.mutex()->waiting() < 2 && !take_back.is_finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(take_back.is_finished()) << "the take-back did not wait for the file";
  held.unlock();

  auto written = run(second.join());
  ASSERT_TRUE(written);
  EXPECT_EQ(outcome(*written), "ok");
  ASSERT_TRUE(run(take_back.join()));
  EXPECT_EQ(read_text(path), content);
  EXPECT_EQ(service_file("d/" + name)["content"], content);
}

TEST_F(CreateTest, Links) {
  const std::string longest(NoluVfs::kMaxLinkTarget, 't');
  ASSERT_EQ(outcome(run(vfs().symlink(longest, "/acme/site/long"))), "ok");
  EXPECT_EQ(outcome(run(vfs().symlink(longest + "t", "/acme/site/missing/too-long"))), "name too long: 4097 > 4096");
  EXPECT_EQ(outcome(run(vfs().symlink("\xff", "/acme/site/bad"))), "invalid argument: invalid UTF-8 in symlink target");
  ASSERT_EQ(outcome(run(vfs().symlink("../elsewhere", "/acme/site/d/rel"))), "ok");
  auto target = run(vfs().readlink("/acme/site/d/rel"));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "../elsewhere");
  EXPECT_EQ(service_file("d/rel")["symlink"], "../elsewhere");
  for (const std::string taken : {"/acme/site/README.md", "/acme/site/d", "/acme/site/dangling"}) {
    EXPECT_EQ(errno_of(run(vfs().symlink("x", taken))), "path already exists: " + quote_path(taken)) << taken;
  }
}

}  // namespace
}  // namespace nolu::core
