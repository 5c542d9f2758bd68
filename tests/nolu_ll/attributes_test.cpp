// getattr's size corrections (conflict renderings, local overlay files) and
// an open file's attributes, with a scripted conflict renderer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "basic_repo_services.hpp"
#include "ll_fixture.hpp"

namespace nolu::core {
namespace {

// Renders every conflict as kRendered, running `during` while it renders
// (what else happens to the file meanwhile).
class ScriptedRenderer final : public BasicRepoServices {
 public:
  static constexpr std::string_view kRendered = "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n";
  platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(NoluData&, InodeStore&,
                                                                                    PathPublications&, FileWalKey,
                                                                                    PathConflictOids) override {
    renders.fetch_add(1);
    if (during) during();
    co_return platform::SharedBytes::copy_of(test::bytes_of(kRendered));
  }
  std::function<void()> during;
  std::atomic<int> renders{0};
};

class AttributesTest : public test::RepoTest {
 protected:
  void SetUp() override {
    auto built = platform::block_on(
        NoluLL::new_with_runtime_options(test::offline_config({"acme"}), TaskSpawner::runtime(), nullptr, renderer_));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    repo_ = mount("acme", "web");
    conflicted_ = file("merge.txt",
                      Backing::stored(StoredOid::conflicted({test::blob_id(1), test::blob_id(2)}, {test::blob_id(3)})),
                      7);
  }
  void TearDown() override {
    renderer_->during = nullptr;
    held_.clear();
    test::RepoTest::TearDown();
  }

  // Puts a record under the file's key into the write-back buffer (written
  // as a file never published, so nothing is loaded from the service).
  void buffer_conflicted(Ino ino, std::string_view text) {
    Backing kept;
    inodes(ll()).itable.modify(ino, [&](InoEntry& e) { std::swap(e.backing, kept); });
    buffer(ino, text);
    inodes(ll()).itable.modify(ino, [&](InoEntry& e) { std::swap(e.backing, kept); });
  }

  // A file in the repository, held (a count of 0 would evict it).
  Ino file(const std::string& name, Backing backing, std::uint64_t size) {
    const Ino ino = add(repo_, name, INodeType::File, std::move(backing), size);
    held_.push_back(ref(ino));
    return ino;
  }

  Result<INode, LLError> getattr(Ino ino) {
    const ActiveInodeAddr held = ref(ino);
    return run(ll().getattr(held));
  }

  std::shared_ptr<ScriptedRenderer> renderer_ = std::make_shared<ScriptedRenderer>();
  std::vector<ActiveInodeAddr> held_;
  Ino conflicted_ = 0;
};

constexpr std::uint64_t kRenderedLen = ScriptedRenderer::kRendered.size();

TEST_F(AttributesTest, AConflictedFileAnswersAndKeepsItsRenderedLength) {
  const INode before = entry(conflicted_)->attrs;
  auto got = getattr(conflicted_);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size, kRenderedLen);
  EXPECT_EQ(entry(conflicted_)->attrs.size, kRenderedLen);
  // Only the size is ever corrected.
  INode expected = before;
  expected.size = kRenderedLen;
  EXPECT_EQ(*got, expected);
}

TEST_F(AttributesTest, ARenderedLengthIsNotStoredOverWhatChangedMeanwhile) {
  // While the rendering is made the file is written, detached or given a
  // new presentation: the answer is the rendering's length, but the entry
  // keeps what that change left.
  const struct {
    const char* what;
    std::function<void(Ino)> change;
  } cases[] = {
      {"written",
       [this](Ino ino) {
         // Inside the rendering's task: the write is started and waited
         // for on another thread.
         std::thread([&] { buffer_conflicted(ino, "written!"); }).join();
       }},
      {"detached",
       [this](Ino ino) { inodes(ll()).itable.modify(ino, [](InoEntry& e) { detach_entry(e); }); }},
      {"re-presented",
       [this](Ino ino) {
         inodes(ll()).itable.modify(ino, [](InoEntry& e) { (void)e.renew_incarnation(e.repo_id()); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ino ino = file(std::string("merge-") + c.what, Backing::stored(StoredOid::conflicted({test::blob_id(1)}, {})), 7);
    renderer_->during = [&] { c.change(ino); };
    auto got = getattr(ino);
    renderer_->during = nullptr;
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->size, kRenderedLen);
    EXPECT_EQ(entry(ino)->attrs.size, 7u);
  }
}

TEST_F(AttributesTest, ABufferedConflictedFileIsNotRendered) {
  buffer_conflicted(conflicted_, "resolved by hand");
  inodes(ll()).itable.modify(conflicted_, [](InoEntry& e) { e.attrs.size = 16; });
  auto got = getattr(conflicted_);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size, 16u);
  EXPECT_EQ(renderer_->renders.load(), 0);
}

TEST_F(AttributesTest, AnIgnoredFileAnswersItsLocalCopysSize) {
  const Ino log = file("app.log", Backing::stored_with_overlay(StoredOid::blob(test::blob_id(4))), 3);
  auto file = ephemeral(ll()).create_file(test::bytes_of("local bytes"), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(EphemeralHeap::add_child(ephemeral(ll()).repo_root("acme", "web"), "app.log", *file));
  auto got = getattr(log);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size, 11u);
  EXPECT_EQ(got->perm, 0644);
  EXPECT_NE(entry(log)->backing.overlay(), nullptr);  // adopted
}

TEST_F(AttributesTest, DetachedAndMissingInodes) {
  const Ino plain = file("plain.txt", Backing::stored(StoredOid::blob(test::blob_id(5))), 9);
  inodes(ll()).itable.modify(plain, [](InoEntry& e) { detach_entry(e); });
  auto last = getattr(plain);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, entry(plain)->attrs);

  const ActiveInodeAddr held = ref(plain);
  (void)inodes(ll()).itable.remove(plain);  // as if evicted under a stale reference
  auto missing = run(ll().getattr(held));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("itable lookup failed on active inode"), std::string::npos);
}

TEST_F(AttributesTest, AnOpenFileAnswersLiveThenFrozenAttributes) {
  const Ino open = file("open.txt", Backing::stored(StoredOid::blob(test::blob_id(6))), 4);
  const ActiveInodeAddr held = ref(open);
  auto handle = run(capture_file_handle(ll(), held));
  ASSERT_TRUE(handle) << handle.error().to_string();

  inodes(ll()).itable.modify(open, [](InoEntry& e) { e.attrs.size = 40; });
  EXPECT_EQ(run(getattr_file_handle(ll(), *handle)).size, 40u);  // live

  run(detach_pinned_inode(ll(), open));
  inodes(ll()).itable.modify(open, [](InoEntry& e) { e.attrs.size = 400; });
  EXPECT_EQ(run(getattr_file_handle(ll(), *handle)).size, 40u);  // frozen at the detach
}

}  // namespace
}  // namespace nolu::core
