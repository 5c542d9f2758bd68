// Detaching inodes whose path went away, and rename publication.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "async_test_util.hpp"
#include "ll_fixture.hpp"

namespace nolu::core {
namespace {

using platform::testing::eventually;
using platform::testing::join_blocking;

// Drives the ways an inode loses its place: detached by number, by unlinked name, as a removed
// local directory, or displaced by a rename. The tests add entries through the fixture, run the
// operation, then read back the name index, the entry and the incarnation's flags. After a detach,
// an entry that something still counts stays in the table marked detached, while an uncounted one
// is evicted, so a test that inspects the entry later holds an ActiveInodeAddr or a file handle.
// Interleavings are forced by holding an incarnation's lock until the operation under test is seen
// waiting on it.
class DetachTest : public test::RepoTest {
 protected:
  // The address is given up on return, so afterwards it is the handle's own count that keeps the
  // inode in the table.
  ActiveFileHandle open(Ino ino) {
    ActiveInodeAddr addr = ref(ino);
    auto handle = run(capture_file_handle(ll(), addr));
    EXPECT_TRUE(handle) << handle.error().to_string();
    return std::move(*handle);
  }
  std::optional<Ino> indexed(Ino parent, const std::string& name) { return names(ll()).get(parent, name); }
};

TEST_F(DetachTest, AnOpenDirtyFileFreezesExactlyItsBufferedBytes) {
  const Ino file = add(repo_, "f", INodeType::File, Backing::empty(), 3);
  // The entry says 3 bytes, but 13 are buffered; the snapshot has to follow the buffer, not the
  // recorded size.
  buffer(file, "unsaved bytes");
  // Taken before the detach, so the later lookup asks about the very record these bytes were
  // buffered under.
  const FileWalKey k = key(file);
  ActiveFileHandle handle = open(file);
  const auto incarnation = handle.incarnation();

  run(detach_pinned_inode(ll(), file));
  ASSERT_TRUE(incarnation->frozen.is_set());
  const FileHandleSnapshot& frozen = *incarnation->frozen.get();
  EXPECT_EQ(frozen.data->as_string_view(), "unsaved bytes");
  EXPECT_EQ(frozen.attrs.ino, file);
  // The write-back record goes with the detach. The file has an empty backing, so from here on the
  // snapshot is where its bytes live.
  EXPECT_FALSE(file_wal(ll())->contains(k));
  EXPECT_TRUE(incarnation->detached.load());
  EXPECT_TRUE(incarnation->held_open.load());
  EXPECT_TRUE(entry(file)->detached);  // the handle's own count keeps it

  // A second detach finds it detached and changes nothing.
  run(detach_pinned_inode(ll(), file));
  // Compares addresses, not contents: readers may already hold a pointer to the first snapshot, so
  // it has to stay in place.
  EXPECT_EQ(incarnation->frozen.get(), &frozen);
}

TEST_F(DetachTest, NothingIsFrozenForAnInodeNobodyReads) {
  const Ino held = add(repo_, "held", INodeType::File);
  // A count without an open handle. It keeps the entry in the table but does not make the inode
  // one that somebody reads, so nothing needs freezing.
  ActiveInodeAddr keep = ref(held);
  ASSERT_TRUE(run(file_wal(ll())->ensure_loaded(key(held))));
  run(detach_pinned_inode(ll(), held));
  // (Read afterwards: a copy held meanwhile would count as a reader.)
  const auto incarnation = inodes(ll()).incarnation_of(held);
  EXPECT_FALSE(incarnation->frozen.is_set());
  EXPECT_FALSE(incarnation->held_open.load());
  EXPECT_TRUE(entry(held)->detached);
  // The clean record loaded above is dropped as well, not just dirty ones.
  EXPECT_EQ(file_wal(ll())->size(), 0u);

  // Only the dirty record's pin held it: dropping the record evicts it.
  const Ino dirty = add(repo_, "dirty", INodeType::File);
  buffer(dirty, "x");
  run(detach_pinned_inode(ll(), dirty));
  EXPECT_FALSE(entry(dirty));

  run(detach_pinned_inode(ll(), 987654));  // not in the table: nothing
}

TEST_F(DetachTest, AStoredFileIsFrozenWithoutBytes) {
  const Ino file = add(repo_, "s", INodeType::File, Backing::stored(StoredOid::blob(test::blob_id(5))), 10);
  ActiveFileHandle handle = open(file);
  run(detach_pinned_inode(ll(), file));
  const FileHandleSnapshot* frozen = handle.incarnation()->frozen.get();
  ASSERT_NE(frozen, nullptr);
  // Absent data means the bytes can still be fetched through the backing's blob id, so the
  // snapshot carries the id and the attributes instead of a copy.
  EXPECT_FALSE(frozen->data);
  EXPECT_EQ(frozen->backing, Backing::stored(StoredOid::blob(test::blob_id(5))));
  EXPECT_EQ(frozen->attrs.size, 10u);
}

TEST_F(DetachTest, UnlinkedInodesLoseTheirNameOnlyIfItStillNamesThem) {
  const Ino file = add(repo_, "f", INodeType::File);
  ActiveInodeAddr keep = ref(file);

  // Neither a missing number nor one that differs from the indexed number may touch the name: file
  // + 100 is not what "f" names, so both calls leave entry and index as they were.
  run(detach_unlinked_inode(ll(), repo_, "f", std::nullopt));
  run(detach_unlinked_inode(ll(), repo_, "f", file + 100));
  EXPECT_FALSE(entry(file)->detached);
  EXPECT_EQ(indexed(repo_, "f"), file);

  run(detach_unlinked_inode(ll(), repo_, "f", file));
  EXPECT_TRUE(entry(file)->detached);  // counted: it stays
  EXPECT_FALSE(indexed(repo_, "f"));
  // Giving up the last count on a detached entry evicts it; until then it was out of the index but
  // still in the table.
  keep.reset();
  EXPECT_FALSE(entry(file));
}

TEST_F(DetachTest, ANewerInodeUnderTheNameIsNeverUnindexed) {
  const Ino old_file = add(repo_, "f", INodeType::File);
  ActiveInodeAddr keep = ref(old_file);
  // The detach waits for the incarnation's lock, which a capture holds.
  platform::MutexGuard busy = run(inodes(ll()).incarnation_of(old_file)->lock.lock());
  auto detaching = platform::spawn(detach_unlinked_inode(ll(), repo_, "f", old_file));
  // One waiter proves the detach has started and is stopped at the lock. Without this wait the
  // name could be re-created before the detach began, and the race would not be exercised.
  ASSERT_TRUE(eventually([&] { return inodes(ll()).incarnation_of(old_file)->lock.waiting() == 1; }));

  // Meanwhile the name was created again.
  ASSERT_TRUE(remove_from_name_index(ll(), repo_, "f", old_file));
  // The name had to leave the index first: an indexed name gets its old number back, and there
  // would be no newer inode to protect.
  const Ino newer = add(repo_, "f", INodeType::File);
  // Must come before the join, which would otherwise wait for a task that is itself waiting for
  // this lock.
  busy.unlock();
  ASSERT_TRUE(join_blocking(std::move(detaching)));
  // The detach has to look at the index again after getting the lock. Acting on what it knew
  // before waiting would remove the newer inode's name.
  EXPECT_EQ(indexed(repo_, "f"), newer);
  EXPECT_FALSE(entry(newer)->detached);
}

TEST_F(DetachTest, ARemovedLocalDirectoryHeldOnlyByThePinMapLeaves) {
  const Ino dir = add(repo_, "build", INodeType::Directory, Backing::local(EphemeralHeap::create_dir(0755)));
  // The pin map gets the one count on this directory, so the entry can leave only once the detach
  // makes the invalidator drop that pin.
  invalidator_->pin(ref(dir));
  run(detach_local_dir_state(ll(), repo_, "build", dir));
  EXPECT_EQ(invalidator_->dropped(), std::vector<Ino>{dir});
  EXPECT_FALSE(entry(dir));
  EXPECT_FALSE(indexed(repo_, "build"));
}

TEST_F(DetachTest, ARemovedLocalDirectoryStillReferencedIsDetached) {
  const Ino dir = add(repo_, "build", INodeType::Directory);
  ActiveInodeAddr keep = ref(dir);
  const Ino unreferenced = add(repo_, "tmp", INodeType::Directory);

  run(detach_local_dir_state(ll(), repo_, "build", dir));
  EXPECT_TRUE(entry(dir)->detached);
  EXPECT_FALSE(indexed(repo_, "build"));

  run(detach_local_dir_state(ll(), repo_, "tmp", unreferenced));
  // With no count at all the entry goes at once, unlike "build" above, which stays as detached
  // while keep lives.
  EXPECT_FALSE(entry(unreferenced));

  // A name that names another number by now is left alone.
  const Ino again = add(repo_, "build", INodeType::Directory);
  run(detach_local_dir_state(ll(), repo_, "build", dir));
  EXPECT_EQ(indexed(repo_, "build"), again);
  EXPECT_FALSE(entry(again)->detached);
}

// ---- rename publication ----------------------------------------------------------

class DetachRenameTest : public DetachTest {
 protected:
  Result<void, LLError> rename(Ino from_parent, const std::string& from, Ino to_parent, const std::string& to) {
    return run(publish_inode_rename(ll(), from_parent, from, to_parent, to));
  }
};

TEST_F(DetachRenameTest, NamesNeverLookedUpAndRenamesInPlace) {
  // A source name that has no number leaves nothing to publish. That counts as success, and the
  // destination must not gain an index record from it.
  EXPECT_TRUE(rename(repo_, "unknown", repo_, "other"));
  EXPECT_FALSE(indexed(repo_, "other"));

  const Ino file = add(repo_, "f", INodeType::File);
  // Source and destination are the same inode here, so handling the destination as displaced would
  // detach the file being renamed.
  EXPECT_TRUE(rename(repo_, "f", repo_, "f"));
  EXPECT_EQ(indexed(repo_, "f"), file);
  EXPECT_EQ(entry(file)->name, "f");
}

TEST_F(DetachRenameTest, TheSourceKeepsItsNumberAndIncarnation) {
  const Ino file = add(repo_, "f", INodeType::File);
  const Ino dir = add(repo_, "d", INodeType::Directory);
  const auto incarnation = inodes(ll()).incarnation_of(file);
  ASSERT_TRUE(rename(repo_, "f", dir, "g"));
  EXPECT_FALSE(indexed(repo_, "f"));
  EXPECT_EQ(indexed(dir, "g"), file);
  const InoEntry moved = entry(file).value();
  EXPECT_EQ(moved.name, "g");
  EXPECT_EQ(moved.attrs.parent, dir);
  // The same record, not an equal one: open handles and write-back keys are tied to the
  // incarnation, so a new one would turn them stale on a mere rename.
  EXPECT_EQ(moved.incarnation, incarnation);
  EXPECT_EQ(active_child_inode(ll(), dir, "g")->ino, file);
  EXPECT_EQ(abspath(ll(), file).value(), "d/g");
}

TEST_F(DetachRenameTest, ADisplacedDestinationIsDetachedForItsReaders) {
  const Ino source = add(repo_, "new", INodeType::File);
  const Ino target = add(repo_, "current", INodeType::File);
  buffer(target, "old contents");
  // Opened after buffering and before the rename, so this reader must keep seeing the old contents
  // through the frozen snapshot.
  ActiveFileHandle reader = open(target);

  ASSERT_TRUE(rename(repo_, "new", repo_, "current"));
  EXPECT_EQ(indexed(repo_, "current"), source);
  EXPECT_TRUE(reader.incarnation()->detached.load());
  EXPECT_EQ(reader.incarnation()->frozen.get()->data->as_string_view(), "old contents");
  EXPECT_TRUE(entry(target)->detached);

  // A destination numbered but not loaded is simply taken over.
  const Ino numbered = allocate_or_reuse_ino(ll(), repo_, "numbered");
  // The source is called "current" since the rename above. Its new name has a number but no entry,
  // so there is nothing to detach.
  ASSERT_TRUE(rename(repo_, "current", repo_, "numbered"));
  EXPECT_EQ(indexed(repo_, "numbered"), source);
  EXPECT_NE(numbered, source);
}

TEST_F(DetachRenameTest, ADetachedSourceIsStale) {
  const Ino file = add(repo_, "f", INodeType::File);
  // This marks the entry alone and leaves the name in the index, so the rename still finds the
  // source by name and has to notice the flag itself.
  inodes(ll()).itable.modify(file, [](InoEntry& e) { detach_entry(e); });
  EXPECT_EQ(rename(repo_, "f", repo_, "g").error(), LLError(LLError::Stale{file}));
  EXPECT_EQ(indexed(repo_, "f"), file);
  EXPECT_FALSE(indexed(repo_, "g"));
}

TEST_F(DetachRenameTest, ANameTakenAtTheDestinationMeanwhileUndoesTheRename) {
  const Ino source = add(repo_, "src", INodeType::File);
  const Ino target = add(repo_, "dst", INodeType::File);
  ActiveInodeAddr keep = ref(target);
  // Publication waits at the displaced target's incarnation lock.
  platform::MutexGuard busy = run(inodes(ll()).incarnation_of(target)->lock.lock());
  auto renaming = platform::spawn(publish_inode_rename(ll(), repo_, "src", repo_, "dst"));
  // Once a waiter shows up, publication has settled on the old target as the one to displace, and
  // the destination name can be changed behind its back.
  ASSERT_TRUE(eventually([&] { return inodes(ll()).incarnation_of(target)->lock.waiting() == 1; }));

  // A lookup records another inode under the destination name.
  ASSERT_TRUE(remove_from_name_index(ll(), repo_, "dst", target));
  const Ino newcomer = add(repo_, "dst", INodeType::File);
  busy.unlock();

  // The outer value() is the joined task's completion; the inner result is the rename's own
  // answer.
  auto result = join_blocking(std::move(renaming)).value();
  ASSERT_FALSE(result);
  // The error carries the source's number, although it was the destination name that changed.
  EXPECT_EQ(result.error(), LLError(LLError::Stale{source}));
  EXPECT_EQ(indexed(repo_, "dst"), newcomer);
  // The undo has to cover both places that record the name: the index, and the entry's own name
  // and parent.
  EXPECT_EQ(indexed(repo_, "src"), source);
  EXPECT_EQ(entry(source)->name, "src");
  EXPECT_EQ(entry(source)->attrs.parent, repo_);
}

TEST_F(DetachRenameTest, RenamesRacingLookupsOfTheNewNameNeverBothWin) {
  // Fresh names per round, so the destination starts without a number and the lookup and the
  // rename really compete for it.
  for (int round = 0; round < 100; ++round) {
    const std::string from = "a" + std::to_string(round);
    const std::string to = "b" + std::to_string(round);
    const Ino source = add(repo_, from, INodeType::File);
    ActiveInodeAddr keep = ref(source);
    Ino looked_up = 0;
    std::thread lookup([&] { looked_up = allocate_or_reuse_ino(ll(), repo_, to); });
    auto renamed = rename(repo_, from, repo_, to);
    // The join orders the thread's write to looked_up before the reads below.
    lookup.join();
    if (renamed) {
      // The lookup came after (and reused the source's number), or came
      // before and its number, with no entry yet, was displaced.
      EXPECT_EQ(indexed(repo_, to), source);
      EXPECT_FALSE(indexed(repo_, from));
      EXPECT_EQ(entry(source)->name, to);
    } else {
      // The lookup's number holds the destination, so the source must be wholly back under its old
      // name, in the index and in the entry.
      EXPECT_EQ(renamed.error(), LLError(LLError::Stale{source}));
      EXPECT_EQ(indexed(repo_, to), looked_up);
      EXPECT_EQ(indexed(repo_, from), source);
      EXPECT_EQ(entry(source)->name, from);
    }
  }
}

}  // namespace
}  // namespace nolu::core
