#pragma once
// Drives a SpanAllocator with a program decoded from bytes and checks every
// step against a reference model of the live blocks. Shared by the property
// test (random programs) and the fuzzer (fuzz_span_allocator).
//
// The model knows which blocks are live, with their size, alignment and a
// fill pattern; after every step it checks that
//   - a block lies inside one span, in reserved memory, aligned as asked,
//     and overlaps no other live block (and its pattern is intact when
//     freed, so a block the allocator scribbled on is caught);
//   - a refusal for lack of room is honest: no free block could hold it;
//   - a failed reservation changes nothing;
//   - the allocator's own walk (check()) finds its tags, lists and bitmaps
//     consistent, and its counts match the model;
// and at the end, once everything is freed, that all memory is back in
// one free block per span.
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
  void add_region(std::byte* base, std::size_t length) { regions_.push_back({base, length, std::vector<bool>(length / 8 + 1)}); }
  void drop_last_region() { regions_.pop_back(); }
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
    std::fill(r->reserved.begin() + from, r->reserved.begin() + to, true);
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
    return std::all_of(r->reserved.begin() + from, r->reserved.begin() + to, [](bool b) { return b; });
  }

 private:
  struct Region {
    std::byte* base;
    std::size_t length;
    std::vector<bool> reserved;
  };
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
          switch (in.u8() % 4) {
            case 3:
              if (!live_.empty()) {
                auto it = live_.begin();
                std::advance(it, in.u16() % live_.size());
                err = grow(it, it->second.size + 1 + std::size_t{in.u16()});
              }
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
      if (err) return fmt::format("step {}: {}", op, *err);
    }
    while (!live_.empty()) {
      if (auto err = free(live_.begin())) return err;
    }
    if (auto err = consistent()) return err;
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
  };
  using LiveMap = std::map<std::byte*, Live>;

  // Each block is filled with its own byte (never 0, so zeroed memory does
  // not pass for it).
  static std::byte pattern(std::uint64_t id) noexcept { return static_cast<std::byte>(1 + id % 251); }
  static std::optional<std::size_t> first_changed(const std::byte* p, std::size_t n, std::byte b) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != b) return i;
    }
    return std::nullopt;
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
    spans_.push_back({base, length});
    buffers_.push_back(std::move(buffer));
    return std::nullopt;
  }

  std::optional<std::string> allocate(std::size_t size, std::size_t alignment) {
    const SpanAllocator::Stats before = alloc_.stats();
    const std::size_t largest = alloc_.largest_request();
    const bool failing = reserver_.failures_pending() > 0;
    const SpanAllocator::Allocation got = alloc_.allocate(size, alignment);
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
    if (!reserver_.reserved(p - SpanAllocator::kBlockOverhead, size + SpanAllocator::kBlockOverhead)) {
      return fmt::format("block {} (+{}) handed out unreserved or outside the spans", fmt::ptr(p), size);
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
    std::memset(p, static_cast<int>(pattern(id)), size);
    live_.emplace(p, Live{size, alignment, id});
    return std::nullopt;
  }

  // Lengthens a live block in place: on success its old bytes stay, the
  // new ones are its own (no overlap), and it did not move.
  std::optional<std::string> grow(LiveMap::iterator it, std::size_t size) {
    std::byte* p = it->first;
    Live& l = it->second;
    const SpanAllocator::Stats before = alloc_.stats();
    const bool failing = reserver_.failures_pending() > 0;
    const int got = alloc_.grow_in_place(p, size);
    if (got != 0) {
      if (got > 0 && !failing) return fmt::format("reservation failure {} without a failing reserver", got);
      if (alloc_.stats().allocated_bytes != before.allocated_bytes || alloc_.stats().free_bytes != before.free_bytes) {
        return std::string("a refused growth changed the allocator");
      }
      return std::nullopt;
    }
    if (!reserver_.reserved(p, size)) return fmt::format("grown block {} (+{}) not reserved", fmt::ptr(p), size);
    auto next = std::next(it);
    if (next != live_.end() && next->first < p + size + SpanAllocator::kBlockOverhead) {
      return fmt::format("grown block {} overlaps the next one", fmt::ptr(p));
    }
    if (auto at = first_changed(p, l.size, pattern(l.id))) {
      return fmt::format("growing block {} changed byte {}", fmt::ptr(p), *at);
    }
    std::memset(p + l.size, static_cast<int>(pattern(l.id)), size - l.size);
    l.size = size;
    return std::nullopt;
  }

  std::optional<std::string> free(LiveMap::iterator it) {
    std::byte* p = it->first;
    const Live l = it->second;
    if (auto at = first_changed(p, l.size, pattern(l.id))) {
      return fmt::format("block {} of {} bytes was overwritten at {}", fmt::ptr(p), l.size, *at);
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

  struct SpanRange {
    std::byte* base;
    std::size_t length;
  };

  RecordingReserver reserver_;
  SpanAllocator alloc_;
  std::vector<std::unique_ptr<std::byte[]>> buffers_;
  std::vector<SpanRange> spans_;
  LiveMap live_;
  std::uint64_t next_id_ = 1;
  std::uint64_t claimed_free_ = 0;
};

}  // namespace nolu::core::testing
