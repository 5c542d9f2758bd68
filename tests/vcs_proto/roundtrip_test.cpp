#include <gtest/gtest.h>

#include <type_traits>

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
