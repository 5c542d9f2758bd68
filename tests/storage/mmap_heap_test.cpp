#include "mmap_heap/mmap_heap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <variant>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "byte_fill.hpp"
#include "fallocate_failure.hpp"
#include "small_fs.hpp"
#include "storage_test_util.hpp"

namespace nolu::core {
namespace {

namespace fs = std::filesystem;
using testing::as_bytes;
using testing::as_string;
using testing::mode_of;
using testing::ScratchDir;
using testing::write_file;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

MmapHeap make_heap(const fs::path& dir, std::uint64_t base) {
  auto heap = MmapHeap::create(dir, base);
  if (!heap) {
    ADD_FAILURE() << heap.error().to_string();
    std::abort();
  }
  return std::move(*heap);
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs body(t, failure) on `n` threads at once; each thread's failure ("" for
// none) once all are done.
template <class Body>
std::vector<std::string> on_threads(int n, Body body) {
  std::vector<std::string> failures(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back([&, t] { body(t, failures[static_cast<std::size_t>(t)]); });
  for (auto& th : threads) th.join();
  return failures;
}

// A heap costs nothing until it holds something: creating one only takes
// its directory (removing what an earlier heap left there); the first
// chunk, of the base length, comes with the first contents.
TEST(MmapHeap, StartsWithoutChunksAndMakesTheFirstWhenFirstWritten) {
  ScratchDir scratch;
  fs::create_directory(scratch / "heap");
  write_file(scratch / "heap/chunk_0.bin", "stale");
  write_file(scratch / "heap/chunk_3.bin", "stale");
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  EXPECT_EQ(files_in(scratch / "heap"), std::vector<std::string>{});
  EXPECT_EQ(heap.chunk_count(), 0u);
  auto empty = heap.make_vec({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(heap.chunk_count(), 0u);

  auto vec = heap.make_vec(as_bytes("first"));
  ASSERT_TRUE(vec);
  EXPECT_EQ(files_in(scratch / "heap"), std::vector<std::string>{"chunk_0.bin"});
  EXPECT_EQ(fs::file_size(scratch / "heap/chunk_0.bin"), 64 * kKiB);
  EXPECT_EQ(mode_of(scratch / "heap/chunk_0.bin"), 0600u);
  EXPECT_EQ(heap.chunk_count(), 1u);
  EXPECT_EQ(as_string(vec->bytes()), "first");
}

TEST(MmapHeap, ABaseTooSmallForTheAllocatorIsRefused) {
  ScratchDir scratch;
  auto heap = MmapHeap::create(scratch / "heap", 256);
  ASSERT_FALSE(heap);
  EXPECT_TRUE(heap.error().is_other());
  EXPECT_NE(heap.error().to_string().find("too small for the allocator's metadata"), std::string::npos);
  EXPECT_EQ(files_in(scratch.path()), std::vector<std::string>{});  // nothing left behind
  EXPECT_TRUE(MmapHeap::create(scratch / "heap", SpanAllocator::min_span_length(true)));
}

TEST(MmapHeap, MakeVecCopiesWithAMinimumCapacity) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  auto empty = heap.make_vec({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->capacity(), 0u);
  EXPECT_EQ(heap.stats().allocated_blocks, 0u);

  auto three = heap.make_vec(as_bytes("abc"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(three->capacity(), 8u);
  EXPECT_EQ(as_string(three->bytes()), "abc");
  EXPECT_EQ(heap.chunk_count(), 1u);
}

// Capacity is what has disk reserved: the target, or an eighth beyond the
// capacity when that is more (so appends rarely come back for more).
TEST(MmapHeap, EnsureCapacityReservesALittleAheadAndKeepsTheContents) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  struct Case {
    std::uint64_t initial;  // bytes in the vector (its capacity too, when >= 8)
    std::uint64_t target;
    std::uint64_t capacity;
  };
  for (const Case& c : {Case{100, 150, 150}, Case{0, 5, 8}, Case{100, 100, 100}, Case{100, 50, 100},
                        Case{100, 1000, 1000}, Case{800, 801, 900}}) {
    const std::string text(c.initial, 'x');
    auto vec = heap.make_vec(as_bytes(text));
    ASSERT_TRUE(vec);
    ASSERT_TRUE(heap.ensure_capacity(*vec, c.target));
    EXPECT_EQ(vec->capacity(), c.capacity) << c.initial << " -> " << c.target;
    EXPECT_EQ(as_string(vec->bytes()), text);
  }
}

TEST(MmapHeap, ChunkSizes) {
  struct Case {
    std::uint64_t need;
    std::uint64_t base;
    std::uint64_t size;
  };
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : {Case{1 * kMiB, 64 * kMiB, 64 * kMiB}, Case{50 * kMiB, 64 * kMiB, 64 * kMiB},
                        Case{60 * kMiB, 64 * kMiB, 128 * kMiB}, Case{100 * kMiB, 64 * kMiB, 128 * kMiB},
                        Case{3 * kGiB, 2 * kGiB, 4 * kGiB}, Case{0, 64 * kMiB, 64 * kMiB}, Case{kMax, 1, kMax}}) {
    EXPECT_EQ(MmapHeap::chunk_size(c.need, c.base), c.size) << c.need;
  }
}

TEST(MmapHeap, AReservationBeyondTheFirstChunkAddsANumberedChunk) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  auto first = heap.make_vec(as_bytes("in chunk 0"));
  ASSERT_TRUE(first);
  auto vec = heap.make_vec({});
  ASSERT_TRUE(vec);
  ASSERT_TRUE(heap.ensure_capacity(*vec, 100 * kKiB));
  EXPECT_EQ(vec->capacity(), 100 * kKiB);
  EXPECT_EQ(heap.chunk_count(), 2u);
  ASSERT_TRUE(fs::exists(scratch / "heap/chunk_1.bin"));
  EXPECT_EQ(fs::file_size(scratch / "heap/chunk_1.bin"), 256 * kKiB);
  ASSERT_TRUE(heap.grow(1));
  EXPECT_TRUE(fs::exists(scratch / "heap/chunk_2.bin"));
}

TEST(MmapHeap, AVectorKeepsGrowingPastHalfAChunk) {
  // A vector of 32 KiB that must hold one byte more moves to a block of
  // 64 KiB: the chunk added for it must hold that block, not just the
  // target.
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  const std::string half(32 * kKiB, 'h');
  auto vec = heap.make_vec(as_bytes(half));
  ASSERT_TRUE(vec);
  ASSERT_TRUE(heap.ensure_capacity(*vec, 32 * kKiB + 1)) << "growth past half a chunk";
  EXPECT_EQ(vec->capacity(), 36 * kKiB);

  // And on, by appends, to many times the base size.
  std::string expected = half;
  const std::string piece(1000, 'p');
  while (expected.size() < 4 * kMiB) {
    ASSERT_TRUE(heap.ensure_capacity(*vec, expected.size() + piece.size())) << expected.size();
    ASSERT_TRUE(vec->write_at(vec->size(), as_bytes(piece)));
    expected += piece;
  }
  EXPECT_EQ(as_string(vec->bytes()), expected);
  EXPECT_EQ(heap.check(), std::nullopt);
}

TEST(MmapHeap, AFailedGrowthLeavesNoFileAndTheHeapCanGrowAgain) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  auto first = heap.make_vec(as_bytes("in chunk 0"));
  ASSERT_TRUE(first);
  // Far beyond what a file or the address space can hold.
  auto huge = heap.grow(std::uint64_t{1} << 50);
  ASSERT_FALSE(huge);
  EXPECT_FALSE(huge.error().is_other()) << huge.error().to_string();
  EXPECT_EQ(files_in(scratch / "heap"), std::vector<std::string>{"chunk_0.bin"});
  EXPECT_EQ(heap.chunk_count(), 1u);
  ASSERT_TRUE(heap.grow(1));
  EXPECT_TRUE(fs::exists(scratch / "heap/chunk_1.bin"));

  auto vec = heap.make_vec({});
  ASSERT_TRUE(vec);
  EXPECT_FALSE(heap.ensure_capacity(*vec, std::uint64_t{1} << 50));
  EXPECT_EQ(vec->capacity(), 0u);
}

TEST(MmapHeap, RunningOutOfDiskIsAnErrorNotAFault) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 4 * kMiB);
  const std::string big(1 * kMiB, 'b');
  {
    testing::FallocateFailure full(ENOSPC);
    // Not even the first chunk can be had.
    auto first = heap.make_vec(as_bytes("first"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code(), std::errc::no_space_on_device) << first.error().to_string();
    EXPECT_EQ(heap.chunk_count(), 0u);
    EXPECT_EQ(files_in(scratch / "heap"), std::vector<std::string>{});
  }
  auto first = heap.make_vec(as_bytes("first"));
  ASSERT_TRUE(first);
  {
    testing::FallocateFailure full(ENOSPC);
    auto refused = heap.make_vec(as_bytes(big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::errc::no_space_on_device) << refused.error().to_string();
    // A full disk is not a reason to add chunks.
    EXPECT_EQ(heap.chunk_count(), 1u);
    // What fits in the space reserved before still works.
    auto small = heap.make_vec(as_bytes("small"));
    ASSERT_TRUE(small);
    EXPECT_EQ(as_string(small->bytes()), "small");
    EXPECT_EQ(heap.check(), std::nullopt);
  }
  auto later = heap.make_vec(as_bytes(big));
  ASSERT_TRUE(later);
  EXPECT_EQ(as_string(later->bytes()), big);
}

// ext4 keeps the blocks of a posix_fallocate that runs out of space; the
// heap must give them back, or every other program on the disk fails next.
TEST(MmapHeapOnASmallDisk, AFailedReservationGivesBackWhatItTook) {
  auto mounted = nolu::testing::SmallFs::mount(nolu::testing::SmallFs::Kind::Ext4, 256 * kMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
  const nolu::testing::SmallFs& disk = *std::get<std::unique_ptr<nolu::testing::SmallFs>>(mounted);
  MmapHeap heap = make_heap(disk / "heap", 1 * kMiB);
  auto vec = heap.make_vec(as_bytes("x"));
  ASSERT_TRUE(vec);
  const std::uint64_t before = disk.free_bytes();
  ASSERT_LT(before, 300 * kMiB);

  auto refused = heap.ensure_capacity(*vec, 300 * kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), std::errc::no_space_on_device) << refused.error().to_string();
  EXPECT_EQ(as_string(vec->bytes()), "x");
  // The chunk added for the request keeps only its bookkeeping granule.
  EXPECT_GE(disk.free_bytes() + kMiB, before);

  // The space is there for the next writer: another program, or the heap.
  {
    std::ofstream other(disk / "other", std::ios::binary);
    const std::string block(kMiB, 'o');
    for (std::uint64_t i = 0; i < before / kMiB / 2; ++i) other.write(block.data(), static_cast<std::streamsize>(block.size()));
    other.flush();
    EXPECT_TRUE(other.good());
  }
  fs::remove(disk / "other");
  EXPECT_TRUE(heap.ensure_capacity(*vec, before / 2));
  EXPECT_EQ(heap.check(), std::nullopt);
}

// A full disk, then half the contents forgotten: the freed blocks are
// reserved already, so new contents of their size must go there rather
// than fail on a larger block that would need new disk space.
TEST(MmapHeapOnASmallDisk, FreedSpaceServesNewContentsOnAFullDisk) {
  auto mounted = nolu::testing::SmallFs::mount(nolu::testing::SmallFs::Kind::Tmpfs, 8 * kMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
  const nolu::testing::SmallFs& disk = *std::get<std::unique_ptr<nolu::testing::SmallFs>>(mounted);
  // The write-back buffer's base size: one sparse chunk far larger than the
  // disk, so its unreserved rest stays the largest free block.
  MmapHeap heap = make_heap(disk / "heap", 64 * kMiB);
  const std::string entry(1000, 'e');
  std::vector<HeapVec> vecs;
  for (;;) {
    auto vec = heap.make_vec(as_bytes(entry));
    if (!vec) {
      EXPECT_EQ(vec.error().code(), std::errc::no_space_on_device) << vec.error().to_string();
      break;
    }
    vecs.push_back(std::move(*vec));
    ASSERT_LT(vecs.size(), 100'000u) << "the disk never filled";
  }
  ASSERT_GT(vecs.size(), 4000u);
  std::size_t forgotten = 0;
  for (std::size_t i = 0; i < vecs.size(); i += 2, ++forgotten) vecs[i] = HeapVec();

  std::size_t refilled = 0;
  for (std::size_t i = 0; i < forgotten; ++i) {
    auto vec = heap.make_vec(as_bytes(entry));
    if (!vec) break;
    ++refilled;
    vecs.push_back(std::move(*vec));
  }
  EXPECT_EQ(refilled, forgotten);
  EXPECT_EQ(heap.check(), std::nullopt);
}

// One file appended to in 128 KiB pieces, as a program writing it does,
// until it holds half the free space of the disk. Growth extends the block
// in place while the space after it is free, and reserves only what the
// contents need (not the whole doubled block), so the disk never runs out
// first and the disk used stays within twice the contents plus one chunk.
TEST(MmapHeapOnASmallDisk, AppendsGrowAFileToHalfTheFreeSpace) {
  auto mounted = nolu::testing::SmallFs::mount(nolu::testing::SmallFs::Kind::Tmpfs, 200 * kMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
  const nolu::testing::SmallFs& disk = *std::get<std::unique_ptr<nolu::testing::SmallFs>>(mounted);
  const std::uint64_t used_before = disk.used_bytes();
  const std::uint64_t half_free = disk.free_bytes() / 2;
  constexpr std::uint64_t kChunk = 64 * kMiB;  // the write-back buffer's
  MmapHeap heap = make_heap(disk / "heap", kChunk);
  auto vec = heap.make_vec({});
  ASSERT_TRUE(vec);
  std::vector<std::uint8_t> piece(128 * kKiB);
  for (std::uint64_t n = 0; vec->size() + piece.size() <= half_free; ++n) {
    const std::uint64_t end = vec->size() + piece.size();
    auto grown = heap.ensure_capacity(*vec, end);
    ASSERT_TRUE(grown) << "at " << vec->size() << " bytes: " << grown.error().to_string();
    std::fill(piece.begin(), piece.end(), static_cast<std::uint8_t>(n));
    ASSERT_TRUE(vec->write_at(vec->size(), piece));
    const std::uint64_t used = disk.used_bytes() - used_before;
    ASSERT_LE(used, 2 * end + kChunk) << "at " << end << " bytes";
  }
  EXPECT_GE(vec->size(), half_free - piece.size());
  for (std::uint64_t at = 0; at < vec->size(); at += piece.size()) {
    ASSERT_EQ(vec->bytes()[at], static_cast<std::uint8_t>(at / piece.size())) << at;
  }
  EXPECT_EQ(heap.check(), std::nullopt);
}

// Chunks frees leave without contents are unmapped, closed and removed,
// their disk given back, but for one spare, which keeps its disk up to the
// heap's base size and which the next allocations take instead of a new
// file.
TEST(MmapHeapOnASmallDisk, ChunksLeftEmptyAreReleasedButOneSpare) {
  auto mounted = nolu::testing::SmallFs::mount(nolu::testing::SmallFs::Kind::Tmpfs, 256 * kMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
  const nolu::testing::SmallFs& disk = *std::get<std::unique_ptr<nolu::testing::SmallFs>>(mounted);
  const std::uint64_t used_before = disk.used_bytes();
  MmapHeap heap = make_heap(disk / "heap", 1 * kMiB);
  auto kept = heap.make_vec(as_bytes("kept in the first chunk"));
  ASSERT_TRUE(kept);
  // Each 3 MiB vector takes a 4 MiB chunk of its own.
  const std::string big(3 * kMiB, 'b');
  std::vector<HeapVec> vecs;
  for (int i = 0; i < 20; ++i) {
    auto vec = heap.make_vec(as_bytes(big));
    ASSERT_TRUE(vec) << vec.error().to_string();
    vecs.push_back(std::move(*vec));
  }
  ASSERT_EQ(heap.chunk_count(), 21u);
  ASSERT_GE(disk.used_bytes() - used_before, 60 * kMiB);

  vecs.clear();
  EXPECT_EQ(heap.chunk_count(), 2u);
  EXPECT_EQ(files_in(disk / "heap").size(), 2u);
  // The first chunk, and the spare's first 1 MiB and closing granule.
  EXPECT_LE(disk.used_bytes() - used_before, 2 * kMiB + 256 * kKiB);
  EXPECT_EQ(as_string(kept->bytes()), "kept in the first chunk");

  // The next allocation too large for the first chunk takes the spare.
  auto again = heap.make_vec(as_bytes(big));
  ASSERT_TRUE(again);
  EXPECT_EQ(as_string(again->bytes()), big);
  EXPECT_EQ(files_in(disk / "heap").size(), 2u);
  EXPECT_EQ(heap.check(), std::nullopt);
}

// Allocations of ever larger sizes, each size class dropped before the
// next: every class leaves chunks without contents behind. Run in a child
// process allowed few file descriptors: each chunk holds one, and keeping
// empty chunks runs out of them ("too many open files").
TEST(MmapHeap, MixedSizesDoNotExhaustFileDescriptors) {
  ScratchDir scratch;
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::size_t open_fds = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_fds;
    const rlimit limit{open_fds + 32, open_fds + 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    auto heap = MmapHeap::create(scratch / "heap", 64 * kKiB);
    if (!heap) ::_exit(4);
    for (int round = 0; round < 3; ++round) {
      for (std::uint64_t size = 16 * kKiB; size <= 1 * kMiB; size *= 4) {
        const std::string text(size, 'm');
        std::vector<HeapVec> vecs;
        for (int i = 0; i < 12; ++i) {
          auto vec = heap->make_vec(as_bytes(text));
          if (!vec) {
            std::fprintf(stderr, "round %d, %llu bytes: %s (%zu chunks)\n", round,
                         static_cast<unsigned long long>(size), vec.error().to_string().c_str(), heap->chunk_count());
            ::_exit(1);
          }
          vecs.push_back(std::move(*vec));
        }
      }
    }
    ::_exit(heap->check() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an allocation failed; 2: inconsistent allocator";
}

// Threads keeping a few vectors each, of sizes from bytes to hundreds of
// KiB over a small base chunk, growing some and dropping others at random:
// chunks are left empty, kept as the spare (its disk given back past the
// base size) or released while other threads allocate, grow and reserve in
// them. Every vector keeps its contents, and in the end only the chunks in
// use and the spare are left, on disk as in the heap.
TEST(MmapHeap, ChunksReleasedUnderConcurrentUseLoseNothing) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  const auto failures = on_threads(4, [&](int t, std::string& failure) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
    std::vector<std::pair<HeapVec, std::uint8_t>> held;
    const auto intact = [](const HeapVec& v, std::uint8_t fill) {
      return !nolu::testing::first_byte_other_than(v.bytes().data(), v.bytes().size(), fill);
    };
    for (int i = 0; i < 1500 && failure.empty(); ++i) {
      const std::size_t size = 1 + rng() % (rng() % 4 == 0 ? 300'000 : 3'000);
      const auto fill = static_cast<std::uint8_t>('a' + rng() % 26);
      auto vec = heap.make_vec(std::vector<std::uint8_t>(size, fill));
      if (!vec) {
        failure = vec.error().to_string();
        break;
      }
      held.emplace_back(std::move(*vec), fill);
      if (rng() % 3 == 0) {
        auto& [grown, grown_fill] = held[rng() % held.size()];
        const std::vector<std::uint8_t> more(rng() % 200'000, grown_fill);
        if (auto r = heap.ensure_capacity(grown, grown.size() + more.size()); !r) {
          failure = r.error().to_string();
        } else if (!grown.write_at(grown.size(), more)) {
          failure = "capacity short after ensure_capacity";
        }
      }
      while (held.size() > 3) {
        std::swap(held[rng() % held.size()], held.back());
        if (!intact(held.back().first, held.back().second)) failure = "contents changed";
        held.pop_back();
      }
    }
    for (const auto& [v, fill] : held) {
      if (!intact(v, fill)) failure = "contents changed";
    }
  });
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(heap.check(), std::nullopt);
  EXPECT_EQ(files_in(scratch / "heap").size(), heap.chunk_count());
  EXPECT_LE(heap.chunk_count(), 2u);  // all dropped: the first chunk and the spare
}

TEST(MmapHeap, DroppingRemovesItsFilesAndDetachesSurvivingVectors) {
  ScratchDir scratch;
  std::optional<HeapVec> survivor;
  HeapAllocator handle;
  {
    MmapHeap heap = make_heap(scratch / "own", 64 * kKiB);
    survivor.emplace(std::move(*heap.make_vec(as_bytes("still here"))));
    ASSERT_TRUE(heap.grow(1));
    handle = heap.allocator();
    EXPECT_TRUE(handle.allocate(16, 1));
  }
  EXPECT_FALSE(fs::exists(scratch / "own"));
  EXPECT_FALSE(handle.allocate(16, 1));
  handle.deallocate(reinterpret_cast<std::byte*>(16), 16, 1);  // ignored
  survivor.reset();

  // A directory the heap did not create stays, with what else is in it.
  fs::create_directory(scratch / "shared");
  write_file(scratch / "shared/keep.txt", "mine");
  { MmapHeap heap = make_heap(scratch / "shared", 64 * kKiB); }
  EXPECT_EQ(files_in(scratch / "shared"), std::vector<std::string>{"keep.txt"});
}

TEST(MmapHeap, ConcurrentAllocationAndGrowthStayConsistent) {
  ScratchDir scratch;
  MmapHeap heap = make_heap(scratch / "heap", 64 * kKiB);
  const auto failures = on_threads(4, [&](int t, std::string& failure) {
    std::vector<std::pair<HeapVec, std::string>> held;
    for (int i = 0; i < 200; ++i) {
      const std::string text(static_cast<std::size_t>(1 + (i * 37 + t * 11) % 3000), static_cast<char>('a' + t));
      auto vec = heap.make_vec(as_bytes(text));
      if (!vec) {
        failure = vec.error().to_string();
        return;
      }
      held.emplace_back(std::move(*vec), text);
      if (i % 3 == 0) held.erase(held.begin());
      if (i % 5 == 0 && !held.empty()) {
        auto& [v, s] = held.back();
        if (auto grown = heap.ensure_capacity(v, v.capacity() * 4 + 100); !grown) {
          failure = grown.error().to_string();
          return;
        }
      }
    }
    for (const auto& [v, s] : held) {
      if (as_string(v.bytes()) != s) failure = "contents changed";
    }
  });
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(heap.check(), std::nullopt);
  EXPECT_EQ(files_in(scratch / "heap").size(), heap.chunk_count());
}

}  // namespace
}  // namespace nolu::core
