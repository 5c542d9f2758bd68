// The glob engine's internal consistency. What globs mean is checked
// against git (git_differential_test.cpp) and in the rule tables
// (gitignore_test.cpp); here: the shortcut shapes agree with the general
// automaton, and the multi-word automaton (globs over 63 positions) agrees
// with the single-word one.
#include "ignore_tracker/glob.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nolu::core {
namespace {

class RandomGlobs {
 public:
  explicit RandomGlobs(std::uint32_t seed) : rng_(seed) {}

  std::string glob() {
    static const char* const pieces[] = {"a", "b", "/", "*", "**", "**/", "/**", "?", "[ab]", "[!a]", "\\*", "ab"};
    std::string g;
    const int n = pick(1, 6);
    for (int i = 0; i < n; ++i) g += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    return g;
  }
  std::string text() {
    std::string t;
    const int n = pick(0, 8);
    for (int i = 0; i < n; ++i) t += "ab/*"[pick(0, 3)];
    return t;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
};

TEST(Glob, ShortcutsAndWideAutomatonAgreeWithTheNarrowAutomaton) {
  // 70 literal bytes in front push every glob past one 64-bit word.
  const std::string pad(70, 'x');
  RandomGlobs gen(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string g = gen.glob();
    auto fast = Glob::compile(g);
    auto narrow = Glob::compile(g, /*shortcuts=*/false);
    auto wide = Glob::compile(pad + g, /*shortcuts=*/false);
    ASSERT_TRUE(fast && narrow && wide) << g;
    for (int j = 0; j < 8; ++j) {
      const std::string t = gen.text();
      const bool expected = narrow->matches(t);
      EXPECT_EQ(fast->matches(t), expected) << "glob '" << g << "' text '" << t << "'";
      EXPECT_EQ(wide->matches(pad + t), expected) << "glob '" << g << "' text '" << t << "'";
      EXPECT_FALSE(wide->matches(t)) << g;
    }
  }
}

TEST(Glob, RejectsGlobsThatCanNeverMatchAFilePath) {
  struct Row {
    const char* glob;
    bool ok;
  };
  const Row rows[] = {
      {"a\\", false},          {"[[:bogus:]]", false}, {"[[::]]", false},
      {"a\\\\", true},         {"[", true},            {"[[:alpha:]", true},  // unclosed: literal "["
      {"[[:alpha:]]", true},   {"[[:a]", true},        {"**/**", true},
  };
  for (const auto& row : rows) EXPECT_EQ(Glob::compile(row.glob).has_value(), row.ok) << row.glob;
  // Length is counted in glob elements, so escapes do not count twice.
  EXPECT_TRUE(Glob::compile(std::string(Glob::kMaxTokens, '?')).has_value());
  EXPECT_FALSE(Glob::compile(std::string(Glob::kMaxTokens + 1, '?')).has_value());
  std::string escaped;
  for (std::size_t i = 0; i < Glob::kMaxTokens; ++i) escaped += "\\*";
  EXPECT_TRUE(Glob::compile(escaped).has_value());
}

}  // namespace
}  // namespace nolu::core
