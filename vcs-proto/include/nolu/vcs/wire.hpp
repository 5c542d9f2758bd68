#pragma once
// Protocol Buffers wire primitives shared by every nolu.vcs message codec,
// and the typed errors of encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nolu::vcs {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
[[nodiscard]] std::string_view wire_type_name(WireType type) noexcept;

// Why a buffer failed to decode, with the path of (message, field) pairs
// through which the failure travelled, innermost first.
class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    InvalidVarint,            // runs past the input or past ten bytes, or overflows 64 bits
    InvalidKey,               // key above 2^32 - 1
    InvalidWireTypeValue,     // wire type 6 or 7
    InvalidTag,               // field number 0
    WireTypeMismatch,         // a known field with the wrong wire type
    BufferUnderflow,          // a length beyond the remaining input
    DelimitedLengthExceeded,  // a nested message whose fields overrun its length
    InvalidUtf8,              // a string field that is not UTF-8
    RecursionLimit,           // nesting (messages or groups) deeper than the budget
    UnexpectedEndGroup,       // an end-group marker without its start
    OidLengthMismatch,        // an identifier of the wrong byte length
    OidBufferUnderrun,        // identifier bytes missing from the input
    MissingRequiredField,     // a list element unusable without it (a tree entry's target)
  };

  struct PathElement {
    std::string_view message;
    std::string_view field;
    friend bool operator==(const PathElement&, const PathElement&) = default;
  };

  DecodeError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  [[nodiscard]] static DecodeError invalid_varint();
  [[nodiscard]] static DecodeError invalid_key(std::uint64_t key);
  [[nodiscard]] static DecodeError invalid_wire_type_value(std::uint64_t value);
  [[nodiscard]] static DecodeError invalid_tag();
  [[nodiscard]] static DecodeError wire_type_mismatch(WireType found, WireType expected);
  [[nodiscard]] static DecodeError buffer_underflow();
  [[nodiscard]] static DecodeError delimited_length_exceeded();
  [[nodiscard]] static DecodeError invalid_utf8();
  [[nodiscard]] static DecodeError recursion_limit();
  [[nodiscard]] static DecodeError unexpected_end_group();
  [[nodiscard]] static DecodeError oid_length_mismatch(std::uint64_t expected, std::uint64_t got);
  [[nodiscard]] static DecodeError oid_buffer_underrun();
  [[nodiscard]] static DecodeError missing_required_field(std::string_view message, std::string_view field);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The failure itself, e.g. "OID length mismatch: expected 20, got 19".
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  // (message, field) pairs, innermost first. Names are static strings.
  [[nodiscard]] const std::vector<PathElement>& path() const noexcept { return path_; }
  // Records the enclosing field as the error travels outward.
  void push(std::string_view message, std::string_view field) { path_.push_back({message, field}); }

  // "failed to decode Protobuf message: Inner.field: Outer.field: {description}"
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  Kind kind_;
  std::string description_;
  std::vector<PathElement> path_;
};

// Encoding into a fixed buffer that cannot take the whole message.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  // "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// Size of a value as a varint: one byte per started group of 7 significant
// bits, 1 for 0, 10 for values with the top bit set.
[[nodiscard]] constexpr std::size_t varint_len(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Size of a field key for a field number.
[[nodiscard]] constexpr std::size_t key_len(std::uint32_t field_number) noexcept {
  return varint_len(static_cast<std::uint64_t>(field_number) << 3);
}

// Appends a varint.
void append_varint(std::string& out, std::uint64_t value);

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace nolu::vcs

template <>
struct fmt::formatter<nolu::vcs::DecodeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::vcs::DecodeError& e, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<nolu::vcs::EncodeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::vcs::EncodeError& e, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
