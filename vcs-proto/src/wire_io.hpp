#pragma once
// Cursor types of the codec engine: a bounds-checked reader over the input
// and an unchecked writer into a buffer already sized by encoded_len.
#include <cstdint>
#include <cstring>

#include "nolu/platform/result.hpp"
#include "nolu/vcs/wire.hpp"

namespace nolu::vcs::wire {

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  [[nodiscard]] std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - p); }
};

struct Key {
  std::uint32_t number;
  WireType type;
};

// A varint of at most ten bytes whose tenth byte adds only the top bit.
[[nodiscard]] inline Result<std::uint64_t, DecodeError> read_varint(Reader& r) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 9; ++i) {
    if (r.p == r.end) return make_unexpected(DecodeError::invalid_varint());
    const std::uint8_t b = *r.p++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return value;
  }
  if (r.p == r.end) return make_unexpected(DecodeError::invalid_varint());
  const std::uint8_t last = *r.p++;
  if (last > 1) return make_unexpected(DecodeError::invalid_varint());
  return value | (static_cast<std::uint64_t>(last) << 63);
}

[[nodiscard]] inline Result<Key, DecodeError> read_key(Reader& r) {
  const std::uint64_t key = NOLU_TRY(read_varint(r));
  if (key > 0xFFFFFFFFu) return make_unexpected(DecodeError::invalid_key(key));
  const std::uint64_t type = key & 0x07;
  if (type > 5) return make_unexpected(DecodeError::invalid_wire_type_value(type));
  const auto number = static_cast<std::uint32_t>(key) >> 3;
  if (number == 0) return make_unexpected(DecodeError::invalid_tag());
  return Key{number, static_cast<WireType>(type)};
}

// Skips one field of any wire type; groups recurse with one less depth.
[[nodiscard]] Result<void, DecodeError> skip_field(Key key, Reader& r, int depth);

struct Writer {
  std::uint8_t* p;

  void byte(std::uint8_t b) noexcept { *p++ = b; }
  void varint(std::uint64_t v) noexcept {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  }
  void key(std::uint32_t number, WireType type) noexcept {
    varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
  }
  void raw(const void* data, std::size_t n) noexcept {
    if (n != 0) std::memcpy(p, data, n);
    p += n;
  }
};

// The depth budget of a top-level message.
inline constexpr int kRecursionLimit = 100;

}  // namespace nolu::vcs::wire
