#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nolu/vcs/codec.hpp"
#include "samples.hpp"
#include "test_util.hpp"

namespace nolu::vcs {
namespace {

TEST(RoundTrip, EverySampleSurvivesEncodeAndDecode) {
  int count = 0;
  test::for_each_sample([&](const auto& value, const std::string&) {
    using M = std::decay_t<decltype(value)>;
    SCOPED_TRACE(std::string(message_name<M>()));
    const std::string wire = encode(value);
    EXPECT_EQ(encoded_len(value), wire.size());
    auto back = decode<M>(wire);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, value);
    // Re-encoding is stable, except for maps, whose order is the hash map's.
    if constexpr (!std::is_same_v<M, GetXattrsResponse>) {
      EXPECT_EQ(test::hex(encode(*back)), test::hex(wire));
    }
    ++count;
  });
  EXPECT_GT(count, 50);
}

// The field numbers of the top-level keys of an encoding, in wire order.
std::vector<std::uint32_t> top_level_fields(std::string_view wire) {
  std::vector<std::uint32_t> numbers;
  std::size_t at = 0;
  auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0; at < wire.size(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(wire[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    return v;
  };
  while (at < wire.size()) {
    const std::uint64_t key = varint();
    numbers.push_back(static_cast<std::uint32_t>(key >> 3));
    // Our encoders write only varint and length-delimited fields.
    const std::uint64_t value = varint();
    if ((key & 7) == 2) at += value;
  }
  return numbers;
}

TEST(RoundTrip, FieldsAreWrittenInAscendingOrder) {
  test::for_each_sample([&](const auto& value, const std::string&) {
    using M = std::decay_t<decltype(value)>;
    // The repository member goes before the revision member (5 before 3 or 4).
    if constexpr (!std::is_same_v<M, OpenRepoRequest>) {
      const auto numbers = top_level_fields(encode(value));
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << message_name<M>() << ": " << test::hex(encode(value));
    }
  });
}

TEST(RoundTrip, TruncatedEncodingsFailCleanly) {
  // Every non-empty strict prefix either fails or decodes to another value;
  // none may read past the input (the sanitizer builds check that part).
  test::for_each_sample([&](const auto& value, const std::string&) {
    using M = std::decay_t<decltype(value)>;
    const std::string wire = encode(value);
    for (std::size_t n = 1; n < wire.size(); ++n) {
      auto r = decode<M>(std::string_view(wire).substr(0, n));
      if (r) {
        EXPECT_NE(*r, value) << message_name<M>() << " prefix " << n;
      }
    }
  });
}

}  // namespace
}  // namespace nolu::vcs
