/*
 * Hashes byte keys and turns shared byte buffers into their stored form and back. The encoder
 * builds only the length prefix and borrows the payload, while the decoder checks that prefix
 * before passing the buffer on.
 */
#include "hybrid_cache/codecs.hpp"

#include <fmt/format.h>

#include "hybrid_cache/value_bytes.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nolu::hybrid_cache {

namespace {
constexpr std::size_t kLengthPrefix = 8;
}

std::uint64_t xxhash64(std::span<const std::uint8_t> bytes) noexcept {
  return XXH64(bytes.data(), bytes.size(), 0);
}

EncodedValue BytesValueCodec::encode_value(const platform::SharedBytes& value) {
  EncodedValue out;
  out.head.resize(kLengthPrefix);
  const std::uint64_t n = value.size();
  // Shifting gives the same bytes on any host: a length of 300 becomes 0x2c, 0x01 and six zeros.
  for (std::size_t i = 0; i < kLengthPrefix; ++i) out.head[i] = static_cast<std::uint8_t>(n >> (8 * i));
  out.body = value.span();
  return out;
}

Result<platform::SharedBytes, std::string> BytesValueCodec::decode_value(std::vector<std::uint8_t>&& raw) {
  if (raw.size() < kLengthPrefix) return make_unexpected(fmt::format("byte value of {} bytes", raw.size()));
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kLengthPrefix; ++i) n |= std::uint64_t{raw[i]} << (8 * i);
  // The size check above keeps this subtraction from wrapping.
  if (n != raw.size() - kLengthPrefix) {
    return make_unexpected(fmt::format("byte value says {} bytes, holds {}", n, raw.size() - kLengthPrefix));
  }
  return value_bytes(std::move(raw), kLengthPrefix);
}

}  // namespace nolu::hybrid_cache
