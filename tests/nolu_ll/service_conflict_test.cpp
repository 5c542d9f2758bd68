// Conflicted files against the fake service over loopback: rendering on a
// miss (every term fetched once) and from the cache, failures, keys that
// stop being current, the conflict upgrade, whole-content reads by backing,
// and the write-back buffer's backend (load, current_version) over them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Exercises files in conflict, from the list of terms kept by the data layer to the text with
// markers that a reader gets. The fixture lists README.md as a conflict of two sides and one base,
// yet its inode starts out backed by the plain base blob. The tests then reach it by fetching the
// rendering, upgrading the backing, reading whole content or loading it into the write-back
// buffer. These paths share the inode's entry and a cache of renderings under FileWalKey. Counting
// GetBlob calls shows whether an answer came from the service or from memory.
constexpr std::string_view kConflictBase = "a\nb\nc\n";
// The two sides are "a X c" and "a Y c" over the base "a b c", one letter per line. Only the
// middle line differs, so a and c stay outside the markers and a single hunk lists side 1, the
// base and side 2. The text has 108 bytes against 6 in the base.
constexpr std::string_view kConflictRendered =
    "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base\nb\n+++++++ side #2\nY\n"
    ">>>>>>> conflict 1 of 1 ends\nc\n";

// Computes the id from the text locally, so a test can name a blob without asking the service.
vcs::BlobOid conflict_test_blob(std::string_view text) { return git_blob_oid(test::bytes_of(text)); }
std::string conflict_test_text(const platform::SharedBytes& bytes) { return std::string(bytes.as_string_view()); }
std::string conflict_test_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sets up one conflicted and one plain file, plus env files that the ignore rule covers. SetUp
// creates the repository, declares the conflict and mounts it in that order, then adds inodes
// unless a derived class turned that off.
class ConflictServiceTest : public test::MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = fake_->create_repo("acme", "site",
                                   {{"README.md", std::string(kConflictBase)},
                                    {"notes.txt", "plain\n"},
                                    {".gitignore", "*.env\n"},
                                    {"app.env", "KEY=1\n"},
                                    {"cfg/x.env", "X=1\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    // The conflict is declared beside the tree, whose README.md is still the base text. Its adds
    // are the two sides and its removes the base.
    auto set = fake_->control(
        "/changes/conflicts",
        {{"org", "acme"},
         {"repo", "site"},
         {"conflicts", {{{"path", "README.md"}, {"adds", {"a\nX\nc\n", "a\nY\nc\n"}}, {"removes", {kConflictBase}}}}}});
    ASSERT_TRUE(set) << set.error().to_string();
    mount_repo("site", made->repo_id);
    // Leaving here also skips the clear below, so calls recorded up to this point stay in the log.
    if (HasFatalFailure() || !add_files_) return;
    // Starts as an ordinary blob on purpose: the switch to a conflicted backing is what several
    // tests observe.
    readme_ = held(add(mount_, "README.md", INodeType::File, Backing::stored(StoredOid::blob(conflict_test_blob(kConflictBase)))));
    notes_ = held(add(mount_, "notes.txt", INodeType::File, Backing::stored(StoredOid::blob(conflict_test_blob("plain\n")))));
    clear();
  }

  FileWal& wal() { return *file_wal(*ll_); }
  PathConflictOids terms() { return ll_->data()->get_conflict_oids("acme", "site", "README.md").value(); }
  // Reads the key from the entry as it is now. Tests that detach the inode therefore take the key
  // beforehand.
  FileWalKey key(Ino ino) { return current_wal_key(*ll_, ino).value(); }
  std::size_t blob_calls() { return calls("GetBlob").size(); }
  Backing conflicted() { return Backing::stored(StoredOid::conflicted(terms().adds, terms().removes)); }
  Result<platform::SharedBytes, LLError> fetch(const FileWalKey& k, PathConflictOids t) {
    return run(fetch_materialized_conflict(*ll_, k, std::move(t)));
  }
  Result<INode, LLError> getattr(Ino ino) { return run(ll_->getattr(ll_->reference(ino))); }
  // Plants a wrong size in the entry, so a test can tell that a later fetch stored the right one.
  void set_size(Ino ino, std::uint64_t size) {
    inodes(*ll_).itable.modify(ino, [&](InoEntry& e) { e.attrs.size = size; });
  }

  bool add_files_ = true;  // else the files are only in the tree
  Ino readme_ = 0;
  Ino notes_ = 0;
};

// The files are found by lookup.
class ConflictLookupTest : public ConflictServiceTest {
 protected:
  // The constructor runs before SetUp, which reads this flag; setting it in a test body would be
  // too late.
  ConflictLookupTest() { add_files_ = false; }
};

TEST_F(ConflictServiceTest, AMissFetchesEveryTermOnceAndRecordsTheRendering) {
  const FileWalKey k = key(readme_);
  auto rendered = fetch(k, terms());
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  EXPECT_EQ(conflict_test_text(*rendered), kConflictRendered);
  // Two sides and one base make three terms, each fetched once.
  EXPECT_EQ(blob_calls(), 3u);
  // The miss does more than fill the cache: it also switches the entry from the base blob to the
  // conflict.
  EXPECT_EQ(entry(readme_).backing, conflicted());
  EXPECT_EQ(entry(readme_).attrs.size, kConflictRendered.size());
  ASSERT_TRUE(inodes(*ll_).conflicts.get_memory(k));

  // A hit asks the service for nothing and stores the size again.
  clear();
  // With the size spoiled to 1, the check below can pass only if the hit writes the size too.
  set_size(readme_, 1);
  auto again = fetch(k, terms());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), rendered->data());  // the cached bytes themselves
  EXPECT_EQ(entry(readme_).attrs.size, kConflictRendered.size());
  auto attrs = getattr(readme_);
  ASSERT_TRUE(attrs) << attrs.error().to_string();
  EXPECT_EQ(attrs->size, kConflictRendered.size());
  auto whole = run(read_full_blob(*ll_, readme_));
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_TRUE(*whole);
  EXPECT_EQ(conflict_test_text(**whole), kConflictRendered);
  // Covers the second fetch, getattr and the whole read together; they were all served from the
  // cached rendering.
  EXPECT_EQ(blob_calls(), 0u);
}

TEST_F(ConflictLookupTest, LookupAndGetattrOfAListedFileAnswerItsRenderingsLength) {
  auto found = run(ll_->lookup(ll_->reference(mount_), "README.md"));
  ASSERT_TRUE(found) << found.error().to_string();
  const Ino readme = found->attrs.ino;
  EXPECT_EQ(blob_calls(), 4u);  // the three terms and the ignore file
  // The lookup answers 108, the length of the rendering, where the tree's own blob has 6 bytes. It
  // had to render the file to know this.
  EXPECT_EQ(found->attrs.size, kConflictRendered.size());
  EXPECT_EQ(entry(readme).backing, conflicted());
  auto attrs = getattr(readme);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, kConflictRendered.size());
  auto whole = run(read_full_blob(*ll_, readme));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(conflict_test_text(**whole), kConflictRendered);
  // A path the map does not list keeps the tree's size.
  auto plain = run(ll_->lookup(ll_->reference(mount_), "notes.txt"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->attrs.size, 6u);
  // The count stays at four, so the size of a plain file is found without fetching its content.
  EXPECT_EQ(blob_calls(), 4u);
}

TEST_F(ConflictServiceTest, TwoFetchesInFlightOnAMissGiveOneRendering) {
  const FileWalKey k = key(readme_);
  // Both tasks are started before either is joined. How many blobs they fetch between them is not
  // checked, just that both end with the same text and leave one consistent entry.
  auto first = platform::spawn(fetch_materialized_conflict(*ll_, k, terms()));
  auto second = platform::spawn(fetch_materialized_conflict(*ll_, k, terms()));
  for (auto* handle : {&first, &second}) {
    // A join handle is consumed by joining, so the loop goes over pointers and moves out of each.
    auto joined = platform::testing::join_blocking(std::move(*handle));
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(conflict_test_text(**joined), kConflictRendered);
  }
  EXPECT_EQ(conflict_test_text(*inodes(*ll_).conflicts.get_memory(k)), kConflictRendered);
  EXPECT_EQ(entry(readme_).attrs.size, kConflictRendered.size());
}

TEST_F(ConflictServiceTest, TermCountsOutsideTheContractAreRefusedBeforeAnyFetch) {
  const vcs::BlobOid x = conflict_test_blob("x\n");
  struct Case {
    PathConflictOids terms;
    const char* message;
  };
  // Each of these breaks the rule that there is one more add than removes: three adds, for
  // instance, would need two removes. The accepted shapes in this test file, 1 and 0 or 2 and 1,
  // keep to it.
  const std::vector<Case> cases = {
      {PathConflictOids{{}, {}}, "malformed conflict: 0 adds, 0 removes"},
      {PathConflictOids{{x}, {x}}, "malformed conflict: 1 adds, 1 removes"},
      {PathConflictOids{{x, x}, {}}, "malformed conflict: 2 adds, 0 removes"},
      {PathConflictOids{{x, x, x}, {x}}, "malformed conflict: 3 adds, 1 removes"},
  };
  for (const Case& c : cases) {
    auto refused = fetch(key(readme_), c.terms);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().code(), LLError::Code::Fault);
    EXPECT_NE(refused.error().to_string().find(c.message), std::string::npos) << refused.error().to_string();
  }
  EXPECT_EQ(blob_calls(), 0u);
  // The entry was not touched either; 0 is the size it had from the start.
  EXPECT_EQ(entry(readme_).attrs.size, 0u);

  // One side and no base: that side as it is.
  auto single = fetch(key(notes_), PathConflictOids{{conflict_test_blob("plain\n")}, {}});
  ASSERT_TRUE(single) << single.error().to_string();
  // With nothing to compare against, no markers are written.
  EXPECT_EQ(conflict_test_text(*single), "plain\n");
  EXPECT_EQ(entry(notes_).attrs.size, 6u);
}

TEST_F(ConflictServiceTest, AFailingTermFailsWithItsDataErrorAndChangesNothing) {
  // Side #2 never answers while the base fails: the fetch ends with the
  // base's error without waiting for side #2.
  fault({{"method", "GetBlob"}, {"action", "hold"}, {"match", {{"blob_oid", terms().adds[1].to_string()}}}});
  fault({{"method", "GetBlob"},
         {"action", "fail"},
         {"code", "NOT_FOUND"},
         {"message", "no such blob"},
         {"match", {{"blob_oid", terms().removes[0].to_string()}}}});
  const FileWalKey k = key(readme_);
  auto failed = fetch(k, terms());
  // Released only after the fetch has returned. A fetch that waited for side #2 would hang before
  // this line. It also comes ahead of the assertions, so an early exit does not leave the call
  // held.
  ASSERT_TRUE(fake_->control("/release"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), LLError::Code::Data);
  EXPECT_NE(failed.error().to_string().find("no such blob"), std::string::npos) << failed.error().to_string();
  // No trace of the attempt remains: no cached text, the old size, and still the base blob as
  // backing.
  EXPECT_FALSE(inodes(*ll_).conflicts.get_memory(k));
  EXPECT_EQ(entry(readme_).attrs.size, 0u);
  EXPECT_EQ(entry(readme_).backing, Backing::stored(StoredOid::blob(conflict_test_blob(kConflictBase))));
}

TEST_F(ConflictServiceTest, ARenderingForAKeyThatIsNotCurrentIsReturnedUncached) {
  const FileWalKey k = key(readme_);
  // A key of an incarnation the inode no longer has.
  const FileWalKey old{k.addr, k.incarnation + 1000, k.repo_id};
  auto for_old = fetch(old, terms());
  ASSERT_TRUE(for_old) << for_old.error().to_string();
  EXPECT_EQ(conflict_test_text(*for_old), kConflictRendered);
  // The caller still gets the text, but neither the cache nor the entry may take over a result
  // meant for another incarnation.
  EXPECT_FALSE(inodes(*ll_).conflicts.get_memory(old));
  EXPECT_EQ(entry(readme_).attrs.size, 0u);

  // The key is the inode's, but a transition of its repository runs.
  {
    // The transition object lives until the end of this block, so the fetch runs entirely inside
    // the transition.
    RepoPathTransition moving = run(begin_repo_path_transition(*ll_, "acme", "site"));
    auto during = fetch(k, terms());
    ASSERT_TRUE(during) << during.error().to_string();
    EXPECT_EQ(conflict_test_text(*during), kConflictRendered);
  }
  EXPECT_FALSE(inodes(*ll_).conflicts.get_memory(k));
  EXPECT_EQ(entry(readme_).attrs.size, 0u);

  // A hit takes no lock and checks no currency: the entry update alone
  // decides, and the entry still presents the key.
  inodes(*ll_).conflicts.insert(k, platform::SharedBytes::copy_of(kConflictRendered));
  {
    RepoPathTransition moving = run(begin_repo_path_transition(*ll_, "acme", "site"));
    auto hit = fetch(k, terms());
    ASSERT_TRUE(hit) << hit.error().to_string();
  }
  EXPECT_EQ(entry(readme_).attrs.size, kConflictRendered.size());
}

TEST_F(ConflictServiceTest, AHitKeepsABufferedFileAndRefusesADetachedOne) {
  const FileWalKey k = key(readme_);
  // Seeding the cache turns the fetches in this test into hits, which is why no blob call is
  // expected at the end.
  inodes(*ll_).conflicts.insert(k, platform::SharedBytes::copy_of(kConflictRendered));
  // The buffer holds the file: its content and size stay the buffer's.
  ASSERT_TRUE(run(wal().truncate_to_empty(k)));
  auto buffered = fetch(k, terms());
  ASSERT_TRUE(buffered);
  EXPECT_EQ(conflict_test_text(*buffered), kConflictRendered);
  // The caller receives the 108 bytes, while the entry keeps size 0, the length of the emptied
  // buffer.
  EXPECT_EQ(entry(readme_).attrs.size, 0u);
  EXPECT_EQ(entry(readme_).backing, Backing::stored(StoredOid::blob(conflict_test_blob(kConflictBase))));
  // Nor is a buffered file upgraded.
  ASSERT_TRUE(run(upgrade_conflict_backing(*ll_, readme_)));
  EXPECT_EQ(entry(readme_).backing, Backing::stored(StoredOid::blob(conflict_test_blob(kConflictBase))));
  auto attrs = getattr(readme_);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 0u);

  // Takes the file out of the buffer first, so the refusal below is due to the detached inode and
  // not to buffered content.
  wal().forget_sync(k);
  run(detach_pinned_inode(*ll_, readme_));
  auto detached = fetch(k, terms());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), LLError(LLError::Stale{readme_})) << detached.error().to_string();
  EXPECT_EQ(blob_calls(), 0u);
}

TEST_F(ConflictServiceTest, AnUpgradeTurnsAListedFileIntoAConflictAndDropsItsRendering) {
  const FileWalKey k = key(readme_);
  // The planted text differs from the true rendering, and the upgrade has to remove it; otherwise
  // later reads would serve text made before the backing changed.
  inodes(*ll_).conflicts.insert(k, platform::SharedBytes::copy_of("rendered before"));
  // Two upgrades in flight: one switches, the other finds it switched.
  auto first = platform::spawn(upgrade_conflict_backing(*ll_, readme_));
  auto second = platform::spawn(upgrade_conflict_backing(*ll_, readme_));
  for (auto* handle : {&first, &second}) {
    auto joined = platform::testing::join_blocking(std::move(*handle));
    ASSERT_TRUE(joined && *joined);
  }
  EXPECT_EQ(entry(readme_).backing, conflicted());
  EXPECT_FALSE(inodes(*ll_).conflicts.get_memory(k));

  // A path the map does not list keeps its blob.
  ASSERT_TRUE(run(upgrade_conflict_backing(*ll_, notes_)));
  EXPECT_EQ(entry(notes_).backing, Backing::stored(StoredOid::blob(conflict_test_blob("plain\n"))));
  // An inode without an entry: current_wal_key's error.
  auto gone = run(upgrade_conflict_backing(*ll_, 999999));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("itable lookup failed on active inode"), std::string::npos);
  // An upgrade needs the ids of the terms but not their content, so no blob is fetched even for
  // README.md.
  EXPECT_EQ(blob_calls(), 0u);
}

TEST_F(ConflictServiceTest, TheWholeContentComesFromWhatTheBackingNames) {
  EphemeralHeap& heap = ephemeral(*ll_);
  auto local_file = heap.create_file(test::bytes_of("local\n"), 0644);
  ASSERT_TRUE(local_file);
  const Ino cfg = held(add_dir(mount_, "cfg", Backing::stored(StoredOid::tree(tree_of(root_tree_, "cfg")))));
  const Ino local = held(add(mount_, "local.env", INodeType::File, Backing::local(*local_file)));
  // Compare with cfg above: a directory held locally reads as having no content, whereas one
  // backed by a stored tree is an error.
  const Ino local_dir = held(add_dir(mount_, "scratch", Backing::local(EphemeralHeap::create_dir(0755))));
  const Ino linked = held(add(mount_, "link", INodeType::Symlink, Backing::empty()));
  // The target of a link is kept apart from its backing, which is empty here. The file new.txt has
  // the same empty backing and no target, so it has no content.
  inodes(*ll_).symlink_targets.insert_or_assign(linked, platform::SharedBytes::copy_of("notes.txt"));
  const Ino created = held(add(mount_, "new.txt", INodeType::File, Backing::empty()));
  const Ino ignored = held(add(mount_, "app.env", INodeType::File,
                          Backing::stored_with_overlay(StoredOid::blob(conflict_test_blob("KEY=1\n")))));
  // A backing that is both ignored and conflicted is a combination the reader must reject.
  const Ino ignored_conflict = held(add(mount_, "odd.env", INodeType::File,
                                   Backing::stored_with_overlay(StoredOid::conflicted(terms().adds, terms().removes))));
  // Separates three outcomes: text, a successful read without content, and an error. When error is
  // set, content is not looked at.
  struct Case {
    Ino ino;
    std::optional<std::string> content;  // none: no content
    const char* error;                   // set: the read fails with this text
  };
  const std::vector<Case> cases = {
      {notes_, "plain\n", nullptr},
      {readme_, std::string(kConflictRendered), nullptr},
      {ignored, "KEY=1\n", nullptr},
      {local, "local\n", nullptr},
      {local_dir, std::nullopt, nullptr},
      {linked, "notes.txt", nullptr},
      {created, std::nullopt, nullptr},
      {cfg, std::nullopt, "read_full_blob called on a directory inode"},
      {ignored_conflict, std::nullopt, "conflicted file cannot be gitignored"},
      {999999, std::nullopt, "itable lookup failed on active inode"},
  };
  for (const Case& c : cases) {
    auto read = run(read_full_blob(*ll_, c.ino));
    if (c.error != nullptr) {
      ASSERT_FALSE(read) << c.error;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
      continue;
    }
    ASSERT_TRUE(read) << c.ino << ": " << read.error().to_string();
    // Compares presence first, because the next step dereferences the optional.
    ASSERT_EQ(read->has_value(), c.content.has_value()) << c.ino;
    if (c.content) {
      EXPECT_EQ(conflict_test_text(**read), *c.content) << c.ino;
    }
  }
  // A never-published file's buffered bytes come before its link target.
  ASSERT_TRUE(run(wal().truncate_to_empty(key(linked))));
  // Truncating put an empty file into the buffer under the link's key. The result is present but
  // empty; reading the target first would have given "notes.txt".
  auto buffered = run(read_full_blob(*ll_, linked));
  ASSERT_TRUE(buffered && *buffered);
  EXPECT_TRUE((*buffered)->empty());
}

TEST_F(ConflictServiceTest, TheBackendLoadsAConflictAsItsRenderingAtTheZeroVersion) {
  const NoluWalBackend& backend = wal().backend();
  auto plain = run(backend.load(key(notes_)));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(conflict_test_text(plain->content), "plain\n");
  // For an ordinary file the version is the id of the very blob that was loaded, and
  // current_version must agree with it.
  EXPECT_EQ(plain->version, conflict_test_blob("plain\n"));
  auto plain_version = run(backend.current_version(key(notes_)));
  ASSERT_TRUE(plain_version);
  EXPECT_EQ(*plain_version, conflict_test_blob("plain\n"));

  // Listed and still presenting its blob: the read upgrades it, so the
  // version is the conflict's, not the blob's.
  auto loaded = run(backend.load(key(readme_)));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(conflict_test_text(loaded->content), kConflictRendered);
  // A conflict has several terms and no single blob to name, so a default BlobOid serves as its
  // version. current_version reports the same value, so the two can be compared.
  EXPECT_EQ(loaded->version, vcs::BlobOid{});
  auto version = run(backend.current_version(key(readme_)));
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, vcs::BlobOid{});
  clear();
  auto cached = run(backend.load(key(readme_)));
  ASSERT_TRUE(cached);
  EXPECT_EQ(conflict_test_text(cached->content), kConflictRendered);
  // The second load finds the rendering made by the first one.
  EXPECT_EQ(blob_calls(), 0u);

  // What has no stored blob of its own is never loaded.
  const Ino cfg = held(add_dir(mount_, "cfg", Backing::stored(StoredOid::tree(tree_of(root_tree_, "cfg")))));
  const Ino local = held(add(mount_, "local.env", INodeType::File, Backing::local(EphemeralHeap::create_dir(0755))));
  const Ino ignored = held(add(mount_, "app.env", INodeType::File,
                          Backing::stored_with_overlay(StoredOid::blob(conflict_test_blob("KEY=1\n")))));
  // None of the three presents a plain stored blob: one has a tree, one a local backing, one a
  // stored blob under an overlay. Load and current_version refuse them alike, without asking the
  // service.
  for (const Ino ino : {cfg, local, ignored}) {
    auto refused = run(backend.load(key(ino)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("stored_oid called on non-blob inode"), std::string::npos)
        << refused.error().to_string();
    auto no_version = run(backend.current_version(key(ino)));
    ASSERT_FALSE(no_version);
    EXPECT_NE(no_version.error().to_string().find("stored_oid called on non-blob inode"), std::string::npos);
  }
  EXPECT_EQ(blob_calls(), 0u);
}

TEST_F(ConflictServiceTest, ALoadWhoseInodeIsDetachedDuringTheReadFailsStaleAndBuffersNothing) {
  // Taken before the detach, so that the last check can still ask the buffer about this file.
  const FileWalKey k = key(notes_);
  // A first write has to load the existing content, so holding GetBlob stops it halfway through.
  fault({{"method", "GetBlob"}, {"action", "hold"}, {"count", 1}});
  // Static storage keeps the byte valid for the spawned task, since the span merely points at it.
  static constexpr std::uint8_t kByte[] = {'x'};
  auto writing = platform::spawn(wal().write(k, 0, std::span<const std::uint8_t>(kByte)));
  // Waiting makes sure the load has begun; detaching earlier would test a write to an inode that
  // was already stale.
  ASSERT_TRUE(fake_->wait_for("held", "GetBlob", 1));
  run(detach_pinned_inode(*ll_, notes_));
  ASSERT_TRUE(fake_->control("/release"));
  auto written = platform::testing::join_blocking(std::move(writing));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().to_string(), "inode " + std::to_string(notes_) + " is stale (detached)");
  // The loaded bytes arrive after the detach and must not enter the buffer, or they would sit
  // there for an inode that is gone.
  EXPECT_FALSE(wal().contains(k));
}

TEST_F(ConflictServiceTest, AFirstWriteToAListedFileStillPresentingItsBlobCompletes) {
  // The load upgrades and renders the file, taking its incarnation lock
  // twice; the write itself takes none.
  const FileWalKey k = key(readme_);
  static constexpr std::uint8_t kByte[] = {'A'};
  // If the write held the lock that the load takes, the two would wait on each other and this join
  // would not return.
  auto written = platform::testing::join_blocking(platform::spawn(wal().write(k, 0, std::span<const std::uint8_t>(kByte))));
  // The message asks for an error only when the join succeeded and the write failed, since
  // otherwise there is none to read.
  ASSERT_TRUE(written && *written) << (written && !*written ? written->error().to_string() : "");
  std::string expected(kConflictRendered);
  // The write replaces the byte at offset 0 of the rendering, not of the base blob. The remaining
  // 107 bytes must come through unchanged.
  expected[0] = 'A';
  // The length asked for, 1 << 20 bytes, is far above 108, so a cut or an overlong result would
  // show up.
  EXPECT_EQ(conflict_test_text(*wal().read(k, 0, 1 << 20)), expected);
  // The buffered edit is recorded against the conflict's version and not against the blob the file
  // presented when the write began.
  EXPECT_EQ(wal().inspect(k)->version, vcs::BlobOid{});
  EXPECT_EQ(entry(readme_).backing, conflicted());
}

}  // namespace
}  // namespace nolu::core
