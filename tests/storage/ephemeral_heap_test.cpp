/*
 * Tests a per-repository tree of files, directories and symlinks whose file bytes live in chunk
 * storage under a directory. Nodes are made unlinked, attached to a parent by name, and found
 * again by walking a path from the repository's root. Handles compare by node identity, so many
 * checks ask whether two routes lead to the same node rather than whether contents match. The
 * fixture gives a test its own scratch directory and heap, and tests that look up "a/f" must call
 * populate() first. The final test stands outside the fixture because it has to destroy the heap
 * while still holding a node.
 */
#include "ephemeral_heap/ephemeral_heap.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fallocate_failure.hpp"
#include "storage_test_util.hpp"

namespace nolu::core {
namespace {

namespace fs = std::filesystem;
using testing::as_bytes;
using testing::ScratchDir;
using Heap = EphemeralHeap;

// The storage failure test writes a multiple of this size, so that its write has to ask the file
// system for more space.
constexpr std::uint64_t kBase = 1024 * 1024;

std::string text(const std::optional<platform::SharedBytes>& bytes) {
  return bytes ? std::string(bytes->as_string_view()) : std::string("<none>");
}

class EphemeralHeapTest : public ::testing::Test {
 protected:
  EphemeralHeapTest() : heap_(make()) {}

  // Runs from the constructor's initialiser and must return a heap, so a fatal gtest assertion,
  // which needs a void function, cannot be used; it records the failure and aborts. A second call
  // while heap_ is alive opens the same directory again.
  Heap make() {
    auto heap = Heap::create(scratch_ / "heap_chunks", kBase);
    if (!heap) {
      ADD_FAILURE() << heap.error().to_string();
      std::abort();
    }
    return std::move(*heap);
  }

  // The node has no parent yet: until a caller links it with add_child, the returned handle is the
  // way to reach it.
  ActiveEphemeralId file(std::string_view contents, std::uint16_t perm = 0644) {
    auto node = heap_.create_file(as_bytes(contents), perm);
    EXPECT_TRUE(node);
    return *node;
  }

  // o/r: a/ (0700) holding f ("hello") and link -> "target"
  void populate() {
    // Asking for the root also creates it on first use. "a" can be linked before it is filled
    // because handles share the node, so children added later show up under the root too.
    ActiveEphemeralId root = heap_.repo_root("o", "r");
    ActiveEphemeralId a = Heap::create_dir(0700);
    ASSERT_TRUE(Heap::add_child(root, "a", a));
    ASSERT_TRUE(Heap::add_child(a, "f", file("hello")));
    auto link = heap_.create_symlink(as_bytes("target"));
    ASSERT_TRUE(link);
    ASSERT_TRUE(Heap::add_child(a, "link", *link));
  }

  // Must stay declared before heap_: make() reads it while heap_ is being initialised, and reverse
  // destruction order removes the heap before its directory.
  ScratchDir scratch_;
  Heap heap_;
};

TEST_F(EphemeralHeapTest, ResolvesPathsIgnoringExtraSeparators) {
  populate();
  const ActiveEphemeralId f = heap_.resolve_path("o", "r", "a/f");
  ASSERT_NE(f, nullptr);
  struct Case {
    const char* path;
    const char* found;  // "f", "root" or nullptr
  };
  // Empty components are skipped, so "a//f" walks a, then f, and "///" has nothing to walk and
  // yields the root. "." and ".." get no special meaning: "a/./f" is not found although "a/f" is.
  // "a/f/x" fails because a file has no children.
  for (const Case& c : {Case{"/a/f", "f"}, Case{"a//f", "f"}, Case{"a/f/", "f"}, Case{"", "root"}, Case{"///", "root"},
                        Case{"a/f/x", nullptr}, Case{"missing", nullptr}, Case{"a/./f", nullptr},
                        Case{"a/../a/f", nullptr}}) {
    const ActiveEphemeralId got = heap_.resolve_path("o", "r", c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      EXPECT_EQ(got, std::string(c.found) == "f" ? f : heap_.repo_root("o", "r")) << c.path;
    }
  }
}

TEST_F(EphemeralHeapTest, AnUnknownRepositoryGetsAnEmptyRoot) {
  const ActiveEphemeralId root = heap_.resolve_path("o", "new", "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Heap::meta(root), (EphemeralMeta{0755, EphemeralKind::Dir, 0}));
  EXPECT_EQ(heap_.resolve_path("o", "new", "x"), nullptr);
  // A root exists by now, yet the answer is false: it depends on the root having children, not on
  // the root being there.
  EXPECT_FALSE(heap_.has_repo_entries("o", "new"));
  EXPECT_FALSE(heap_.has_repo_entries("o", "never-seen"));
  // The root handed out by resolve_path was registered, not a temporary, so a later request
  // returns the same node.
  EXPECT_EQ(heap_.repo_root("o", "new"), root);
}

TEST_F(EphemeralHeapTest, WritesLengthenWithZerosAndOverwriteInPlace) {
  using namespace std::string_literals;
  struct Case {
    std::string initial;
    std::uint64_t offset;
    std::string data;
    std::string expected;
  };
  // Writing at 5 into an empty file fills bytes 0 to 4 with zeros. Expected values with zeros need
  // the s suffix, since a plain literal would end at the first one. An empty write returns 0 and
  // leaves the length at 3.
  for (const Case& c : {Case{"", 5, "abc", "\0\0\0\0\0abc"s}, Case{"wxyz", 1, "AB", "wABz"},
                        Case{"ab", 2, "cd", "abcd"}, Case{"ab", 4, "z", "ab\0\0z"s}, Case{"abc", 1, "", "abc"}}) {
    const ActiveEphemeralId node = file(c.initial);
    auto written = heap_.write_file(node, c.offset, as_bytes(c.data));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.data.size());
    EXPECT_EQ(text(Heap::read_file(node)), c.expected) << c.initial << " @" << c.offset;
  }
}

TEST_F(EphemeralHeapTest, TruncationShortensThenZeroExtends) {
  const ActiveEphemeralId node = file("0123456789");
  ASSERT_TRUE(heap_.truncate_file(node, 4));
  // Growing from 4 back to 6 must expose zeros, not the old '4' and '5' that the first truncation
  // cut off.
  ASSERT_TRUE(heap_.truncate_file(node, 6));
  EXPECT_EQ(text(Heap::read_file(node)), std::string("0123\0\0", 6));
}

TEST_F(EphemeralHeapTest, RangeReadsClipToTheFile) {
  populate();
  const ActiveEphemeralId f = heap_.resolve_path("o", "r", "a/f");
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
    const char* expected;
  };
  // Offset 3 with size 100 leaves 5 - 3 = 2 bytes, "lo". Offset 2 plus kAll would wrap to 1 in 64
  // bits, so the clipping must not rely on that plain sum. Reading at or past the end gives empty
  // bytes; nullopt is kept for the wrong node kind.
  for (const Case& c : {Case{1, 3, "ell"}, Case{3, 100, "lo"}, Case{5, 1, ""}, Case{50, 1, ""}, Case{0, kAll, "hello"},
                        Case{2, kAll, "llo"}, Case{0, 0, ""}}) {
    EXPECT_EQ(text(Heap::read_file_range(f, c.offset, c.size)), c.expected) << c.offset << "+" << c.size;
  }
  EXPECT_EQ(Heap::read_file_range(heap_.resolve_path("o", "r", "a"), 0, 1), std::nullopt);
  EXPECT_EQ(Heap::read_file(heap_.resolve_path("o", "r", "a/link")), std::nullopt);
  EXPECT_EQ(text(Heap::read_symlink(heap_.resolve_path("o", "r", "a/link"))), "target");
  EXPECT_EQ(Heap::read_symlink(f), std::nullopt);
}

TEST_F(EphemeralHeapTest, MetaAndPermissions) {
  populate();
  const ActiveEphemeralId a = heap_.resolve_path("o", "r", "a");
  ASSERT_TRUE(Heap::add_child(a, "g", file("")));
  // The size field depends on the kind: number of children here (f, link and g), target length for
  // a symlink, byte length for a file.
  EXPECT_EQ(Heap::meta(a), (EphemeralMeta{0700, EphemeralKind::Dir, 3}));
  const ActiveEphemeralId link = heap_.resolve_path("o", "r", "a/link");
  EXPECT_EQ(Heap::meta(link), (EphemeralMeta{0777, EphemeralKind::Symlink, 6}));
  // Changing a symlink's permissions is silently ignored; it stays at 0777.
  Heap::set_permissions(link, 0600);
  EXPECT_EQ(Heap::meta(link).perm, 0777);
  const ActiveEphemeralId f = heap_.resolve_path("o", "r", "a/f");
  Heap::set_permissions(f, 0600);
  EXPECT_EQ(Heap::meta(f), (EphemeralMeta{0600, EphemeralKind::File, 5}));

  auto listed = Heap::list_dir(a);
  ASSERT_EQ(listed.size(), 3u);
  // Sorted first so that the indexes below do not depend on the listing order.
  std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(listed[0].name, "f");
  EXPECT_EQ(listed[0].node, f);
  EXPECT_EQ(listed[0].size, 5u);
  EXPECT_EQ(listed[1].name, "g");
  EXPECT_EQ(listed[2].kind, EphemeralKind::Symlink);
  EXPECT_EQ(listed[2].perm, 0777);
  EXPECT_TRUE(Heap::list_dir(f).empty());
  const auto found = Heap::find_child(a, "f");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, f);
  EXPECT_EQ(found->kind, EphemeralKind::File);
  EXPECT_FALSE(Heap::find_child(a, "nope"));
  EXPECT_FALSE(Heap::find_child(f, "f"));
}

TEST_F(EphemeralHeapTest, LinkingRacesAgreeAndReplacedNodesLiveOn) {
  const ActiveEphemeralId dir = Heap::create_dir(0755);
  const ActiveEphemeralId first = file("first");
  const ActiveEphemeralId second = file("second");
  // The result is the node that holds the name after the call, so a caller that comes second
  // receives the first one's node and can go on with it.
  auto a = Heap::add_child_if_absent(dir, "n", first);
  auto b = Heap::add_child_if_absent(dir, "n", second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, first);
  EXPECT_EQ(*b, first);
  EXPECT_EQ(Heap::list_dir(dir).size(), 1u);

  // Unlike the variant above, this replaces an existing entry.
  ASSERT_TRUE(Heap::add_child(dir, "n", second));
  EXPECT_EQ(Heap::find_child(dir, "n")->node, second);
  EXPECT_EQ(text(Heap::read_file(first)), "first");  // unlinked, still usable

  EXPECT_EQ(Heap::remove_child(dir, "n"), second);
  EXPECT_EQ(Heap::remove_child(dir, "n"), nullptr);
  EXPECT_EQ(Heap::remove_child(first, "n"), nullptr);
}

TEST_F(EphemeralHeapTest, ClearingARepositoryKeepsHeldNodesAlive) {
  populate();
  const ActiveEphemeralId f = heap_.resolve_path("o", "r", "a/f");
  const ActiveEphemeralId old_root = heap_.repo_root("o", "r");
  EXPECT_TRUE(heap_.has_repo_entries("o", "r"));
  heap_.clear_repo("o", "r");
  EXPECT_FALSE(heap_.has_repo_entries("o", "r"));
  EXPECT_EQ(text(Heap::read_file(f)), "hello");
  const ActiveEphemeralId new_root = heap_.repo_root("o", "r");
  // old_root is still held here, so the new root cannot match it merely by reusing freed memory.
  EXPECT_NE(new_root, old_root);
  EXPECT_TRUE(Heap::list_dir(new_root).empty());
  heap_.clear_repo("o", "absent");  // nothing to do
}

TEST_F(EphemeralHeapTest, WrongKindsAndOverflowsAreRefusedWithoutChange) {
  populate();
  const ActiveEphemeralId dir = heap_.resolve_path("o", "r", "a");
  const ActiveEphemeralId f = heap_.resolve_path("o", "r", "a/f");
  const std::string wrong = "ephemeral heap: wrong node kind for operation";
  EXPECT_EQ(heap_.write_file(dir, 0, as_bytes("x")).error().to_string(), wrong);
  EXPECT_EQ(heap_.truncate_file(dir, 1).error().to_string(), wrong);
  EXPECT_EQ(Heap::add_child(f, "x", file("")).error().to_string(), wrong);
  EXPECT_EQ(Heap::add_child_if_absent(f, "x", file("")).error().debug_string(), "WrongNodeKind");

  // The end would be (2^64 - 2) + 3, which wraps to 1; the write must be refused before any byte
  // changes.
  auto overflow = heap_.write_file(f, std::numeric_limits<std::uint64_t>::max() - 1, as_bytes("abc"));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "write offset overflow");
  EXPECT_EQ(text(Heap::read_file(f)), "hello");
}

TEST_F(EphemeralHeapTest, StorageFailuresLeaveTheFileAsItWas) {
  const ActiveEphemeralId f = file("keep");
  const std::string big(4 * kBase, 'b');
  {
    // Space allocation fails with ENOSPC until the closing brace destroys this object, covering
    // the write, the truncation and the creation.
    testing::FallocateFailure full(ENOSPC);
    auto refused = heap_.write_file(f, 2, as_bytes(big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EphemeralHeapError::Kind::Heap);
    EXPECT_EQ(refused.error().io_error()->code(), std::errc::no_space_on_device);
    // rfind with position 0 tests for a prefix; 28 is ENOSPC on Linux.
    EXPECT_EQ(refused.error().debug_string().rfind("Heap(Os { code: 28", 0), 0u) << refused.error().debug_string();
    EXPECT_FALSE(heap_.truncate_file(f, big.size()));
    EXPECT_FALSE(heap_.create_file(as_bytes(big), 0644));
  }
  EXPECT_EQ(text(Heap::read_file(f)), "keep");
  // The same write succeeds once space is available, giving 2 + 4194304 bytes, so the earlier
  // refusal left the node usable.
  ASSERT_TRUE(heap_.write_file(f, 2, as_bytes(big)));
  EXPECT_EQ(Heap::meta(f).size, 2 + big.size());
}

TEST_F(EphemeralHeapTest, ARootIsCreatedOnceUnderContention) {
  std::vector<ActiveEphemeralId> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop goes on changing it. The threads write to separate,
    // already allocated slots, so no lock is needed, and the joins come before the reads.
    threads.emplace_back([&, i] { seen[i] = heap_.repo_root("o", "contended"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& root : seen) EXPECT_EQ(root, seen.front());
}

TEST_F(EphemeralHeapTest, ASecondHeapOnTheSameDirectoryUsesAPrivateOne) {
  populate();
  Heap second = make();
  // The first heap is still alive on that path, so the second must settle elsewhere and leave the
  // first one's contents intact.
  EXPECT_NE(second.mmap_heap().dir(), heap_.mmap_heap().dir());
  EXPECT_EQ(text(Heap::read_file(heap_.resolve_path("o", "r", "a/f"))), "hello");
}

TEST(EphemeralHeapLifetime, DroppingTheHeapRemovesItsChunksWhileHeldNodesCanStillBeDropped) {
  ScratchDir scratch;
  // Declared outside the block so that it outlives the heap created there.
  ActiveEphemeralId held;
  {
    auto heap = Heap::create(scratch / "heap_chunks", kBase);
    ASSERT_TRUE(heap);
    auto node = heap->create_file(as_bytes("outlives"), 0644);
    ASSERT_TRUE(node);
    held = *node;
    ASSERT_TRUE(Heap::add_child(heap->repo_root("o", "r"), "f", held));
  }
  EXPECT_FALSE(fs::exists(scratch / "heap_chunks"));
  held.reset();  // frees into a heap that is gone: nothing happens
}

}  // namespace
}  // namespace nolu::core
