/*
 * Builds the disk tier's record keys and head records, and parses a head back with its fields
 * checked. Head and piece keys grow from one shared prefix and part ways at the tag byte. The
 * writer and the parser of a pieced head must agree on field order and widths, or stored heads
 * stop being readable.
 */
#include "hybrid_cache/framing.hpp"

#include <fmt/format.h>

namespace nolu::hybrid_cache::framing {

namespace {

constexpr std::uint8_t kHeadTag = 0x00;
constexpr std::uint8_t kPieceTag = 0x01;
constexpr std::uint8_t kPiecedTag = 0x01;
// Tag, nonce, total, count and piece size: 29 bytes.
constexpr std::size_t kPiecedHeadSize = 1 + 8 + 8 + 4 + 8;

// Most significant byte first, so piece keys compared bytewise sort by index: 255 ends in 00 ff,
// 256 in 01 00.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Requires at + bytes <= in.size().
std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

std::string key_prefix(std::span<const std::uint8_t> key, std::uint8_t tag, std::size_t extra) {
  std::string out;
  out.reserve(4 + key.size() + 1 + extra);
  put_be32(out, static_cast<std::uint32_t>(key.size()));
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  out.push_back(static_cast<char>(tag));
  return out;
}

}  // namespace

std::string head_key(std::span<const std::uint8_t> key) { return key_prefix(key, kHeadTag, 0); }

std::string piece_key(std::span<const std::uint8_t> key, std::uint32_t index) {
  std::string out = key_prefix(key, kPieceTag, 4);
  put_be32(out, index);
  return out;
}

std::string pieced_head(const PiecedHead& head) {
  std::string out;
  out.reserve(kPiecedHeadSize);
  out.push_back(static_cast<char>(kPiecedTag));
  put_le(out, head.nonce, 8);
  put_le(out, head.total, 8);
  put_le(out, head.count, 4);
  put_le(out, head.piece_size, 8);
  return out;
}

std::string piece_prefix(std::uint64_t nonce) {
  std::string out;
  put_le(out, nonce, 8);
  return out;
}

std::uint32_t piece_count(std::uint64_t total, std::uint64_t piece_size) noexcept {
  // Keeps total - 1 from wrapping and the division from a zero divisor.
  if (piece_size == 0 || total == 0) return 1;
  // Rounds up: 10 bytes in pieces of 4 give 9 / 4 + 1 = 3.
  return static_cast<std::uint32_t>((total - 1) / piece_size + 1);
}

Result<Head, std::string> read_head(std::span<const std::uint8_t> record, std::uint64_t max_total) {
  if (record.empty()) return make_unexpected(std::string("empty head record"));
  // The view borrows from `record`, which must outlive the result.
  if (record[0] == kInlineTag) return Head(record.subspan(1));
  if (record[0] != kPiecedTag) return make_unexpected(fmt::format("unknown head tag {}", record[0]));
  // The exact size keeps the fixed offsets below in bounds.
  if (record.size() != kPiecedHeadSize) {
    return make_unexpected(fmt::format("pieced head of {} bytes", record.size()));
  }
  PiecedHead head;
  head.nonce = get_le(record, 1, 8);
  head.total = get_le(record, 9, 8);
  head.count = static_cast<std::uint32_t>(get_le(record, 17, 4));
  head.piece_size = get_le(record, 21, 8);
  if (head.total > max_total) {
    return make_unexpected(fmt::format("value of {} bytes exceeds the tier's {}", head.total, max_total));
  }
  // Zero is tested apart because piece_count answers 1 for it, which a count of 1 would match.
  if (head.piece_size == 0 || head.count != piece_count(head.total, head.piece_size)) {
    return make_unexpected(
        fmt::format("{} pieces of {} bytes cannot hold {} bytes", head.count, head.piece_size, head.total));
  }
  return Head(head);
}

}  // namespace nolu::hybrid_cache::framing
