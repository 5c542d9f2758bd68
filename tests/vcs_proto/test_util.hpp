#pragma once
// Small helpers for writing wire bytes in tests as hex text.
#include <cstdint>
#include <string>
#include <string_view>

#include "nolu/vcs/ids.hpp"

namespace nolu::vcs::test {

// "12 05 0a" -> the bytes 0x12 0x05 0x0A. Whitespace is ignored.
inline std::string unhex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The bytes as space-separated lower-case hex, for readable failures.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Ids whose bytes count up from `first`.
inline ChangeId change_id(std::uint8_t first) {
  ChangeId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

template <class K = oid_kind::Any>
ObjectOid<K> oid(std::uint8_t first) {
  ObjectOid<K> id;
  for (std::size_t i = 0; i < id.value.size(); ++i) id.value[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

inline std::string raw(const ChangeId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }
template <class K>
std::string raw(const ObjectOid<K>& id) {
  return std::string(id.value.begin(), id.value.end());
}

}  // namespace nolu::vcs::test
