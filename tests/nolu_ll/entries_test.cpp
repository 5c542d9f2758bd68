// Inode entries, inode numbers, path incarnations and repository ids.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ll_fixture.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/shared_name.hpp"

namespace nolu::core {
namespace {

using test::LLTest;

// Checks the small parts that inode bookkeeping rests on: incarnation ids and their shared record,
// git modes and blob ids, shared name blocks, inode numbers and repository ids. The first tests
// work on plain values, while NumbersTest goes through the fixture's layer. A parent and name pair
// keeps its number until it is taken out of the index, and then draws a larger one. Several tests
// start eight threads at once to show that contention neither draws twice nor breaks shared
// ownership.
TEST(PathIncarnationTest, FirstIdOfAProcessIsOne) {
  // Threadsafe death tests run the test body in a freshly started copy of
  // this binary, so nothing before it has taken an id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The id travels back as the child's exit status, so ExitedWithCode(1) says that the first
  // next_id() returned 1.
  EXPECT_EXIT(std::exit(static_cast<int>(PathIncarnation::next_id())), ::testing::ExitedWithCode(1), "");
}

TEST(PathIncarnationTest, EntriesGetFreshIncreasingIncarnations) {
  const INode attrs{std::nullopt, {}, {}, 9, 0, 0, 0, 0644, INodeType::File};
  InoEntry a = InoEntry::create(9, "a", attrs, Backing::empty(), std::nullopt, false);
  const InoEntry b = InoEntry::new_with_repo(9, "a", attrs, Backing::empty(), std::nullopt, true, RepoId{4});
  EXPECT_EQ(a.repo_id(), RepoId{0});
  EXPECT_EQ(b.repo_id(), RepoId{4});
  // Just the order is checked, since other tests in the same process may have taken ids already.
  EXPECT_GT(b.incarnation_id, a.incarnation_id);
  // The key joins number, incarnation and repository, so a and b, both numbered 9, still have
  // different keys.
  EXPECT_EQ(a.key_for(9), (FileWalKey{9, a.incarnation_id, RepoId{0}}));
  EXPECT_EQ(a.refcount, 0u);
  EXPECT_FALSE(a.detached || a.pinned || a.read_only);
  EXPECT_TRUE(b.read_only);
  // The shared record is made on first need, for the same presentation,
  // and kept.
  EXPECT_EQ(a.incarnation, nullptr);
  const std::shared_ptr<PathIncarnation> record = a.shared_incarnation();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->id(), a.incarnation_id);
  EXPECT_EQ(record->repo_id(), RepoId{0});
  EXPECT_EQ(a.shared_incarnation(), record);
  EXPECT_EQ(record->open_handles.load(), 0u);
  EXPECT_FALSE(record->frozen.is_set());

  // A renewal is a new presentation without a record; the old one comes back.
  const std::uint64_t old_id = a.incarnation_id;
  // The old record is handed back because the entry no longer refers to it; whoever renews may
  // still need it to reach earlier holders.
  EXPECT_EQ(a.renew_incarnation(RepoId{5}), record);
  EXPECT_GT(a.incarnation_id, old_id);
  EXPECT_EQ(a.repo_id(), RepoId{5});
  EXPECT_EQ(a.incarnation, nullptr);
}

TEST(GitModeTest, PermissionBitsByMode) {
  EXPECT_EQ(git_mode_to_perms(GitMode::regular()), 0644);
  EXPECT_EQ(git_mode_to_perms(GitMode::executable()), 0755);
  EXPECT_EQ(git_mode_to_perms(GitMode::tree()), 0755);
  EXPECT_EQ(git_mode_to_perms(GitMode::symlink()), 0777);
  EXPECT_EQ(git_mode_to_perms(GitMode::submodule()), 0755);
}

TEST(GitModeTest, BlobIdsAreGits) {
  // git hash-object of empty content and of "hello world" (11 bytes).
  EXPECT_EQ(git_blob_oid({}).to_string(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  const auto hello = test::bytes_of("hello world");
  // Git hashes the header "blob 11" and a NUL byte ahead of the content, so a plain SHA-1 of the
  // eleven bytes would not match.
  EXPECT_EQ(git_blob_oid(hello).to_string(), "95d09f2b10159347eece71399a7e2e907ea3df4f");
}

TEST(SharedNameTest, HoldsAnyNameAndCopiesShareIt) {
  // Lengths around the one-byte length's end, and bytes a C string would
  // stop at.
  for (const std::string& text : {std::string("a"), std::string(19, 'n'), std::string(254, 'x'), std::string(255, 'y'),
                                  std::string(4096, 'z'), std::string("nul\0inside", 10)}) {
    // The last text is built with an explicit length, 3 + 1 + 6 = 10; from a bare literal the
    // string would end at the NUL.
    const SharedName name(text);
    EXPECT_EQ(name.view(), text);
    EXPECT_EQ(name.size(), text.size());
    const SharedName copy = name;  // NOLINT(performance-unnecessary-copy-initialization)
    // shares_with tells whether two names use one block, while == compares bytes. The separately
    // built name below is equal without sharing.
    EXPECT_TRUE(copy.shares_with(name));
    EXPECT_EQ(copy, name);
    EXPECT_EQ(SharedName(text), name);  // equal by bytes, another block
    EXPECT_NE(SharedName(text + "!"), name);
  }
  const SharedName empty{std::string_view()};
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.view(), "");
  EXPECT_EQ(empty, SharedName());
}

TEST(SharedNameTest, TheLastHolderOnAnyThreadReleasesTheBlock) {
  // Run under the sanitizers, this catches a block freed early or twice.
  SharedName name(std::string(40, 'q'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The copy is made on this thread before the new one starts, so reassigning name below does
    // not race with it.
    threads.emplace_back([copy = name] {
      for (int i = 0; i < 1000; ++i) {
        // Takes and drops one hold per pass, 8 * 1000 = 8000 times across the threads, to put
        // pressure on the count.
        SharedName again = copy;
        EXPECT_EQ(again.size(), 40u);
      }
    });
  }
  // Gives up this thread's hold while the others may still run, so whichever holder finishes last
  // has to release the block.
  name = SharedName("other");
  for (auto& th : threads) th.join();
  EXPECT_EQ(name, "other");
}

class NumbersTest : public LLTest {};

TEST_F(NumbersTest, AllocationHandsOutTheRecordsOwnName) {
  const Ino org = ll().org_dir_addr("acme").value();
  auto [ino, name] = names(ll()).allocate_or_reuse_named(org, "shared-name");
  auto [again, same] = names(ll()).allocate_or_reuse_named(org, "shared-name");
  EXPECT_EQ(again, ino);
  // The caller gets the index record's own block, so looking the name up again does not make
  // another copy of the text.
  EXPECT_TRUE(same.shares_with(name));
  EXPECT_EQ(name, "shared-name");
}

TEST_F(NumbersTest, ANameKeepsItsNumberAndNamesDiffer) {
  const Ino org = ll().org_dir_addr("acme").value();
  const Ino a = allocate_or_reuse_ino(ll(), org, "a");
  EXPECT_EQ(allocate_or_reuse_ino(ll(), org, "a"), a);
  const Ino b = allocate_or_reuse_ino(ll(), org, "b");
  // The same name under another parent is another pair, and so gets its own number.
  const Ino a_elsewhere = allocate_or_reuse_ino(ll(), NoluLL::kRoot, "a");
  EXPECT_EQ(std::set<Ino>({a, b, a_elsewhere}).size(), 3u);

  // Unindexed, the name draws a new, larger number.
  ASSERT_TRUE(remove_from_name_index(ll(), org, "a", a));
  const Ino again = allocate_or_reuse_ino(ll(), org, "a");
  // Numbers are not handed out again: the new one exceeds the largest of the three, so an old
  // number cannot come to mean the re-created name.
  EXPECT_GT(again, std::max({a, b, a_elsewhere}));
}

TEST_F(NumbersTest, ConcurrentCallersForOneNameShareOneDraw) {
  const Ino before = names(ll()).next_ino();
  constexpr int kThreads = 8;
  std::vector<Ino> got(kThreads);
  // Holds the threads back until all eight have been started, so that their calls overlap as much
  // as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes its own element, and the vector is read after the joins, so no lock is
      // needed.
      got[t] = allocate_or_reuse_ino(ll(), NoluLL::kRoot, "contended");
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<Ino>(got.begin(), got.end()).size(), 1u);
  // The losers must not use up numbers either: eight calls move the counter by exactly one.
  EXPECT_EQ(names(ll()).next_ino(), before + 1);
}

TEST_F(NumbersTest, ActiveChildNeedsALiveEntry) {
  const Ino repo = mount("acme", "web");
  const Ino numbered = allocate_or_reuse_ino(ll(), repo, "numbered-only");
  EXPECT_FALSE(active_child_inode(ll(), repo, "numbered-only"));
  EXPECT_FALSE(active_child_inode(ll(), repo, "unknown"));

  const Ino file = add(repo, "f.txt", INodeType::File, Backing::empty(), 42);
  auto child = active_child_inode(ll(), repo, "f.txt");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->ino, file);
  EXPECT_EQ(child->attrs.size, 42u);
  EXPECT_NE(file, numbered);

  // The name stays indexed here, so the refusal below comes from the entry's detached flag and not
  // from a missing name.
  inodes(ll()).itable.modify(file, [](InoEntry& e) { detach_entry(e); });
  EXPECT_FALSE(active_child_inode(ll(), repo, "f.txt"));
}

TEST_F(NumbersTest, RepoIdsAreInternedOncePerPair) {
  const RepoId first = intern_repo_id(ll(), "acme", "web");
  // Interning starts at 1; 0 is the id that entries made by InoEntry::create without a repository
  // carry.
  EXPECT_EQ(first, RepoId{1});
  EXPECT_EQ(intern_repo_id(ll(), "acme", "web"), first);
  EXPECT_NE(intern_repo_id(ll(), "acme", "Web"), first);  // byte comparison

  constexpr int kThreads = 8;
  std::vector<RepoId> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { got[t] = intern_repo_id(ll(), "acme", "racing"); });
  }
  for (auto& th : threads) th.join();
  for (const RepoId id : got) EXPECT_EQ(id, got[0]);
  // The ids run web 1, Web 2, racing 3, next 4. A thread that lost the race but still drew an id
  // would leave a gap here.
  EXPECT_EQ(intern_repo_id(ll(), "acme", "next"), RepoId{got[0].value + 1});
}

}  // namespace
}  // namespace nolu::core
