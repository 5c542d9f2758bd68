// The pure pieces under the executor: arithmetic, glob patterns, the path
// normaliser, and the limits' durations.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nolu/shell/arith.hpp"
#include "nolu/shell/limits.hpp"
#include "nolu/shell/path.hpp"
#include "nolu/shell/pattern.hpp"

namespace nolu::shell {
namespace {

// Arithmetic is evaluated against this map of variables, which stores values as text the way a
// shell does, so the tests can prepare variables and afterwards read what an expression assigned.
// Patterns, paths, durations and deadlines are checked by calling free functions, mostly over
// tables of inputs and results. No state passes from one test to another. Error messages are
// compared in full, so rewording one in the evaluator breaks a test here.
class MapVars final : public ArithVars {
 public:
  // A missing name gives nullopt and an empty variable gives an empty string; the table below
  // expects both to count as 0.
  std::optional<std::string> get(std::string_view name) override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> set(std::string_view name, std::int64_t value) override {
    vars[std::string(name)] = std::to_string(value);
    return std::nullopt;
  }
  std::map<std::string, std::string> vars;
};

struct ArithCase {
  const char* expr;
  std::int64_t value;
};

TEST(Arith, EvaluatesWithTheShellsPrecedence) {
  // Rows where a wrong grouping would show: `2 ** 3 ** 2` is 2 ** 9 = 512, not 64; `-2 ** 2` is 4
  // because the minus binds tighter; `1 << 4 | 1` shifts first, giving 17 and not 32; `1 ? 2 : 0 ?
  // 3 : 4` groups to the right, giving 2 and not 3. Division truncates towards zero, and overflow
  // wraps to the smallest value.
  const ArithCase cases[] = {
      {"", 0},
      {"1 + 2 * 3", 7},
      {"(1 + 2) * 3", 9},
      {"7 / 2", 3},
      {"-7 / 2", -3},
      {"-7 % 3", -1},
      {"2 ** 10", 1024},
      {"2 ** 3 ** 2", 512},
      {"-2 ** 2", 4},
      {"1 << 4 | 1", 17},
      {"5 > 3 && 2 > 3", 0},
      {"0 || 4", 1},
      {"!0 + ~0", 0},
      {"3 > 2 ? 10 : 20", 10},
      {"1 ? 2 : 0 ? 3 : 4", 2},
      {"0x1f + 010 + 2#101 + 36#z", 31 + 8 + 5 + 35},
      {"9223372036854775807 + 1", INT64_MIN},
      {"1, 2, 3", 3},
      {"a", 5},
      {"a * b", 5 * 7},
      {"ref", 5},
      {"unset_name + 1", 1},
      {"empty + 1", 1},
  };
  for (const auto& c : cases) {
    MapVars vars;
    // `ref` holds the name of another variable, so its value is evaluated in turn: ref, then a,
    // then 5.
    vars.vars = {{"a", "5"}, {"b", "7"}, {"ref", "a"}, {"empty", ""}};
    auto r = evaluate_arith(c.expr, vars, 100);
    ASSERT_TRUE(r) << c.expr << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.expr;
  }
}

TEST(Arith, AssignsAndSkipsShortCircuitedSides) {
  MapVars vars;
  vars.vars = {{"x", "1"}};
  // Step by step: x becomes 5, y becomes 10, then `x++` yields 5 and leaves 6, and `++x` yields 7.
  // The comma returns the last value, 12.
  EXPECT_EQ(evaluate_arith("x += 4, y = x * 2, x++ + ++x", vars, 100).value(), 5 + 7);
  EXPECT_EQ(vars.vars["x"], "7");
  EXPECT_EQ(vars.vars["y"], "10");
  EXPECT_EQ(evaluate_arith("0 && (z = 1), 1 || (z = 2), 1 ? 3 : (z = 4)", vars, 100).value(), 3);
  // The count is used because indexing the map would itself create `z`.
  EXPECT_EQ(vars.vars.count("z"), 0u);
  // A division by zero in a skipped branch is not an error.
  EXPECT_EQ(evaluate_arith("0 && 1 / 0", vars, 100).value(), 0);
}

TEST(Arith, ReportsErrorsInTheShellsWords) {
  MapVars vars;
  vars.vars = {{"self", "self + 1"}};
  EXPECT_EQ(evaluate_arith("1 / 0", vars, 100).error(), "division by 0 (error token is \"0\")");
  // The error token is the divisor as written, parentheses included, not its value.
  EXPECT_EQ(evaluate_arith("5 % (3 - 3)", vars, 100).error(), "division by 0 (error token is \"(3 - 3)\")");
  EXPECT_EQ(evaluate_arith("1 +", vars, 100).error(), "syntax error: operand expected (error token is \"\")");
  EXPECT_EQ(evaluate_arith("2 ** -1", vars, 100).error(), "exponent less than 0 (error token is \"-1\")");
  // A leading zero selects octal, where 8 is not a digit.
  EXPECT_EQ(evaluate_arith("08", vars, 100).error(), "value too great for base (error token is \"08\")");
  EXPECT_EQ(evaluate_arith("1 2", vars, 100).error(), "syntax error in expression (error token is \"2\")");
  // Self-reference and deep nesting end with an error, not a stack overflow.
  EXPECT_FALSE(evaluate_arith("self", vars, 100));
  // The parentheses balance, so apart from its depth the expression is valid and only a depth
  // check can reject it.
  EXPECT_FALSE(evaluate_arith(std::string(100000, '(') + "1" + std::string(100000, ')'), vars, 100));
  EXPECT_FALSE(evaluate_arith(std::string(100000, '-') + "1", vars, 100));
}

TEST(Pattern, MatchesGlobs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},          {"*", "abc", true},         {"a*c", "abbbc", true},    {"a*c", "abcd", false},
      {"*.txt", "a.txt", true}, {"*.txt", "a.txt.gz", false}, {"?", "é", true},          {"??", "é", false},
      {"[abc]", "b", true},     {"[!abc]", "b", false},     {"[^a-c]x", "dx", true},   {"[]]", "]", true},
      {"[a-]", "-", true},      {"[[:digit:]]*", "7up", true}, {"[[:upper:]]", "a", false}, {"\\*", "*", true},
      {"\\*", "a", false},      {"a[", "a[", true},         {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*/*", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  EXPECT_TRUE(pattern_match("READ*", "readme", MatchOptions{true}));
  EXPECT_FALSE(pattern_match("READ*", "readme"));
}

TEST(Pattern, EscapingRoundTrips) {
  // The empty string is included because its escaped form must still match empty text and turn
  // back into it.
  for (std::string s : {"plain", "a*b?c[d]e\\f", ""}) {
    EXPECT_FALSE(pattern_has_magic(pattern_escape(s))) << s;
    EXPECT_TRUE(pattern_match(pattern_escape(s), s)) << s;
    EXPECT_EQ(pattern_unescape(pattern_escape(s)), s);
  }
  EXPECT_TRUE(pattern_has_magic("a*"));
  EXPECT_TRUE(pattern_has_magic("[ab]"));
  EXPECT_FALSE(pattern_has_magic("a["));
}

TEST(Path, NormalisesLexically) {
  // Relative paths are taken from the root, and `..` at the root stays there. A component that is
  // not valid UTF-8 is dropped before `..` is applied, so in the row with `\xff/../b` the `..`
  // removes `a` and leaves `/b`.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},          {"", "/"},           {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/a/b/../../..", "/"}, {"/..", "/"},     {"a/b", "/a/b"},     {"./a", "/a"},       {"/a/\xff/b", "/a/b"},
      {"/a/\xff/../b", "/b"}, {"/é/ü", "/é/ü"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
  EXPECT_EQ(resolve_path("/d/e", "../f"), "/d/f");
  EXPECT_EQ(resolve_path("/d", "/x/../y"), "/y");
  EXPECT_EQ(path_dirname("/a/b"), "/a");
  EXPECT_EQ(path_dirname("/a"), "/");
  EXPECT_EQ(path_basename("/a/b"), "b");
  EXPECT_TRUE(path_within("/a", "/a/b"));
  EXPECT_TRUE(path_within("/a", "/a"));
  // A shared prefix is not enough; the match has to end at a component boundary.
  EXPECT_FALSE(path_within("/a", "/ab"));
  EXPECT_TRUE(path_within("/", "/x"));
}

TEST(Path, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain é ü 漢 \xf0\x9f\x98\x80"));
  // These cover a byte that UTF-8 does not use, an overlong form, a surrogate, a value above
  // U+10FFFF, a cut-off sequence and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Limits, DurationsPrintInShortNotation) {
  EXPECT_EQ(format_duration(Duration::from_secs(30)), "30s");
  EXPECT_EQ(format_duration(Duration::from_millis(1500)), "1.5s");
  EXPECT_EQ(format_duration(Duration::from_millis(250)), "250ms");
  // The second field is in nanoseconds, so 1000 of them add 0.000001 s.
  EXPECT_EQ(format_duration(Duration{1, 1000}), "1.000001s");
  EXPECT_EQ(format_duration(Duration{0, 20'000}), "20\u00b5s");
  EXPECT_EQ(format_duration(Duration{0, 1'500'000}), "1.5ms");
  EXPECT_EQ(format_duration(Duration{}), "0ns");
  // The largest count must convert without wrapping on the way to seconds.
  EXPECT_EQ(Duration::from_millis(UINT64_MAX).seconds, UINT64_MAX / 1000);
}

TEST(Limits, DeadlinesSaturate) {
  auto now = std::chrono::steady_clock::now();
  auto d = deadline_after(now, Duration::from_millis(1500));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d - now, std::chrono::milliseconds(1500));
  EXPECT_FALSE(deadline_after(now, Duration::from_millis(UINT64_MAX)));
  EXPECT_FALSE(deadline_after(now, Duration{UINT64_MAX, 999'999'999}));
  // The headroom is rounded down to whole seconds, so the seconds alone still fit and the overflow
  // comes from adding the nanoseconds.
  auto headroom = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  EXPECT_FALSE(deadline_after(now, Duration{static_cast<std::uint64_t>(headroom.count()), 999'999'999}));
}

TEST(Limits, DefaultsAreTheDocumentedOnes) {
  Limits l;
  EXPECT_EQ(l.execution_timeout, Duration::from_secs(30));
  EXPECT_EQ(l.max_commands, 10'000u);
  EXPECT_EQ(l.max_function_depth, 100u);
  EXPECT_EQ(l.max_nesting, 100u);
  EXPECT_EQ(l.max_memory, 64u << 20);
}

}  // namespace
}  // namespace nolu::shell
