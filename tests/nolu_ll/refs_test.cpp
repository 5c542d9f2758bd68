// Counted inode references and eviction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "ll_fixture.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_ll/layer_gate.hpp"

namespace nolu::core {
namespace {


// Follows counted inode references from take to release. Each counted ActiveInodeAddr adds one to
// its entry's refcount, and the release that brings an unpinned inode to zero evicts the entry
// together with its side state. Further tests cover the releases that must change nothing, such as
// those after an underflow, from an uncounted reference or after the layer has gone. The LayerGate
// tests then check that closing a layer waits for holders inside it and refuses tickets from then
// on.
class RefsTest : public test::RepoTest {};

TEST_F(RefsTest, TheLastReleaseEvictsWithItsSideState) {
  const Ino link = add(repo_, "link", INodeType::Symlink);
  // Side state is filed in two ways: symlink targets by inode number, conflicts and write-back
  // records by the file key. Eviction has to clear both.
  inodes(ll()).symlink_targets.insert(link, platform::SharedBytes::copy_of("target"));
  const FileWalKey k = key(link);
  inodes(ll()).conflicts.insert(k, platform::SharedBytes::copy_of("<<<<<<<"));
  ASSERT_TRUE(run(file_wal(ll())->ensure_loaded(k)));  // a clean record

  {
    ActiveInodeAddr first = ref(link);
    {
      ActiveInodeAddr second = ref(link);
      // Adding the entry counted nothing, so the two references alone make 2. The count then falls
      // to 1 and 0 as the scopes close, and the eviction happens at the outer brace.
      EXPECT_EQ(refcount(link), 2u);
    }
    EXPECT_EQ(refcount(link), 1u);
  }
  EXPECT_FALSE(entry(link));
  EXPECT_FALSE(inodes(ll()).symlink_targets.contains(link));
  EXPECT_FALSE(inodes(ll()).conflicts.get_memory(k));
  EXPECT_FALSE(file_wal(ll())->contains(k));

  // The name keeps its number; the new entry is a new presentation, and
  // nothing made under the old one is found under it.
  const Ino again = add(repo_, "link", INodeType::Symlink);
  EXPECT_EQ(again, link);
  EXPECT_NE(key(again), k);
  EXPECT_FALSE(file_wal(ll())->contains(key(again)));
}

TEST_F(RefsTest, ADirtyRecordPinsItsInodeUntilItGoes) {
  const Ino file = add(repo_, "f", INodeType::File);
  // Unpublished bytes make the record dirty, and a dirty record holds a count of its own on the
  // inode. Without it the release below would evict a file whose content exists nowhere else.
  buffer(file, "unpublished");
  { ActiveInodeAddr held = ref(file); }
  ASSERT_TRUE(entry(file));  // the record's pin holds it
  EXPECT_EQ(refcount(file), 1u);
  // Dropping the record releases its pin, here the last count, so the inode is evicted before this
  // call returns.
  file_wal(ll())->forget_sync(key(file));
  EXPECT_FALSE(entry(file));
}

TEST_F(RefsTest, PinnedInodesStay) {
  // The root, the organisation directory and the repository directory survive a count of zero,
  // unlike the entries in the tests above.
  for (const Ino ino : {NoluLL::kRoot, ll().org_dir_addr("acme").value(), repo_}) {
    { ActiveInodeAddr held = ref(ino); }
    ASSERT_TRUE(entry(ino)) << ino;
    EXPECT_EQ(refcount(ino), 0u);
  }
  // root() hands out counted references too, so two of them raise the root from 0 to 2.
  ActiveInodeAddr a = ll().root();
  ActiveInodeAddr b = ll().root();
  EXPECT_EQ(refcount(NoluLL::kRoot), 2u);
}

TEST_F(RefsTest, UnderflowIsLoggedOnceAndChangesNothing) {
  const Ino file = add(repo_, "f", INodeType::File);
  ActiveInodeAddr held = ref(file);
  // The held reference still believes it owns a count, so releasing it would take the refcount
  // below zero.
  inodes(ll()).itable.modify(file, [](InoEntry& e) { e.refcount = 0; });  // someone broke the count

  log::ScopedCapture capture;
  held.reset();
  const auto events = capture->find(log::Level::Error, kLLHandlesTarget,
                                    "inode refcount underflow — invariant violated, skipping decrement",
                                    {log::field("addr", file)});
  EXPECT_EQ(events.size(), 1u);
  // Skipping the decrement skips the eviction as well: the entry stays, although its count is
  // zero.
  ASSERT_TRUE(entry(file));
  EXPECT_EQ(refcount(file), 0u);
}

TEST_F(RefsTest, AReferenceWithoutACountNeverReleasesOne) {
  // Taken while the number had no entry: it counts nothing, so it must not
  // take a count from the entry made under that number later.
  const Ino number = allocate_or_reuse_ino(ll(), repo_, "later");
  ActiveInodeAddr early = ref(number);
  EXPECT_FALSE(early.counted());
  const Ino made = add(repo_, "later", INodeType::File);
  ASSERT_EQ(made, number);
  ActiveInodeAddr real = ref(made);
  // The entry's count of 1 belongs to the second reference. If this release took it, the entry
  // would be evicted while that reference is still in use.
  early.reset();
  ASSERT_TRUE(entry(made));
  EXPECT_EQ(refcount(made), 1u);
}

TEST_F(RefsTest, ReferencesOutliveTheLayerHarmlessly) {
  const Ino file = add(repo_, "f", INodeType::File);
  ActiveInodeAddr held = ref(file);
  // The write-back buffer's backend holds the layer's inode store weakly.
  const NoluWalBackend backend = file_wal(ll())->backend();
  ll_.reset();
  EXPECT_FALSE(backend.reach());
  // With the store gone, a pin yields an uncounted reference, which has nothing to release later.
  ActiveInodeAddr late = backend.pin(FileWalKey{file, 1, RepoId{0}});
  EXPECT_FALSE(late.counted());
  // This reference was counted in a table that no longer exists, so its release has to notice that
  // and do nothing.
  held.reset();
  late.reset();
}

TEST_F(RefsTest, ACancelledTaskEvictsAsItUnwinds) {
  const Ino file = add(repo_, "f", INodeType::File);
  inodes(ll()).symlink_targets.insert(file, platform::SharedBytes::copy_of("t"));
  platform::Notify never;
  auto holder = [this, file, never]() -> platform::Task<void> {
    // The reference lives in the coroutine's frame, so destroying the frame on cancellation
    // releases it.
    ActiveInodeAddr held = ref(file);
    co_await never.notified();
  };
  auto task = platform::spawn(std::move(holder));
  // Cancelling before the task has taken its reference would prove nothing: an entry that was
  // never referenced sits at zero and is not evicted.
  ASSERT_TRUE(platform::testing::eventually([&] { return entry(file) && refcount(file) == 1; }));
  task.cancel();
  // A cancelled task joins without a result. Its frame has been unwound by then, so the checks
  // below need no waiting.
  EXPECT_FALSE(platform::testing::join_blocking(std::move(task)));
  EXPECT_FALSE(entry(file));
  EXPECT_FALSE(inodes(ll()).symlink_targets.contains(file));
}

TEST_F(RefsTest, MovesCarryTheCount) {
  const Ino file = add(repo_, "f", INodeType::File);
  ActiveInodeAddr a = ref(file);
  ActiveInodeAddr b = std::move(a);
  EXPECT_FALSE(a.counted());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(refcount(file), 1u);
  ActiveInodeAddr c = ref(file);
  // Both b and c hold a count here, 2 in all. The assignment gives up c's own and takes over b's,
  // leaving 1.
  c = std::move(b);  // releases c's own count
  EXPECT_EQ(refcount(file), 1u);
}

TEST_F(RefsTest, ConcurrentTakesAndReleasesBalance) {
  const Ino file = add(repo_, "shared", INodeType::File);
  // Keeps the count above zero throughout. Without it the entry could be evicted between two
  // takes, and later references would count nothing.
  ActiveInodeAddr anchor = ref(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ActiveInodeAddr r = ref(file);
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads make 2000 takes and releases each, 16000 pairs in all; one lost update would
  // leave something other than the anchor's 1.
  EXPECT_EQ(refcount(file), 1u);
  anchor.reset();
  EXPECT_FALSE(entry(file));
}

}  // namespace
}  // namespace nolu::core

namespace nolu::core {
namespace {

TEST(LayerGateTest, ClosingWaitsForHoldersInsideAndTurnsLaterOnesAway) {
  auto* layer = reinterpret_cast<InodeStore*>(0x1000);  // never dereferenced here
  const LayerTicket ticket = LayerGate::open(layer);
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::thread holder([&] {
    // Entering holds the gate for as long as this object lives, which is until the test sets the
    // leave flag.
    const LayerGate::Entered entered(ticket);
    EXPECT_EQ(entered.layer(), layer);
    inside = true;
    while (!leave.load()) std::this_thread::yield();
  });
  while (!inside.load()) std::this_thread::yield();

  std::atomic<bool> closed{false};
  // Closing blocks while a holder is inside, so it needs its own thread; on this one the holder
  // would never be told to leave.
  std::thread closer([&] {
    LayerGate::close(ticket);
    closed = true;
  });
  // Gives the closer time to reach the gate. A slow closer only makes the next check weaker and
  // cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  leave = true;
  holder.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(LayerGate::Entered(ticket).layer(), nullptr);

  // A gate reused by another layer still turns the old ticket away.
  const LayerTicket next = LayerGate::open(layer);
  // The layer address is the same as before, so the ticket must tell one opening from another by
  // more than the pointer.
  EXPECT_EQ(LayerGate::Entered(ticket).layer(), nullptr);
  EXPECT_EQ(LayerGate::Entered(next).layer(), layer);
  LayerGate::close(next);
}

TEST(LayerGateTest, ReleasesRacingTheLayersEndAreHarmless) {
  for (int round = 0; round < 10; ++round) {
    auto built = test::build_layer(test::offline_config());
    ASSERT_TRUE(built);
    std::optional<NoluLL> ll(std::move(*built));
    const Ino ino = allocate_or_reuse_ino(*ll, NoluLL::kRoot, "f");
    (void)inodes(*ll).itable.insert_if_absent(
        InoEntry::create(ino, "f", INode{NoluLL::kRoot, {}, {}, ino, 0, 0, 0, 0644, INodeType::File}, Backing::empty(),
                         std::nullopt, false));
    std::vector<std::vector<ActiveInodeAddr>> held(4);
    for (auto& refs : held) {
      // Four lists of 500 make 2000 counted references to one inode in each round.
      for (int i = 0; i < 500; ++i) refs.push_back(ll->reference(ino));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> releasers;
    for (auto& refs : held) {
      releasers.emplace_back([&go, &refs] {
        while (!go.load()) std::this_thread::yield();
        refs.clear();
      });
    }
    go = true;
    // Ends the layer while the releasers are clearing their lists, so releases can fall before,
    // during or after its destruction. Nothing is expected afterwards except that each release
    // returns and the threads can be joined.
    ll.reset();
    for (auto& t : releasers) t.join();
  }
}

}  // namespace
}  // namespace nolu::core
