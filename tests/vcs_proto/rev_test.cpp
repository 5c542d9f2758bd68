/*
 * Tests how an optional bookmark and an optional change ID text become a Rev, and how a Rev
 * prints. The result has two layers: the outer one tells success from error, the inner one tells
 * whether a revision was given at all. Error texts are compared in full, so rewording one breaks a
 * case here.
 */
#include "nolu/vcs/rev.hpp"

#include <gtest/gtest.h>

namespace nolu::vcs {
namespace {

// In reverse hex z stands for 0 and k for 15, so 32 of them make the 16 zero bytes of a default
// ChangeId.
const std::string kZeroText(32, 'z');

TEST(ParseRev, Successes) {
  auto none = parse_rev(std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An empty bookmark counts as given and yields a Rev, unlike nullopt above.
  auto empty_bookmark = parse_rev(std::string(), std::nullopt);
  ASSERT_TRUE(empty_bookmark.has_value());
  EXPECT_EQ(**empty_bookmark, Rev::bookmark(""));

  // Spaces are kept, not trimmed.
  auto bookmark = parse_rev(std::string(" main "), std::nullopt);
  ASSERT_TRUE(bookmark.has_value());
  EXPECT_EQ(**bookmark, Rev::bookmark(" main "));

  auto change = parse_rev(std::nullopt, kZeroText);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(**change, Rev::change(vcs::ChangeId{}));
}

TEST(ParseRev, Failures) {
  // Presence alone makes the two exclusive, even when both are empty, and that error wins over the
  // malformed "bad". A length of 31 is reported as 31 / 2 = 15 bytes.
  const std::pair<std::pair<std::optional<std::string>, std::optional<std::string>>, std::string> cases[] = {
      {{std::string("main"), std::string("bad")}, "bookmark and change_id are mutually exclusive"},
      {{std::string(""), std::string("")}, "bookmark and change_id are mutually exclusive"},
      {{std::nullopt, std::string(31, 'z')},
       "invalid reverse-hex change ID '" + std::string(31, 'z') + "': expected 16 bytes, got 15"},
      {{std::nullopt, std::string(31, 'z') + "K"},
       "invalid reverse-hex change ID '" + std::string(31, 'z') + "K': invalid character: K"},
      {{std::nullopt, std::string()}, "invalid reverse-hex change ID '': expected 16 bytes, got 0"},
      // Half the byte length, the remainder dropped.
      {{std::nullopt, std::string(33, 'z')},
       "invalid reverse-hex change ID '" + std::string(33, 'z') + "': expected 16 bytes, got 16"},
      // The first byte outside k..z decides, wherever it is.
      {{std::nullopt, "0" + std::string(30, 'z') + "a"},
       "invalid reverse-hex change ID '0" + std::string(30, 'z') + "a': invalid character: 0"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(text);
    auto rev = parse_rev(input.first, input.second);
    ASSERT_FALSE(rev.has_value());
    EXPECT_EQ(rev.error().to_string(), text);
  }
}

TEST(RevForms, DisplayAndDebug) {
  vcs::ChangeId ones;
  // Each 0xFF byte prints as "kk", so 16 bytes give 32 letters.
  ones.bytes.fill(0xFF);
  EXPECT_EQ(Rev::bookmark("feat/x").to_string(), "feat/x");
  EXPECT_EQ(Rev::change(ones).to_string(), std::string(32, 'k'));
  EXPECT_EQ(Rev::empty_root().to_string(), "<empty-root>");
  EXPECT_EQ(fmt::format("{}", Rev::empty_root()), "<empty-root>");
  EXPECT_EQ(Rev::bookmark("a\"b").debug_string(), "Bookmark(\"a\\\"b\")");
  EXPECT_EQ(Rev::empty_root().debug_string(), "EmptyRoot");
  // The debug form lists the bytes in decimal instead of reverse hex.
  EXPECT_EQ(Rev::change(vcs::ChangeId{}).debug_string(),
            "Change(ChangeId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]))");
}

}  // namespace
}  // namespace nolu::vcs
