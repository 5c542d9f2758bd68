// Giving detached inodes their path back, against the fake service: inodes
// found by lookup, detached, the repository changed by real writes, and the
// mount moved to the new tree as a presentation change would.
#include <gtest/gtest.h>

#include <string>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

class RevalidateTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    auto made = fake_->create_repo("acme", "site",
                                   {{"docs/guide.md", "read me\n"},
                                    {"run.sh", {{"content", "#!/bin/sh\n"}, {"executable", true}}},
                                    {".gitignore", "*.log\n"},
                                    {"app.log", "log\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    auto built = test::build_layer(config());
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    mount_ = must(ll_->org_dir_addr("acme").value(), "site");
    docs_ = must(mount_.addr(), "docs");
    guide_ = must(docs_.addr(), "guide.md");
    clear();
  }
  void TearDown() override {
    guide_.reset();
    docs_.reset();
    mount_.reset();
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  ActiveInodeAddr must(Ino parent, const std::string& name) {
    const ActiveInodeAddr held = ll_->reference(parent);
    auto found = run(ll_->lookup(held, name));
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    return found ? std::move(found->addr) : ActiveInodeAddr();
  }
  InoEntry entry(Ino ino) { return inodes(*ll_).itable.get(ino).value(); }
  void detach(Ino ino) { run(detach_pinned_inode(*ll_, ino)); }
  Result<void, LLError> revalidate(Ino ino) { return run(revalidate_detached_inode(*ll_, ino)); }
  // What a presentation change does to the mount: its new root tree.
  void present(const SnapshotTreeUpdate& update) {
    inodes(*ll_).itable.modify(mount_.addr(),
                               [&](InoEntry& e) { e.backing = Backing::stored(StoredOid::tree(update.root_tree_id)); });
  }

  std::optional<NoluLL> ll_;
  ActiveInodeAddr mount_;
  ActiveInodeAddr docs_;
  ActiveInodeAddr guide_;
};

TEST_F(RevalidateTest, ADetachedFileTakesItsPathsCurrentEntryUnderAFreshIncarnation) {
  const Ino ino = guide_.addr();
  ASSERT_TRUE(revalidate(ino));  // not detached: nothing is read
  EXPECT_EQ(calls("ListTree").size(), 0u);

  const InoEntry before = entry(ino);
  const std::shared_ptr<PathIncarnation> old_record = inodes(*ll_).incarnation_of(ino);
  detach(ino);
  present(modify_file(*ll_, "site", "docs/guide.md", "a longer guide\n"));
  ASSERT_TRUE(revalidate(ino));
  const InoEntry after = entry(ino);
  EXPECT_FALSE(after.detached);
  EXPECT_NE(after.incarnation_id, before.incarnation_id);
  EXPECT_TRUE(old_record->detached.load());  // the old presentation stays gone
  EXPECT_EQ(after.attrs.size, 15u);
  EXPECT_EQ(after.backing, Backing::stored(StoredOid::blob(git_blob_oid(test::bytes_of("a longer guide\n")))));
  EXPECT_EQ(after.attrs.mtime, before.attrs.mtime);
  EXPECT_EQ(after.attrs.crtime, before.attrs.crtime);
  EXPECT_EQ(after.attrs.perm, 0644);
  EXPECT_EQ(active_child_inode(*ll_, docs_.addr(), "guide.md")->ino, ino);
}

TEST_F(RevalidateTest, ModeAndBackingComeFromTheTreeAndTheIgnoreRules) {
  const struct {
    const char* name;
    std::uint16_t perm;
    Backing::Kind kind;
  } cases[] = {{"run.sh", 0755, Backing::Kind::Stored},
               // Ignored: its edits must stay local, so it gets an overlay
               // backing (with no local copy yet), as lookup gives it.
               {"app.log", 0644, Backing::Kind::StoredWithOverlay}};
  for (const auto& c : cases) {
    ActiveInodeAddr file = must(mount_.addr(), c.name);
    detach(file.addr());
    ASSERT_TRUE(revalidate(file.addr())) << c.name;
    const InoEntry after = entry(file.addr());
    EXPECT_EQ(after.attrs.perm, c.perm) << c.name;
    EXPECT_EQ(after.backing.kind(), c.kind) << c.name;
    EXPECT_EQ(after.backing.overlay(), nullptr) << c.name;
  }
}

TEST_F(RevalidateTest, WhatKeepsAnInodeDetached) {
  const Ino ino = guide_.addr();

  {  // Detached while open: its handles keep the frozen bytes.
    auto handle = run(capture_file_handle(*ll_, guide_));
    ASSERT_TRUE(handle);
    detach(ino);
    auto stale = revalidate(ino);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), LLError(LLError::Stale{ino}));
  }

  ActiveInodeAddr run_sh = must(mount_.addr(), "run.sh");
  detach(run_sh.addr());
  // Another inode stands for the name now: success, nothing changes.
  ASSERT_TRUE(remove_from_name_index(*ll_, mount_.addr(), "run.sh", run_sh.addr()));
  ASSERT_TRUE(names(*ll_).insert_if_absent(mount_.addr(), "run.sh", 99999));
  ASSERT_TRUE(revalidate(run_sh.addr()));
  EXPECT_TRUE(entry(run_sh.addr()).detached);

  // The path is gone from the current tree.
  ActiveInodeAddr app = must(mount_.addr(), "app.log");
  detach(app.addr());
  present(delete_path(*ll_, "site", "app.log"));
  auto gone = revalidate(app.addr());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), LLError(LLError::PathNotFound{mount_.addr(), "app.log"}));
  EXPECT_TRUE(entry(app.addr()).detached);
}

TEST_F(RevalidateTest, ATransitionDuringTheWalkMakesItStartOverOnTheNewTree) {
  const Ino ino = guide_.addr();
  detach(ino);
  present(modify_file(*ll_, "site", "docs/guide.md", "first\n"));  // a root tree nobody listed yet
  fault({{"method", "ListTree"}, {"action", "hold"}, {"count", 1}});
  auto revalidating = platform::spawn(revalidate_detached_inode(*ll_, ino));
  ASSERT_TRUE(fake_->wait_for("held", "ListTree", 1));
  {
    RepoPathTransition t = run(begin_repo_path_transition(*ll_, "acme", "site"));
    present(modify_file(*ll_, "site", "docs/guide.md", "second, longer\n"));
  }
  ASSERT_TRUE(fake_->control("/release"));
  auto done = platform::testing::join_blocking(std::move(revalidating));
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(*done) << done->error().to_string();
  EXPECT_EQ(entry(ino).attrs.size, 15u);
  EXPECT_FALSE(entry(ino).detached);
}

}  // namespace
}  // namespace nolu::core
