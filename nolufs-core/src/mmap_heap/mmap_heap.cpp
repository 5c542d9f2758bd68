#include "mmap_heap/mmap_heap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nolu::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

// Disk space is reserved in granules of this size, each at most once.
// Reserving whole granules keeps the system calls off the path of most small
// allocations.
constexpr std::size_t kGranule = 256 * 1024;

}  // namespace

namespace detail {

// The allocator lock. Its critical sections are a few dozen nanoseconds, so
// a contended caller first spins briefly: going to sleep in the kernel and
// being woken costs far more than the wait, and under contention it turns
// into a convoy.
class AllocLock {
 public:
  void lock() noexcept {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() noexcept { return mu_.try_lock(); }
  void unlock() noexcept { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// The allocator with what it needs to reserve disk space: for each claimed
// span (a mapped chunk), its file and the state of each granule. All of it
// guarded by `mu` (the allocator lock).
//
// Reserving disk space and mapping pages in take milliseconds (seconds for
// a gigabyte), so they never run under the allocator lock when the caller
// can wait: an allocation that needs new granules marks them in flight,
// gives up the lock, reserves them, and tries again (see HeapAllocator).
// Granules in flight belong to the thread reserving them; another thread
// that needs them waits for them to settle.
//
// The spans are the heap's chunks. One that a free leaves without an
// allocated block (other than the first, which holds the allocator's
// control block) is kept as the spare, the one empty chunk the heap keeps:
// it stays with the allocator, reserved as far as it was up to the base
// chunk size (the rest is given back), so a heap that fills and empties a
// chunk over and over neither makes a file nor reserves and maps all its
// pages in each time, and on a full disk its reserved space serves as any
// freed block's does. When a second chunk is left empty, the smaller of the
// two is taken back from the allocator and released: unmapped, closed and
// its file removed, outside the lock.
//
// A chunk another call is reserving in (granules in flight, or reserved for
// a call that has not yet come back for them) is never taken back. An empty
// chunk passed over for that reason is marked and looked at again when those
// reservations settle, so no empty chunk outlives the calls that kept it.
struct HeapAllocState final : SpanAllocator::Reserver {
  enum Granule : std::uint8_t { kUnreserved, kInFlight, kReserved };
  struct Span {
    std::byte* base;
    std::size_t length;
    int fd;
    std::vector<std::uint8_t> granules;  // Granule, one per kGranule bytes
    std::uint64_t index;                 // of the chunk file
    // Calls that reserved granules here and have not yet come back for
    // them (with_reservations): the span stays until they have.
    unsigned claims = 0;
    // Left empty while it could not be taken back: look again later.
    bool recheck = false;
  };

  explicit HeapAllocState(const std::optional<HeapDir>& d) noexcept : dir(&d) {}
  // Granule runs a deferred reservation needs, with what reaching the file
  // outside the lock takes (a span with granules in flight is never
  // released, so its mapping and file stay).
  struct Wanted {
    std::byte* base = nullptr;
    std::size_t length = 0;
    int fd = -1;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    bool busy = false;  // another thread has some of the granules in flight
  };
  // What reserve() answers when it recorded a deferred reservation.
  static constexpr int kDeferred = -2;

  AllocLock mu;
  SpanAllocator alloc{this};
  std::vector<Span> spans;
  // Set around an allocator call by a caller that reserves outside the lock.
  Wanted* defer = nullptr;
  // Nonzero around the full-disk fallback: unreserved ranges are refused
  // with this errno, so only reserved free blocks serve.
  int refuse_with = 0;
  // The chunk directory, which outlives every call (the heap waits for the
  // calls running when it is dropped); held before the first span is added,
  // so set whenever there is a span to release.
  const std::optional<HeapDir>* dir;
  // The base of the span kept as the spare (it may have been allocated
  // from since), or null; and how many of its first bytes stay reserved
  // (the heap's base size).
  const std::byte* spare = nullptr;
  std::size_t spare_reserved = 0;
  // Set when the heap is being dropped: it releases what is left itself.
  bool closing = false;

  std::size_t span_index(const std::byte* start) const noexcept {
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (start >= spans[i].base && start < spans[i].base + spans[i].length) return i;
    }
    return spans.size();
  }
  static std::pair<std::size_t, std::size_t> granules_of(const Span& span, const std::byte* start, std::size_t length) {
    const auto from = static_cast<std::size_t>(start - span.base);
    const std::size_t to = std::min(span.length, from + length);
    return {from / kGranule, (to + kGranule - 1) / kGranule};
  }

  bool reserved(std::byte* start, std::size_t length) override {
    const std::size_t i = span_index(start);
    if (i == spans.size() || length == 0) return true;
    const auto [first, last] = granules_of(spans[i], start, length);
    for (std::size_t g = first; g < last; ++g) {
      if (spans[i].granules[g] != kReserved) return false;
    }
    return true;
  }

  int reserve(std::byte* start, std::size_t length) override {
    const SpanAllocator::Range range{start, length};
    return reserve_all(std::span(&range, 1));
  }

  // All the ranges or none: a refused call leaves no granule reserved that
  // it reserved (the ranges of one call lie in one block, so in one span).
  int reserve_all(std::span<const SpanAllocator::Range> ranges) override {
    std::size_t i = spans.size();
    std::vector<std::pair<std::size_t, std::size_t>> wanted;  // granule intervals
    for (const SpanAllocator::Range& r : ranges) {
      if (r.length == 0) continue;
      i = span_index(r.start);
      if (i == spans.size()) return 0;
      wanted.push_back(granules_of(spans[i], r.start, r.length));
    }
    if (wanted.empty()) return 0;
    // Ascending and disjoint, so each granule is looked at once.
    std::sort(wanted.begin(), wanted.end());
    std::size_t merged = 0;
    for (std::size_t k = 1; k < wanted.size(); ++k) {
      if (wanted[k].first <= wanted[merged].second) {
        wanted[merged].second = std::max(wanted[merged].second, wanted[k].second);
      } else {
        wanted[++merged] = wanted[k];
      }
    }
    wanted.resize(merged + 1);
    Span& span = spans[i];
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (const auto& [first, last] : wanted) {
      for (std::size_t g = first; g < last;) {
        if (span.granules[g] == kReserved) {
          ++g;
          continue;
        }
        if (span.granules[g] == kInFlight) {
          // Another thread is reserving them: a deferring caller waits for
          // that; the full-disk fallback does not count on them.
          if (defer == nullptr) return refuse_with != 0 ? refuse_with : EAGAIN;
          defer->busy = true;
          return kDeferred;
        }
        std::size_t run = g;
        while (run < last && span.granules[run] == kUnreserved) ++run;
        runs.emplace_back(g, run);
        g = run;
      }
    }
    if (runs.empty()) return 0;
    if (refuse_with != 0) return refuse_with;
    if (defer != nullptr) {
      for (const auto& [a, b] : runs) std::fill(span.granules.begin() + a, span.granules.begin() + b, kInFlight);
      *defer = Wanted{span.base, span.length, span.fd, std::move(runs), false};
      ++span.claims;
      return kDeferred;
    }
    if (int err = back(span.base, span.length, span.fd, runs); err != 0) return err;
    for (const auto& [a, b] : runs) std::fill(span.granules.begin() + a, span.granules.begin() + b, kReserved);
    return 0;
  }

  // Reserves, without the allocator lock, the granules a deferred call
  // marked in flight; then settles them (reserved, or unreserved again on
  // failure) under the lock. Returns 0 or the errno.
  int reserve_wanted(const Wanted& want) {
    const int err = back(want.base, want.length, want.fd, want.runs);
    std::lock_guard lock(mu);
    // A span with granules in flight is never taken back, but others may
    // have been: look it up again (it is gone only if the heap is being
    // dropped, which its owner does only when no call runs).
    const std::size_t i = span_index(want.base);
    if (i == spans.size()) return err;
    for (const auto& [a, b] : want.runs) {
      std::fill(spans[i].granules.begin() + a, spans[i].granules.begin() + b, err == 0 ? kReserved : kUnreserved);
    }
    // A call that failed does not come back for its granules.
    if (err != 0 && spans[i].claims != 0) --spans[i].claims;
    return err;
  }

  // Whether a call is still reserving in span i, or coming back for what it
  // reserved there.
  bool in_flight(std::size_t i) const {
    return spans[i].claims != 0 ||
           std::find(spans[i].granules.begin(), spans[i].granules.end(), kInFlight) != spans[i].granules.end();
  }

  // Ends the claim a deferred call took on the span at `base` when it comes
  // back. Allocator lock held.
  void drop_claim(const std::byte* base) noexcept {
    const std::size_t i = span_index(base);
    if (i != spans.size() && spans[i].claims != 0) --spans[i].claims;
  }

  // What a free leaves to do outside the lock: a span to release, and
  // granules of the new spare to give back (marked in flight meanwhile).
  struct Unused {
    std::optional<Span> release;
    Wanted give_back;
  };

  // After a free: if it left the span holding `block` without an allocated
  // block, that span becomes the spare, unless the spare is still empty
  // too; then the smaller of the two is taken back from the allocator, to
  // be released. A span a call is reserving in stays, marked for
  // take_rechecked. Allocator lock held.
  Unused take_unused(const std::byte* block) {
    Unused out;
    if (closing) return out;
    const std::size_t i = span_index(block);
    if (i == 0 || i == spans.size() || spans[i].base == spare || !alloc.span_unused(spans[i].base)) return out;
    const std::size_t s = spare == nullptr ? spans.size() : span_index(spare);
    std::size_t kept = i;
    if (s != spans.size() && alloc.span_unused(spare)) {
      std::size_t victim = spans[i].length <= spans[s].length ? i : s;
      if (in_flight(victim)) victim = victim == i ? s : i;
      if (in_flight(victim)) {
        spans[i].recheck = true;
        return out;
      }
      if (alloc.remove_span(spans[victim].base) != 0) return out;
      kept = victim == i ? s : i;
      out.release = std::move(spans[victim]);
      spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(victim));
      if (victim < kept) --kept;
    }
    if (spans[kept].base != spare) {
      spare = spans[kept].base;
      out.give_back = beyond_spare_reservation(spans[kept]);
    }
    return out;
  }

  // Once reservations have settled: what take_unused does now for a span it
  // passed over, or for the span at `claimed` (a call reserved there and may
  // have placed its block elsewhere). Allocator lock held.
  Unused take_rechecked(const std::byte* claimed) {
    for (std::size_t i = 1; i < spans.size(); ++i) {
      const bool look = spans[i].recheck || (claimed != nullptr && spans[i].base == claimed);
      if (!look || in_flight(i)) continue;
      spans[i].recheck = false;
      Unused out = take_unused(spans[i].base);
      if (out.release || !out.give_back.runs.empty()) return out;
    }
    return {};
  }

  // After a growth: the chunks `grown` added are looked at as if a free had
  // left them, once the call that grew them has placed its block. When the
  // call was refused (the disk is full), those it left empty are released
  // outright rather than kept as the spare: a refused call leaves the disk
  // as it found it. The first chunk, which holds the allocator's own
  // bookkeeping, stays. Without the allocator lock.
  void settle_grown(const std::vector<const std::byte*>& grown, bool refused) {
    Unused unused;
    std::vector<Span> released;
    {
      std::lock_guard lock(mu);
      for (const std::byte* base : grown) {
        const std::size_t i = span_index(base);
        if (i == spans.size()) continue;
        if (refused && i != 0 && base != spare && !in_flight(i) && alloc.remove_span(base) == 0) {
          released.push_back(std::move(spans[i]));
          spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        spans[i].recheck = true;
      }
      unused = take_rechecked(nullptr);
    }
    for (const Span& span : released) release(*dir, span);
    finish(std::move(unused));
  }

  // Carries out what take_unused or take_rechecked answered, without the
  // allocator lock; then looks again at what was passed over (giving
  // granules back settles reservations) until nothing is left to do.
  void finish(Unused unused) {
    while (unused.release || !unused.give_back.runs.empty()) {
      if (unused.release) release(*dir, *unused.release);
      if (!unused.give_back.runs.empty()) give_back(unused.give_back);
      std::lock_guard lock(mu);
      unused = take_rechecked(nullptr);
    }
  }

  // The reserved granules of a new spare past its first spare_reserved
  // bytes (the closing granule holds bookkeeping and stays), marked in
  // flight until they are given back.
  Wanted beyond_spare_reservation(Span& span) {
    Wanted want{span.base, span.length, span.fd, {}, false};
    const std::size_t last = span.granules.size() - 1;
    for (std::size_t g = (spare_reserved + kGranule - 1) / kGranule; g < last;) {
      if (span.granules[g] != kReserved) {
        ++g;
        continue;
      }
      std::size_t run = g;
      while (run < last && span.granules[run] == kReserved) span.granules[run++] = kInFlight;
      want.runs.emplace_back(g, run);
      g = run;
    }
    return want;
  }

  // Gives back the granules beyond_spare_reservation marked (holes punched:
  // nothing there is in use), then settles them unreserved. Without the
  // allocator lock.
  void give_back(const Wanted& want) {
    for (const auto& [a, b] : want.runs) {
      const std::size_t off = a * kGranule;
      // Best effort: a filesystem that cannot punch holes keeps them.
      (void)::fallocate(want.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                        static_cast<off_t>(std::min(want.length, b * kGranule) - off));
    }
    std::lock_guard lock(mu);
    const std::size_t i = span_index(want.base);
    if (i == spans.size()) return;  // the heap is being dropped
    for (const auto& [a, b] : want.runs) {
      std::fill(spans[i].granules.begin() + a, spans[i].granules.begin() + b, kUnreserved);
    }
  }

  // Unmaps a span, closes and removes its file. Its memory is nobody's.
  static void release(const std::optional<HeapDir>& dir, const Span& span) noexcept {
    if (dir) dir->remove_chunk(span.index);
    ::munmap(span.base, span.length);
    ::close(span.fd);
  }

  // Reserves disk space for granule runs of a span's file and maps their
  // pages in, writable. On failure gives back what it reserved: some
  // filesystems (ext4) keep the blocks a failed posix_fallocate allocated
  // before it ran out, and a refused reservation must leave the disk as it
  // found it. None of the runs holds data (nothing is written before it is
  // reserved).
  static int back(std::byte* base, std::size_t length, int fd,
                  const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::size_t off = runs[r].first * kGranule;
      const std::size_t len = std::min(length, runs[r].second * kGranule) - off;
      int err = ::posix_fallocate(fd, static_cast<off_t>(off), static_cast<off_t>(len));
      if (err == 0) err = make_writable(base + off, fd, off, len);
      if (err != 0) {
        for (std::size_t u = 0; u <= r; ++u) {
          const std::size_t u_off = runs[u].first * kGranule;
          const std::size_t u_len = std::min(length, runs[u].second * kGranule) - u_off;
          // Best effort: a filesystem that cannot punch holes keeps them.
          (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(u_off),
                            static_cast<off_t>(u_len));
        }
        return err;
      }
    }
    return 0;
  }

  // Makes every later write to a freshly reserved range one that cannot
  // fault. posix_fallocate alone does not promise that: ext4 reserves with
  // unwritten extents, and the first write into one through a mapping may
  // still need blocks (an extent split, or the journalled path ext4 takes
  // when nearly full), which a page fault can only answer with SIGBUS in
  // whatever code touches the page. So the range's pages are faulted in
  // writable here, with MADV_POPULATE_WRITE, whose failure is an error
  // instead (EFAULT where the fault would have been a SIGBUS: the
  // filesystem found no space). Once a page has been made writable its
  // blocks are in place: writing it back converts the extent, and a later
  // fault finds it mapped. (tmpfs allocates its pages at the reservation.)
  // A buffered write of zeros over the range does not give the same
  // promise on ext4 (it can succeed where the fault fails); it serves only
  // kernels without the advice.
  static int make_writable(std::byte* at, int fd, std::size_t off, std::size_t len) {
#ifdef MADV_POPULATE_WRITE
    for (int attempt = 0;; ++attempt) {
      if (::madvise(at, len, MADV_POPULATE_WRITE) == 0) return 0;
      const int err = errno;
      if ((err == EINTR || err == EAGAIN) && attempt < 3) continue;
      if (err == EFAULT || err == EHWPOISON) return ENOSPC;
      if (err != EINVAL) return err;
      break;  // the kernel does not know the advice
    }
#else
    (void)at;
#endif
    static const std::vector<char> zeros(64 * 1024, 0);
    for (std::size_t done = 0; done < len;) {
      const std::size_t n = std::min(zeros.size(), len - done);
      const ssize_t wrote = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(off + done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (wrote == 0) return ENOSPC;
      done += static_cast<std::size_t>(wrote);
    }
    return 0;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// HeapAllocator

namespace {

// Runs `call` (an allocator call returning 0, -1 or an errno) under the
// allocator lock, rounds after rounds: a round that needs new granules
// reserves them with the lock released and goes again (the granules stay
// reserved for later even if the block aimed at is gone by then). The span
// it reserved in is claimed until the next round; once done, what its
// claims kept from being taken back is looked at again.
template <class Call>
int with_reservations(detail::HeapAllocState& state, Call call) {
  const std::byte* claimed = nullptr;
  const auto done = [&](int got) {
    if (claimed == nullptr) return got;
    detail::HeapAllocState::Unused unused;
    {
      std::lock_guard lock(state.mu);
      unused = state.take_rechecked(claimed);
    }
    state.finish(std::move(unused));
    return got;
  };
  const std::byte* holding = nullptr;  // the claim this call holds
  for (;;) {
    detail::HeapAllocState::Wanted want;
    int got = 0;
    {
      std::lock_guard lock(state.mu);
      if (holding != nullptr) state.drop_claim(std::exchange(holding, nullptr));
      state.defer = &want;
      got = call();
      state.defer = nullptr;
    }
    if (got != detail::HeapAllocState::kDeferred) return done(got);
    if (want.busy) {
      std::this_thread::yield();
      continue;
    }
    claimed = holding = want.base;
    // A failed reservation ends the claim itself.
    if (const int err = state.reserve_wanted(want); err != 0) return done(err);
  }
}

}  // namespace

Result<std::byte*, HeapAllocator::Refused> HeapAllocator::allocate(std::size_t size, std::size_t alignment,
                                                                   std::size_t backed) const {
  std::shared_ptr<detail::HeapAllocState> state = state_.lock();
  if (!state) return make_unexpected(Refused{});
  // A non-null address that is never dereferenced, as aligned as asked.
  if (size == 0) return reinterpret_cast<std::byte*>(std::max<std::size_t>(alignment, 1));
  SpanAllocator::Allocation got;
  const int err = with_reservations(*state, [&] {
    got = state->alloc.allocate(size, alignment, SpanAllocator::kReservedScan, backed);
    if (got.block != nullptr) return 0;
    return got.refusal == SpanAllocator::Refusal::NotReserved ? got.error : -1;
  });
  if (err == 0) return got.block;
  if (err < 0) return make_unexpected(Refused{0});
  // The disk is full: a free block reserved before may still fit.
  std::lock_guard lock(state->mu);
  state->refuse_with = err;
  got = state->alloc.allocate(size, alignment, std::numeric_limits<std::size_t>::max(), backed);
  state->refuse_with = 0;
  if (got.block != nullptr) return got.block;
  return make_unexpected(Refused{err});
}

Result<std::size_t, HeapAllocator::Refused> HeapAllocator::grow_in_place(std::byte* block, std::size_t size,
                                                                          std::size_t minimum,
                                                                          std::size_t backed) const {
  std::shared_ptr<detail::HeapAllocState> state = state_.lock();
  if (!state) return make_unexpected(Refused{});
  std::size_t grown = 0;
  const int err = with_reservations(*state, [&] {
    grown = std::min(size, state->alloc.room_in_place(block));
    if (grown < minimum) return -1;
    return state->alloc.grow_in_place(block, grown, backed);
  });
  if (err == 0) return grown;
  return make_unexpected(Refused{err < 0 ? 0 : err});
}

int HeapAllocator::reserve_within(std::byte* block, std::size_t backed) const {
  std::shared_ptr<detail::HeapAllocState> state = state_.lock();
  if (!state) return EINVAL;
  return with_reservations(*state, [&] { return state->alloc.reserve_within(block, backed); });
}

void HeapAllocator::deallocate(std::byte* block, std::size_t size, std::size_t alignment) const noexcept {
  if (size == 0 || block == nullptr) return;
  std::shared_ptr<detail::HeapAllocState> state = state_.lock();
  if (!state) return;
  detail::HeapAllocState::Unused unused;
  {
    std::lock_guard lock(state->mu);
    state->alloc.deallocate(block, size, alignment);
    unused = state->take_unused(block);
  }
  state->finish(std::move(unused));
}

// ---------------------------------------------------------------------------
// HeapVec

HeapVec::HeapVec(HeapVec&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      room_(std::exchange(other.room_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      len_(std::exchange(other.len_, 0)),
      alloc_(std::move(other.alloc_)) {}

HeapVec& HeapVec::operator=(HeapVec&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
    room_ = std::exchange(other.room_, 0);
    cap_ = std::exchange(other.cap_, 0);
    len_ = std::exchange(other.len_, 0);
    alloc_ = std::move(other.alloc_);
  }
  return *this;
}

HeapVec::~HeapVec() { release(); }

void HeapVec::release() noexcept {
  if (room_ != 0) alloc_.deallocate(block_, static_cast<std::size_t>(room_), 1);
  block_ = nullptr;
  room_ = 0;
  cap_ = 0;
  len_ = 0;
}

bool HeapVec::resize(std::uint64_t n) noexcept {
  if (n > cap_) return false;
  if (n > len_) std::memset(block_ + len_, 0, static_cast<std::size_t>(n - len_));
  len_ = n;
  return true;
}

bool HeapVec::write_at(std::uint64_t offset, std::span<const std::uint8_t> src) noexcept {
  if (offset > kMax - src.size()) return false;
  const std::uint64_t end = offset + src.size();
  if (end > cap_) return false;
  if (end > len_) {
    // Only the gap between the old end and the write needs zeroing.
    if (offset > len_) std::memset(block_ + len_, 0, static_cast<std::size_t>(offset - len_));
    len_ = end;
  }
  if (!src.empty()) std::memcpy(block_ + offset, src.data(), src.size());
  return true;
}

// ---------------------------------------------------------------------------
// MmapHeap

struct MmapHeap::State {
  State(DirSource source_, std::filesystem::path path_, std::uint64_t base)
      : source(std::move(source_)), path(std::move(path_)), base_size(base) {
    alloc->spare_reserved = static_cast<std::size_t>(std::min<std::uint64_t>(base, std::numeric_limits<std::size_t>::max()));
  }

  // Takes the directory from the source unless held already. Chunk lock
  // held by the caller.
  Result<void, IoError> hold_dir() {
    if (dir) return {};
    auto held = source();
    if (!held) return make_unexpected(std::move(held).error());
    std::lock_guard lock(path_mu);
    path = held->path();
    dir.emplace(std::move(*held));
    return {};
  }

  // Adds a chunk of `size` bytes and hands it to the allocator; answers its
  // base. Chunk lock held by the caller.
  Result<std::byte*, IoError> add_chunk(std::uint64_t size) {
    NOLU_TRY_VOID(hold_dir());
    const std::uint64_t index = next_index;
    const std::string file = (dir->path() / HeapDir::chunk_name(index)).string();
    if (size > std::numeric_limits<std::size_t>::max() ||
        size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return make_unexpected(IoError::os(EFBIG, fmt::format("sizing chunk file {}", file)));
    }
    auto fd = dir->create_chunk(index);
    if (!fd) return make_unexpected(std::move(fd).error());
    // Undoes everything made so far, so that the next growth can use the
    // same index.
    auto fail = [&](IoError error, void* map) -> Result<std::byte*, IoError> {
      if (map != nullptr) ::munmap(map, static_cast<std::size_t>(size));
      ::close(*fd);
      dir->remove_chunk(index);
      return make_unexpected(std::move(error));
    };
    if (::ftruncate(*fd, static_cast<off_t>(size)) != 0) {
      return fail(IoError::os(errno, fmt::format("setting the length of chunk file {}", file)), nullptr);
    }
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (map == MAP_FAILED) return fail(IoError::os(errno, fmt::format("mapping chunk file {}", file)), nullptr);

    auto* base = static_cast<std::byte*>(map);
    const auto length = static_cast<std::size_t>(size);
    // The allocator's bookkeeping sits in the first and last granules:
    // reserve them before the allocator lock, which other threads need.
    const std::size_t granules = (length + kGranule - 1) / kGranule;
    std::vector<std::pair<std::size_t, std::size_t>> ends{{0, 1}};
    if (granules > 1) ends.emplace_back(granules - 1, granules);
    if (int err = detail::HeapAllocState::back(base, length, *fd, ends); err != 0) {
      return fail(IoError::os(err, fmt::format("reserving space in chunk file {}", file)), map);
    }
    std::vector<std::uint8_t> states(granules, detail::HeapAllocState::kUnreserved);
    for (const auto& [a, b] : ends) std::fill(states.begin() + a, states.begin() + b, detail::HeapAllocState::kReserved);
    int claimed = 0;
    {
      std::lock_guard lock(alloc->mu);
      alloc->spans.push_back({base, length, *fd, std::move(states), index});
      claimed = alloc->alloc.add_span(base, length);
      if (claimed != 0) alloc->spans.pop_back();
    }
    if (claimed == EINVAL) {
      return fail(IoError::other(fmt::format("mmap heap: the allocator refused new chunk {}", file)), map);
    }
    if (claimed != 0) {
      return fail(IoError::os(claimed, fmt::format("reserving space in chunk file {}", file)), map);
    }
    ++next_index;
    return base;
  }

  std::mutex chunk_mu;
  std::uint64_t next_index = 0;  // of the next chunk file; guarded by chunk_mu
  DirSource source;              // called under chunk_mu
  std::optional<HeapDir> dir;    // set once, under chunk_mu
  mutable std::mutex path_mu;
  std::filesystem::path path;  // the directory's, or the one asked for until held; guarded by path_mu
  std::shared_ptr<detail::HeapAllocState> alloc = std::make_shared<detail::HeapAllocState>(dir);
  std::uint64_t base_size;
};

MmapHeap::MmapHeap(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
MmapHeap::MmapHeap(MmapHeap&&) noexcept = default;
MmapHeap& MmapHeap::operator=(MmapHeap&&) noexcept = default;

MmapHeap::~MmapHeap() {
  if (!state_) return;
  // Take the chunks; a free still running releases what it has taken back
  // itself from now on.
  std::vector<detail::HeapAllocState::Span> spans;
  {
    std::lock_guard lock(state_->alloc->mu);
    state_->alloc->closing = true;
    spans = std::move(state_->alloc->spans);
  }
  // Detach the vectors: once the last strong reference is gone, their
  // handles find no allocator. A free running on another thread holds one
  // for the length of its call; wait for it before unmapping.
  std::weak_ptr<detail::HeapAllocState> old = state_->alloc;
  state_->alloc.reset();
  while (!old.expired()) std::this_thread::yield();
  for (const auto& span : spans) detail::HeapAllocState::release(state_->dir, span);
  // The HeapDir removes the directory if it created it.
}

Result<MmapHeap, IoError> MmapHeap::create(const std::filesystem::path& dir, std::uint64_t base_size) {
  return create_with([dir] { return HeapDir::acquire(dir); }, dir, base_size);
}

Result<MmapHeap, IoError> MmapHeap::create_in(HeapDir dir, std::uint64_t base_size) {
  NOLU_TRY_VOID(check_base_size(base_size));
  auto state = std::make_unique<State>(DirSource(), dir.path(), base_size);
  state->dir.emplace(std::move(dir));
  return MmapHeap(std::move(state));
}

Result<void, IoError> MmapHeap::check_base_size(std::uint64_t base_size) {
  if (base_size >= SpanAllocator::min_span_length(true)) return {};
  return make_unexpected(
      IoError::other(fmt::format("mmap heap: {} bytes are too small for the allocator's metadata", base_size)));
}

bool MmapHeap::lacks_space(const IoError& error) noexcept {
  return error.code() == std::errc::no_space_on_device || error.code() == std::error_code(EDQUOT, std::generic_category());
}

Result<MmapHeap, IoError> MmapHeap::create_with(DirSource source, std::filesystem::path path, std::uint64_t base_size) {
  NOLU_TRY_VOID(check_base_size(base_size));
  auto state = std::make_unique<State>(std::move(source), std::move(path), base_size);
  // The directory now, so that what an earlier heap left there goes at
  // once; on a disk without room for it, at the first growth.
  if (auto held = state->hold_dir(); !held && !lacks_space(held.error())) {
    return make_unexpected(std::move(held).error());
  }
  return MmapHeap(std::move(state));
}

std::uint64_t MmapHeap::chunk_size(std::uint64_t need, std::uint64_t base) noexcept {
  const std::uint64_t wanted = saturating_add(saturating_add(need, need / 4), 4096);
  const std::uint64_t size = wanted > (std::uint64_t{1} << 63) ? kMax : std::bit_ceil(wanted);
  return std::max(size, base);
}

Result<void, IoError> MmapHeap::grow(std::uint64_t need) {
  std::lock_guard lock(state_->chunk_mu);
  if (auto added = state_->add_chunk(chunk_size(need, state_->base_size)); !added) {
    return make_unexpected(std::move(added).error());
  }
  return {};
}

HeapAllocator MmapHeap::allocator() const { return HeapAllocator(state_->alloc); }

std::filesystem::path MmapHeap::dir() const {
  std::lock_guard lock(state_->path_mu);
  return state_->path;
}
std::uint64_t MmapHeap::base_size() const noexcept { return state_->base_size; }

std::size_t MmapHeap::chunk_count() const {
  std::lock_guard lock(state_->alloc->mu);
  return state_->alloc->spans.size();
}

SpanAllocator::Stats MmapHeap::stats() const {
  std::lock_guard lock(state_->alloc->mu);
  return state_->alloc->alloc.stats();
}

std::optional<std::string> MmapHeap::check() const {
  std::lock_guard lock(state_->alloc->mu);
  return state_->alloc->alloc.check();
}

Result<std::byte*, IoError> MmapHeap::allocate_growing(const HeapAllocator& alloc, std::uint64_t size,
                                                       std::uint64_t backed) {
  if (!alloc.same_heap(allocator())) return make_unexpected(IoError::other("mmap heap: vector of another heap"));
  if (size > std::numeric_limits<std::size_t>::max()) return make_unexpected(IoError::other("mmap heap OOM after grow"));
  const auto n = static_cast<std::size_t>(size);
  // Each growth adds a chunk sized for this very block, but another thread
  // may take the new space before the retry does; a few rounds make a miss
  // for lack of room practically impossible without looping forever.
  // The retry may also find room elsewhere (freed meanwhile) and leave a
  // new chunk unused: once done, such chunks go the way of any chunk a
  // free leaves empty.
  constexpr int kAttempts = 8;
  std::vector<const std::byte*> grown;
  const auto done = [&](Result<std::byte*, IoError> result) {
    if (!grown.empty()) state_->alloc->settle_grown(grown, !result);
    return result;
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto block = alloc.allocate(n, 1, static_cast<std::size_t>(std::min(backed, size)));
    if (block) return done(*block);
    if (block.error().error != 0) {
      return done(make_unexpected(
          IoError::os(block.error().error, fmt::format("reserving space for {} bytes in {}", backed, dir().string()))));
    }
    if (attempt + 1 == kAttempts) break;
    std::lock_guard lock(state_->chunk_mu);
    auto added = state_->add_chunk(chunk_size(SpanAllocator::span_bytes_for(n), state_->base_size));
    if (!added) return done(make_unexpected(std::move(added).error()));
    grown.push_back(*added);
  }
  return done(make_unexpected(IoError::other("mmap heap OOM after grow")));
}

Result<HeapVec, IoError> MmapHeap::make_vec(std::span<const std::uint8_t> bytes) {
  HeapAllocator alloc = allocator();
  if (bytes.empty()) return HeapVec(nullptr, 0, 0, std::move(alloc));
  const std::uint64_t capacity = std::max<std::uint64_t>(bytes.size(), 8);
  auto block = allocate_growing(alloc, capacity, capacity);
  if (!block) return make_unexpected(std::move(block).error());
  std::memcpy(*block, bytes.data(), bytes.size());
  return HeapVec(*block, capacity, bytes.size(), std::move(alloc));
}

Result<void, IoError> MmapHeap::ensure_capacity(HeapVec& vec, std::uint64_t target) {
  if (vec.cap_ >= target) return {};
  if (!vec.alloc_.same_heap(allocator())) return make_unexpected(IoError::other("mmap heap: vector of another heap"));
  if (target > std::numeric_limits<std::size_t>::max()) return make_unexpected(IoError::other("mmap heap OOM after grow"));
  const auto full = [](const Result<void, IoError>& r) {
    return !r && r.error().code() == std::errc::no_space_on_device;
  };
  // Reserving an eighth beyond the capacity brings appends back only now
  // and then; when the disk cannot give that, the target alone.
  const std::uint64_t ahead = std::max({target, vec.cap_ + vec.cap_ / 8, std::uint64_t{8}});
  Result<void, IoError> grown = grow_vec(vec, target, ahead);
  if (full(grown) && ahead > target) grown = grow_vec(vec, target, target);
  if (!full(grown)) return grown;
  // The disk is full: a free block reserved before may still take the
  // contents (allocate falls back to those).
  auto moved = vec.alloc_.allocate(static_cast<std::size_t>(target), 1);
  if (!moved) return grown;
  move_to(vec, *moved, target, target);
  return {};
}

Result<void, IoError> MmapHeap::grow_vec(HeapVec& vec, std::uint64_t target, std::uint64_t backed) {
  const auto refused = [&](int err, std::uint64_t bytes) {
    return make_unexpected(IoError::os(err, fmt::format("reserving space for {} bytes in {}", bytes, dir().string())));
  };
  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  const std::uint64_t doubled = std::max(vec.room_ > kSizeMax / 2 ? kSizeMax : vec.room_ * 2, target);
  if (vec.room_ >= target) {
    const std::uint64_t cap = std::min(backed, vec.room_);
    if (int err = vec.alloc_.reserve_within(vec.block_, static_cast<std::size_t>(cap)); err != 0) return refused(err, cap);
    vec.cap_ = cap;
    return {};
  }
  if (vec.room_ != 0) {
    auto grown = vec.alloc_.grow_in_place(vec.block_, static_cast<std::size_t>(doubled), static_cast<std::size_t>(target),
                                          static_cast<std::size_t>(backed));
    if (grown) {
      vec.room_ = *grown;
      vec.cap_ = std::min<std::uint64_t>(backed, *grown);
      return {};
    }
    if (grown.error().error != 0) return refused(grown.error().error, backed);
  }
  // No room in place (or no block yet): a new block of twice the size.
  const std::uint64_t room = std::max(doubled, std::uint64_t{8});
  auto block = allocate_growing(vec.alloc_, room, backed);
  if (!block) return make_unexpected(std::move(block).error());
  move_to(vec, *block, room, std::min(backed, room));
  return {};
}

void MmapHeap::move_to(HeapVec& vec, std::byte* block, std::uint64_t room, std::uint64_t capacity) noexcept {
  if (vec.room_ != 0) {
    if (vec.len_ != 0) std::memcpy(block, vec.block_, static_cast<std::size_t>(vec.len_));
    vec.alloc_.deallocate(vec.block_, static_cast<std::size_t>(vec.room_), 1);
  }
  vec.block_ = block;
  vec.room_ = room;
  vec.cap_ = capacity;
}

}  // namespace nolu::core
