#pragma once
// The memory-mapped heap: the byte store behind every file content held
// locally (the write-back buffer's dirty contents, the ephemeral heap's
// local-only files). Storage lives in chunk files of one directory, each
// mapped shared and read/write; blocks are handed out by a SpanAllocator over
// the mapped chunks. Contents are reached only through heap byte vectors
// (HeapVec); nothing is read back from the files as files, and nothing
// survives the heap.
//
// Threading: every operation is synchronous and may run on any thread,
// runtime workers included. Two blocking locks, never held across a
// suspension point: the chunk lock (held for a whole growth) and, inside it,
// the allocator lock (held for one in-memory allocator call; disk
// reservations and page population run outside it). A HeapVec itself is not
// synchronised: its owner gives ensure_capacity exclusive access to it.
//
// Disk space: a chunk file is sparse until used; space is reserved
// (posix_fallocate, then the pages faulted in writable) as the allocator
// first touches a region, so a full disk shows up as an error of make_vec /
// ensure_capacity rather than as a fault in a later write to the mapping.
// A refused reservation gives back what it took, and a full disk is
// answered from free blocks reserved before when one fits. Of the chunks frees leave empty, one is kept (reserved up to
// the base size) and the others are released: unmapped, closed and
// removed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mmap_heap/heap_dir.hpp"
#include "mmap_heap/io_error.hpp"
#include "mmap_heap/span_allocator.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::core {

inline constexpr std::string_view kMmapHeapLogTarget = "nolufs_core::mmap_heap";

namespace detail {
struct HeapAllocState;
}

// The allocation handle of heap byte vectors: a weak reference to a heap's
// allocator state. It never keeps the heap alive; once the heap is dropped
// (or for a handle never bound to one) it refuses every allocation and
// ignores every free. Any thread.
class HeapAllocator {
 public:
  struct Refused {
    int error = 0;  // 0: no block fits (or no heap); else the errno of reserving disk space
  };

  HeapAllocator() = default;

  // A block of `size` bytes aligned to `alignment`, with disk reserved for
  // its first `backed` bytes (all by default). Size 0 gives a non-null
  // placeholder without touching the heap. When the disk is full, a free
  // block reserved before serves if one fits.
  [[nodiscard]] Result<std::byte*, Refused> allocate(std::size_t size, std::size_t alignment,
                                                     std::size_t backed = SpanAllocator::kAllBacked) const;
  // Lengthens a block of this heap in place, into the free space right
  // after it: to `size` bytes when there is room, else to all the room
  // there is if that is at least `minimum`; the first `backed` bytes are
  // then reserved. Returns the block's new size; Refused{0} for no room
  // (or no heap), else the errno of reserving disk space (block unchanged).
  [[nodiscard]] Result<std::size_t, Refused> grow_in_place(std::byte* block, std::size_t size, std::size_t minimum,
                                                           std::size_t backed) const;
  // Reserves disk space for the first `backed` bytes of a block of this
  // heap (at most its size): 0, or the errno (EINVAL without a heap).
  [[nodiscard]] int reserve_within(std::byte* block, std::size_t backed) const;
  // Frees a block this handle's heap handed out; size 0 does nothing.
  void deallocate(std::byte* block, std::size_t size, std::size_t alignment) const noexcept;

  // Whether both handles belong to the same heap (or both to none).
  [[nodiscard]] bool same_heap(const HeapAllocator& other) const noexcept {
    return !state_.owner_before(other.state_) && !other.state_.owner_before(state_);
  }

 private:
  friend class MmapHeap;
  explicit HeapAllocator(std::weak_ptr<detail::HeapAllocState> state) noexcept : state_(std::move(state)) {}
  std::weak_ptr<detail::HeapAllocState> state_;
};

// A growable byte vector whose storage is one block of a memory-mapped heap
// (alignment 1). Created only by MmapHeap::make_vec. It never allocates by
// itself: before lengthening it, its owner reserves the new length with
// MmapHeap::ensure_capacity; shortening keeps the block. Its capacity is the
// part of its block with disk reserved; the block may be larger (room to
// grow into without moving). May outlive its heap, but is then only
// dropped. Move-only; not synchronised.
class HeapVec {
 public:
  HeapVec() = default;
  HeapVec(HeapVec&& other) noexcept;
  HeapVec& operator=(HeapVec&& other) noexcept;
  HeapVec(const HeapVec&) = delete;
  HeapVec& operator=(const HeapVec&) = delete;
  ~HeapVec();

  [[nodiscard]] std::uint64_t size() const noexcept { return len_; }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return cap_; }
  [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(block_), static_cast<std::size_t>(len_)};
  }

  // Sets the length to `n`: shortening keeps the block, lengthening fills
  // with zero bytes and needs capacity() >= n. Returns false (and changes
  // nothing) when the capacity is short.
  [[nodiscard]] bool resize(std::uint64_t n) noexcept;
  // Copies `src` over [offset, offset + src.size()), lengthening (zero gap
  // included) as needed; needs capacity for the end. Returns false (and
  // changes nothing) when the capacity is short or the end overflows.
  [[nodiscard]] bool write_at(std::uint64_t offset, std::span<const std::uint8_t> src) noexcept;

 private:
  friend class MmapHeap;
  HeapVec(std::byte* block, std::uint64_t capacity, std::uint64_t length, HeapAllocator alloc) noexcept
      : block_(block), room_(capacity), cap_(capacity), len_(length), alloc_(std::move(alloc)) {}
  void release() noexcept;

  std::byte* block_ = nullptr;
  std::uint64_t room_ = 0;  // the block's size: cap_ <= room_
  std::uint64_t cap_ = 0;   // the bytes of the block with disk reserved
  std::uint64_t len_ = 0;
  HeapAllocator alloc_;
};

class MmapHeap {
 public:
  // How a heap takes its directory.
  using DirSource = std::function<Result<HeapDir, IoError>()>;

  // Takes the directory (HeapDir::acquire: created 0700 when missing,
  // locked, stale chunk files removed) and nothing else: no chunk exists,
  // and no disk is used, until an allocation needs one (chunk 0 of at least
  // `base_size` bytes). Fails when `base_size` is too small for the
  // allocator's bookkeeping, or as create_with.
  [[nodiscard]] static Result<MmapHeap, IoError> create(const std::filesystem::path& dir, std::uint64_t base_size);
  // As create, in a directory already held.
  [[nodiscard]] static Result<MmapHeap, IoError> create_in(HeapDir dir, std::uint64_t base_size);
  // As create, with the directory from `source` (`path` names it until it
  // is held). When the disk has no room for the directory (lacks_space),
  // the heap starts without one and asks `source` again at each growth
  // until it gets it, so that it serves once space returns; any other
  // failure of `source` is returned.
  [[nodiscard]] static Result<MmapHeap, IoError> create_with(DirSource source, std::filesystem::path path,
                                                             std::uint64_t base_size);
  // Whether `error` says the disk (or the user's quota) is full.
  [[nodiscard]] static bool lacks_space(const IoError& error) noexcept;

  MmapHeap(MmapHeap&&) noexcept;
  MmapHeap& operator=(MmapHeap&&) noexcept;
  MmapHeap(const MmapHeap&) = delete;
  MmapHeap& operator=(const MmapHeap&) = delete;
  // Detaches every surviving vector (their frees do nothing from then on),
  // removes the chunk files, unmaps them and removes the directory if the
  // heap created it. The owner drops the heap only when no allocation, free
  // or growth runs on another thread; a free that is already running is
  // waited for.
  ~MmapHeap();

  // A new vector holding a copy of `bytes` (capacity max(size, 8); none for
  // no bytes). Adds a chunk when the allocator has no room.
  [[nodiscard]] Result<HeapVec, IoError> make_vec(std::span<const std::uint8_t> bytes);
  // Makes `vec`'s capacity at least `target`, reserving disk only a little
  // beyond it (an eighth of the capacity, so appends rarely come back):
  // within its block while the block holds `target`; else by lengthening
  // the block in place (to twice its size, or to all the free space after
  // it if that holds `target`); else by moving the contents to a new block
  // of twice the size (or `target`), reserved only as far as needed. Adds a
  // chunk for that block when none fits, so it fails only when the system
  // refuses storage; on a full disk a free block reserved before takes the
  // contents if one holds `target`. On failure `vec` is unchanged.
  // Exclusive access to `vec`.
  [[nodiscard]] Result<void, IoError> ensure_capacity(HeapVec& vec, std::uint64_t target);
  // Adds one chunk of chunk_size(need, base size) bytes. A failed growth
  // leaves no file behind and the heap able to grow again.
  [[nodiscard]] Result<void, IoError> grow(std::uint64_t need);

  // A handle on this heap's allocator.
  [[nodiscard]] HeapAllocator allocator() const;

  // The heap's directory (the one asked for while it is not held yet).
  [[nodiscard]] std::filesystem::path dir() const;
  [[nodiscard]] std::uint64_t base_size() const noexcept;
  // Chunks mapped. Of the chunks frees leave without contents (other than
  // the first), one is kept as a spare and the others are released.
  [[nodiscard]] std::size_t chunk_count() const;
  [[nodiscard]] SpanAllocator::Stats stats() const;
  // The allocator's consistency walk (SpanAllocator::check): for tests.
  [[nodiscard]] std::optional<std::string> check() const;

  // The size of a chunk added for `need` bytes: the least power of two at
  // least need + need / 4 + 4096 (saturating), and at least `base`.
  [[nodiscard]] static std::uint64_t chunk_size(std::uint64_t need, std::uint64_t base) noexcept;

  struct State;

 private:
  explicit MmapHeap(std::unique_ptr<State> state) noexcept;
  [[nodiscard]] static Result<void, IoError> check_base_size(std::uint64_t base_size);
  // One attempt of ensure_capacity, reserving `backed` bytes (>= target).
  [[nodiscard]] Result<void, IoError> grow_vec(HeapVec& vec, std::uint64_t target, std::uint64_t backed);
  [[nodiscard]] Result<std::byte*, IoError> allocate_growing(const HeapAllocator& alloc, std::uint64_t size,
                                                             std::uint64_t backed);
  // Makes `block` (of `room` bytes, `capacity` of them reserved) the
  // vector's storage: copies the contents over and frees the old block.
  static void move_to(HeapVec& vec, std::byte* block, std::uint64_t room, std::uint64_t capacity) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace nolu::core
