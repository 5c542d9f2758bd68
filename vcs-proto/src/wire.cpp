/*
 * Builds the text and wire primitives that a Protobuf codec relies on: decode errors, varint
 * output and UTF-8 checking. Each DecodeError factory pairs a Kind with a finished description, so
 * numbers and wire type names are formatted when the error is created, not when it is printed.
 * Rendering happens later in to_string, which puts the stored message and field path in front of
 * that description. The varint and UTF-8 functions keep no state and depend only on their
 * arguments.
 */
#include "nolu/vcs/wire.hpp"

#include <fmt/format.h>

namespace nolu::vcs {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached when the enum holds a value with no enumerator, such as 6 produced by a cast, so error
  // text can still be built.
  return "Unknown";
}

DecodeError DecodeError::invalid_varint() { return {Kind::InvalidVarint, "invalid varint"}; }

DecodeError DecodeError::invalid_key(std::uint64_t key) {
  return {Kind::InvalidKey, fmt::format("invalid key value: {}", key)};
}

DecodeError DecodeError::invalid_wire_type_value(std::uint64_t value) {
  return {Kind::InvalidWireTypeValue, fmt::format("invalid wire type value: {}", value)};
}

DecodeError DecodeError::invalid_tag() { return {Kind::InvalidTag, "invalid tag value: 0"}; }

DecodeError DecodeError::wire_type_mismatch(WireType found, WireType expected) {
  return {Kind::WireTypeMismatch,
          fmt::format("invalid wire type: {} (expected {})", wire_type_name(found), wire_type_name(expected))};
}

DecodeError DecodeError::buffer_underflow() { return {Kind::BufferUnderflow, "buffer underflow"}; }

DecodeError DecodeError::delimited_length_exceeded() {
  return {Kind::DelimitedLengthExceeded, "delimited length exceeded"};
}

DecodeError DecodeError::invalid_utf8() {
  return {Kind::InvalidUtf8, "invalid string value: data is not UTF-8 encoded"};
}

DecodeError DecodeError::recursion_limit() { return {Kind::RecursionLimit, "recursion limit reached"}; }

DecodeError DecodeError::unexpected_end_group() { return {Kind::UnexpectedEndGroup, "unexpected end group tag"}; }

DecodeError DecodeError::oid_length_mismatch(std::uint64_t expected, std::uint64_t got) {
  return {Kind::OidLengthMismatch, fmt::format("OID length mismatch: expected {}, got {}", expected, got)};
}

DecodeError DecodeError::oid_buffer_underrun() { return {Kind::OidBufferUnderrun, "OID: buffer underrun"}; }

DecodeError DecodeError::missing_required_field(std::string_view message, std::string_view field) {
  return {Kind::MissingRequiredField, fmt::format("{} without {}", message, field)};
}

// Path elements are printed in stored order, each as "message.field: ", ahead of the description.
// With one element M and f, a buffer underflow reads "failed to decode Protobuf message: M.f:
// buffer underflow".
std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& element : path_) {
    out += element.message;
    out += '.';
    out += element.field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::string EncodeError::to_string() const {
  return fmt::format("failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})",
                     required, remaining);
}

// Emits seven bits per byte, lowest group first, and appends to what out already holds. 300
// becomes AC 02, zero still takes one byte, and the largest 64-bit value takes ten.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(value) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Empty input is valid, and an embedded zero byte counts as ordinary ASCII.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    // Lead byte decides the sequence length and the allowed range of the
    // second byte, which rules out overlong forms, surrogates and code
    // points above U+10FFFF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3;
      // E0 9F BF would spell U+07FF, which fits in two bytes, so the second byte starts at A0.
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3;
      // ED A0 80 would be U+D800, the first surrogate.
      hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      // Stray continuation bytes 80 to BF land here, as do C0, C1 and F5 to FF.
      return false;
    }
    // Must precede the reads of p[1] and beyond; a sequence cut off by the end of the input is
    // rejected.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace nolu::vcs
