#include "hybrid_cache/value_bytes.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hybrid_cache/codecs.hpp"
#include "hybrid_cache/engine.hpp"
#include "sanitizers.hpp"

namespace nolu::hybrid_cache {
namespace value_bytes_test {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

std::vector<std::uint8_t> counting(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7);
  return v;
}

// Sizes below, inside and above the range given pages of its own, and a
// prefix left out as the disk tier's decoding leaves its length out: the
// bytes are those asked for, however they are held; those in the range
// start a mapping of their own (malloc's blocks never start a page: a size
// word precedes them), counted while they live, and the weight counts at
// least its whole pages.
// What the heap holds for the others is measured against the allocator
// with the data layer's caches.
TEST(ValueBytes, HoldsTheBytesAskedForInPagesOfTheirOwnWithinTheRange) {
  struct Case {
    std::size_t size;
    std::size_t from;
    std::size_t pages;  // whole pages of its own mapping, or 0
  };
  const std::size_t live = own_pages_live();
  for (const Case& c : {Case{0, 0, 0}, Case{100, 0, 0}, Case{kOwnPagesFrom - 1, 0, 0},
                        Case{kOwnPagesFrom, 0, kOwnPagesFrom}, Case{kOwnPagesFrom + 1, 0, kOwnPagesFrom + 4096},
                        Case{100 * kKiB + 8, 8, 100 * kKiB}, Case{kAllocatorMapsFrom - 1, 0, kAllocatorMapsFrom},
                        Case{kAllocatorMapsFrom + 8, 8, 0}, Case{8, 8, 0}, Case{20 * kKiB, 0, 20 * kKiB}}) {
    std::vector<std::uint8_t> raw = counting(c.size);
    raw.reserve(c.size * 2);  // spare capacity, as a download leaves
    const platform::SharedBytes held = value_bytes(std::move(raw), c.from);
    const std::size_t size = c.size - c.from;
    const std::string what = std::to_string(c.size) + " from " + std::to_string(c.from);
    EXPECT_TRUE(held == platform::SharedBytes::copy_of(counting(size, c.from))) << what;
    const bool page_start = reinterpret_cast<std::uintptr_t>(held.data()) % ::sysconf(_SC_PAGESIZE) == 0;
    EXPECT_EQ(size != 0 && page_start, c.pages != 0) << what;
    EXPECT_EQ(own_pages_live(), live + (c.pages != 0 ? 1 : 0)) << what;
    const std::uint64_t weight = value_footprint(held.size());
    if (size == 0) {
      EXPECT_EQ(weight, 0u) << what;
    } else {
      EXPECT_GE(weight, std::max(size, c.pages)) << what;
      if (c.pages != 0) {
        EXPECT_LT(weight, c.pages + 64) << what;
      }
    }
  }
  EXPECT_EQ(own_pages_live(), live);
}

// The resident anonymous memory of this process, in bytes.
std::int64_t resident_anonymous() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::int64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtoll(line + 8, nullptr, 10);
  }
  std::fclose(f);
  return kib * static_cast<std::int64_t>(kKiB);
}

// Weighed by the memory their bytes hold, as the blob cache weighs them.
struct Traits : ByteVectorKeyCodec, BytesValueCodec {
  using Key = std::vector<std::uint8_t>;
  using Value = platform::SharedBytes;
  [[nodiscard]] static std::uint64_t weigh(const platform::SharedBytes& value) noexcept {
    return value_footprint(value.size());
  }
};

// Feeds a cache of `capacity` every version of four logs growing by 2 KiB
// a version from 16 KiB to 128 KiB (as appending beside another writer
// fetches them), with a small record made beside each version and kept
// (as the listings and names a write leaves are), then drops the cache.
// Prints what resident memory grew by with the cache full and after it
// was dropped, and exits 0 when that stayed within `full_bound` and
// `dropped_bound`.
[[noreturn]] void churn_logs_and_exit(std::int64_t capacity, std::int64_t full_bound, std::int64_t dropped_bound) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapsFrom));
  std::vector<std::unique_ptr<std::uint8_t[]>> records;
  records.reserve(512);
  const std::int64_t before = resident_anonymous();
  std::int64_t full = 0;
  {
    EngineOptions o;
    o.name = "blobs";
    o.memory_bytes = static_cast<std::uint64_t>(capacity);
    auto engine = Engine<Traits>::create(std::move(o));
    std::uint16_t version = 0;
    for (std::size_t size = kOwnPagesFrom; size <= 128 * kKiB; size += 2 * kKiB) {
      for (int log = 0; log < 4; ++log, ++version) {
        std::vector<std::uint8_t> download(size, static_cast<std::uint8_t>(version));
        engine->insert({static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)},
                       value_bytes(std::move(download)));
        records.push_back(std::make_unique<std::uint8_t[]>(200));
      }
    }
    full = resident_anonymous() - before;
  }
  const std::int64_t dropped = resident_anonymous() - before;
  std::fprintf(stderr, "grew by %lld KiB with the cache full, %lld KiB after it was dropped\n",
               static_cast<long long>(full / 1024), static_cast<long long>(dropped / 1024));
  std::_Exit(full > 0 && full <= full_bound && dropped <= dropped_bound ? 0 : 1);
}

// Each version is larger than any the cache evicted, and the records kept
// beside them keep the holes evicted values leave from joining: carved from
// the allocator's arenas, the versions grew the process to twice the
// cache's capacity and left it there once the cache was gone; in pages of
// their own the process holds what the cache holds. Measured in a process
// of its own, whose heap no earlier test has shaped.
TEST(ValueBytes, ACacheTakingEveryVersionOfGrowingLogsHoldsItsCapacityAndGivesItBack) {
  if (nolu::testing::kAddressSanitizer) GTEST_SKIP() << "the allocator is AddressSanitizer's";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::int64_t capacity = 4 * kMiB;
  EXPECT_EXIT(churn_logs_and_exit(capacity, capacity + capacity / 2, kMiB), ::testing::ExitedWithCode(0), "grew by");
}

}  // namespace
}  // namespace value_bytes_test
}  // namespace nolu::hybrid_cache
