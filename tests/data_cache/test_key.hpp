#pragma once
// A three-word key with a 24-byte little-endian form, standing in for the
// inode layer's file key in conflict cache tests.
#include <array>
#include <cstdint>

namespace nolu::core::testing {

struct ThreeWordKey {
  std::uint64_t a = 0, b = 0, c = 0;
  friend bool operator==(const ThreeWordKey&, const ThreeWordKey&) = default;
};

struct ThreeWordKeySerializer {
  static std::array<std::uint8_t, 24> serialize(const ThreeWordKey& k) {
    std::array<std::uint8_t, 24> out{};
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(k.a >> (8 * i));
      out[8 + i] = static_cast<std::uint8_t>(k.b >> (8 * i));
      out[16 + i] = static_cast<std::uint8_t>(k.c >> (8 * i));
    }
    return out;
  }
};

}  // namespace nolu::core::testing
