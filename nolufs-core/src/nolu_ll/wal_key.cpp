/*
 * Gives file keys a fixed byte form and hashes for lookup. Encoding and decoding share the same
 * offsets and byte order, so a decoded key equals the one encoded. Hashing works on the fields
 * themselves, not on those bytes.
 */
#include "nolu_ll/wal_key.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace nolu::core {

namespace {

// Lowest byte first: 0x0102 with n = 8 gives 02 01 and six zeros. n must not exceed 8, as shifting
// by 64 is undefined.
void put_le(std::uint64_t v, std::uint8_t* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  // Widened before the shift, since a byte promotes only to int, too narrow for shifts up to 56.
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

// Depends on argument order, so swapped fields generally hash differently.
std::size_t mix(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string RepoId::debug_string() const { return fmt::format("RepoId({})", value); }

std::string FileWalKey::debug_string() const {
  return fmt::format("FileWalKey {{ addr: {}, incarnation: {}, repo_id: {} }}", addr, incarnation,
                     repo_id.debug_string());
}

std::array<std::uint8_t, FileWalKey::kEncodedLen> FileWalKey::encode() const noexcept {
  std::array<std::uint8_t, kEncodedLen> out{};
  put_le(addr, out.data(), 8);
  put_le(incarnation, out.data() + 8, 8);
  put_le(repo_id.value, out.data() + 16, 8);
  return out;
}

Result<std::size_t, IoError> FileWalKey::encode_into(std::span<std::uint8_t> out) const {
  const auto bytes = encode();
  // With 10 bytes of room, addr and two bytes of incarnation are written before the call fails.
  const std::size_t n = std::min(out.size(), bytes.size());
  std::copy_n(bytes.begin(), n, out.begin());
  if (n < bytes.size()) return make_unexpected(IoError::other("failed to write whole buffer"));
  return bytes.size();
}

Result<FileWalKey, IoError> FileWalKey::decode(std::span<const std::uint8_t> in) {
  // Longer input is accepted, and bytes past the first 24 are ignored.
  if (in.size() < kEncodedLen) return make_unexpected(IoError::other("failed to fill whole buffer"));
  return FileWalKey{get_le(in.data()), get_le(in.data() + 8), RepoId{get_le(in.data() + 16)}};
}

std::size_t FileWalKeyHash::operator()(const FileWalKey& key) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(key.addr);
  h = mix(h, std::hash<std::uint64_t>{}(key.incarnation));
  return mix(h, std::hash<std::uint64_t>{}(key.repo_id.value));
}

std::size_t RepoPairKeyHash::operator()(const RepoPairView& key) const noexcept {
  return mix(std::hash<std::string_view>{}(key.org), std::hash<std::string_view>{}(key.repo));
}

}  // namespace nolu::core
