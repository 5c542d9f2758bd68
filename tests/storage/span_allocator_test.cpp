/*
 * Drives the allocator over plain in-memory buffers, with no files or mappings beneath it. A
 * typical test hands a buffer to add_span, which gives 0 or an errno value, then allocates and
 * frees, and compares largest_request and stats before and after. check() reporting nullopt means
 * the allocator's own structures are consistent. One test replays random byte programs against a
 * model, and another swaps in a reserver that can be told to fail.
 */
#include "mmap_heap/span_allocator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "allocator_model.hpp"

namespace nolu::core {
namespace {

using testing::AllocatorModel;

// A span of `length` bytes in ordinary memory.
struct Buffer {
  // make_unique zeroes the array, and it goes away with the Buffer, so blocks taken from it must
  // not be touched later. No alignment beyond that of the array is promised; a test that needs
  // more shifts the base itself.
  explicit Buffer(std::size_t length) : bytes(std::make_unique<std::byte[]>(length)), size(length) {}
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size;
};

TEST(SpanAllocatorModel, RandomProgramsAgreeWithTheModel) {
  // The fixed seed makes each round's program the same on every run, so the round number in a
  // failure message is enough to reproduce it. Programs are 64 to 4063 bytes long.
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::uint8_t> program(64 + rng() % 4000);
    for (auto& b : program) b = static_cast<std::uint8_t>(rng());
    AllocatorModel model;
    auto err = model.run(program);
    ASSERT_FALSE(err.has_value()) << "round " << round << ": " << *err;
  }
}

TEST(SpanAllocator, WithoutSpansEverythingIsRefused) {
  SpanAllocator alloc;
  EXPECT_EQ(alloc.allocate(1, 1).block, nullptr);
  EXPECT_EQ(alloc.largest_request(), 0u);
  alloc.deallocate(nullptr, 1, 1);  // no effect
}

TEST(SpanAllocator, FirstSpanMustHoldTheBookkeeping) {
  Buffer small(512);
  SpanAllocator alloc;
  EXPECT_EQ(alloc.add_span(small.bytes.get(), small.size), EINVAL);
  // A refused span must not count as the first one: the next span still has to take the control
  // block.
  EXPECT_FALSE(alloc.has_spans());

  Buffer enough(64 * 1024);
  ASSERT_EQ(alloc.add_span(enough.bytes.get(), enough.size), 0);
  EXPECT_TRUE(alloc.has_spans());
  // A later span needs no room for the control block.
  Buffer later(512);
  EXPECT_EQ(alloc.add_span(later.bytes.get(), later.size), 0);
  EXPECT_EQ(alloc.stats().spans, 2u);
}

// The least span lengths the heap checks its base size against, at a
// 64-aligned base as a mapping's is: exactly those are accepted.
TEST(SpanAllocator, TheLeastSpanLengthsAreExact) {
  const std::size_t first = SpanAllocator::min_span_length(true);
  const std::size_t later = SpanAllocator::min_span_length(false);
  ASSERT_GT(first, later);
  // Room for both spans and their padding: up to 63 bytes before a, up to 64 between the two, and
  // later is less than first.
  Buffer buffer(2 * (first + 64));
  // Rounds up to a multiple of 64: an address with remainder 48 moves by 16, and the outer % 64
  // turns a shift of 64 into 0 when the address is aligned already.
  std::byte* a = buffer.bytes.get() + (64 - reinterpret_cast<std::uintptr_t>(buffer.bytes.get()) % 64) % 64;
  // The next multiple of 64 strictly past the first span: a length of 650 gives offset 704, and so
  // does 640. The gap of at least one byte keeps the two spans from touching.
  std::byte* b = a + first + 64 - first % 64;
  SpanAllocator alloc;
  EXPECT_EQ(alloc.add_span(a, first - 1), EINVAL);
  ASSERT_EQ(alloc.add_span(a, first), 0);
  EXPECT_EQ(alloc.add_span(b, later - 1), EINVAL);
  ASSERT_EQ(alloc.add_span(b, later), 0);
  EXPECT_NE(alloc.allocate(1, 1).block, nullptr);
  EXPECT_NE(alloc.allocate(1, 1).block, nullptr);
  EXPECT_EQ(alloc.check(), std::nullopt);
}

TEST(SpanAllocator, FreedNeighboursMergeBackIntoOneBlock) {
  Buffer span(64 * 1024);
  SpanAllocator alloc;
  ASSERT_EQ(alloc.add_span(span.bytes.get(), span.size), 0);
  const std::size_t whole = alloc.largest_request();

  std::byte* a = alloc.allocate(1000, 1).block;
  std::byte* b = alloc.allocate(1000, 1).block;
  std::byte* c = alloc.allocate(1000, 1).block;
  ASSERT_TRUE(a && b && c);
  // Free the outer two first, then the middle one joins both sides.
  alloc.deallocate(a, 1000, 1);
  alloc.deallocate(c, 1000, 1);
  // b still splits the span here, so the full size can only come back once b is freed and joined
  // with both sides.
  EXPECT_LT(alloc.largest_request(), whole);
  alloc.deallocate(b, 1000, 1);
  EXPECT_EQ(alloc.largest_request(), whole);
  EXPECT_EQ(alloc.check(), std::nullopt);
  EXPECT_EQ(alloc.stats().allocated_blocks, 0u);
}

TEST(SpanAllocator, ExhaustionIsARefusalAndFreedSpaceIsReused) {
  Buffer span(32 * 1024);
  SpanAllocator alloc;
  ASSERT_EQ(alloc.add_span(span.bytes.get(), span.size), 0);
  std::vector<std::byte*> blocks;
  for (;;) {
    SpanAllocator::Allocation got = alloc.allocate(512, 1);
    if (got.block == nullptr) {
      EXPECT_EQ(got.refusal, SpanAllocator::Refusal::NoFit);
      break;
    }
    blocks.push_back(got.block);
  }
  ASSERT_GT(blocks.size(), 10u);
  EXPECT_LT(alloc.largest_request(), 512u);
  alloc.deallocate(blocks[3], 512, 1);
  // Nothing free could hold 512 bytes before blocks[3] was given back, so this request has to land
  // exactly there.
  EXPECT_EQ(alloc.allocate(512, 1).block, blocks[3]);
  // A request larger than any span is refused, not an abort.
  EXPECT_EQ(alloc.allocate(std::size_t{1} << 40, 1).block, nullptr);
  // Adding any overhead to SIZE_MAX would wrap round to a small number, which must not pass for a
  // request that fits.
  EXPECT_EQ(alloc.allocate(SIZE_MAX, 1).block, nullptr);
}

TEST(SpanAllocator, OverAlignedRequestsAreHonoured) {
  // 1 MiB contains 16 multiples of 65536 wherever it starts, enough for the four blocks of the
  // largest alignment, which need one each.
  Buffer span(1 << 20);
  SpanAllocator alloc;
  ASSERT_EQ(alloc.add_span(span.bytes.get(), span.size), 0);
  const std::size_t whole = alloc.largest_request();
  std::vector<std::pair<std::byte*, std::size_t>> held;
  for (std::size_t alignment : {1u, 2u, 8u, 16u, 32u, 64u, 256u, 4096u, 65536u}) {
    for (std::size_t size : {1u, 24u, 100u, 5000u}) {
      std::byte* p = alloc.allocate(size, alignment).block;
      ASSERT_NE(p, nullptr) << size << " @ " << alignment;
      // Small alignments are raised to kAlign, so a request for 1 or 2 still has to come back on
      // that boundary.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % std::max<std::size_t>(alignment, SpanAllocator::kAlign), 0u)
          << size << " @ " << alignment;
      held.emplace_back(p, size);
    }
  }
  EXPECT_EQ(alloc.allocate(8, 3).block, nullptr);  // not a power of two
  ASSERT_EQ(alloc.check(), std::nullopt);
  // Freed with alignment 1 whatever was asked for at first; any padding left in front of an
  // aligned block must be merged back too, or the largest request would stay below whole.
  for (auto [p, size] : held) alloc.deallocate(p, size, 1);
  EXPECT_EQ(alloc.largest_request(), whole);
  EXPECT_EQ(alloc.check(), std::nullopt);
}

// A reserver that refuses once asked to: the allocator must then leave
// everything as it was.
class RefusingReserver final : public SpanAllocator::Reserver {
 public:
  // Returns 0 or an errno value, as the allocator expects; it starts out agreeing so that the
  // first span and block can be set up.
  int reserve(std::byte*, std::size_t) override { return refuse ? ENOSPC : 0; }
  bool refuse = false;
};

TEST(SpanAllocator, AFailedReservationChangesNothing) {
  RefusingReserver reserver;
  Buffer span(64 * 1024);
  SpanAllocator alloc(&reserver);
  ASSERT_EQ(alloc.add_span(span.bytes.get(), span.size), 0);
  std::byte* kept = alloc.allocate(100, 1).block;
  ASSERT_NE(kept, nullptr);
  const SpanAllocator::Stats before = alloc.stats();

  reserver.refuse = true;
  SpanAllocator::Allocation refused = alloc.allocate(4000, 1);
  EXPECT_EQ(refused.block, nullptr);
  // NotReserved tells a block that was found but could not be backed from NoFit, where there was
  // none; error carries the reserver's own code through.
  EXPECT_EQ(refused.refusal, SpanAllocator::Refusal::NotReserved);
  EXPECT_EQ(refused.error, ENOSPC);
  Buffer more(8192);
  EXPECT_EQ(alloc.add_span(more.bytes.get(), more.size), ENOSPC);
  const SpanAllocator::Stats after = alloc.stats();
  EXPECT_EQ(after.spans, before.spans);
  EXPECT_EQ(after.allocated_blocks, before.allocated_blocks);
  EXPECT_EQ(after.free_bytes, before.free_bytes);
  EXPECT_EQ(alloc.check(), std::nullopt);

  reserver.refuse = false;
  // The same request now succeeds, so the refusal did not lose the free block it had tried.
  EXPECT_NE(alloc.allocate(4000, 1).block, nullptr);
}

TEST(SpanAllocator, ASpanSizedForARequestHoldsIt) {
  for (std::size_t size : {1u, 15u, 16u, 1000u, 4095u, 1u << 20, (1u << 20) + 1}) {
    Buffer first(64 * 1024);
    SpanAllocator alloc;
    ASSERT_EQ(alloc.add_span(first.bytes.get(), first.size), 0);
    // Fill the first span so only the new one can serve.
    while (alloc.allocate(64, 1).block != nullptr) {
    }
    // For 1 MiB and above, the 64 KiB first span could not serve even when empty, so success there
    // rests on span_bytes_for counting the span's overhead and rounding.
    Buffer fitted(SpanAllocator::span_bytes_for(size));
    ASSERT_EQ(alloc.add_span(fitted.bytes.get(), fitted.size), 0) << size;
    EXPECT_NE(alloc.allocate(size, 1).block, nullptr) << size;
  }
}

}  // namespace
}  // namespace nolu::core
