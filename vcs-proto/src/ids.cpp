/*
 * Writes ids and their decoding errors as text, and reads a change id back from its letters.
 * Change ids take two letters per byte and object ids two hexadecimal digits, high nibble first in
 * both. ChangeId::from_string does not consult the alphabet table that ChangeId::to_string
 * indexes, so a change to the alphabet has to be made in both. A failed parse travels as a
 * FromHexError value, whose message is put together when its to_string is called.
 */
#include "nolu/vcs/ids.hpp"

#include <fmt/format.h>

namespace nolu::vcs {

namespace {

// Nibble v of a change id is written as kChangeAlphabet[v]: the letters run
// backwards from 'z', so the text never looks like hexadecimal.
constexpr std::string_view kChangeAlphabet = "zyxwvutsrqponmlk";
constexpr char kHexDigits[] = "0123456789abcdef";

template <std::size_t N>
std::string decimal_list(const std::array<std::uint8_t, N>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    // std::to_string widens the byte to int, so 65 is written as the digits 65 and not as the
    // letter A.
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) noexcept {
  switch (kind) {
    case ObjectKind::Commit:
      return "Commit";
    case ObjectKind::Tree:
      return "Tree";
    case ObjectKind::Blob:
      return "Blob";
    case ObjectKind::Tag:
      return "Tag";
  }
  return "Unknown";
}

// Each factory fills just the members that belong to its kind, and to_string picks by kind_ which
// of them to read.
FromHexError FromHexError::invalid_hex(std::string decoder_error) {
  FromHexError e;
  e.kind_ = Kind::InvalidHex;
  e.hex_error_ = std::move(decoder_error);
  return e;
}

FromHexError FromHexError::invalid_character(std::uint8_t byte) {
  FromHexError e;
  e.kind_ = Kind::InvalidCharacter;
  e.character_ = byte;
  return e;
}

FromHexError FromHexError::wrong_length(std::uint64_t expected, std::uint64_t got) {
  FromHexError e;
  e.kind_ = Kind::WrongLength;
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

std::string FromHexError::to_string() const {
  switch (kind_) {
    case Kind::InvalidHex:
      return fmt::format("invalid hex: {}", hex_error_);
    case Kind::InvalidCharacter: {
      // The byte is shown as the character with that code point, so bytes
      // above 0x7F appear as their Latin-1 character in UTF-8.
      std::string c;
      if (character_ < 0x80) {
        c.push_back(static_cast<char>(character_));
      } else {
        // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3 here and 0x80 | 0x29 = 0xA9 next.
        c.push_back(static_cast<char>(0xC0 | (character_ >> 6)));
        c.push_back(static_cast<char>(0x80 | (character_ & 0x3F)));
      }
      return fmt::format("invalid character: {}", c);
    }
    case Kind::WrongLength:
      return fmt::format("expected {} bytes, got {}", expected_, got_);
  }
  return {};
}

std::string UnsupportedGitMode::to_string() const { return fmt::format("unsupported Git mode value {}", mode); }

Result<ChangeId, FromHexError> ChangeId::from_string(std::string_view text) {
  // The length is settled first because the decoding loop indexes two letters per byte without
  // further checks. The error counts bytes, so ten letters are reported as 5.
  if (text.size() != 2 * kSize) {
    return make_unexpected(FromHexError::wrong_length(kSize, text.size() / 2));
  }
  // All letters are checked before any is decoded, since one outside k to z would give a nibble
  // outside 0 to 15. Uppercase letters are refused too.
  for (char ch : text) {
    auto b = static_cast<std::uint8_t>(ch);
    if (b < 'k' || b > 'z') return make_unexpected(FromHexError::invalid_character(b));
  }
  ChangeId id;
  for (std::size_t i = 0; i < kSize; ++i) {
    // Subtracting from 'z' undoes the backwards alphabet: "yk" gives 1 and 15, hence 1 * 16 + 15 =
    // 31.
    auto hi = static_cast<std::uint8_t>('z' - text[2 * i]);
    auto lo = static_cast<std::uint8_t>('z' - text[2 * i + 1]);
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::string ChangeId::to_string() const {
  std::string out(2 * kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kChangeAlphabet[bytes[i] >> 4];
    out[2 * i + 1] = kChangeAlphabet[bytes[i] & 0x0F];
  }
  return out;
}

std::string ChangeId::debug_string() const { return "ChangeId(" + decimal_list(bytes) + ")"; }

namespace detail {

std::string oid_hex(const std::array<std::uint8_t, 20>& value) {
  std::string out(40, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) {
    out[2 * i] = kHexDigits[value[i] >> 4];
    out[2 * i + 1] = kHexDigits[value[i] & 0x0F];
  }
  return out;
}

std::string oid_debug(std::string_view kind_name, const std::array<std::uint8_t, 20>& value) {
  return fmt::format("ObjectOid {{ kind: {}, value: {} }}", kind_name, decimal_list(value));
}

}  // namespace detail

}  // namespace nolu::vcs
