// Bookmark patterns: the rules by example, and agreement with an
// independent regular-expression reading over every small pattern and name.
#include "nolu_data/write_handle/bookmark_glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regex_glob_reference.hpp"

namespace nolu::core {
namespace {

bool glob_matches(std::string_view pattern, std::string_view name) {
  auto glob = bookmark_glob(pattern);
  EXPECT_TRUE(glob) << pattern;
  return glob && glob->matches(name);
}

TEST(BookmarkGlob, MatchesWholeNamesWithTwoWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      // Without wildcards: exactly the whole name.
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainline", false},
      {"main", "xmain", false},
      {"", "", true},
      {"", "a", false},
      // "*": any run, none included.
      {"feat/*", "feat/", true},
      {"feat/*", "feat/a/b", true},
      {"feat/*", "feat", false},
      {"*", "", true},
      {"*a*b", "xaybz", false},
      {"*a*b", "xaybzb", true},
      {"a**b", "ab", true},
      // "?": exactly one character, never none, a code point not a byte.
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"v?", "v\xC3\xA9", true},
      {"v??", "v\xC3\xA9", false},
      {"\xC3\xA9*", "\xC3\xA9" "clair", true},
      {"f*o?b*r", "foobar", true},
      // Everything else is literal.
      {"a.b", "axb", false},
      {"a.b", "a.b", true},
      {"a+", "aa", false},
      {"a+", "a+", true},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"(x|y)", "x", false},
      {"^main$", "main", false},
      {"a\\*", "a\\bc", true},  // a backslash stays literal; the "*" after it is a wildcard
      {"a\\*", "a*", false},
      // No wildcard matches a line feed; a written one matches itself.
      {"*", "a\nb", false},
      {"?", "\n", false},
      {"a\nb", "a\nb", true},
      {"*\n*", "x\ny", true},
      {"*\n*", "x\ny\nz", false},
      {"a*", "a\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches) << "pattern '" << c.pattern << "', name '" << c.name << "'";
  }
}

TEST(BookmarkGlob, PatternThatIsNotUtf8IsRefused) {
  for (const char* pattern : {"\xFF", "ok\xC3", "\xED\xA0\x80" /* a surrogate */}) {
    auto glob = bookmark_glob(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_EQ(glob.error().to_string(), "pattern is not valid UTF-8");
  }
}

TEST(BookmarkGlob, StrayBytesOfANameAreOneCharacterEach) {
  EXPECT_TRUE(glob_matches("a?b", "a\xFF" "b"));
  EXPECT_TRUE(glob_matches("a??b", "a\xC3\x41" "b"));  // a lead byte without its continuation
  EXPECT_FALSE(glob_matches("a?b", "a\xC3\x41" "b"));
}

// Every pattern and every name up to 4 characters over an alphabet holding both wildcards, regular-expression characters, a
// backslash, a line feed and a two-byte character, read both ways.
TEST(BookmarkGlob, AgreesWithTheRegularExpressionReading) {
  const std::vector<std::string> pattern_alphabet = {"a", "*", "?", ".", "\\", "\n", "\xC3\xA9"};
  const std::vector<std::string> name_alphabet = {"a", "b", ".", "\\", "\n", "\xC3\xA9"};
  auto all_words = [](const std::vector<std::string>& alphabet, std::size_t max_len) {
    std::vector<std::string> words = {""};
    std::vector<std::string> last = {""};
    for (std::size_t len = 1; len <= max_len; ++len) {
      std::vector<std::string> next;
      for (const auto& w : last) {
        for (const auto& c : alphabet) next.push_back(w + c);
      }
      words.insert(words.end(), next.begin(), next.end());
      last = std::move(next);
    }
    return words;
  };
  const auto patterns = all_words(pattern_alphabet, 4);
  const auto names = all_words(name_alphabet, 4);
  std::size_t disagreements = 0;
  for (const auto& pattern : patterns) {
    auto glob = bookmark_glob(pattern);
    auto re = test::regex_glob(pattern);
    ASSERT_TRUE(glob);
    ASSERT_NE(re, nullptr) << pattern;
    for (const auto& name : names) {
      const bool want = test::regex_matches(*re, name);
      if (glob->matches(name) != want && ++disagreements <= 10) {
        ADD_FAILURE() << "pattern '" << pattern << "', name '" << name << "': regex says " << want;
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace nolu::core
