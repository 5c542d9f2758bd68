#include "hybrid_cache/value_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <utility>

namespace nolu::hybrid_cache {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t whole_pages(std::size_t size) noexcept {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

// What glibc's malloc takes for a request of `n` bytes: its size word
// added, in 16-byte steps, at least 32.
constexpr std::size_t malloc_block(std::size_t n) noexcept {
  const std::size_t block = (n + sizeof(std::size_t) + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

// A shared count's block (a vtable pointer and two 32-bit counts) with
// `held` bytes beside them: the vector SharedBytes::adopt owns, or the
// pointer and length an unmapping deleter keeps.
constexpr std::size_t shared_count_block(std::size_t held) noexcept {
  return malloc_block(2 * sizeof(void*) + held);
}

std::atomic<std::size_t> g_own_pages_live{0};

// A copy of `bytes` in a private anonymous mapping, unmapped with the last
// copy; empty when the system refuses the mapping or the limit is reached.
platform::SharedBytes copy_into_own_pages(const std::uint8_t* bytes, std::size_t size) {
  if (g_own_pages_live.fetch_add(1, std::memory_order_relaxed) >= own_pages_limit()) {
    g_own_pages_live.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  const std::size_t mapped = whole_pages(size);
  void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    g_own_pages_live.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  std::memcpy(pages, bytes, size);
  // Should the shared count's allocation throw, the deleter unmaps first.
  std::shared_ptr<const std::uint8_t[]> block(static_cast<const std::uint8_t*>(pages),
                                              [mapped](const std::uint8_t* p) {
                                                ::munmap(const_cast<std::uint8_t*>(p), mapped);
                                                g_own_pages_live.fetch_sub(1, std::memory_order_relaxed);
                                              });
  return platform::SharedBytes::of_block(std::move(block), size);
}

}  // namespace

platform::SharedBytes value_bytes(std::vector<std::uint8_t>&& bytes, std::size_t from) {
  if (from >= bytes.size()) return {};
  const std::size_t size = bytes.size() - from;
  if (size >= kOwnPagesFrom && size < kAllocatorMapsFrom) {
    platform::SharedBytes own = copy_into_own_pages(bytes.data() + from, size);
    if (!own.empty()) {
      std::vector<std::uint8_t>().swap(bytes);
      return own;
    }
  }
  if (from == 0) {
    bytes.shrink_to_fit();
    return platform::SharedBytes::adopt(std::move(bytes));
  }
  return platform::SharedBytes::adopt(std::move(bytes)).slice(from);
}

std::size_t own_pages_live() noexcept { return g_own_pages_live.load(std::memory_order_relaxed); }

std::size_t own_pages_limit() noexcept {
  static const std::size_t limit = [] {
    unsigned long long allowed = 65'530;
    if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
      unsigned long long read = 0;
      if (std::fscanf(f, "%llu", &read) == 1 && read > 0) allowed = read;
      std::fclose(f);
    }
    return static_cast<std::size_t>(allowed / 4);
  }();
  return limit;
}

std::uint64_t value_footprint(std::size_t size) noexcept {
  if (size == 0) return 0;
  const std::size_t owner = shared_count_block(sizeof(std::vector<std::uint8_t>));
  if (size < kOwnPagesFrom) return malloc_block(size) + owner;
  // glibc maps a block with its two size words in front.
  if (size >= kAllocatorMapsFrom) return whole_pages(size + 2 * sizeof(std::size_t)) + owner;
  return whole_pages(size) + shared_count_block(2 * sizeof(std::size_t));
}

}  // namespace nolu::hybrid_cache
