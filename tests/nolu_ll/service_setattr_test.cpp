// Attribute changes and truncation through open handles against the fake
// service over loopback: which mode changes become a set-mode operation
// (one ApplyOps, one SnapshotChange) and which stay in the inode table or
// the heap, what a size or an open with O_TRUNC leaves in the write-back
// buffer or an overlay, and how read-only repositories, op-stale refusals,
// stale handles and transitions end them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_write_fixture.hpp"

namespace nolu::core {
namespace {

using test::write_test_blob;
using test::write_test_bytes;
using test::write_test_stale;

// Runs mode, size and open calls on a repository that adds three special files to those
// WriteFlushTest makes. The helpers take an inode number, turn it into a counted reference and run
// the asynchronous call to its end, so a test sees a finished result. Tests that need a call to
// stay in flight use platform::spawn directly instead.
class SetattrTest : public test::WriteFlushTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, because later lookups expect these files in the repository it
    // prepares. They give the tests a file that starts executable, one that the ignore rules give
    // an overlay backing, and a symbolic link.
    extra_files_ = {{"run.sh", {{"content", "#!/bin/sh\n"}, {"executable", true}}},
                         {"conf.env", "A=1\n"},
                         {"link", {{"symlink", "a/b/c"}}}};
    WriteFlushTest::SetUp();
  }

  // The reference is a named local so that it lives until run returns; the inode stays referenced
  // for the whole call.
  Result<INode, LLError> change(Ino ino, AttrChange change) {
    const ActiveInodeAddr addr = ll_->reference(ino);
    return run(ll_->setattr(addr, change));
  }
  Result<INode, LLError> chmod(Ino ino, std::uint32_t mode) { return change(ino, AttrChange{.mode = mode}); }
  // Flags go through unchanged. Tests that pass O_TRUNC alone therefore ask for a truncation with
  // read-only access, since O_RDONLY is zero.
  Result<ActiveFileHandle, LLError> open(Ino ino, std::int32_t flags) {
    const ActiveInodeAddr addr = ll_->reference(ino);
    return run(ll_->open(addr, flags));
  }
  // Reads at most 1 MiB from offset 0. A failed read is recorded and answered with a marker text,
  // not an empty string, because several tests compare with "" and would otherwise seem to match.
  std::string read_all(const ActiveFileHandle& handle) {
    auto bytes = run(ll_->read(handle, 0, 1 << 20));
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    return bytes ? std::string(bytes->as_string_view()) : "<error>";
  }
};

// The rows run in order on shared inodes, so each starts from the mode the one before left.
// README.md begins at 0644: 0600 has no execute bit and shows 0644 again with nothing sent, 0744
// turns it into 0755 and sends one operation, and 0100 is already executable, so nothing goes out.
// Reordering the rows changes the expected `sent` values.
TEST_F(SetattrTest, AFilesModeIsItsExecuteBitAndOnlyAChangeIsSent) {
  const Ino run_sh = held_lookup(mount_, "run.sh");
  EXPECT_EQ(entry(run_sh).attrs.perm, 0755);
  struct Case {
    Ino ino;
    const char* path;
    std::uint32_t mode;
    std::uint16_t perm;
    int sent;  // the set-mode operation's mode, 0 for none
  };
  // The requested modes are octal literals, but `sent` is a decimal number whose digits spell
  // Git's octal mode, as the operation's JSON carries it.
  for (const Case& c : {Case{readme_, "README.md", 0600, 0644, 0}, Case{readme_, "README.md", 0744, 0755, 100755},
                        Case{readme_, "README.md", 0100, 0755, 0}, Case{readme_, "README.md", 0644, 0644, 100644},
                        Case{run_sh, "run.sh", 0700, 0755, 0}, Case{run_sh, "run.sh", 0, 0644, 100644},
                        Case{main_c_, "src/main.c", 0775, 0755, 100755}}) {
    // The trace prints the mode in decimal, so 0600 appears as 384.
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
    // Drops the calls recorded for earlier rows; the counts below are exact for one row.
    clear();
    const auto changed = chmod(c.ino, c.mode);
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(changed->perm, c.perm);
    EXPECT_EQ(entry(c.ino).attrs.perm, c.perm);
    const std::vector<nlohmann::json> ops = sent_ops();
    // A row that sends nothing has no new tree to compare with, so it stops after checking that
    // neither an operation nor a snapshot was made.
    if (c.sent == 0) {
      EXPECT_TRUE(ops.empty());
      EXPECT_EQ(snapshots(), 0u);
      continue;
    }
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["set_mode"]["path"], c.path);
    EXPECT_EQ(ops[0]["set_mode"]["mode"], c.sent);
    EXPECT_EQ(snapshots(), 1u);
    // The directories present the snapshot's trees, which hold the new mode,
    // and the file presents the blob its parent's new tree lists.
    const Ino parent = *entry(c.ino).attrs.parent;
    const std::string name = entry(c.ino).name.str();
    const std::optional<TreeEntry> listed = presented_entry(parent, name);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->mode, c.perm == 0755 ? GitMode::executable() : GitMode::regular());
    // A mode change leaves the content alone, yet the backing must still agree with the new tree's
    // entry.
    EXPECT_EQ(entry(c.ino).backing, Backing::stored(listed->oid));
  }
}

// These changes succeed rather than fail: the caller gets an answer with the fixed mode, whatever
// was asked. The sticky bit in 01777 is dropped like the rest.
TEST_F(SetattrTest, DirectoriesKeepTheirBitsAndLinksShow0777WithNothingSent) {
  const Ino link = held_lookup(mount_, "link");
  ASSERT_EQ(entry(link).attrs.kind, INodeType::Symlink);
  struct Case {
    Ino ino;
    std::uint32_t mode;
    std::uint16_t perm;
  };
  for (const Case& c : {Case{src_, 0600, 0755}, Case{src_, 01777, 0755}, Case{link, 0644, 0777}, Case{link, 0, 0777}}) {
    SCOPED_TRACE(c.ino);
    const auto changed = chmod(c.ino, c.mode);
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(changed->perm, c.perm);
    EXPECT_EQ(entry(c.ino).attrs.perm, c.perm);
  }
  EXPECT_TRUE(calls("ApplyOps").empty());
  EXPECT_EQ(snapshots(), 0u);
}

TEST_F(SetattrTest, AnIgnoredFileOfTheTreeIsCopiedIntoTheHeapByItsFirstModeChange) {
  const Ino conf = held_lookup(mount_, "conf.env");
  // An overlay backing with a null overlay means there is no local copy yet; the loop's first pass
  // has to start from that state.
  ASSERT_EQ(entry(conf).backing.kind(), Backing::Kind::StoredWithOverlay);
  ASSERT_EQ(entry(conf).backing.overlay(), nullptr);
  // The first pass has to make the heap copy, the second finds one in place. Checking the content
  // both times shows that neither the copy nor the later mode change loses the stored bytes.
  for (const std::uint16_t perm : {0755, 0644}) {
    const auto changed = chmod(conf, perm);
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(changed->perm, perm);
    const ActiveEphemeralId* overlay = entry(conf).backing.overlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(EphemeralHeap::meta(*overlay).perm, perm);
    EXPECT_EQ(std::string(EphemeralHeap::read_file(*overlay).value().as_string_view()), "A=1\n");
    // The copy stands at the file's path in the heap.
    const std::optional<EphemeralEntry> linked = EphemeralHeap::find_child(local_root(), "conf.env");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->node, *overlay);
  }
  EXPECT_TRUE(calls("ApplyOps").empty());
}

// The requested 0700 is stored as 0755 and waits in the inode. When the first flush publishes the
// file, its mode travels inside the single create_file, so no separate set_mode follows.
TEST_F(SetattrTest, AFileNeverPublishedKeepsItsBitsForItsCreateFile) {
  const Ino ino = held(created("tool", 0644));
  const auto changed = chmod(ino, 0700);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->perm, 0755);
  EXPECT_TRUE(calls("ApplyOps").empty());
  ASSERT_TRUE(write(ino, 0, "#!"));
  ASSERT_TRUE(flush(ino));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["create_file"]["path"], "tool");
  EXPECT_EQ(ops[0]["create_file"]["mode"], 100755);
}

// README.md starts as the six bytes "hello\n". Cutting to 3 leaves "hel", and growing to 5 adds
// two zero bytes; the old "lo" must not come back.
TEST_F(SetattrTest, ASizeCutsOrZeroExtendsInTheBufferAndSendsNothing) {
  auto cut = change(readme_, AttrChange{.size = 3});
  ASSERT_TRUE(cut) << cut.error().to_string();
  EXPECT_EQ(cut->size, 3u);
  EXPECT_EQ(buffered(readme_), "hel");
  auto grown = change(readme_, AttrChange{.size = 5, .mode = 0755});
  ASSERT_TRUE(grown) << grown.error().to_string();
  EXPECT_EQ(grown->size, 5u);
  EXPECT_EQ(grown->perm, 0755);
  // The explicit length is needed because a string built from the bare literal would end at the
  // first zero byte.
  EXPECT_EQ(buffered(readme_), std::string("hel\0\0", 5));
  EXPECT_TRUE(dirty(key(readme_)));
  // The mode went at once; the bytes wait for the flush.
  const std::vector<nlohmann::json> ops = sent_ops();
  // One operation for both changes together: the first, a pure size change, added none.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].contains("set_mode"));
  // Times alone change nothing.
  const INode before = entry(readme_).attrs;
  const auto timed = change(readme_, AttrChange{.atime = WallTime{}, .mtime = WallTime{}});
  ASSERT_TRUE(timed) << timed.error().to_string();
  // The answer carries the unchanged time, so a caller can see that the requested one was not
  // taken.
  EXPECT_EQ(timed->mtime, before.mtime);
  EXPECT_EQ(entry(readme_).attrs.mtime, before.mtime);
}

// The mount's own directory is refused just like the organisation's: attributes can be set on what
// lies below a mount, not on the mount.
TEST_F(SetattrTest, OnlyInodesInsideARepositoryTakeAttributes) {
  const Ino org = ll_->org_dir_addr("acme").value();
  for (const Ino ino : {mount_, org}) {
    const auto refused = chmod(ino, 0755);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "inode " + std::to_string(ino) + " is not a repo child");
  }
}

TEST_F(SetattrTest, AChangeSwitchBetweenTheGenerationAndTheCheckIsStaleAndSendsNothing) {
  // The repository's writer, held: the mode change reads the generation,
  // then waits for the writer, so the transition lands between the two.
  auto handle = run(ll_->data()->writeable("acme", "site"));
  ASSERT_TRUE(handle);
  // Held in an optional so that it can be released in the middle of the test, while the spawned
  // change is still waiting for it.
  std::optional<WriteHandle> writer(std::move(*handle));
  const std::shared_ptr<RepoStateLock> state = ll_->data()->repo_entry("acme", "site")->state;
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto changing = platform::spawn(ll_->setattr(addr, AttrChange{.mode = 0755}));
  // Waiting for the queue to show one waiter fixes the order. If the transition ran before the
  // change had read its generation, the change would see the new one and have no reason to be
  // stale.
  ASSERT_TRUE(platform::testing::eventually([&] { return state->waiting() == 1; }));
  { RepoPathTransition moving = run(begin_repo_path_transition(*ll_, "acme", "site")); }
  writer.reset();
  auto changed = platform::testing::join_blocking(std::move(changing));
  // The outer value says that the task finished, the inner one holds the result of setattr.
  ASSERT_TRUE(changed);
  ASSERT_FALSE(*changed);
  EXPECT_EQ(changed->error().to_string(), write_test_stale(readme_));
  EXPECT_TRUE(calls("ApplyOps").empty());
  EXPECT_EQ(entry(readme_).attrs.perm, 0644);
}

using SetattrStaleWriteTest = test::WithRefreshingServices<SetattrTest>;

// The refusal comes from the service after the operation was tried, so the test looks at what is
// left behind: the old mode and blob in the inode, and no lock or writer still held. A leaked one
// would block later writes to the repository.
TEST_F(SetattrStaleWriteTest, AnOpStaleRefusalKeepsTheBitsAndHoldsNothing) {
  another_writer_moves_the_change();
  const auto refused = chmod(readme_, 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "write is stale because the change was updated by another writer");
  EXPECT_EQ(entry(readme_).attrs.perm, 0644);
  EXPECT_EQ(entry(readme_).backing, Backing::stored(StoredOid::blob(write_test_blob("hello\n"))));
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
  ASSERT_TRUE(run(ll_->data()->writeable("acme", "site")));
}

// Runs the same helpers on a repository that refuses changes to its tracked files. The
// repository's name has to be chosen before the base SetUp, which mounts it.
class ReadOnlySetattrTest : public SetattrTest {
 protected:
  void SetUp() override {
    repo_under_test_ = "widgets";
    SetattrTest::SetUp();
  }
};

TEST_F(ReadOnlySetattrTest, ATrackedFileIsRefusedAndALocalOneChangesLocally) {
  // The last change sets a time alone, which a writable repository accepts and ignores. Here it is
  // refused too, so the read-only check must come before the decision that there is nothing to do.
  for (const AttrChange& c : {AttrChange{.mode = 0755}, AttrChange{.size = 0}, AttrChange{.mtime = WallTime{}}}) {
    const auto refused = change(readme_, c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "repo is read-only");
  }
  // Builds a local file by hand in three steps: a heap node holding one byte, its link under the
  // heap root, and an inode whose backing is that node. No tracked content is involved, so the
  // read-only rule does not apply.
  const ActiveEphemeralId node = ephemeral(*ll_).create_file(write_test_bytes("x"), 0644).value();
  ASSERT_TRUE(EphemeralHeap::add_child(local_root(), "notes.env", node));
  const Ino local = held(add(mount_, "notes.env", INodeType::File, Backing::local(node)));
  // Size and mode both reach the heap node, and 0711 is reduced to 0755 as for a tracked file.
  const auto changed = change(local, AttrChange{.size = 0, .mode = 0711});
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->perm, 0755);
  EXPECT_EQ(EphemeralHeap::meta(node).perm, 0755);
  EXPECT_EQ(EphemeralHeap::meta(node).size, 0u);
  EXPECT_TRUE(calls("ApplyOps").empty());
}

// The open fails, but after the stored blob has been installed as a buffer entry. That entry may
// stay because it is clean: it carries the stored version and has nothing to flush.
TEST_F(ReadOnlySetattrTest, TruncOnOpenInstallsTheBaseThenRefusesTheCut) {
  const auto opened = open(readme_, O_TRUNC);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "repo is read-only");
  const auto info = wal().inspect(key(readme_));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->dirty);
  EXPECT_EQ(info->version, stored_oid(*ll_, readme_).value());
}

// ---- open with O_TRUNC ------------------------------------------------------

TEST_F(SetattrTest, TruncOnATrackedFileLeavesAnEmptyDirtyEntryOfTheOldVersion) {
  auto opened = open(readme_, O_RDWR | O_TRUNC);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto info = wal().inspect(key(readme_));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 0u);
  EXPECT_TRUE(info->dirty);
  // The version names the blob that the cut was made from, not the empty content now in the
  // buffer. The flush below then sends modify_file, and the inode moves to the empty blob.
  EXPECT_EQ(info->version, write_test_blob("hello\n"));
  EXPECT_EQ(read_all(*opened), "");
  EXPECT_EQ(run(getattr_file_handle(*ll_, *opened)).size, 0u);
  EXPECT_TRUE(calls("ApplyOps").empty());
  // Nothing needed the stored content.
  EXPECT_TRUE(calls("GetBlob").empty());

  ASSERT_TRUE(flush(readme_));
  const std::vector<nlohmann::json> ops = sent_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["modify_file"]["path"], "README.md");
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob(""));
}

// The write leaves "Jello\n" buffered over the stored "hello\n". The cut empties that entry and
// keeps its version, because the flush still has to replace the same stored blob.
TEST_F(SetattrTest, TruncOnDirtyContentCutsTheBufferedEntry) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  auto opened = open(readme_, O_TRUNC);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(buffered(readme_), "");
  EXPECT_TRUE(dirty(key(readme_)));
  EXPECT_EQ(wal().inspect(key(readme_))->version, write_test_blob("hello\n"));
}

// Unlike a mode change, which links its copy at the file's path in the heap, truncation on open
// makes a copy that hangs on the inode alone. The write-back buffer plays no part for an ignored
// file.
TEST_F(SetattrTest, TruncOnAnIgnoredFileOfTheTreeCutsAPrivateOverlay) {
  const Ino conf = held_lookup(mount_, "conf.env");
  auto opened = open(conf, O_TRUNC);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const ActiveEphemeralId* overlay = entry(conf).backing.overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(EphemeralHeap::meta(*overlay).size, 0u);
  EXPECT_EQ(read_all(*opened), "");
  EXPECT_EQ(entry(conf).attrs.size, 0u);
  // Private to the inode: not linked in the heap, and nothing was sent.
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "conf.env"));
  EXPECT_FALSE(wal().contains(key(conf)));
  EXPECT_TRUE(calls("ApplyOps").empty());
}

TEST_F(SetattrTest, ATruncationThroughAHandleCutsExactlyWhatItKeeps) {
  // A size other than 0 loads the stored base first.
  auto opened = open(main_c_, O_RDWR);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The second size is larger than the first, so the two bytes after "int" must read as zeros and
  // not as the text that stood there before the cut. Both reads use the handle opened before
  // either change.
  for (const auto& [size, expected] : {std::pair<std::uint64_t, std::string>{3, "int"}, {5, std::string("int\0\0", 5)}}) {
    auto cut = run(setattr_file_handle(*ll_, *opened, AttrChange{.size = size}));
    ASSERT_TRUE(cut) << cut.error().to_string();
    EXPECT_EQ(cut->size, size);
    EXPECT_EQ(read_all(*opened), expected);
  }
  // Mode through the handle: its incarnation must still be the file's.
  auto executable = run(setattr_file_handle(*ll_, *opened, AttrChange{.mode = 0755}));
  ASSERT_TRUE(executable) << executable.error().to_string();
  EXPECT_EQ(executable->perm, 0755);
}

TEST_F(SetattrTest, AStaleHandleIsRefusedBeforeAnythingIsPrepared) {
  auto opened = open(readme_, O_RDWR);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Taken before the detach, since it names the buffer entry that the handle was opened against
  // and that must not appear.
  const FileWalKey was = key(readme_);
  inodes(*ll_).itable.modify(readme_, [](InoEntry& e) { detach_entry(e); });
  // Both kinds of change are tried because a size would prepare a buffer entry and a mode would
  // send an operation; the checks after the loop cover one effect each.
  for (const AttrChange& c : {AttrChange{.size = 0}, AttrChange{.mode = 0755}}) {
    auto refused = run(setattr_file_handle(*ll_, *opened, c));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), write_test_stale(readme_));
  }
  EXPECT_FALSE(wal().contains(was));
  EXPECT_TRUE(calls("ApplyOps").empty());
}

// The held flush carries "Jello\n". The cut must neither empty the content being published nor be
// lost when the flush finishes.
TEST_F(SetattrTest, ATruncationWaitsForAFlushInFlightAndCutsWhatItPublished) {
  auto opened = open(readme_, O_RDWR);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto flushing = spawn_held_flush(readme_, "J");
  // The flush holds `state` (lent to lookups alone across its call): the
  // truncation prepares (under the fence alone) and then queues for it.
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(*ll_, "acme", "site");
  auto cutting = platform::spawn(setattr_file_handle(*ll_, *opened, AttrChange{.size = 0}));
  // Releasing the service before the cut has queued would let the flush finish first, and the test
  // would no longer show any waiting.
  ASSERT_TRUE(platform::testing::eventually([&] { return publication->state_waiters() == 1; }));
  ASSERT_TRUE(fake_->control("/release"));
  expect_joined_ok(std::move(flushing));
  expect_joined_ok(std::move(cutting));
  // The flush published what was written before the cut, and the cut
  // left an empty entry to publish next.
  EXPECT_EQ(stored_oid(*ll_, readme_).value(), write_test_blob("Jello\n"));
  const auto info = wal().inspect(key(readme_));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 0u);
  EXPECT_TRUE(info->dirty);
}

}  // namespace
}  // namespace nolu::core
