#pragma once
// A general-purpose allocator over memory spans that the caller hands over
// one after another (the memory-mapped heap's chunks). Good-fit segregated
// free lists (two-level size classes with bitmaps, so a search is a few bit
// operations) and boundary tags (a header word per block, a footer word per
// free block), so a freed block merges with free neighbours at once.
//
// Everything it keeps lives in the spans themselves: its control block sits
// at the start of the first span, and each span starts with a small span
// record. It never calls the process allocator, and it refuses (returns no
// block) instead of aborting when nothing fits.
//
// Not thread-safe: the owner serialises every call (the heap's allocator
// lock). Blocks never cross spans; the spans must stay mapped, at the same
// address, for as long as the allocator is used.
//
// Before it writes to a part of a span for the first time, or hands part of
// it out, the allocator asks its Reserver to back that range: the heap uses
// this to reserve disk space for the mapped file, so that running out of disk
// is a clean error here instead of a fault in a later write to the mapping.
// Every byte the allocator writes lies in a range reserved before; freeing
// therefore never needs a reservation. A block may be handed out backed only
// in part (the first `backed` payload bytes, and always its head and last
// word, where the allocator writes): a growing vector gets room to grow in
// place without reserving disk for bytes it does not hold yet, and backs
// more of its block (reserve_within) before using it.
//
// A span whose blocks are all free can be taken back (remove_span), except
// the first, which holds the control block.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nolu::core {

class SpanAllocator {
 public:
  // A range of a span.
  struct Range {
    std::byte* start;
    std::size_t length;
  };

  // Backs ranges of spans before first use. Returns 0 or an errno value;
  // on failure the allocator changes nothing.
  class Reserver {
   public:
    virtual int reserve(std::byte* start, std::size_t length) = 0;
    // Backs the ranges one call needs (those of one block, ascending). The
    // default backs them one after another, so a failure may leave the
    // first backed (harmless: a later call finds it backed); a reserver may
    // back them all or none, so that a refused call takes nothing.
    virtual int reserve_all(std::span<const Range> ranges) {
      for (const Range& r : ranges) {
        if (int err = reserve(r.start, r.length); err != 0) return err;
      }
      return 0;
    }
    // Whether the range is backed already (reserve() would do nothing).
    // Lets the allocator prefer free blocks that need no new reservation.
    [[nodiscard]] virtual bool reserved(std::byte* start, std::size_t length) {
      (void)start;
      (void)length;
      return false;
    }

   protected:
    ~Reserver() = default;
  };

  // Why an allocation gave no block.
  enum class Refusal : std::uint8_t {
    NoFit,        // no free block is large enough (or the size is absurd)
    NotReserved,  // the Reserver failed; `error` holds its errno
  };
  struct Allocation {
    std::byte* block = nullptr;  // the payload; null when refused
    Refusal refusal = Refusal::NoFit;
    int error = 0;
  };

  struct Stats {
    std::uint64_t spans = 0;
    std::uint64_t allocated_blocks = 0;
    std::uint64_t allocated_bytes = 0;  // block sizes, headers included
    std::uint64_t free_bytes = 0;       // in free blocks, headers included
  };

  // Payload alignment of every block without a larger request.
  static constexpr std::size_t kAlign = 16;
  // Bytes a block spends beyond its payload (its header word).
  static constexpr std::size_t kBlockOverhead = 8;
  // The smallest block: header, two free-list links and a footer.
  static constexpr std::size_t kMinBlock = 32;

  // An allocator without spans: refuses everything. `reserver` may be null
  // (nothing to reserve) and must outlive the allocator.
  explicit SpanAllocator(Reserver* reserver = nullptr) noexcept : reserver_(reserver) {}
  SpanAllocator(const SpanAllocator&) = delete;
  SpanAllocator& operator=(const SpanAllocator&) = delete;

  // Claims [base, base + length) as a further span. The first span also
  // receives the control block. Returns 0, an errno of the Reserver, or
  // EINVAL when the span is too small for the bookkeeping it needs (then
  // nothing is claimed).
  [[nodiscard]] int add_span(std::byte* base, std::size_t length) noexcept;

  // How many other fitting free blocks an allocation looks at for one that
  // is reserved already, when its good fit is not.
  static constexpr std::size_t kReservedScan = 32;

  // Means "the whole payload" where a count of backed bytes is asked for.
  static constexpr std::size_t kAllBacked = ~std::size_t{0};

  // A block of at least `size` bytes whose address is a multiple of
  // `alignment` (a power of two; 0 counts as 1). `size` must not be 0.
  // When the good fit would need a new reservation, up to `reserved_scan`
  // other free blocks that fit are looked at for one that needs none (for
  // alignments up to kAlign), so freed space is used before new disk is.
  // Only the first `backed` bytes of the payload (all of it by default) are
  // reserved for the caller.
  [[nodiscard]] Allocation allocate(std::size_t size, std::size_t alignment,
                                    std::size_t reserved_scan = kReservedScan,
                                    std::size_t backed = kAllBacked) noexcept;
  // Lengthens a block to hold `size` bytes without moving it, taking room
  // from the free block right after it (what lets a vector that is appended
  // to grow without copying), with the first `backed` payload bytes
  // reserved. Returns 0 when the block holds `size` bytes afterwards; -1
  // when there is no such room (the block is unchanged, the caller moves it
  // instead); or the Reserver's errno (nothing changed).
  [[nodiscard]] int grow_in_place(std::byte* block, std::size_t size, std::size_t backed = kAllBacked) noexcept;
  // The largest size grow_in_place could give the block now (at least its
  // present payload).
  [[nodiscard]] std::size_t room_in_place(const std::byte* block) const noexcept;
  // Backs the first `backed` payload bytes of an allocated block (of a
  // request of at least that many bytes): 0, or the Reserver's errno.
  [[nodiscard]] int reserve_within(std::byte* block, std::size_t backed) noexcept;
  // Frees a block of this allocator, by the address allocate() returned.
  // The size and alignment are those of the request; blocks carry their own
  // size, so they serve only as a cross-check in check().
  void deallocate(std::byte* block, std::size_t size, std::size_t alignment) noexcept;

  // Whether the span starting at `base` (as given to add_span) holds no
  // allocated block, so that remove_span would take it back.
  [[nodiscard]] bool span_unused(const std::byte* base) const noexcept;
  // Takes back an unused span other than the first: its memory is no longer
  // the allocator's (the caller may unmap it). Returns 0, EBUSY when a block
  // of it is allocated or it is the first span, or EINVAL when no span
  // starts at `base`.
  [[nodiscard]] int remove_span(const std::byte* base) noexcept;

  [[nodiscard]] Stats stats() const noexcept;
  [[nodiscard]] bool has_spans() const noexcept { return control_ != nullptr; }
  // The largest request a single free block can satisfy right now (0 when
  // none); used by tests to check that refusals are honest.
  [[nodiscard]] std::size_t largest_request() const noexcept;

  // Walks every span and free list and reports the first inconsistency
  // (overlapping or unmerged blocks, list or bitmap out of step with the
  // blocks, tags that disagree). For tests and fuzzing: linear in the
  // number of blocks.
  [[nodiscard]] std::optional<std::string> check() const;

  // Span bytes a span added only for one request of `size` bytes needs so
  // that the request surely fits (before any alignment above kAlign).
  [[nodiscard]] static std::size_t span_bytes_for(std::size_t size) noexcept;
  // The least length add_span accepts for a span at a 64-aligned base (a
  // mapping's): the first span also holds the control block.
  [[nodiscard]] static std::size_t min_span_length(bool first) noexcept;

 private:
  struct Control;

  Reserver* reserver_;
  Control* control_ = nullptr;
};

}  // namespace nolu::core
