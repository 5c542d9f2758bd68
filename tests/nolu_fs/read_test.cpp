// Listings, status, links and whole-file reads by path, with the calls each
// makes: the direct route (one ResolvePath, one GetBlob at most) where the
// service's commit is what the walk would present, the inode route for
// everything local.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <thread>

#include "layout/layout.hpp"
#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

class ReadTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"README.md", "hello\n"},
               {"empty.txt", ""},
               {"run.sh", {{"content", "#!/bin/sh\n"}, {"executable", true}}},
               {"d/one.txt", "1"},
               {"d/two.txt", "2"},
               {"d/sub/x", "x"},
               {"link", {{"symlink", "README.md"}}},
               {"dlink", {{"symlink", "d"}}}});
  }
};

TEST_F(ReadTest, ListingsStatusAndLinks) {
  auto root = run(vfs().readdir_with_file_types("/"));
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(*root, (std::vector<VfsDirEntry>{{"acme", INodeType::Directory}}));

  auto through_link = run(vfs().readdir("/acme/site/dlink"));
  ASSERT_TRUE(through_link) << through_link.error().to_string();
  EXPECT_EQ(*through_link, (std::vector<std::string>{"one.txt", "sub", "two.txt"}));

  EXPECT_EQ(outcome(run(vfs().readdir("/acme/site/README.md/"))),
            "path is not a directory: \"/acme/site/README.md/\"");

  auto stat = run(vfs().stat("/acme/site/link"));
  auto lstat = run(vfs().lstat("/acme/site/link"));
  ASSERT_TRUE(stat && lstat);
  EXPECT_EQ(stat->kind, INodeType::File);
  EXPECT_EQ(stat->size, 6u);
  EXPECT_EQ(lstat->kind, INodeType::Symlink);

  auto target = run(vfs().readlink("/acme/site/link"));
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(*target, "README.md");
  EXPECT_EQ(outcome(run(vfs().readlink("/acme/site/README.md"))), "invalid argument: not a symlink");

  auto real = run(vfs().realpath("/acme/site/./d/../dlink/sub"));
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_EQ(*real, "/acme/site/d/sub");
  auto root_real = run(vfs().realpath("/"));
  ASSERT_TRUE(root_real);
  EXPECT_EQ(*root_real, "/");
}

TEST_F(ReadTest, ACommittedFileIsReadWithOneResolveAndOneBlob) {
  EXPECT_EQ(read_text("/acme/site/README.md"), "hello\n");
  EXPECT_EQ(count("ResolvePath"), 1u);
  EXPECT_EQ(count("GetBlob"), 1u);
  EXPECT_EQ(count("ListTree"), 0u);
  // Nothing was presented: no pins.
  EXPECT_TRUE(vfs().pins().empty());

  clear();
  EXPECT_EQ(read_text("/acme/site/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(count("ResolvePath"), 1u);

  clear();
  EXPECT_EQ(read_text("/acme/site/empty.txt"), "");
  EXPECT_EQ(count("ResolvePath"), 1u);
  EXPECT_EQ(count("GetBlob"), 0u);
}

TEST_F(ReadTest, WhatTheDirectRouteCannotAnswerIsWalked) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  const Case cases[] = {
      {"/acme/site/link", "hello\n"},
      {"/acme/site/d/", "error: path is a directory: \"/acme/site/d/\""},
      {"/acme/site", "error: path is a directory: \"/acme/site\""},
      {"/", "error: path is a directory: \"/\""},
      {"/acme/site/missing", "error: path not found: \"/acme/site/missing\""},
      {"relative", "error: invalid argument: path must be absolute, got 'relative'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_text(c.path), c.outcome);
  }
}

TEST_F(ReadTest, AFailedResolveFallsBackToTheWalk) {
  // Whatever ended the call (the client's retries of a transient status
  // end the same way, only later), the walk answers. Statuses the client
  // does not retry keep the test from waiting out the retry budget.
  for (const char* code : {"NOT_FOUND", "FAILED_PRECONDITION"}) {
    SCOPED_TRACE(code);
    build_vfs();
    fault({{"method", "ResolvePath"}, {"action", "fail"}, {"code", code}, {"count", 0}});
    EXPECT_EQ(read_text("/acme/site/d/one.txt"), "1");
    const auto resolves = calls("ResolvePath");
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0]["status"], code);
    EXPECT_GE(count("ListTree"), 1u);
    EXPECT_FALSE(vfs().pins().empty());
  }
}

TEST_F(ReadTest, AFailedBlobFetchIsTheError) {
  fault({{"method", "GetBlob"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  const std::string got = read_text("/acme/site/README.md");
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_EQ(count("ListTree"), 0u);
}

TEST_F(ReadTest, AnUnmountedRepositoryIsRefusedByTheWalk) {
  NoluConfig c = vfs_config();
  c.orgs[0].mounted_repos = MountedRepos::only({"widgets"});
  vfs_.reset();
  auto built = run(NoluVfs::builder(std::move(c)).build());
  ASSERT_TRUE(built) << built.error().to_string();
  vfs_.emplace(std::move(*built));
  clear();
  const auto got = run(vfs().read_bytes("/acme/site/README.md"));
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().layer_error(), nullptr) << got.error().to_string();
  EXPECT_TRUE(got.error().layer_error()->is<LLError::NotMounted>()) << got.error().to_string();
  EXPECT_EQ(count("OpenRepo"), 0u);
  EXPECT_EQ(count("ResolvePath"), 0u);
}

TEST_F(ReadTest, ChangesMadeElsewhereAreReadAtTheNewCommit) {
  EXPECT_EQ(read_text("/acme/site/README.md"), "hello\n");
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  elsewhere({{{"modify_file", {{"path", "README.md"}, {"content", "changed\n"}}}}});
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = read_text("/acme/site/README.md");
    if (got == "changed\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "changed\n");
}

// The repository deleted on the service and made again under its name:
// once its watches have ended, paths read, list and write the new one in
// the same process.
TEST_F(ReadTest, ARecreatedRepositoryIsReadInTheSameProcess) {
  EXPECT_EQ(read_text("/acme/site/README.md"), "hello\n");
  ASSERT_TRUE(run(vfs().readdir("/acme/site/d")));
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  ASSERT_TRUE(fake_->create_repo("acme", "site", {{"fresh.txt", "new\n"}, {"d/later.txt", "later\n"}}));
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = read_text("/acme/site/fresh.txt");
    if (got == "new\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "new\n");
  auto listed = run(vfs().readdir("/acme/site/d"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<std::string>{"later.txt"});
  EXPECT_EQ(read_text("/acme/site/README.md").rfind("error: ", 0), 0u);
  ASSERT_EQ(outcome(run(vfs().write_bytes("/acme/site/fresh.txt", test::vfs_bytes("newer\n")))), "ok");
  EXPECT_EQ(service_file("fresh.txt")["content"], "newer\n");
}

TEST_F(ReadTest, HeldCallsAreWaitedFor) {
  fault({{"method", "ResolvePath"}, {"action", "hold"}});
  auto pending = platform::spawn(vfs().read_bytes("/acme/site/README.md"));
  ASSERT_TRUE(fake_->wait_for("held", "ResolvePath"));
  EXPECT_FALSE(pending.is_finished());
  ASSERT_TRUE(fake_->control("/release", {{"method", "ResolvePath"}}));
  auto joined = run(pending.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().to_string();
  EXPECT_EQ(test::vfs_text(**joined), "hello\n");
}

class LocalStateReadTest : public ReadTest {
 protected:
  void SetUp() override {
    quiet_sweeper_ = true;
    ReadTest::SetUp();
  }
  // Writes through the layer, as an open file would, leaving the entry dirty.
  void layer_write(const std::string& path, const std::vector<std::uint8_t>& data) {
    auto file = run(vfs().lookup_path(path));
    ASSERT_TRUE(file) << file.error().to_string();
    auto written = run(ll().write(file->addr, 0, data));
    ASSERT_TRUE(written) << written.error().to_string();
  }
};

TEST_F(LocalStateReadTest, DirtyBytesAreReadFromTheBufferNotTheCommit) {
  layer_write("/acme/site/README.md", test::vfs_bytes("local!"));
  clear();
  EXPECT_EQ(read_text("/acme/site/README.md"), "local!");
  EXPECT_EQ(count("ResolvePath"), 0u);
  EXPECT_EQ(count("GetBlob"), 0u);
  // Another file of the same directory still goes the direct way.
  clear();
  EXPECT_EQ(read_text("/acme/site/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(count("ResolvePath"), 1u);
}

TEST_F(LocalStateReadTest, TheInodeRouteReadsPastTheChunkSize) {
  for (const std::size_t size : {std::size_t{NoluVfs::kReadChunk}, std::size_t{NoluVfs::kReadChunk} + 1}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    layer_write("/acme/site/d/one.txt", data);
    auto got = run(vfs().read_bytes("/acme/site/d/one.txt"));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == data);
  }
}

// A custom layout: acme/site at its bookmark "feature" on /work/site,
// acme/widgets on /work/deep/w, and a layout directory "acme" that holds
// another mount. Under a layout the layer presents no organisation
// directories, so the walk reaches a repository only through a mount.
class LayoutReadTest : public test::VfsTest {
 protected:
  void SetUp() override {
    quiet_sweeper_ = true;
    VfsTest::SetUp();
    ASSERT_TRUE(fake_->create_repo("acme", "site", {{"README.md", "hello\n"}, {"d/one.txt", "1"}}));
    ASSERT_TRUE(fake_->control(
        "/seed", {{"org", "acme"}, {"repo", "site"}, {"base", "main"}, {"bookmark", "feature"},
                  {"files", {{"README.md", "feature\n"}}}}));
    NoluConfig c = vfs_config();
    auto layout = parse_layout_json(R"({
        "/work/site": {"kind": "repo", "name": "site", "mode": "rw", "bookmark": "feature"},
        "/work/deep/w": {"kind": "repo", "name": "widgets", "mode": "ro"},
        "/acme/other": {"kind": "repo", "name": "widgets2", "mode": "ro"}})");
    ASSERT_TRUE(fake_->create_repo("acme", "widgets2", {{"x", "x"}}));
    ASSERT_TRUE(layout) << layout.error().message;
    c.layout = std::move(*layout);
    auto built = run(NoluVfs::builder(std::move(c)).build());
    ASSERT_TRUE(built) << built.error().to_string();
    vfs_.emplace(std::move(*built));
    clear();
  }
};

TEST_F(LayoutReadTest, AMountedFileIsReadDirectlyAndAnythingElseIsWalked) {
  struct Case {
    std::string path;
    std::string outcome;
    std::size_t resolves;  // ResolvePath calls: 1 on the direct route
  };
  const Case cases[] = {
      // The mount's own revision, not the default bookmark's.
      {"/work/site/README.md", "feature\n", 1},
      {"/work/site/d/one.txt", "1", 1},
      {"/work/deep/w/src/main.c", "int main() { return 0; }\n", 1},
      // Not presented: the organisation's path is no directory here, and
      // the layout directory of its name holds no such mount.
      {"/acme/site/README.md", "error: path not found: \"/acme/site/README.md\"", 0},
      {"/acme/widgets/README.md", "error: path not found: \"/acme/widgets/README.md\"", 0},
      {"/work/site2/README.md", "error: path not found: \"/work/site2/README.md\"", 0},
      {"/work/deep", "error: path is a directory: \"/work/deep\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    clear();
    EXPECT_EQ(read_text(c.path), c.outcome);
    EXPECT_EQ(count("ResolvePath"), c.resolves);
    EXPECT_EQ(count("ListTree"), 0u);
    EXPECT_EQ(count("OpenRepo"), 0u);
  }
}

TEST_F(LayoutReadTest, DirtyBytesUnderAMountAreReadFromTheBuffer) {
  auto file = run(vfs().lookup_path("/work/site/README.md"));
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_TRUE(run(ll().write(file->addr, 0, test::vfs_bytes("local!!!"))));
  clear();
  EXPECT_EQ(read_text("/work/site/README.md"), "local!!!");
  EXPECT_EQ(count("ResolvePath"), 0u);
  EXPECT_EQ(count("GetBlob"), 0u);
}

}  // namespace
}  // namespace nolu::core
