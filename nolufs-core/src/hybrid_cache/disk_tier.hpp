#pragma once
// The disk tier of the hybrid cache, as the cache engine sees it: a store of
// byte keys to byte values with a fixed capacity that forgets its oldest data
// when full. The hybrid cache serialises keys and values itself; a tier only
// stores bytes, so another store can replace the RocksDB one.
//
// Every call blocks on file I/O: callers run them on the blocking pool, never
// on a runtime worker. Implementations are thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::hybrid_cache {

using ByteSpan = std::span<const std::uint8_t>;

// A value's disk form as a cache hands it to the tier: `head` (owned, e.g. a
// length prefix or a whole serialised record) followed by `body` (borrowed
// from the value, which outlives the write).
struct EncodedValue {
  std::vector<std::uint8_t> head;
  ByteSpan body;
};

class DiskTier {
 public:
  virtual ~DiskTier() = default;

  // The value stored under `key`, or nullopt when there is none or part of
  // it has been evicted.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::uint8_t>>, platform::Fault> get(ByteSpan key) = 0;
  // Stores the concatenation of `parts` under `key`, replacing any value.
  [[nodiscard]] virtual Result<void, platform::Fault> put(ByteSpan key, std::span<const ByteSpan> parts) = 0;
  // Forgets `key`; absent keys are fine.
  [[nodiscard]] virtual Result<void, platform::Fault> remove(ByteSpan key) = 0;

  // Bytes the tier may hold.
  [[nodiscard]] virtual std::uint64_t capacity() const noexcept = 0;
  // The unit the tier writes large values in (a multiple of 4096).
  [[nodiscard]] virtual std::uint64_t block_size() const noexcept = 0;
  // Bytes it holds now, approximately.
  [[nodiscard]] virtual std::uint64_t usage() const = 0;
};

}  // namespace nolu::hybrid_cache
