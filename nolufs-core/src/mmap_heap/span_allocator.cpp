#include "mmap_heap/span_allocator.hpp"

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nolu::core {

namespace {

// Block layout. A block starts with its tag word at an address 8 past a
// multiple of 16, so its payload (right after the tag) is 16-aligned, and
// its size is a multiple of 16. A free block also holds two list links
// after the tag and repeats its size in its last word (the footer), which
// the next block uses to find it when merging.
constexpr std::uint64_t kUsed = 1;      // this block is allocated
constexpr std::uint64_t kPrevUsed = 2;  // the block before it is allocated (or there is none)
constexpr std::uint64_t kFlagMask = 15;

// Two-level size classes: sizes below 256 in steps of 16 under the first
// level 0; above, each power-of-two range split into 16 sub-classes.
constexpr unsigned kSlBits = 4;
constexpr unsigned kSlCount = 1u << kSlBits;
constexpr std::size_t kSmallLimit = 256;
constexpr unsigned kFlShift = 7;                // log2(kSmallLimit) - 1
constexpr unsigned kFlCount = 64 - kFlShift;    // enough for any 64-bit size
constexpr std::size_t kMaxBlock = std::size_t{1} << 62;
constexpr std::uint64_t kMagic = 0x6e6f6c7568656170ULL;  // "noluheap"

struct Block {
  std::uint64_t tag;
  Block* next_free;  // free blocks only
  Block* prev_free;  // free blocks only
};

struct SpanRecord {
  SpanRecord* next;
  std::byte* base;
  std::size_t length;
  Block* first;
};

std::uintptr_t addr(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }
std::byte* bytes(void* p) noexcept { return static_cast<std::byte*>(p); }

std::uintptr_t align_up(std::uintptr_t v, std::uintptr_t a) noexcept { return (v + a - 1) & ~(a - 1); }

std::size_t block_size(const Block* b) noexcept { return static_cast<std::size_t>(b->tag & ~kFlagMask); }
bool is_used(const Block* b) noexcept { return (b->tag & kUsed) != 0; }
bool prev_used(const Block* b) noexcept { return (b->tag & kPrevUsed) != 0; }
Block* next_block(Block* b) noexcept { return reinterpret_cast<Block*>(bytes(b) + block_size(b)); }
const Block* next_block(const Block* b) noexcept {
  return reinterpret_cast<const Block*>(reinterpret_cast<const std::byte*>(b) + block_size(b));
}
std::uint64_t* footer_of(Block* b) noexcept {
  return reinterpret_cast<std::uint64_t*>(bytes(b) + block_size(b) - sizeof(std::uint64_t));
}
Block* prev_block(Block* b) noexcept {
  const std::uint64_t prev_size = *reinterpret_cast<std::uint64_t*>(bytes(b) - sizeof(std::uint64_t));
  return reinterpret_cast<Block*>(bytes(b) - prev_size);
}
std::byte* payload_of(Block* b) noexcept { return bytes(b) + SpanAllocator::kBlockOverhead; }
Block* block_of(std::byte* payload) noexcept {
  return reinterpret_cast<Block*>(payload - SpanAllocator::kBlockOverhead);
}

// The block size serving a request of `size` bytes; 0 when no block can.
std::size_t request_block_size(std::size_t size) noexcept {
  if (size > kMaxBlock) return 0;
  const std::size_t bs = (size + SpanAllocator::kBlockOverhead + 15) & ~std::size_t{15};
  return bs < SpanAllocator::kMinBlock ? SpanAllocator::kMinBlock : bs;
}

struct ClassIndex {
  unsigned fl;
  unsigned sl;
};

// The class whose range holds `size`.
ClassIndex class_of(std::size_t size) noexcept {
  if (size < kSmallLimit) return {0, static_cast<unsigned>(size >> 4)};
  const unsigned f = static_cast<unsigned>(std::bit_width(size) - 1);
  return {f - kFlShift, static_cast<unsigned>((size >> (f - kSlBits)) ^ kSlCount)};
}

// The first class all of whose blocks can hold `size`.
ClassIndex class_above(std::size_t size) noexcept {
  if (size >= kSmallLimit) {
    const unsigned f = static_cast<unsigned>(std::bit_width(size) - 1);
    size += (std::size_t{1} << (f - kSlBits)) - 1;
  }
  return class_of(size);
}

// What a block of `bs` bytes carved from the front of `whole` bytes at `at`
// needs backed before it is handed out: its head and the first `backed`
// payload bytes, and, when the rest is split off as a free block, the
// block's last word (a later free writes its footer there) with the rest's
// head. Two ranges, or one when they meet; the rest's footer is the old
// block's and backed already.
struct Touched {
  SpanAllocator::Range range[2];
  std::size_t count;

  [[nodiscard]] std::span<const SpanAllocator::Range> ranges() const noexcept { return {range, count}; }
};

Touched touched_by(std::byte* at, std::size_t whole, std::size_t bs, std::size_t backed) noexcept {
  const std::size_t head = SpanAllocator::kBlockOverhead + backed;
  if (whole - bs < SpanAllocator::kMinBlock) return {{{at, head}, {nullptr, 0}}, 1};
  const std::size_t tail = bs - sizeof(std::uint64_t);
  const std::size_t tail_end = bs + SpanAllocator::kMinBlock;
  if (head >= tail) return {{{at, tail_end}, {nullptr, 0}}, 1};
  return {{{at, head}, {at + tail, tail_end - tail}}, 2};
}

}  // namespace

struct SpanAllocator::Control {
  std::uint64_t magic;
  std::uint64_t fl_bitmap;
  std::uint32_t sl_bitmap[kFlCount];
  Block* heads[kFlCount][kSlCount];
  SpanRecord* first_span;
  SpanRecord* last_span;
  std::uint64_t spans;
  std::uint64_t allocated_blocks;
  std::uint64_t allocated_bytes;
  std::uint64_t free_bytes;

  void insert(Block* b) noexcept {
    const ClassIndex c = class_of(block_size(b));
    Block* head = heads[c.fl][c.sl];
    b->next_free = head;
    b->prev_free = nullptr;
    if (head != nullptr) head->prev_free = b;
    heads[c.fl][c.sl] = b;
    sl_bitmap[c.fl] |= 1u << c.sl;
    fl_bitmap |= std::uint64_t{1} << c.fl;
    free_bytes += block_size(b);
  }

  void remove(Block* b) noexcept {
    const ClassIndex c = class_of(block_size(b));
    if (b->prev_free != nullptr) b->prev_free->next_free = b->next_free;
    if (b->next_free != nullptr) b->next_free->prev_free = b->prev_free;
    if (heads[c.fl][c.sl] == b) {
      heads[c.fl][c.sl] = b->next_free;
      if (b->next_free == nullptr) {
        sl_bitmap[c.fl] &= ~(1u << c.sl);
        if (sl_bitmap[c.fl] == 0) fl_bitmap &= ~(std::uint64_t{1} << c.fl);
      }
    }
    free_bytes -= block_size(b);
  }

  // A free block of at least `bs` bytes, or null. First the bitmaps give
  // the head of the first class whose blocks all fit; failing that, the
  // class holding `bs` itself is searched, so a refusal means that no free
  // block is large enough.
  Block* find(std::size_t bs) noexcept {
    const ClassIndex want = class_above(bs);
    if (want.fl < kFlCount) {
      std::uint32_t sl_map = sl_bitmap[want.fl] & (~0u << want.sl);
      unsigned fl = want.fl;
      if (sl_map == 0) {
        const std::uint64_t fl_map = want.fl + 1 < 64 ? fl_bitmap & (~std::uint64_t{0} << (want.fl + 1)) : 0;
        if (fl_map != 0) {
          fl = static_cast<unsigned>(std::countr_zero(fl_map));
          sl_map = sl_bitmap[fl];
        }
      }
      if (sl_map != 0) return heads[fl][std::countr_zero(sl_map)];
    }
    const ClassIndex home = class_of(bs);
    for (Block* b = heads[home.fl][home.sl]; b != nullptr; b = b->next_free) {
      if (block_size(b) >= bs) return b;
    }
    return nullptr;
  }

  // A free block of at least `bs` bytes for which `usable` holds, looking
  // at no more than `limit` blocks (smallest classes first), or null.
  template <class Usable>
  Block* find_where(std::size_t bs, std::size_t limit, Usable usable) noexcept {
    const ClassIndex home = class_of(bs);
    for (Block* b = heads[home.fl][home.sl]; b != nullptr && limit > 0; b = b->next_free) {
      if (block_size(b) < bs) continue;
      --limit;
      if (usable(b)) return b;
    }
    for (unsigned fl = home.fl; fl < kFlCount && limit > 0; ++fl) {
      if (((fl_bitmap >> fl) & 1u) == 0) continue;
      std::uint32_t map = sl_bitmap[fl];
      if (fl == home.fl) map &= home.sl + 1 < kSlCount ? ~0u << (home.sl + 1) : 0u;
      for (; map != 0 && limit > 0; map &= map - 1) {
        for (Block* b = heads[fl][std::countr_zero(map)]; b != nullptr && limit > 0; b = b->next_free) {
          --limit;
          if (usable(b)) return b;
        }
      }
    }
    return nullptr;
  }

  // Marks the free block `b` (already off the lists) allocated with `bs`
  // bytes, returning the rest to the lists when it can stand as a block.
  void take(Block* b, std::size_t bs) noexcept {
    const std::size_t size = block_size(b);
    const std::uint64_t prev_bit = b->tag & kPrevUsed;
    if (size - bs >= kMinBlock) {
      auto* rest = reinterpret_cast<Block*>(bytes(b) + bs);
      rest->tag = (size - bs) | kPrevUsed;
      *footer_of(rest) = size - bs;
      insert(rest);
      b->tag = bs | kUsed | prev_bit;
    } else {
      b->tag = size | kUsed | prev_bit;
      next_block(b)->tag |= kPrevUsed;
    }
    ++allocated_blocks;
    allocated_bytes += block_size(b);
  }
};

int SpanAllocator::add_span(std::byte* base, std::size_t length) noexcept {
  if (base == nullptr) return EINVAL;
  const std::uintptr_t start = addr(base);
  if (length > UINTPTR_MAX - start) return EINVAL;
  const std::uintptr_t end = start + length;

  std::uintptr_t cursor = align_up(start, 64);
  const bool first = control_ == nullptr;
  const std::uintptr_t control_at = cursor;
  if (first) cursor += sizeof(Control);
  const std::uintptr_t record_at = align_up(cursor, 16);
  const std::uintptr_t block_at = align_up(record_at + sizeof(SpanRecord), 16) + 8;
  if (end < 32 || end - 24 < block_at) return EINVAL;
  const std::uintptr_t epilogue_at = ((end - 16) & ~std::uintptr_t{15}) + 8;
  if (epilogue_at < block_at + kMinBlock) return EINVAL;

  if (reserver_ != nullptr) {
    // The bookkeeping and the first free block's head, then its footer and
    // the closing tag.
    if (int err = reserver_->reserve(base, block_at + kMinBlock - start); err != 0) return err;
    if (int err = reserver_->reserve(reinterpret_cast<std::byte*>(epilogue_at - 8), end - (epilogue_at - 8));
        err != 0) {
      return err;
    }
  }

  if (first) {
    auto* c = reinterpret_cast<Control*>(control_at);
    std::memset(static_cast<void*>(c), 0, sizeof(Control));
    c->magic = kMagic;
    control_ = c;
  }
  auto* record = reinterpret_cast<SpanRecord*>(record_at);
  auto* block = reinterpret_cast<Block*>(block_at);
  *record = SpanRecord{nullptr, base, length, block};
  if (control_->last_span != nullptr) {
    control_->last_span->next = record;
  } else {
    control_->first_span = record;
  }
  control_->last_span = record;
  ++control_->spans;

  // One free block over the whole span, closed by a zero-size tag that
  // counts as allocated, so merging never runs past the span.
  block->tag = (epilogue_at - block_at) | kPrevUsed;
  *footer_of(block) = epilogue_at - block_at;
  reinterpret_cast<Block*>(epilogue_at)->tag = kUsed;
  control_->insert(block);
  return 0;
}

SpanAllocator::Allocation SpanAllocator::allocate(std::size_t size, std::size_t alignment,
                                                  std::size_t reserved_scan, std::size_t backed) noexcept {
  Allocation refused;
  if (control_ == nullptr || size == 0) return refused;
  if (alignment == 0) alignment = 1;
  if (!std::has_single_bit(alignment) || alignment > kMaxBlock) return refused;
  const std::size_t bs = request_block_size(size);
  if (bs == 0) return refused;
  Control& c = *control_;
  if (backed > size) backed = size;

  if (alignment <= kAlign) {
    Block* b = c.find(bs);
    if (b == nullptr) return refused;
    const auto is_reserved = [&](Block* x) {
      const Touched t = touched_by(bytes(x), block_size(x), bs, backed);
      for (const Range& r : t.ranges()) {
        if (!reserver_->reserved(r.start, r.length)) return false;
      }
      return true;
    };
    if (reserver_ != nullptr && !is_reserved(b)) {
      Block* backed_block = c.find_where(bs, reserved_scan, is_reserved);
      if (backed_block != nullptr) {
        b = backed_block;
      } else if (int err = reserver_->reserve_all(touched_by(bytes(b), block_size(b), bs, backed).ranges()); err != 0) {
        return {nullptr, Refusal::NotReserved, err};
      }
    }
    c.remove(b);
    c.take(b, bs);
    return {payload_of(b), Refusal::NoFit, 0};
  }

  // Over-aligned: find room for the block plus a leading gap, which becomes
  // a free block of its own when there is one.
  const std::size_t search = bs + alignment + kMinBlock;
  if (search > kMaxBlock) return refused;
  Block* b = c.find(search);
  if (b == nullptr) return refused;
  std::uintptr_t payload = align_up(addr(payload_of(b)), alignment);
  if (payload != addr(payload_of(b)) && payload - addr(payload_of(b)) < kMinBlock) {
    payload = align_up(addr(payload_of(b)) + kMinBlock, alignment);
  }
  const std::size_t gap = payload - addr(payload_of(b));
  const std::size_t touched = block_size(b) < gap + bs + kMinBlock ? block_size(b) : gap + bs + kMinBlock;
  if (reserver_ != nullptr) {
    if (int err = reserver_->reserve(bytes(b), touched); err != 0) return {nullptr, Refusal::NotReserved, err};
  }
  c.remove(b);
  if (gap != 0) {
    const std::size_t size_b = block_size(b);
    b->tag = gap | (b->tag & kPrevUsed);
    *footer_of(b) = gap;
    c.insert(b);
    b = reinterpret_cast<Block*>(bytes(b) + gap);
    b->tag = size_b - gap;  // its predecessor (the gap) is free
  }
  c.take(b, bs);
  return {payload_of(b), Refusal::NoFit, 0};
}

int SpanAllocator::grow_in_place(std::byte* block, std::size_t size, std::size_t backed) noexcept {
  if (control_ == nullptr || block == nullptr) return -1;
  Block* b = block_of(block);
  const std::size_t bs = request_block_size(size);
  if (!is_used(b) || bs == 0) return -1;
  if (backed > size) backed = size;
  const std::size_t have = block_size(b);
  if (bs <= have) {
    if (reserver_ == nullptr) return 0;
    return reserver_->reserve(bytes(b), kBlockOverhead + backed);
  }
  Block* next = next_block(b);
  if (is_used(next) || have + block_size(next) < bs) return -1;
  const std::size_t total = have + block_size(next);
  if (reserver_ != nullptr) {
    // Backing the part of the old block not backed yet, if any, costs
    // nothing more than asking: the reserver skips what it holds.
    if (int err = reserver_->reserve_all(touched_by(bytes(b), total, bs, backed).ranges()); err != 0) return err;
  }
  Control& c = *control_;
  c.remove(next);
  const std::uint64_t flags = b->tag & (kUsed | kPrevUsed);
  if (total - bs >= kMinBlock) {
    auto* rest = reinterpret_cast<Block*>(bytes(b) + bs);
    rest->tag = (total - bs) | kPrevUsed;
    *footer_of(rest) = total - bs;
    c.insert(rest);
    b->tag = bs | flags;
  } else {
    b->tag = total | flags;
    next_block(b)->tag |= kPrevUsed;
  }
  c.allocated_bytes += block_size(b) - have;
  return 0;
}

std::size_t SpanAllocator::room_in_place(const std::byte* block) const noexcept {
  if (control_ == nullptr || block == nullptr) return 0;
  const auto* b = reinterpret_cast<const Block*>(block - kBlockOverhead);
  if (!is_used(b)) return 0;
  std::size_t total = block_size(b);
  const Block* next = next_block(b);
  if (!is_used(next)) total += block_size(next);
  return total - kBlockOverhead;
}

int SpanAllocator::reserve_within(std::byte* block, std::size_t backed) noexcept {
  if (control_ == nullptr || block == nullptr) return EINVAL;
  const Block* b = block_of(block);
  if (!is_used(b) || backed > block_size(b) - kBlockOverhead) return EINVAL;
  if (reserver_ == nullptr || backed == 0) return 0;
  return reserver_->reserve(block, backed);
}

void SpanAllocator::deallocate(std::byte* block, std::size_t size, std::size_t /*alignment*/) noexcept {
  if (control_ == nullptr || block == nullptr || size == 0) return;
  Block* b = block_of(block);
  if (!is_used(b)) return;  // a second free of the same block
  Control& c = *control_;
  std::size_t merged = block_size(b);
  --c.allocated_blocks;
  c.allocated_bytes -= merged;

  Block* next = next_block(b);
  if (!is_used(next)) {
    c.remove(next);
    merged += block_size(next);
  }
  if (!prev_used(b)) {
    Block* prev = prev_block(b);
    c.remove(prev);
    merged += block_size(prev);
    b = prev;
  }
  b->tag = merged | (b->tag & kPrevUsed);
  *footer_of(b) = merged;
  next_block(b)->tag &= ~kPrevUsed;
  c.insert(b);
}

namespace {

// An unused span holds one free block, closed by its zero-size tag.
bool holds_one_free_block(const SpanRecord* s) noexcept {
  const Block* b = s->first;
  return !is_used(b) && block_size(next_block(b)) == 0;
}

}  // namespace

bool SpanAllocator::span_unused(const std::byte* base) const noexcept {
  if (control_ == nullptr) return false;
  for (const SpanRecord* s = control_->first_span; s != nullptr; s = s->next) {
    if (s->base == base) return holds_one_free_block(s);
  }
  return false;
}

int SpanAllocator::remove_span(const std::byte* base) noexcept {
  if (control_ == nullptr) return EINVAL;
  Control& c = *control_;
  SpanRecord* prev = nullptr;
  SpanRecord* s = c.first_span;
  while (s != nullptr && s->base != base) {
    prev = s;
    s = s->next;
  }
  if (s == nullptr) return EINVAL;
  // The first span holds the control block.
  if (prev == nullptr || !holds_one_free_block(s)) return EBUSY;
  c.remove(s->first);
  prev->next = s->next;
  if (c.last_span == s) c.last_span = prev;
  --c.spans;
  return 0;
}

SpanAllocator::Stats SpanAllocator::stats() const noexcept {
  if (control_ == nullptr) return {};
  return {control_->spans, control_->allocated_blocks, control_->allocated_bytes, control_->free_bytes};
}

std::size_t SpanAllocator::largest_request() const noexcept {
  if (control_ == nullptr || control_->fl_bitmap == 0) return 0;
  const auto fl = static_cast<unsigned>(std::bit_width(control_->fl_bitmap) - 1);
  const auto sl = static_cast<unsigned>(std::bit_width(control_->sl_bitmap[fl]) - 1);
  std::size_t largest = 0;
  for (const Block* b = control_->heads[fl][sl]; b != nullptr; b = b->next_free) {
    if (block_size(b) > largest) largest = block_size(b);
  }
  return largest - kBlockOverhead;
}

std::size_t SpanAllocator::span_bytes_for(std::size_t size) noexcept {
  // The request's block, plus the span record, the alignment slack at both
  // ends and the closing tag.
  const std::size_t bs = request_block_size(size);
  return (bs == 0 ? size : bs) + sizeof(SpanRecord) + 64;
}

std::size_t SpanAllocator::min_span_length(bool first) noexcept {
  // add_span's layout from a 64-aligned base: the bookkeeping, then one
  // smallest block and the closing tag.
  const std::size_t record_at = align_up(first ? sizeof(Control) : 0, 16);
  const std::size_t block_at = align_up(record_at + sizeof(SpanRecord), 16) + 8;
  return block_at + kMinBlock + sizeof(std::uint64_t);
}

std::optional<std::string> SpanAllocator::check() const {
  if (control_ == nullptr) return std::nullopt;
  const Control& c = *control_;
  if (c.magic != kMagic) return "control block overwritten";

  std::uint64_t free_blocks = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t used_blocks = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t spans = 0;
  for (const SpanRecord* s = c.first_span; s != nullptr; s = s->next) {
    ++spans;
    const std::uintptr_t lo = addr(s->base);
    const std::uintptr_t hi = lo + s->length;
    const Block* b = s->first;
    if (!prev_used(b)) return fmt::format("span {:#x}: first block claims a free predecessor", lo);
    bool prev_free = false;
    for (;;) {
      if (addr(b) % 16 != 8) return fmt::format("block {:#x} misaligned", addr(b));
      if (addr(b) + sizeof(std::uint64_t) > hi) return fmt::format("block {:#x} runs past its span", addr(b));
      const std::size_t size = block_size(b);
      if (prev_used(b) == prev_free) return fmt::format("block {:#x}: predecessor flag disagrees", addr(b));
      if (size == 0) {
        if (!is_used(b)) return fmt::format("span {:#x}: closing tag not marked used", lo);
        break;
      }
      if (size < kMinBlock || size % 16 != 0) return fmt::format("block {:#x}: bad size {}", addr(b), size);
      if (addr(b) + size > hi - 8) return fmt::format("block {:#x} (size {}) runs past its span", addr(b), size);
      if (is_used(b)) {
        ++used_blocks;
        used_bytes += size;
        prev_free = false;
      } else {
        if (prev_free) return fmt::format("adjacent free blocks at {:#x}", addr(b));
        const auto* footer =
            reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const std::byte*>(b) + size - 8);
        if (*footer != size) return fmt::format("free block {:#x}: footer {} != size {}", addr(b), *footer, size);
        ++free_blocks;
        free_bytes += size;
        prev_free = true;
      }
      b = next_block(b);
    }
  }
  if (spans != c.spans) return fmt::format("span count {} != {} recorded", spans, c.spans);

  std::uint64_t listed = 0;
  std::uint64_t listed_bytes = 0;
  for (unsigned fl = 0; fl < kFlCount; ++fl) {
    const bool fl_bit = (c.fl_bitmap >> fl) & 1u;
    if (fl_bit != (c.sl_bitmap[fl] != 0)) return fmt::format("first-level bit {} out of step", fl);
    for (unsigned sl = 0; sl < kSlCount; ++sl) {
      const Block* head = c.heads[fl][sl];
      if (((c.sl_bitmap[fl] >> sl) & 1u) != (head != nullptr)) {
        return fmt::format("second-level bit {}/{} out of step", fl, sl);
      }
      const Block* prev = nullptr;
      for (const Block* b = head; b != nullptr; b = b->next_free) {
        if (is_used(b)) return fmt::format("allocated block {:#x} on a free list", addr(b));
        const ClassIndex k = class_of(block_size(b));
        if (k.fl != fl || k.sl != sl) return fmt::format("block {:#x} on the wrong list", addr(b));
        if (b->prev_free != prev) return fmt::format("broken back link at {:#x}", addr(b));
        prev = b;
        ++listed;
        listed_bytes += block_size(b);
        if (listed > free_blocks) return "free lists hold more blocks than the spans";
      }
    }
  }
  if (listed != free_blocks) return fmt::format("{} free blocks listed, {} in the spans", listed, free_blocks);
  if (listed_bytes != free_bytes || free_bytes != c.free_bytes) return "free byte counts disagree";
  if (used_blocks != c.allocated_blocks || used_bytes != c.allocated_bytes) return "allocated counts disagree";
  return std::nullopt;
}

}  // namespace nolu::core
