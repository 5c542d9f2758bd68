#pragma once
// How much the client lets a service make it hold: the defaults of the
// client's options that bound what one answer may cost in memory.
#include <cstdint>

namespace nolu::sdk {

// The most a blob read of unknown size holds (NoluClientBuilder::
// with_max_blob_bytes): a stream that never says it is done stops here.
inline constexpr std::uint64_t kDefaultMaxBlobBytes = 1ULL << 30;
// The most a REST response body may hold: far above any repository page,
// far below what an endless body would cost.
inline constexpr std::uint64_t kDefaultMaxRestBodyBytes = 16ULL << 20;

}  // namespace nolu::sdk
