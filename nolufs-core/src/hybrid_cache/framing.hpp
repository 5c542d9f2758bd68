#pragma once
// How the disk tier lays a value out in its key-value store.
//
// A value no larger than the piece size is one record: its head holds it
// inline. A larger value is cut into pieces, each its own record, and the
// head records how to put them back together. Below, `key` is the tier's
// namespace (0x00 shared; 0x01 and a u64 LE number for an isolated tier)
// followed by the cache's key bytes:
//
//   head key     u32 BE key length, key, 0x00
//   piece key    u32 BE key length, key, 0x01, u32 BE piece index
//   inline head  0x00, value bytes
//   pieced head  0x01, u64 LE nonce, u64 LE total length, u32 LE piece count,
//                u64 LE piece size
//   piece        u64 LE nonce, piece bytes
//
// The length prefix keeps the keys of different cache keys apart whatever
// bytes they hold. The nonce is drawn per write, so pieces left over from an
// earlier value of the same key never mix into a newer one. The store evicts
// records independently; a value missing a piece, or holding a piece of
// another write, reads as absent.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "nolu/platform/result.hpp"

namespace nolu::hybrid_cache::framing {

struct PiecedHead {
  std::uint64_t nonce = 0;
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  std::uint64_t piece_size = 0;
};
// An inline head's value bytes (a view of the head record), or a pieced head.
using Head = std::variant<std::span<const std::uint8_t>, PiecedHead>;

inline constexpr std::size_t kPieceHeaderSize = 8;

[[nodiscard]] std::string head_key(std::span<const std::uint8_t> key);
[[nodiscard]] std::string piece_key(std::span<const std::uint8_t> key, std::uint32_t index);

// The inline head's first byte; the value follows.
inline constexpr std::uint8_t kInlineTag = 0x00;
[[nodiscard]] std::string pieced_head(const PiecedHead& head);
// The nonce that prefixes every piece of a write.
[[nodiscard]] std::string piece_prefix(std::uint64_t nonce);

// Checks a head record: a known tag, a pieced head whose count matches its
// total and piece size, and a total within `max_total`. The error says what
// is wrong.
[[nodiscard]] Result<Head, std::string> read_head(std::span<const std::uint8_t> record, std::uint64_t max_total);

// The number of pieces for `total` bytes (at least 1).
[[nodiscard]] std::uint32_t piece_count(std::uint64_t total, std::uint64_t piece_size) noexcept;

}  // namespace nolu::hybrid_cache::framing
