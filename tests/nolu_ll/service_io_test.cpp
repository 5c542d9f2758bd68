// Reads, listings, link reading and prefix hydration against the fake
// service over loopback: byte ranges from every source, conflicted files,
// stale handles, how a listing merges its sources, link targets as bytes,
// and the one BatchStat of a hydration (its request, its refusals, its race
// with another presentation).
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_test_util.hpp"
#include "basic_repo_services.hpp"
#include "layout/layout.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Runs the layer's open, read, opendir, readlink and hydration calls against repositories kept by
// the fake service, and checks both the answers and the requests sent to get them. IoServiceTest
// seeds one repository, mounts it in a fresh layer and offers helpers that look up names, open
// handles and write to the buffer; the hydration fixtures build on it. LayoutListingTest makes its
// own layer from a layout instead. Tests that count requests call clear() just before the step
// they measure, since the fake's record would otherwise include the lookups and opens before it.
constexpr std::string_view kIoReadme = "hello world\n";
constexpr std::string_view kIoBase = "a\nb\nc\n";
// The rendering expected for the conflict that SetUp records on conf.txt. Only the middle line
// differs between the sides, so a and c stay outside the markers; a change to the seeded sides has
// to be made here too.
constexpr std::string_view kIoRendered =
    "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base\nb\n+++++++ side #2\nY\n"
    ">>>>>>> conflict 1 of 1 ends\nc\n";
// Not UTF-8: a lone continuation byte and an invalid lead byte.
const std::string kIoRawTarget = std::string("to/\xff\x80-target", 12);

vcs::BlobOid io_test_blob(std::string_view text) { return git_blob_oid(test::bytes_of(text)); }
std::string io_test_text(const platform::SharedBytes& bytes) { return std::string(bytes.as_string_view()); }
// Encodes bytes as padded base64, for seeding a file whose content is not valid text. New bits
// enter acc from the right and leave six at a time from the top; `bits` counts those still
// waiting, at most four between two bytes. Bits already sent stay in acc, and the mask with 63
// keeps them out of the next character.
std::string io_test_b64(std::string_view raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The bits left over are filled with zeros to a full six. For the single byte 0x61, the loop
  // emits 24 ('Y') and leaves the two bits 01, which become 010000, or 16 ('Q'); the padding then
  // makes it "YQ==".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

class IoServiceTest : public test::MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // SetUp has to be asked for here before fake_ is used.
    if (HasFatalFailure()) return;
    nlohmann::json files = {{"README.md", std::string(kIoReadme)},
                            {"conf.txt", std::string(kIoBase)},
                            {"run.sh", {{"content", "#!/bin/sh\n"}, {"executable", true}}},
                            {"link", {{"symlink", "README.md"}}},
                            {"raw.bin", {{"content_b64", io_test_b64(kIoRawTarget)}}},
                            {"src/a/b/c/deep.txt", "deep\n"},
                            {"src/a/file", "f\n"},
                            {"both.txt", "tracked\n"}};
    // Off by default, because a root ignore file changes how app.log is backed and makes a
    // hydration give up. Only the fixtures that test those effects turn it on.
    if (with_root_ignore_) {
      files[".gitignore"] = "*.log\n";
      files["app.log"] = "stored log\n";
    }
    auto made = fake_->create_repo("acme", "site", files);
    ASSERT_TRUE(made) << made.error().to_string();
    // Records two sides that each replace the middle line, and the base they both started from.
    // This is done before the mount, so that the layer opens the repository with the conflict
    // already in place.
    auto set = fake_->control(
        "/changes/conflicts",
        {{"org", "acme"},
         {"repo", "site"},
         {"conflicts", {{{"path", "conf.txt"}, {"adds", {"a\nX\nc\n", "a\nY\nc\n"}}, {"removes", {kIoBase}}}}}});
    ASSERT_TRUE(set) << set.error().to_string();
    mount_repo("site", made->repo_id);
    record_repo_open_time(*ll_, "acme", "site", std::chrono::system_clock::now());
    clear();
  }

  // Looks a name up through the layer and keeps a counted reference until teardown. Tests can
  // therefore carry the bare inode number around after the returned child is gone. A failed lookup
  // fails the test and returns an empty child.
  FoundChild must(Ino parent, const std::string& name) {
    const ActiveInodeAddr held_parent = ll_->reference(parent);
    auto found = run(ll_->lookup(held_parent, name));
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    if (!found) return {};
    held(found->attrs.ino);
    return std::move(*found);
  }
  ActiveFileHandle open(Ino ino) {
    auto opened = run(ll_->open(ll_->reference(ino), 0));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(*opened);
  }
  std::string read(const ActiveFileHandle& handle, std::uint64_t offset, std::uint32_t size) {
    auto bytes = run(ll_->read(handle, offset, size));
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    return bytes ? io_test_text(*bytes) : std::string("<error>");
  }
  // A failed opendir fails the test and gives an empty listing, so a test that expects an error
  // has to call opendir itself.
  std::vector<DirEntry> list(Ino dir) {
    const ActiveInodeAddr held_dir = ll_->reference(dir);
    auto handle = run(ll_->opendir(held_dir));
    EXPECT_TRUE(handle) << handle.error().to_string();
    if (!handle) return {};
    return run(readdir(*ll_, *handle));
  }
  // The pointer leads into `listing`, so the vector must outlive it. Null means that no entry has
  // the name.
  static const DirEntry* find(const std::vector<DirEntry>& listing, std::string_view name) {
    for (const DirEntry& e : listing) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // Writes into the write-back buffer under the key the inode has now, with no file handle
  // involved. The assertion is fatal only to this helper: the calling test is marked failed but
  // runs on.
  void wal_write(Ino ino, std::uint64_t offset, std::string_view text) {
    const std::vector<std::uint8_t> bytes = test::bytes_of(text);
    auto written = run(file_wal(*ll_)->write(current_wal_key(*ll_, ino).value(), offset, bytes));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  // The top of the repository's local nodes. Tests add children here to put local content at a
  // path without making an inode for it.
  ActiveEphemeralId heap_root() { return ephemeral(*ll_).repo_root("acme", "site"); }
  std::size_t count(std::string_view method) { return calls(method).size(); }

  // Read by SetUp while it seeds the repository, so a fixture has to set it in its constructor.
  bool with_root_ignore_ = false;
};

TEST_F(IoServiceTest, EverySourceCutsItsRangeAtTheEnd) {
  // One file per source of a read, each holding `content`.
  struct Case {
    const char* source;
    std::string content;
    Ino ino;
  };
  const Ino readme = must(mount_, "README.md").attrs.ino;
  const Ino conf = must(mount_, "conf.txt").attrs.ino;
  const Ino buffered = must(mount_, "both.txt").attrs.ino;
  wal_write(buffered, 0, "buffered!");
  auto local_node = ephemeral(*ll_).create_file(test::bytes_of("local bytes"), 0644);
  ASSERT_TRUE(local_node);
  // The backing names the heap node directly, so the node needs no place under heap_root() to be
  // read.
  const Ino local = held(add(mount_, "local.tmp", INodeType::File, Backing::local(*local_node)));
  const Ino target = held(add(mount_, "made-link", INodeType::Symlink, Backing::empty()));
  // The inode's backing is empty, so the content has to come from the target recorded under its
  // number.
  inodes(*ll_).symlink_targets.insert(target, platform::SharedBytes::copy_of(std::string_view("a/b")));
  const std::vector<Case> cases = {{"blob store", std::string(kIoReadme), readme},
                                   {"conflict rendering", std::string(kIoRendered), conf},
                                   {"write-back buffer", "buffered!", buffered},
                                   {"ephemeral heap", "local bytes", local},
                                   {"link target", "a/b", target}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const ActiveFileHandle handle = open(c.ino);
    const std::uint64_t len = c.content.size();
    // Six ranges for each source: everything, a piece inside, one that runs over the end, one at
    // the end, one far past it, and one of size zero. For the link target "a/b" the length is 3,
    // so the third asks for 100 bytes from offset 2 and must get just "b". Ranges at or past the
    // end are empty reads, not errors.
    EXPECT_EQ(read(handle, 0, 1 << 20), c.content);
    EXPECT_EQ(read(handle, 1, 2), c.content.substr(1, 2));
    EXPECT_EQ(read(handle, len - 1, 100), c.content.substr(len - 1));
    EXPECT_EQ(read(handle, len, 10), "");
    EXPECT_EQ(read(handle, len + 1000, 10), "");
    EXPECT_EQ(read(handle, 0, 0), "");
  }
  // The blob came once; every later range is cut from the cache.
  clear();
  const ActiveFileHandle again = open(readme);
  EXPECT_EQ(read(again, 6, 5), "world");
  EXPECT_EQ(count("GetBlob"), 0u);
}

TEST_F(IoServiceTest, ABlobFetchInFlightHoldsNoLockOfTheFile) {
  const Ino readme = must(mount_, "README.md").attrs.ino;
  const ActiveFileHandle handle = open(readme);
  fault({{"method", "GetBlob"}, {"action", "hold"}, {"count", 1}});
  // The service keeps the one GetBlob open until /release, which stops this read halfway. Waiting
  // for the held call matters: without it the lock could be looked at before the fetch had begun,
  // and the check would prove nothing.
  auto pending = platform::spawn(ll_->read(handle, 0, 5));
  ASSERT_TRUE(fake_->wait_for("held", "GetBlob"));
  // A capture of the same file (which takes the incarnation's lock) is not
  // held up by the fetch.
  const bool locked = handle.incarnation()->lock.is_locked();
  EXPECT_FALSE(locked);
  // An open that needs a lock still held by the read would block this thread before it reaches
  // /release, and the test would hang. So the open is tried only if the lock was seen free, and
  // the check above is one that lets the test go on and release the call.
  if (!locked) {
    auto second = run(ll_->open(ll_->reference(readme), 0));
    EXPECT_TRUE(second) << second.error().to_string();
  }
  ASSERT_TRUE(fake_->control("/release"));
  auto bytes = platform::testing::join_blocking(std::move(pending));
  // The outer result tells whether the task could be joined, the inner one whether the read
  // succeeded.
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(io_test_text(**bytes), "hello");
}

TEST_F(IoServiceTest, UnflushedBytesPastTheBlobsEndReadBackThroughTheSameHandle) {
  const Ino readme = must(mount_, "README.md").attrs.ino;
  const ActiveFileHandle handle = open(readme);
  EXPECT_EQ(read(handle, 0, 100), kIoReadme);
  // Leaves a hole on purpose. The blob is 12 bytes long and the write starts at 15, so bytes 12 to
  // 14 must read as zeros and the file is now 19 bytes long. A read from offset 12 takes nothing
  // from the blob: it gets the three zeros and then "tail".
  wal_write(readme, kIoReadme.size() + 3, "tail");
  const std::string expected = std::string(kIoReadme) + std::string(3, '\0') + "tail";
  EXPECT_EQ(read(handle, 0, 100), expected);
  EXPECT_EQ(read(handle, kIoReadme.size(), 100), expected.substr(kIoReadme.size()));

  // Published, the same handle reads the same bytes, now from the blob.
  auto flushed = run(ll_->flush_file(ll_->reference(readme)));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  // The id is computed from the merged bytes, so it matches only if the flush published the old
  // content, the zeros of the hole and the tail as one blob.
  EXPECT_EQ(stored_oid(*ll_, readme).value(), io_test_blob(expected));
  EXPECT_EQ(read(handle, 0, 100), expected);
}

TEST_F(IoServiceTest, AConflictedFileReadsItsMarkersThenWhatWasWrittenToIt) {
  const Ino conf = must(mount_, "conf.txt").attrs.ino;
  const ActiveFileHandle handle = open(conf);
  // Open cached the rendering: the handle's snapshot holds it.
  ASSERT_TRUE(handle.snapshot().data);
  EXPECT_EQ(io_test_text(*handle.snapshot().data), kIoRendered);
  clear();
  EXPECT_EQ(read(handle, 0, 4096), kIoRendered);
  EXPECT_EQ(count("GetBlob"), 0u);

  wal_write(conf, 0, "resolved\n");
  // The write covers nine bytes from offset 0 and does not truncate the file, so just those nine
  // are compared here.
  EXPECT_EQ(read(handle, 0, 4096).substr(0, 9), "resolved\n");
  // Reopened, the buffer holds it, so nothing is rendered again.
  const ActiveFileHandle reopened = open(conf);
  EXPECT_EQ(read(reopened, 0, 9), "resolved\n");

  // Its publication modifies the conflicted path.
  clear();
  auto flushed = run(ll_->flush_file(ll_->reference(conf)));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  const nlohmann::json applied = calls("ApplyOps");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["request"]["messages"][0]["ops"][0]["modify_file"]["path"], "conf.txt");
}

TEST_F(IoServiceTest, AStaleHandleReadsWhatItWasOpenedOnAndNeverTheBuffer) {
  const Ino readme = must(mount_, "README.md").attrs.ino;
  const Ino buffered = must(mount_, "both.txt").attrs.ino;
  // Eight bytes, as many as the tracked content "tracked\n". The whole file is overwritten, so no
  // stored tail can follow in what the handle reads later.
  wal_write(buffered, 0, "EDITED!\n");
  const ActiveFileHandle plain = open(readme);
  const ActiveFileHandle edited = open(buffered);
  // Both handles are opened before this point, since a later open would give the inodes their
  // paths back. The references that must() keeps let the inodes outlive the detaching.
  run(detach_pinned_inode(*ll_, readme));
  run(detach_pinned_inode(*ll_, buffered));
  // Detaching froze the bytes the buffer held; the buffer forgot the key.
  EXPECT_EQ(read(edited, 0, 100), "EDITED!\n");
  // A file served by its blob froze no bytes: the snapshot's blob is read.
  EXPECT_EQ(read(plain, 6, 100), "world\n");
}

class IoIgnoredTest : public IoServiceTest {
 protected:
  // The constructor runs before SetUp, which is where the flag takes effect.
  IoIgnoredTest() { with_root_ignore_ = true; }
};

TEST_F(IoIgnoredTest, AnIgnoredTrackedFileReadsItsBlobUntilALocalCopyExistsAtItsPath) {
  const Ino log = must(mount_, "app.log").attrs.ino;
  // The file is ignored but also tracked, so it keeps its stored blob and has a place beside it
  // for a local copy. The first read finds no such copy and serves the blob.
  ASSERT_EQ(entry(log).backing.kind(), Backing::Kind::StoredWithOverlay);
  const ActiveFileHandle handle = open(log);
  EXPECT_EQ(read(handle, 0, 100), "stored log\n");
  // Another presentation's local copy at the path is adopted and read.
  auto copy = ephemeral(*ll_).create_file(test::bytes_of("local log\n"), 0644);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(EphemeralHeap::add_child(heap_root(), "app.log", *copy));
  clear();
  // Neither the inode nor the open handle was told of the copy, so this read has to find it by
  // path. Offset 6 tells the two sources apart: "local log\n" gives "log\n" from there, while
  // "stored log\n" would give " log\n" with a leading space.
  EXPECT_EQ(read(handle, 6, 100), "log\n");
  EXPECT_EQ(read(handle, 0, 5), "local");
  ASSERT_NE(entry(log).backing.overlay(), nullptr);
  EXPECT_EQ(count("GetBlob"), 0u);
}

TEST_F(IoServiceTest, OpenRefusesDirectoriesAndATruncatingOpenEmptiesTheFile) {
  const Ino src = must(mount_, "src").attrs.ino;
  auto dir = run(ll_->open(ll_->reference(src), 0));
  // The refusal comes from open itself, so no handle to a directory is ever made here.
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), fmt::format("inode {} is a directory", src));

  const Ino readme = must(mount_, "README.md").attrs.ino;
  // Other bits change nothing.
  auto plain = run(ll_->open(ll_->reference(readme), O_RDWR | O_APPEND));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(read(*plain, 0, 5), "hello");
  auto truncating = run(ll_->open(ll_->reference(readme), O_TRUNC));
  ASSERT_TRUE(truncating) << truncating.error().to_string();
  EXPECT_EQ(read(*truncating, 0, 5), "");
  // The handle opened before the truncation sees the empty file as well. A handle on an attached
  // inode follows the file's present state; only a stale one stays with what it captured.
  EXPECT_EQ(read(*plain, 0, 5), "");
}

TEST_F(IoServiceTest, ADetachedInodeIsGivenItsPathBackBeforeItOpens) {
  const Ino readme = must(mount_, "README.md").attrs.ino;
  // The reference kept by must() holds the inode in the table while it has no path. The open then
  // has to clear the mark on that same entry, and the handle reads the stored content as before.
  run(detach_pinned_inode(*ll_, readme));
  ASSERT_TRUE(entry(readme).detached);
  auto opened = run(ll_->open(ll_->reference(readme), 0));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(entry(readme).detached);
  EXPECT_EQ(read(*opened, 0, 100), kIoReadme);
}

TEST_F(IoServiceTest, ARepositoryListingMergesTreeAndLocalEntriesOnce) {
  // Local-only entries: one named like a tracked file, one of its own.
  auto shadow = ephemeral(*ll_).create_file(test::bytes_of("a much longer local body"), 0600);
  auto own = ephemeral(*ll_).create_file(test::bytes_of("xy"), 0600);
  ASSERT_TRUE(shadow && own);
  // This body differs from the tracked both.txt in size (24 bytes against 8) and in mode (0600
  // against 0644), so the checks below show which of the two the listing took.
  ASSERT_TRUE(EphemeralHeap::add_child(heap_root(), "both.txt", *shadow));
  ASSERT_TRUE(EphemeralHeap::add_child(heap_root(), "zz-local", *own));

  const std::vector<DirEntry> listing = list(mount_);
  std::vector<std::string> names;
  for (const DirEntry& e : listing) names.push_back(e.name);
  // The tree's order, then the local entry; no sort outside the layout.
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "both.txt", "conf.txt", "link", "raw.bin", "run.sh", "src",
                                             "zz-local"}));
  const WallTime created = repo_create_time(*ll_, "acme", "site");
  const DirEntry* both = find(listing, "both.txt");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->attrs.size, 8u);  // the tree's, not the local body's
  EXPECT_EQ(both->attrs.perm, 0644);
  EXPECT_EQ(both->attrs.crtime, created);
  EXPECT_EQ(both->attrs.parent, mount_);
  struct Case {
    const char* name;
    std::uint16_t perm;
    INodeType kind;
    std::uint64_t size;
  };
  // The sizes follow from the seeded content: the script has 10 bytes with its newline, and a
  // link's size is the length of its target, 9 for README.md. The mode comes from the kind of tree
  // entry, except for zz-local, which keeps the 0600 its heap node was created with. Sizes of
  // directories are not compared.
  for (const Case& c : {Case{"run.sh", 0755, INodeType::File, 10}, Case{"link", 0777, INodeType::Symlink, 9},
                        Case{"src", 0755, INodeType::Directory, 0}, Case{"zz-local", 0600, INodeType::File, 2},
                        Case{"conf.txt", 0644, INodeType::File, kIoBase.size()}}) {
    const DirEntry* e = find(listing, c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->attrs.perm, c.perm) << c.name;
    EXPECT_EQ(e->attrs.kind, c.kind) << c.name;
    if (c.kind != INodeType::Directory) {
      EXPECT_EQ(e->attrs.size, c.size) << c.name;
    }
  }
  // Nothing listed got an entry; a lookup presents the listed number.
  EXPECT_FALSE(inodes(*ll_).itable.contains(both->attrs.ino));
  EXPECT_EQ(must(mount_, "both.txt").attrs.ino, both->attrs.ino);
  // A second listing asks the service nothing and gives the same numbers.
  clear();
  EXPECT_EQ(list(mount_), listing);
  EXPECT_EQ(requests(), nlohmann::json::array());
}

TEST_F(IoServiceTest, ListingsOfTheRootOfAnOrganisationAndOfAFile) {
  const std::vector<DirEntry> root = list(NoluLL::kRoot);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "acme");
  EXPECT_EQ(root[0].attrs, entry(*ll_->org_dir_addr("acme")).attrs);

  const Ino org = *ll_->org_dir_addr("acme");
  const std::vector<DirEntry> repos = list(org);
  std::vector<std::string> names;
  for (const DirEntry& e : repos) {
    names.push_back(e.name);
    EXPECT_EQ(e.attrs.size, 0u);
    EXPECT_EQ(e.attrs.perm, 0755);
    EXPECT_EQ(e.attrs.kind, INodeType::Directory);
    // The repositories share one creation time, although only site has been mounted.
    EXPECT_EQ(e.attrs.crtime, repos.front().attrs.crtime);
  }
  // In the order of the service's list.
  auto service_list = run(ll_->data()->ls_repos("acme"));
  ASSERT_TRUE(service_list);
  std::vector<std::string> listed_by_service;
  for (const RepoInfo& info : *service_list) listed_by_service.push_back(info.name);
  EXPECT_EQ(names, listed_by_service);
  // These are widgets, which the base fixture seeds, and site, which SetUp creates.
  EXPECT_EQ(names.size(), 2u);
  // The mount took its number from the name index under the organisation's directory, and the
  // listing has to give that same number.
  EXPECT_EQ(find(repos, "site")->attrs.ino, mount_);

  // A file lists what the heap holds at its path: nothing.
  EXPECT_TRUE(list(must(mount_, "README.md").attrs.ino).empty());

  // A tree neither cached nor known to the service.
  const ActiveInodeAddr ghost =
      ll_->reference(add_dir(mount_, "ghost", Backing::stored(StoredOid::tree(test::tree_id(7)))));
  // opendir gathers the listing, so a tree that cannot be fetched is reported here. readdir
  // returns plain entries and has no way to pass on an error.
  auto failed = run(ll_->opendir(ghost));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), LLError::Code::Data);
}

TEST_F(IoServiceTest, ReadlinkReturnsTargetsAsStoredBytes) {
  const Ino link = must(mount_, "link").attrs.ino;
  // A tree link whose blob is not UTF-8 (presented by hand over raw.bin's blob).
  const Ino raw =
      held(add(mount_, "raw-link", INodeType::Symlink, Backing::stored(StoredOid::blob(io_test_blob(kIoRawTarget)))));
  auto local_node = ephemeral(*ll_).create_symlink(test::bytes_of(kIoRawTarget));
  ASSERT_TRUE(local_node);
  const Ino local = held(add(mount_, "local-link", INodeType::Symlink, Backing::local(*local_node)));
  const Ino made = held(add(mount_, "made-link", INodeType::Symlink, Backing::empty()));
  inodes(*ll_).symlink_targets.insert(made, platform::SharedBytes::copy_of(std::string_view("../up")));
  // Neither a stored blob nor a recorded target exists for this link. readlink answers with an
  // empty target, not with an error.
  const Ino nothing = held(add(mount_, "empty-link", INodeType::Symlink, Backing::empty()));
  struct Case {
    const char* what;
    Ino ino;
    std::string target;
  };
  for (const Case& c : {Case{"tree link", link, "README.md"}, Case{"non-UTF-8 tree link", raw, kIoRawTarget},
                        Case{"local link", local, kIoRawTarget}, Case{"made link", made, "../up"},
                        Case{"link without content", nothing, ""}}) {
    auto target = run(ll_->readlink(ll_->reference(c.ino)));
    ASSERT_TRUE(target) << c.what << ": " << target.error().to_string();
    EXPECT_EQ(io_test_text(*target), c.target) << c.what;
  }

  clear();
  for (const char* name : {"README.md", "src"}) {
    auto refused = run(ll_->readlink(ll_->reference(must(mount_, name).attrs.ino)));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(), "invalid argument: inode is not a symlink");
  }
  // The inode's kind alone decides the refusal, so no content is fetched first.
  EXPECT_EQ(count("GetBlob"), 0u);
  // A local node that is no link.
  auto file_node = ephemeral(*ll_).create_file(test::bytes_of("x"), 0644);
  ASSERT_TRUE(file_node);
  // The entry says symlink while its heap node is a regular file. This contradiction inside the
  // layer's own state gets a different error from the invalid argument given for an inode that is
  // no link.
  const Ino odd = held(add(mount_, "odd-link", INodeType::Symlink, Backing::local(*file_node)));
  auto odd_target = run(ll_->readlink(ll_->reference(odd)));
  ASSERT_FALSE(odd_target);
  EXPECT_NE(odd_target.error().to_string().find("itable lookup failed on active inode"), std::string::npos);
}

// Realtime services that, once broken, cannot bring up widgets' watchers:
// a mount of widgets can then no longer be presented.
class BreakableWatchers final : public BasicRepoServices {
 public:
  // Atomic because the test sets it while tasks of the layer may be reading it.
  std::atomic<bool> broken{false};

  platform::Task<bool> realtime_watcher_is_healthy(std::string org, std::string repo) override {
    // Health has to fail together with the two start calls below. If the watchers brought up
    // earlier still counted as healthy, the layer could go on using them and never reach a start
    // that fails.
    if (down(repo)) co_return false;
    co_return co_await BasicRepoServices::realtime_watcher_is_healthy(std::move(org), std::move(repo));
  }
  platform::Task<Result<void, LLError>> start_realtime_watchers(NoluData& data, std::string org,
                                                                std::string repo) override {
    if (down(repo)) co_return make_unexpected(LLError(LLError::Unsupported{"watchers down"}));
    co_return co_await BasicRepoServices::start_realtime_watchers(data, std::move(org), std::move(repo));
  }
  platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(NoluData& data, std::string org,
                                                                                std::string repo) override {
    if (down(repo)) co_return make_unexpected(LLError(LLError::Unsupported{"watchers down"}));
    co_return co_await BasicRepoServices::start_realtime_watchers_without_refresh(data, std::move(org),
                                                                                  std::move(repo));
  }

 private:
  // Only widgets goes down. site, whose tree holds the directory being listed, has to keep
  // working.
  [[nodiscard]] bool down(std::string_view repo) const { return broken.load() && repo == "widgets"; }
};

// A layer with a custom layout: /a mounts site, whose docs/inner is itself
// a directory of site's tree, /a/docs/inner mounts widgets over it, and
// /acme (the organisation's name) mounts tools.
class LayoutListingTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    if (HasFatalFailure()) return;
    auto site = fake_->create_repo("acme", "site", {{"docs/guide.md", "read me\n"}, {"docs/inner/x.txt", "x\n"}});
    ASSERT_TRUE(site) << site.error().to_string();
    ASSERT_TRUE(fake_->create_repo("acme", "tools", {{"t.txt", "t\n"}}));
    NoluConfig c = layout_config(R"({"/a": {"kind": "repo", "name": "site", "mode": "rw"},
                                     "/a/docs/inner": {"kind": "repo", "name": "widgets", "mode": "ro"},
                                     "/acme": {"kind": "repo", "name": "tools", "mode": "ro"}})");
    // layout_config reports a layout that does not parse without stopping, and returns a config
    // that has none. Checking here keeps the tests from running on a layer without its mounts.
    ASSERT_FALSE(HasFailure());
    auto built = run(NoluLL::new_with_runtime_options(std::move(c), TaskSpawner::runtime(), nullptr, services_));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
  }
  void TearDown() override {
    // The layer works against the service owned by the base fixture, so it has to be destroyed
    // before that fixture is torn down.
    ll_.reset();
    ServiceLayerTest::TearDown();
  }
  Ino child(Ino parent, const std::string& name) {
    auto found = run(ll_->lookup(ll_->reference(parent), name));
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    return found ? found->attrs.ino : 0;
  }
  std::vector<std::string> names(Ino dir) {
    const ActiveInodeAddr held = ll_->reference(dir);
    auto handle = run(ll_->opendir(held));
    EXPECT_TRUE(handle) << handle.error().to_string();
    std::vector<std::string> out;
    if (handle) {
      for (const DirEntry& e : run(readdir(*ll_, *handle))) out.push_back(e.name);
    }
    return out;
  }

  std::shared_ptr<BreakableWatchers> services_ = std::make_shared<BreakableWatchers>();
  std::optional<NoluLL> ll_;
};

TEST_F(LayoutListingTest, LayoutChildrenReplaceTheirNamesakesAndOneThatFailsTakesItsNamesakeAlong) {
  // The root: the layout child "acme" stands for the organisation of that
  // name, listed once; sorted by name.
  EXPECT_EQ(names(NoluLL::kRoot), (std::vector<std::string>{"a", "acme"}));
  const Ino a = child(NoluLL::kRoot, "a");
  const Ino docs = child(a, "docs");
  const Ino inner = child(docs, "inner");
  EXPECT_EQ(names(docs), (std::vector<std::string>{"guide.md", "inner"}));
  {
    const ActiveInodeAddr held = ll_->reference(docs);
    auto handle = run(ll_->opendir(held));
    ASSERT_TRUE(handle);
    // The layout child's own attributes, not the tree entry's.
    EXPECT_EQ(handle->entries()[1].attrs.ino, inner);
    EXPECT_EQ(owning_repo_mount(*ll_, inner)->repo, "widgets");
  }

  // widgets can no longer be presented.
  services_->broken = true;
  log::ScopedCapture capture;
  // site's tree still has a directory called inner, but falling back to it would show site's
  // content where the layout puts widgets. The name is left out altogether, and the rest of the
  // listing still succeeds.
  EXPECT_EQ(names(docs), (std::vector<std::string>{"guide.md"}));
  const auto warned = capture->find(log::Level::Warn, kLLIoTarget,
                                    "skipping unrealizable namespace child in directory listing",
                                    {log::field("parent", docs), log::field("name", "inner")});
  // The capture began after the listings that succeeded, so this one warning belongs to the
  // listing above.
  EXPECT_EQ(warned.size(), 1u);
}

// ---- prefix hydration ---------------------------------------------------------------

TEST(HydrationPathsTest, RequestPathsAndTheirBudget) {
  const std::vector<std::string> ab = {"a", "b"};
  const std::optional<HydrationPaths> paths = hydration_paths(ab);
  ASSERT_TRUE(paths);
  // A chain of n components gives n prefixes and n + 1 directories to probe, the empty string
  // being the repository's root. With two ignore file names per directory, two components make 2 +
  // 2 * 3 = 8 request paths, prefixes first.
  EXPECT_EQ(paths->prefixes, (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(paths->probe_dirs, (std::vector<std::string>{"", "a", "a/b"}));
  EXPECT_EQ(paths->request_paths,
            (std::vector<std::string>{"a", "a/b", ".gitignore", ".noluignore", "a/.gitignore", "a/.noluignore",
                                      "a/b/.gitignore", "a/b/.noluignore"}));
  std::size_t total = 0;
  for (const std::string& p : paths->request_paths) total += p.size();
  // The prefixes take 1 + 3 bytes, the root's two ignore files 21, those of a 25 and those of a/b
  // 29. Only the bytes of the paths themselves are counted.
  EXPECT_EQ(total, 79u);

  const std::vector<std::string> none;
  // An empty chain still yields the root's two probes here. It is try_hydrate_prefixes that turns
  // such a chain down before sending anything.
  EXPECT_EQ(hydration_paths(none)->request_paths, (std::vector<std::string>{".gitignore", ".noluignore"}));

  // One component of length L costs 21 + 3L + 23: exactly the budget at
  // L = 21830 (65,534 bytes); two components reach it exactly below.
  auto budget_of = [](const HydrationPaths& p) {
    std::size_t sum = 0;
    for (const std::string& s : p.request_paths) sum += s.size();
    return sum;
  };
  // 21 + (3*10 + 23) + (3*(11 + L) + 23) = 65536  ->  L = 21802.
  const std::vector<std::string> exact = {std::string(10, 'x'), std::string(21802, 'y')};
  const std::optional<HydrationPaths> at_budget = hydration_paths(exact);
  ASSERT_TRUE(at_budget);
  EXPECT_EQ(budget_of(*at_budget), kMaxHydrationRequestBytes);
  // One more byte in the last component appears in three paths and makes the sum 65539. The limit
  // itself is allowed, and anything above it gives no paths at all.
  const std::vector<std::string> over = {std::string(10, 'x'), std::string(21803, 'y')};
  EXPECT_FALSE(hydration_paths(over));
}

class HydrationServiceTest : public IoServiceTest {
 protected:
  using Refs = std::optional<std::vector<ActiveInodeAddr>>;
  // Keeps two outcomes apart. An error fails the test, while an empty optional is the normal
  // answer of a hydration that presented nothing and goes back to the caller to be checked.
  Refs hydrate(std::vector<std::string> components) {
    auto result = run(ll_->try_hydrate_prefixes("acme", "site", std::move(components)));
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? std::move(*result) : Refs{};
  }
};

class HydrationWithIgnoreTest : public HydrationServiceTest {
 protected:
  HydrationWithIgnoreTest() { with_root_ignore_ = true; }
};

TEST_F(HydrationServiceTest, ThreeFreshLevelsArePresentedFromOneBatchStat) {
  Refs refs = hydrate({"src", "a", "b"});
  ASSERT_TRUE(refs);
  // The organisation, the mount, and one reference for each of the three components, from the top
  // down. The loop below therefore starts at index 2, with the mount as the first parent.
  ASSERT_EQ(refs->size(), 5u);
  const nlohmann::json stats = calls("BatchStat");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["request"]["paths"],
            nlohmann::json({"src", "src/a", "src/a/b", ".gitignore", ".noluignore", "src/.gitignore",
                            "src/.noluignore", "src/a/.gitignore", "src/a/.noluignore", "src/a/b/.gitignore",
                            "src/a/b/.noluignore"}));
  EXPECT_EQ((*refs)[0].addr(), *ll_->org_dir_addr("acme"));
  EXPECT_EQ((*refs)[1].addr(), mount_);
  const WallTime created = repo_create_time(*ll_, "acme", "site");
  Ino parent = mount_;
  for (std::size_t i = 2; i < refs->size(); ++i) {
    const InoEntry e = entry((*refs)[i].addr());
    // Its reference, and the count of the directory below it.
    EXPECT_EQ(e.refcount, i + 1 < refs->size() ? 2u : 1u);
    EXPECT_EQ(e.attrs.parent, parent);
    EXPECT_EQ(e.attrs.perm, 0755);
    EXPECT_EQ(e.attrs.kind, INodeType::Directory);
    EXPECT_EQ(e.attrs.crtime, created);
    EXPECT_EQ(e.origin(), mount_);
    EXPECT_EQ(e.backing.kind(), Backing::Kind::Stored);
    parent = e.attrs.ino;
  }
  // A walk finds them all live, asking nothing more.
  clear();
  Ino walked = mount_;
  for (const char* name : {"src", "a", "b"}) walked = must(walked, name).attrs.ino;
  EXPECT_EQ(walked, (*refs)[4].addr());
  EXPECT_EQ(requests(), nlohmann::json::array());

  // Released, the unpinned directories go (the walk's holds aside).
  held_.clear();
  // The number is copied out because the references are gone by the time the table is asked. src
  // also carried a count for the directory below it, so its absence shows that the rest of the
  // chain let go of it too.
  const Ino top = (*refs)[2].addr();
  refs.reset();
  EXPECT_FALSE(inodes(*ll_).itable.contains(top));
}

TEST_F(HydrationServiceTest, ChainsThatDoNotFitPresentNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> components;
    std::size_t batch_stats;
  };
  // The count tells where a chain was turned down: 1 means after the service had answered, 0
  // before anything was sent. The long name would cost 21 + 3 * 30000 + 23 = 90044 bytes, well
  // over the budget of 65536.
  const std::vector<Case> cases = {
      {"a file on the chain", {"src", "a", "file"}, 1},
      {"a missing component", {"src", "nope"}, 1},
      {"a request over the budget", {std::string(30000, 'z')}, 0},
      {"no components", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    EXPECT_FALSE(hydrate(c.components));
    EXPECT_EQ(count("BatchStat"), c.batch_stats);
    // In the first two cases src is a perfectly good directory, yet it is not presented either: a
    // chain is presented whole or not at all.
    EXPECT_FALSE(active_child_inode(*ll_, mount_, "src"));
  }
  // An organisation or repository that is not there: no error.
  for (auto [org, repo] : {std::pair{"nobody", "site"}, std::pair{"acme", "ghost"}}) {
    auto none = run(ll_->try_hydrate_prefixes(org, repo, {"src"}));
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none);
  }
  // A chain whose first directory is live sends nothing.
  must(mount_, "src");
  clear();
  EXPECT_FALSE(hydrate({"src", "a"}));
  EXPECT_EQ(count("BatchStat"), 0u);
}

TEST_F(HydrationServiceTest, ALocalChainPresentsNothing) {
  // The stored tree has a src as well, but a local node at that name is enough to stop the
  // hydration before it asks the service.
  ASSERT_TRUE(EphemeralHeap::add_child(heap_root(), "src", EphemeralHeap::create_dir(0755)));
  EXPECT_FALSE(hydrate({"src", "a"}));
  EXPECT_EQ(count("BatchStat"), 0u);
}

TEST_F(HydrationWithIgnoreTest, AnIgnoreFileInTheRootPresentsNothing) {
  EXPECT_FALSE(hydrate({"src", "a"}));
  // The ignore file is discovered by the probes that travel in the same request as the prefixes,
  // so one call is spent. Its rule, *.log, does not match src; the presence of the file is what
  // stops the hydration.
  EXPECT_EQ(count("BatchStat"), 1u);
  EXPECT_FALSE(active_child_inode(*ll_, mount_, "src"));
}

TEST_F(HydrationServiceTest, LosingANumberToAnotherPresentationReleasesWhatWasInserted) {
  // Hydration will number src as the name index does; an entry already
  // stands under the number src/a will get.
  const Ino src = allocate_or_reuse_ino(*ll_, mount_, "src");
  const Ino a = held(add(src, "a", INodeType::Directory, Backing::empty()));
  // src has a number but no entry yet. The hydration can therefore insert it, and meets the taken
  // number only one level further down.
  ASSERT_FALSE(inodes(*ll_).itable.contains(src));
  EXPECT_FALSE(hydrate({"src", "a", "b"}));
  EXPECT_EQ(count("BatchStat"), 1u);
  // src was inserted and counted, then released with the result: evicted.
  EXPECT_FALSE(inodes(*ll_).itable.contains(src));
  // The entry that was there first is left as it was, with its empty backing and not the stored
  // tree of src/a.
  EXPECT_EQ(entry(a).backing, Backing::empty());
}

TEST_F(HydrationServiceTest, AnAnswerForAStateThatMovedDuringTheCallIsRefused) {
  // Holding the call fixes the order: the question is asked about the old state, the edit is
  // published, and only then does the answer arrive.
  fault({{"method", "BatchStat"}, {"action", "hold"}, {"count", 1}});
  auto pending = platform::spawn(ll_->try_hydrate_prefixes("acme", "site", {"src", "a"}));
  ASSERT_TRUE(fake_->wait_for("held", "BatchStat"));
  // The checkout advances while the call is out.
  modify_file(*ll_, "site", "README.md", "changed\n");
  ASSERT_TRUE(fake_->control("/release"));
  auto result = platform::testing::join_blocking(std::move(pending));
  ASSERT_TRUE(result && *result) << (*result).error().to_string();
  // The edit touched README.md alone, so src and src/a are the same in both states. The answer is
  // refused because the checkout moved, without regard to whether it would still fit.
  EXPECT_FALSE(**result);
  EXPECT_FALSE(active_child_inode(*ll_, mount_, "src"));
}

TEST_F(IoServiceTest, InsertCountedCountsOnceOrRefusesATakenNumber) {
  NoluLL& ll = *ll_;
  const Ino ino = allocate_or_reuse_ino(ll, NoluLL::kRoot, "fresh");
  // Builds an equal entry afresh for each of the two attempts, both under the same number.
  auto make = [&] {
    return InoEntry::create(ino, "fresh", INode{NoluLL::kRoot, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory},
                            Backing::empty(), std::nullopt, false);
  };
  std::optional<ActiveInodeAddr> first = ActiveInodeAddr::insert_counted(make(), inodes(ll));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->counted());
  EXPECT_EQ(inodes(ll).itable.get(ino)->refcount, 1u);
  EXPECT_FALSE(ActiveInodeAddr::insert_counted(make(), inodes(ll)));
  // The refused insertion must not touch the count of the entry already there. Had it raised the
  // count to 2, releasing `first` would leave 1 and the entry would stay in the table.
  EXPECT_EQ(inodes(ll).itable.get(ino)->refcount, 1u);
  first.reset();
  EXPECT_FALSE(inodes(ll).itable.contains(ino));
}

}  // namespace
}  // namespace nolu::core
