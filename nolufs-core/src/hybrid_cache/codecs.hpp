#pragma once
// Key and value codecs shared by the caches: xxHash64 (seed 0) key hashing,
// byte-vector keys, and shared byte-buffer values.
//
// A byte-buffer value's disk form is its length (u64, little-endian)
// followed by its bytes; decoding keeps the bytes as value_bytes does
// (value_bytes.hpp).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hybrid_cache/disk_tier.hpp"
#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::hybrid_cache {

[[nodiscard]] std::uint64_t xxhash64(std::span<const std::uint8_t> bytes) noexcept;

// Keys that are byte vectors (raw object ids): hashed and stored as they are.
struct ByteVectorKeyCodec {
  [[nodiscard]] static std::uint64_t hash(const std::vector<std::uint8_t>& key) noexcept { return xxhash64(key); }
  [[nodiscard]] static std::span<const std::uint8_t> encode_key(const std::vector<std::uint8_t>& key) noexcept {
    return key;
  }
};

// Values that are shared byte buffers, weighing their length.
struct BytesValueCodec {
  [[nodiscard]] static std::uint64_t weigh(const platform::SharedBytes& value) noexcept { return value.size(); }
  [[nodiscard]] static EncodedValue encode_value(const platform::SharedBytes& value);
  // Refuses a buffer whose length prefix disagrees with its size.
  [[nodiscard]] static Result<platform::SharedBytes, std::string> decode_value(std::vector<std::uint8_t>&& raw);
};

}  // namespace nolu::hybrid_cache
