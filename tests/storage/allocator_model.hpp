#pragma once
// Drives a SpanAllocator with a program decoded from bytes and checks every
// step against a reference model of the live blocks. Shared by the property
// test (random programs) and the fuzzer (fuzz_span_allocator).
//
// The model knows which blocks are live, with their size, the bytes backed
// for them, alignment and a fill pattern over the backed bytes; after every
// step it checks that
//   - a block lies inside one span, its backed part in reserved memory,
//     aligned as asked, and overlaps no other live block (and its pattern
//     is intact when freed, so a block the allocator scribbled on is
//     caught);
//   - a refusal for lack of room is honest: no free block could hold it,
//     and a block grows in place to exactly the room it was told of;
//   - a failed reservation changes nothing;
//   - a span is taken back exactly when none of its blocks is live (and
//     never the first), and no block is handed out of it afterwards;
//   - the allocator's own walk (check()) finds its tags, lists and bitmaps
//     consistent, and its counts match the model;
// now and then, and at the end, that no byte outside the reserved ranges
// was written (spans start filled with a poison byte); and at the end,
// once everything is freed, that all memory is back in one free block per
// span.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "byte_fill.hpp"
#include "mmap_heap/span_allocator.hpp"

namespace nolu::core::testing {

class ProgramReader {
 public:
  explicit ProgramReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const noexcept { return pos_ >= bytes_.size(); }
  std::uint8_t u8() noexcept { return done() ? 0 : bytes_[pos_++]; }
  std::uint32_t u16() noexcept { return (std::uint32_t{u8()} << 8) | u8(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Records which bytes of each span were reserved; can be told to fail.
class RecordingReserver final : public SpanAllocator::Reserver {
 public:
  static constexpr std::byte kPoison{0xa5};

  void add_region(std::byte* base, std::size_t length) {
    std::memset(base, static_cast<int>(kPoison), length);
    regions_.push_back({base, length, std::vector<std::uint8_t>(length / 8 + 1, kFree)});
  }
  void drop_last_region() { regions_.pop_back(); }
  void drop_region(const std::byte* base) {
    std::erase_if(regions_, [base](const Region& r) { return r.base == base; });
  }

  // The first word outside every reserved range that no longer holds the
  // poison it started with: something wrote where nothing was reserved.
  [[nodiscard]] std::optional<std::string> unreserved_written() const {
    for (const Region& r : regions_) {
      // Each run of unreserved words is checked at once.
      const std::size_t words = (r.length + 7) / 8;
      const std::uint8_t* marks = r.reserved.data();
      std::size_t w = 0;
      while (w < words) {
        const auto* free = static_cast<const std::uint8_t*>(std::memchr(marks + w, kFree, words - w));
        if (free == nullptr) break;
        w = static_cast<std::size_t>(free - marks);
        const std::size_t from = w * 8;
        const auto* taken = static_cast<const std::uint8_t*>(std::memchr(marks + w, kTaken, words - w));
        w = taken == nullptr ? words : static_cast<std::size_t>(taken - marks);
        const std::size_t to = std::min(r.length, w * 8);
        const auto poison = static_cast<unsigned char>(kPoison);
        if (auto at = nolu::testing::first_byte_other_than(r.base + from, to - from, poison)) {
          return fmt::format("byte {} of span {} written unreserved", from + *at, fmt::ptr(r.base));
        }
      }
    }
    return std::nullopt;
  }
  void fail_next(int n) noexcept { fail_next_ = n; }
  [[nodiscard]] int failures_pending() const noexcept { return fail_next_; }

  int reserve(std::byte* start, std::size_t length) override {
    if (fail_next_ > 0) {
      --fail_next_;
      return ENOSPC;
    }
    Region* r = find(start);
    if (r == nullptr || start + length > r->base + r->length) return EFAULT;  // outside every span: a bug
    // Words touched by the range (ranges start on a word: block heads).
    const std::size_t from = static_cast<std::size_t>(start - r->base) / 8;
    const std::size_t to = (static_cast<std::size_t>(start - r->base) + length + 7) / 8;
    std::fill(r->reserved.begin() + from, r->reserved.begin() + to, kTaken);
    return 0;
  }

  // Tells the allocator what is backed, as a real heap's reserver does.
  [[nodiscard]] bool reserved(std::byte* start, std::size_t length) override {
    return std::as_const(*this).reserved(start, length);
  }

  [[nodiscard]] bool reserved(const std::byte* start, std::size_t length) const {
    const Region* r = find(start);
    if (r == nullptr || start + length > r->base + r->length) return false;
    const std::size_t from = static_cast<std::size_t>(start - r->base) / 8;
    const std::size_t to = (static_cast<std::size_t>(start - r->base) + length + 7) / 8;
    return !nolu::testing::first_byte_other_than(r->reserved.data() + from, to - from, kTaken);
  }

 private:
  struct Region {
    std::byte* base;
    std::size_t length;
    // One mark per word (kFree or kTaken): bytes, so that runs of them are
    // found and compared with memchr and memcmp.
    std::vector<std::uint8_t> reserved;
  };
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kTaken = 1;
  Region* find(const std::byte* p) {
    for (Region& r : regions_) {
      if (p >= r.base && p < r.base + r.length) return &r;
    }
    return nullptr;
  }
  const Region* find(const std::byte* p) const { return const_cast<RecordingReserver*>(this)->find(p); }

  std::vector<Region> regions_;
  int fail_next_ = 0;
};

class AllocatorModel {
 public:
  static constexpr std::size_t kMaxSpans = 8;
  static constexpr std::size_t kMaxOps = 3000;

  AllocatorModel() : alloc_(&reserver_) {}

  // Runs `program`; the first discrepancy found, or none.
  std::optional<std::string> run(std::span<const std::uint8_t> program) {
    ProgramReader in(program);
    // The first span: its base deliberately not always 64-aligned.
    const std::size_t first = 8192 + std::size_t{in.u16()} * 4;
    if (auto err = add_span(first, in.u8() % 8 * 8)) return err;
    for (std::size_t op = 0; op < kMaxOps && !in.done(); ++op) {
      std::optional<std::string> err;
      switch (in.u8() % 8) {
        case 0:
        case 1:
        case 2: {
          const std::size_t size = 1 + std::size_t{in.u8()} * (1 + in.u8() % 8);
          err = allocate(size, std::size_t{1} << (in.u8() % 5));
          break;
        }
        case 3:
          err = allocate(1 + std::size_t{in.u16()} * 2, 8);
          break;
        case 4: {
          const std::size_t size = 1 + in.u16() % 4096;
          err = allocate(size, std::size_t{32} << (in.u8() % 8));
          break;
        }
        case 5:
        case 6:
          if (!live_.empty()) {
            auto it = live_.begin();
            std::advance(it, in.u16() % live_.size());
            err = free(it);
          }
          break;
        default:
          switch (in.u8() % 8) {
            case 3:
              if (!live_.empty()) {
                auto it = pick(in);
                const std::size_t size = it->second.size + 1 + std::size_t{in.u16()};
                err = grow(it, size, in.u8() % 2 == 0 ? size : it->second.backed + in.u16() % (size - it->second.backed + 1));
              }
              break;
            case 4: {
              const std::size_t size = 1 + std::size_t{in.u16()} * 2;
              err = allocate(size, 1, in.u16() % (size + 1));
              break;
            }
            case 5:
              if (!live_.empty()) {
                auto it = pick(in);
                err = reserve_within(it, it->second.backed + in.u16() % (it->second.size - it->second.backed + 1));
              }
              break;
            case 6:
              if (!spans_.empty()) err = remove_span(spans_.begin() + static_cast<std::ptrdiff_t>(in.u8() % spans_.size()));
              break;
            case 7:
              if (!live_.empty()) err = grow_to_room(pick(in), std::size_t{in.u16()});
              break;
            case 0:
              if (spans_.size() < kMaxSpans) err = add_span(4096 + std::size_t{in.u16()} * 2, in.u8() % 4 * 16);
              break;
            case 1:
              reserver_.fail_next(1 + in.u8() % 3);
              break;
            default:
              while (!live_.empty() && !err) err = free(live_.begin());
              break;
          }
          break;
      }
      if (!err) err = consistent();
      if (!err && op % 64 == 0) err = reserver_.unreserved_written();
      if (err) return fmt::format("step {}: {}", op, *err);
    }
    while (!live_.empty()) {
      if (auto err = free(live_.begin())) return err;
    }
    if (auto err = consistent()) return err;
    if (auto err = reserver_.unreserved_written()) return err;
    const SpanAllocator::Stats s = alloc_.stats();
    if (s.allocated_bytes != 0 || s.free_bytes != claimed_free_) {
      return fmt::format("after freeing everything: {} bytes allocated, {} free of {}", s.allocated_bytes,
                         s.free_bytes, claimed_free_);
    }
    return std::nullopt;
  }

  [[nodiscard]] const SpanAllocator& allocator() const noexcept { return alloc_; }

 private:
  struct Live {
    std::size_t size;
    std::size_t alignment;
    std::uint64_t id;
    std::size_t backed;  // payload bytes reserved, and filled with the pattern
  };
  using LiveMap = std::map<std::byte*, Live>;

  struct SpanRange {
    std::byte* base;
    std::size_t length;
    std::unique_ptr<std::byte[]> buffer;
  };

  LiveMap::iterator pick(ProgramReader& in) {
    auto it = live_.begin();
    std::advance(it, in.u16() % live_.size());
    return it;
  }

  // Each block is filled with its own byte (never 0, so zeroed memory does
  // not pass for it).
  static std::byte pattern(std::uint64_t id) noexcept { return static_cast<std::byte>(1 + id % 251); }
  static std::optional<std::size_t> first_changed(const std::byte* p, std::size_t n, std::byte b) {
    return nolu::testing::first_byte_other_than(p, n, static_cast<unsigned char>(b));
  }

  std::optional<std::string> add_span(std::size_t length, std::size_t skew) {
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(length + skew + 64);
    std::byte* base = buffer.get() + skew;
    reserver_.add_region(base, length);
    const SpanAllocator::Stats before = alloc_.stats();
    const bool failing = reserver_.failures_pending() > 0;
    const int err = alloc_.add_span(base, length);
    if (err == ENOSPC && failing) {
      reserver_.drop_last_region();
      if (alloc_.stats().spans != before.spans) return std::string("failed span claim was recorded");
      return std::nullopt;
    }
    if (err != 0) return fmt::format("span of {} bytes refused: {}", length, err);
    claimed_free_ += alloc_.stats().free_bytes - before.free_bytes;
    spans_.push_back({base, length, std::move(buffer)});
    return std::nullopt;
  }

  // Asks for the span back: granted exactly when no live block lies in it
  // and it is not the first. Its memory is then freed, so a later use of it
  // by the allocator is a fault the sanitizers see.
  std::optional<std::string> remove_span(std::vector<SpanRange>::iterator span) {
    const bool in_use = std::any_of(live_.begin(), live_.end(), [&](const auto& kv) {
      return kv.first >= span->base && kv.first < span->base + span->length;
    });
    const bool first = span == spans_.begin();
    if (alloc_.span_unused(span->base) != !in_use) {
      return fmt::format("span {} reported {} while {} live blocks", fmt::ptr(span->base),
                         in_use ? "unused" : "in use", in_use ? "holding" : "without");
    }
    const SpanAllocator::Stats before = alloc_.stats();
    const int err = alloc_.remove_span(span->base);
    if (in_use || first) {
      if (err != EBUSY) return fmt::format("removing a span {} gave {}", first ? "holding the control block" : "in use", err);
      return std::nullopt;
    }
    if (err != 0) return fmt::format("removing an unused span gave {}", err);
    const SpanAllocator::Stats after = alloc_.stats();
    if (after.spans + 1 != before.spans) return std::string("a removed span is still counted");
    claimed_free_ -= before.free_bytes - after.free_bytes;
    reserver_.drop_region(span->base);
    spans_.erase(span);
    if (alloc_.remove_span(spans_.front().base) != EBUSY) return std::string("the first span was given up");
    return std::nullopt;
  }

  std::optional<std::string> allocate(std::size_t size, std::size_t alignment,
                                      std::size_t backed = SpanAllocator::kAllBacked) {
    const SpanAllocator::Stats before = alloc_.stats();
    const std::size_t largest = alloc_.largest_request();
    const bool failing = reserver_.failures_pending() > 0;
    const SpanAllocator::Allocation got =
        alloc_.allocate(size, alignment, SpanAllocator::kReservedScan, backed);
    backed = std::min(backed, size);
    if (got.block == nullptr) {
      if (got.refusal == SpanAllocator::Refusal::NotReserved) {
        if (!failing) return fmt::format("reservation failure {} without a failing reserver", got.error);
      } else if (alignment <= SpanAllocator::kAlign && size <= largest) {
        return fmt::format("refused {} bytes while a free block holds {}", size, largest);
      }
      const SpanAllocator::Stats after = alloc_.stats();
      if (after.allocated_blocks != before.allocated_blocks || after.free_bytes != before.free_bytes) {
        return std::string("a refused allocation changed the allocator");
      }
      return std::nullopt;
    }
    std::byte* p = got.block;
    if (reinterpret_cast<std::uintptr_t>(p) % alignment != 0) {
      return fmt::format("block {} not aligned to {}", fmt::ptr(p), alignment);
    }
    if (!reserver_.reserved(p - SpanAllocator::kBlockOverhead, backed + SpanAllocator::kBlockOverhead)) {
      return fmt::format("block {} (+{} backed) handed out unreserved or outside the spans", fmt::ptr(p), backed);
    }
    auto next = live_.lower_bound(p);
    if (next != live_.end() && next->first < p + size) return fmt::format("block {} overlaps a later one", fmt::ptr(p));
    if (next != live_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.size + SpanAllocator::kBlockOverhead > p) {
        return fmt::format("block {} overlaps an earlier one", fmt::ptr(p));
      }
    }
    const std::uint64_t id = next_id_++;
    std::memset(p, static_cast<int>(pattern(id)), backed);
    live_.emplace(p, Live{size, alignment, id, backed});
    return std::nullopt;
  }

  // Backs more of a live block: on success the new bytes are reserved and
  // its own; a failure changes nothing.
  std::optional<std::string> reserve_within(LiveMap::iterator it, std::size_t backed) {
    std::byte* p = it->first;
    Live& l = it->second;
    const bool failing = reserver_.failures_pending() > 0;
    const int got = alloc_.reserve_within(p, backed);
    if (got != 0) {
      if (!failing || got != ENOSPC) return fmt::format("backing {} bytes of a live block gave {}", backed, got);
      return std::nullopt;
    }
    if (!reserver_.reserved(p, backed)) return fmt::format("block {} backed to {} but not reserved", fmt::ptr(p), backed);
    if (backed > l.backed) std::memset(p + l.backed, static_cast<int>(pattern(l.id)), backed - l.backed);
    l.backed = std::max(l.backed, backed);
    return std::nullopt;
  }

  // Grows a live block to `extra` bytes beyond its size, or to all the
  // room it has in place when that is less: the room reported is exact.
  std::optional<std::string> grow_to_room(LiveMap::iterator it, std::size_t extra) {
    const std::size_t room = alloc_.room_in_place(it->first);
    if (room < it->second.size) return fmt::format("room {} below the block's {} bytes", room, it->second.size);
    const SpanAllocator::Stats before = alloc_.stats();
    if (alloc_.grow_in_place(it->first, room + 1) != -1) return fmt::format("grew past the room of {} bytes", room);
    if (alloc_.stats().allocated_bytes != before.allocated_bytes) return std::string("a refused growth changed the allocator");
    const std::size_t size = std::min(room, it->second.size + extra);
    const bool failing = reserver_.failures_pending() > 0;
    if (auto err = grow(it, size, size)) return err;
    if (!failing && it->second.size != size) {
      return fmt::format("growth to {} within the room of {} refused", size, room);
    }
    return std::nullopt;
  }

  // Lengthens a live block in place: on success its old bytes stay, the
  // new ones are its own (no overlap), and it did not move.
  std::optional<std::string> grow(LiveMap::iterator it, std::size_t size, std::size_t backed) {
    std::byte* p = it->first;
    Live& l = it->second;
    const SpanAllocator::Stats before = alloc_.stats();
    const bool failing = reserver_.failures_pending() > 0;
    const int got = alloc_.grow_in_place(p, size, backed);
    if (got != 0) {
      if (got > 0 && !failing) return fmt::format("reservation failure {} without a failing reserver", got);
      if (alloc_.stats().allocated_bytes != before.allocated_bytes || alloc_.stats().free_bytes != before.free_bytes) {
        return std::string("a refused growth changed the allocator");
      }
      return std::nullopt;
    }
    if (!reserver_.reserved(p, backed)) return fmt::format("grown block {} (+{}) not reserved", fmt::ptr(p), backed);
    auto next = std::next(it);
    if (next != live_.end() && next->first < p + size + SpanAllocator::kBlockOverhead) {
      return fmt::format("grown block {} overlaps the next one", fmt::ptr(p));
    }
    if (auto at = first_changed(p, l.backed, pattern(l.id))) {
      return fmt::format("growing block {} changed byte {}", fmt::ptr(p), *at);
    }
    if (backed > l.backed) std::memset(p + l.backed, static_cast<int>(pattern(l.id)), backed - l.backed);
    l.backed = std::max(l.backed, backed);
    l.size = size;
    return std::nullopt;
  }

  std::optional<std::string> free(LiveMap::iterator it) {
    std::byte* p = it->first;
    const Live l = it->second;
    if (auto at = first_changed(p, l.backed, pattern(l.id))) {
      return fmt::format("block {} of {} bytes was overwritten at {}", fmt::ptr(p), l.backed, *at);
    }
    live_.erase(it);
    alloc_.deallocate(p, l.size, l.alignment);
    return std::nullopt;
  }

  std::optional<std::string> consistent() const {
    if (auto err = alloc_.check()) return err;
    if (alloc_.stats().allocated_blocks != live_.size()) {
      return fmt::format("{} blocks allocated, model holds {}", alloc_.stats().allocated_blocks, live_.size());
    }
    return std::nullopt;
  }

  RecordingReserver reserver_;
  SpanAllocator alloc_;
  std::vector<SpanRange> spans_;
  LiveMap live_;
  std::uint64_t next_id_ = 1;
  std::uint64_t claimed_free_ = 0;
};

}  // namespace nolu::core::testing
