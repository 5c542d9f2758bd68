// File handles: capture, snapshots of file data, currency; the write-back
// keys' currency and the buffer's backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "ll_fixture.hpp"
#include "nolu_ll/file_handles.hpp"

namespace nolu::core {
namespace {

using platform::testing::join_blocking;

std::string text_of(const std::optional<platform::SharedBytes>& bytes) {
  return bytes ? std::string(bytes->as_string_view()) : "<none>";
}

class HandlesTest : public test::RepoTest {
 protected:
  // The address is needed during the capture only; a successful handle goes on with a count of its
  // own.
  Result<ActiveFileHandle, LLError> capture(Ino ino) {
    ActiveInodeAddr addr = ref(ino);
    return run(capture_file_handle(ll(), addr));
  }
  // The handle ends with this call, so an inode that nothing else counts is evicted by it.
  // "<failed>" keeps a refused capture apart from a snapshot without data.
  std::string captured(Ino ino) {
    auto handle = capture(ino);
    EXPECT_TRUE(handle) << handle.error().to_string();
    return handle ? text_of(handle->snapshot().data) : "<failed>";
  }
  // Gives the inode a new presentation, as revalidation does.
  void represent(Ino ino) {
    // The repository id is passed through unchanged, so the incarnation alone makes the
    // difference.
    inodes(ll()).itable.modify(ino, [](InoEntry& e) { (void)e.renew_incarnation(e.repo_id()); });
  }
  ActiveEphemeralId heap_file(std::string_view text) {
    auto node = ephemeral(ll()).create_file(test::bytes_of(text), 0644);
    EXPECT_TRUE(node);
    return node ? *node : nullptr;
  }
  static StoredOid conflict() { return StoredOid::conflicted({test::blob_id(1), test::blob_id(2)}, {test::blob_id(3)}); }
};

TEST_F(HandlesTest, WhereASnapshotTakesItsBytesFrom) {
  const Ino stored = add(repo_, "stored", INodeType::File, Backing::stored(StoredOid::blob(test::blob_id(9))));
  EXPECT_EQ(captured(stored), "<none>");  // read by id later

  const Ino dirty = add(repo_, "dirty", INodeType::File);
  buffer(dirty, "buffered");
  EXPECT_EQ(captured(dirty), "buffered");

  const Ino clean = add(repo_, "clean", INodeType::File);
  // Loads a record with no changes in it. The snapshot then has empty data, where the stored file
  // above had none.
  ASSERT_TRUE(run(file_wal(ll())->ensure_loaded(key(clean))));
  EXPECT_EQ(captured(clean), "");

  EXPECT_EQ(captured(add(repo_, "local", INodeType::File, Backing::local(heap_file("local bytes")))), "local bytes");
  auto empty_local = capture(add(repo_, "empty", INodeType::File, Backing::local(heap_file(""))));
  ASSERT_TRUE(empty_local);
  ASSERT_TRUE(empty_local->snapshot().data.has_value());  // empty bytes, not absent
  EXPECT_TRUE(empty_local->snapshot().data->empty());

  // Has a stored blob and a local overlay. The overlay wins, so the bytes are captured now and not
  // left to be read by id.
  const Ino overlaid = add(repo_, "ignored", INodeType::File,
                           Backing::stored_with_overlay(StoredOid::blob(test::blob_id(4)), heap_file("overlay")));
  EXPECT_EQ(captured(overlaid), "overlay");

  const Ino link = add(repo_, "link", INodeType::Symlink);
  // A link's bytes are its target, kept in a side table under the inode number.
  inodes(ll()).symlink_targets.insert(link, platform::SharedBytes::copy_of("../target"));
  EXPECT_EQ(captured(link), "../target");

  const Ino conflicted = add(repo_, "conflicted", INodeType::File, Backing::stored(conflict()));
  ActiveInodeAddr keep = ref(conflicted);  // each capture's release would evict it
  EXPECT_EQ(captured(conflicted), "<none>");
  // Filed under the full key, not the number, so conflict text belongs to one presentation. Until
  // it is there, the file is captured without data like other stored files.
  inodes(ll()).conflicts.insert(key(conflicted), platform::SharedBytes::copy_of("<<<<<<< ours"));
  EXPECT_EQ(captured(conflicted), "<<<<<<< ours");
}

TEST_F(HandlesTest, ADirectoryCannotBeCapturedAndCountsStay) {
  const Ino dir = add(repo_, "src", INodeType::Directory);
  const std::uint64_t next = handles(ll()).next_handle();
  ActiveInodeAddr addr = ref(dir);
  auto handle = run(capture_file_handle(ll(), addr));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), LLError(LLError::IsDirectory{dir}));
  // The one count left is addr's own: the failed capture gave back whatever it took, and its lease
  // too.
  EXPECT_EQ(refcount(dir), 1u);
  EXPECT_EQ(inodes(ll()).incarnation_of(dir)->open_handles.load(), 0u);

  // An address can be made for a number that has no entry. The capture then reports an internal
  // fault, because an active inode is expected to be in the table.
  ActiveInodeAddr nowhere = ll().reference(5555);
  auto missing = run(capture_file_handle(ll(), nowhere));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("internal nolu bug: itable lookup failed on active inode", 0), 0u);
  // A failed capture takes no handle number.
  EXPECT_EQ(handles(ll()).next_handle(), next);
}

TEST_F(HandlesTest, AHandleHoldsItsOwnCountAndLease) {
  const Ino file = add(repo_, "f", INodeType::File);
  // Held separately, so the lease count can still be read after the entry itself has been evicted.
  const auto incarnation = inodes(ll()).incarnation_of(file);
  std::uint64_t first_id = 0;
  {
    auto a = capture(file);
    auto b = capture(file);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->id(), a->id() + 1);
    first_id = a->id();
    // The addresses used for capturing are gone, so the two counts are those of the two handles.
    EXPECT_EQ(refcount(file), 2u);
    EXPECT_EQ(incarnation->open_handles.load(), 2u);
    EXPECT_EQ(a->incarnation(), incarnation);
  }
  EXPECT_EQ(incarnation->open_handles.load(), 0u);
  EXPECT_FALSE(entry(file));  // the handles held the last counts
  // The next handle takes the next number.
  const Ino other = add(repo_, "g", INodeType::File);
  auto c = capture(other);
  ASSERT_TRUE(c);
  // Handle numbers are not reused: the first two were first_id and first_id + 1, and closing them
  // does not bring them back.
  EXPECT_EQ(c->id(), first_id + 2);
}

TEST_F(HandlesTest, HandlesGoStaleWithTheirPresentation) {
  const Ino file = add(repo_, "f", INodeType::File);
  ActiveInodeAddr keep = ref(file);
  auto handle = capture(file);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(ensure_file_handle_current(ll(), *handle));

  {
    // The handle is refused while t lives. Nothing was renewed, so the same handle is current
    // again once the scope ends.
    RepoPathTransition t = run(begin_repo_path_transition(ll(), "acme", "web"));
    auto during = ensure_file_handle_current(ll(), *handle);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().to_string(), "inode " + std::to_string(file) + " is stale (detached)");
  }
  EXPECT_TRUE(ensure_file_handle_current(ll(), *handle));

  // Unlike the transition, a new presentation is final: the old handle keeps the earlier
  // incarnation and cannot match the entry again.
  represent(file);
  EXPECT_FALSE(ensure_file_handle_current(ll(), *handle));
  EXPECT_FALSE(file_handle_matches_entry(*handle, *entry(file)));

  // Captured under the new presentation, so the failure below is due to the detach and not to the
  // renewal.
  auto fresh = capture(file);
  ASSERT_TRUE(fresh);
  run(detach_pinned_inode(ll(), file));
  EXPECT_EQ(ensure_file_handle_current(ll(), *fresh).error(), LLError(LLError::Stale{file}));
}

TEST_F(HandlesTest, CaptureAndDetachNeverInterleave) {
  for (int round = 0; round < 200; ++round) {
    const Ino file = add(repo_, "race" + std::to_string(round), INodeType::File);
    buffer(file, "dirty " + std::to_string(round));
    // Keeps the inode in the table whichever task goes first, so the outcome depends on their
    // order alone.
    ActiveInodeAddr keep = ref(file);
    const auto incarnation = inodes(ll()).incarnation_of(file);
    auto capturing = platform::spawn(capture_file_handle(ll(), keep));
    auto detaching = platform::spawn(detach_pinned_inode(ll(), file));
    auto handle = join_blocking(std::move(capturing)).value();
    // Both tasks must be finished before the flags are read, as the detach may still be freezing
    // bytes after the capture has returned.
    ASSERT_TRUE(join_blocking(std::move(detaching)));
    ASSERT_TRUE(incarnation->detached.load());
    if (handle) {
      // Captured first: the detach saw the handle open and froze its bytes.
      EXPECT_TRUE(incarnation->held_open.load());
      ASSERT_TRUE(incarnation->frozen.is_set());
      EXPECT_EQ(text_of(incarnation->frozen.get()->data), "dirty " + std::to_string(round));
    } else {
      // The detach came first: the capture must fail without leaving a lease behind, and held_open
      // shows that the detach saw no reader.
      EXPECT_EQ(handle.error(), LLError(LLError::Stale{file}));
      EXPECT_FALSE(incarnation->held_open.load());
    }
  }
}

// ---- write-back keys ------------------------------------------------------------

class KeysTest : public test::RepoTest {};

TEST_F(KeysTest, KeysOfEarlierPresentationsAreNotCurrent) {
  const Ino file = add(repo_, "f", INodeType::File);
  const FileWalKey k = key(file);
  EXPECT_EQ(k.repo_id, intern_repo_id(ll(), "acme", "web"));
  EXPECT_TRUE(ll().wal_key_is_current(k));
  EXPECT_TRUE(ensure_wal_key_current(ll(), k));

  inodes(ll()).itable.modify(file, [](InoEntry& e) { (void)e.renew_incarnation(e.repo_id()); });
  EXPECT_FALSE(ll().wal_key_is_current(k));
  EXPECT_EQ(ensure_wal_key_current(ll(), k).error(), LLError(LLError::Stale{file}));

  // Evicted and made again under the same number.
  const FileWalKey before_eviction = key(file);
  { ActiveInodeAddr last = ref(file); }
  // The name stays indexed through eviction and gives the same number again. The incarnation id is
  // then what tells the old key from the new one.
  ASSERT_EQ(add(repo_, "f", INodeType::File), file);
  EXPECT_FALSE(ll().wal_key_is_current(before_eviction));

  const FileWalKey current = key(file);
  inodes(ll()).itable.modify(file, [](InoEntry& e) { detach_entry(e); });
  EXPECT_FALSE(ll().wal_key_is_current(current));
  EXPECT_EQ(key(file), current);  // a detached inode still has its key
}

TEST_F(KeysTest, ATransitionMakesEveryKeyOfItsRepositoryStale) {
  const Ino file = add(repo_, "f", INodeType::File);
  const FileWalKey k = key(file);
  {
    RepoPathTransition t = run(begin_repo_path_transition(ll(), "acme", "web"));
    // The key has not changed; the whole repository is in transition. The check passes again after
    // the scope, without a new key.
    EXPECT_EQ(ensure_wal_key_current(ll(), k).error(), LLError(LLError::Stale{file}));
  }
  EXPECT_TRUE(ensure_wal_key_current(ll(), k));

  // Outside any repository no publication is consulted.
  const std::size_t records = publications(ll()).publication_count();
  EXPECT_TRUE(ensure_wal_key_current(ll(), key(NoluLL::kRoot)));
  EXPECT_EQ(publications(ll()).publication_count(), records);

  // A number without an entry is a broken assumption, so it gives an internal fault and not the
  // Stale error of an outdated key.
  EXPECT_EQ(current_wal_key(ll(), 31337).error().to_string().rfind(
                "internal nolu bug: itable lookup failed on active inode", 0),
            0u);
}

TEST_F(KeysTest, IncarnationsMatchByIdentity) {
  const Ino file = add(repo_, "f", INodeType::File);
  const auto own = inodes(ll()).incarnation_of(file);
  EXPECT_TRUE(path_incarnation_is_current(ll(), file, own));
  // Same repository, but a record the entry does not hold. Matching the number and the repository
  // is not enough.
  const auto other = PathIncarnation::make(PathIncarnation::next_id(), own->repo_id());
  EXPECT_FALSE(path_incarnation_is_current(ll(), file, other));
  EXPECT_FALSE(path_incarnation_is_current(ll(), 4040, own));
  inodes(ll()).itable.modify(file, [](InoEntry& e) { detach_entry(e); });
  EXPECT_FALSE(path_incarnation_is_current(ll(), file, own));
}

TEST_F(KeysTest, TheBackendStartsUnpublishedFilesFromNothing) {
  const NoluWalBackend& backend = file_wal(ll())->backend();
  const Ino created = add(repo_, "new.txt", INodeType::File);
  auto loaded = run(backend.load(key(created)));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->content.empty());
  // Nothing has been published for this file, so the base version is the default id, the same
  // answer current_version gives below.
  EXPECT_EQ(loaded->version, vcs::BlobOid{});
  EXPECT_EQ(run(backend.current_version(key(created))).value(), vcs::BlobOid{});

  const Ino link = add(repo_, "new-link", INodeType::Symlink);
  inodes(ll()).symlink_targets.insert(link, platform::SharedBytes::copy_of("dest"));
  EXPECT_EQ(run(backend.load(key(link))).value().content, test::bytes_of("dest"));

  // A key of an earlier presentation is refused, and so nothing is
  // buffered under it.
  const FileWalKey old = key(created);
  inodes(ll()).itable.modify(created, [](InoEntry& e) { (void)e.renew_incarnation(e.repo_id()); });
  EXPECT_EQ(run(backend.load(old)).error(), LLError(LLError::Stale{created}));
  EXPECT_EQ(run(backend.current_version(old)).error(), LLError(LLError::Stale{created}));
  // The write fails because loading the record under the old key is refused, and no empty record
  // may be left behind.
  EXPECT_FALSE(run(file_wal(ll())->write(old, 0, test::bytes_of("x"))));
  EXPECT_FALSE(file_wal(ll())->contains(old));

  // The pin counts while the inode is in the table.
  ActiveInodeAddr pin = backend.pin(key(created));
  EXPECT_TRUE(pin.counted());
  // The single count is the pin's own, which is how a buffered record keeps its inode in the table
  // when nobody else refers to it.
  EXPECT_EQ(refcount(created), 1u);
}

}  // namespace
}  // namespace nolu::core
