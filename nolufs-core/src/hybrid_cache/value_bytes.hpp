#pragma once
// Byte values as the caches keep them: held so that dropping them gives
// their memory back to the system.
//
// The caches keep values for long and drop them in whatever order eviction
// picks, while the values that replace them are often larger (a log's next
// version). Carved from glibc's malloc arenas, a dropped value leaves a
// hole the larger ones do not fit, and the arenas, which return nothing
// from their middle, grow by what the caches evicted: a process appending
// to four logs beside another writer grew past its cache budget by 12 MiB
// a minute for as long as it ran, and kept it all after its caches were
// gone. So a value from 16 KiB up lives in pages of its own, unmapped with
// its last copy; from 256 KiB up glibc maps it alone itself (the cache
// registry fixes its mmap threshold there), and below 16 KiB the page
// rounding would cost more than the arenas' holes. Asio-free.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nolu/platform/bytes.hpp"

namespace nolu::hybrid_cache {

// Values at least this large get pages of their own.
inline constexpr std::size_t kOwnPagesFrom = 16 * 1024;
// glibc's mmap threshold as the cache registry fixes it: blocks at least
// this large are mapped alone and unmapped when freed.
inline constexpr std::size_t kAllocatorMapsFrom = 256 * 1024;

// Bytes [from, end) of `bytes`, held as a cache keeps a value: in pages of
// their own when their size is in [kOwnPagesFrom, kAllocatorMapsFrom) (a
// copy; the vector is freed), otherwise the vector itself without spare
// capacity (copied only when it had some, and only with `from` 0; with a
// prefix the vector is shared as it is, its capacity being its size as
// the disk tier reads it). A mapping the system refuses, or one past
// own_pages_limit() live at once, leaves the bytes in the vector.
[[nodiscard]] platform::SharedBytes value_bytes(std::vector<std::uint8_t>&& bytes, std::size_t from = 0);

// How many values live in pages of their own now, and how many may: a
// quarter of the mappings the system allows a process
// (/proc/sys/vm/max_map_count, 65,530 by default), so that the caches can
// never make a thread's stack or any other mapping of the process fail.
// Neighbouring mappings mostly merge into one (a process appending beside
// another writer with a full 753 MiB budget had under 700 in all).
[[nodiscard]] std::size_t own_pages_live() noexcept;
[[nodiscard]] std::size_t own_pages_limit() noexcept;

// The memory a value of `size` bytes made by value_bytes holds, as glibc
// on a 64-bit system allocates it: its vector's block (or whole pages from
// kOwnPagesFrom up) and its shared count's. 0 for no bytes.
[[nodiscard]] std::uint64_t value_footprint(std::size_t size) noexcept;

}  // namespace nolu::hybrid_cache
