// Rule sets: the meaning of patterns (a table of rules × paths), which
// lines count as rules, and the rejected lines.
#include "ignore_tracker/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ignore_tracker/ignore_tracker.hpp"

namespace nolu::core {
namespace {

Gitignore compile(std::string_view root, std::string_view text) {
  GitignoreBuilder builder{std::string(root)};
  for (const auto line : split_ignore_lines(text)) (void)builder.add_line(line);
  return std::move(builder).build();
}

constexpr bool kDir = true;
constexpr bool kFile = false;

struct Row {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;
constexpr auto N = IgnoreMatch::None;

TEST(Gitignore, PatternsDecidePathsAndTheirParents) {
  const Row rows[] = {
      // A name without "/" matches the last component at any depth, and a
      // match on a parent directory covers everything below it.
      {"*.swp", "a.swp", kFile, I},
      {"*.swp", "x/y/a.swp", kFile, I},
      {"*.swp", "a.swpx", kFile, N},
      {"*.swp", "a.swp/inner", kFile, I},
      {"*", "x", kFile, I},
      {"?", "a", kFile, I},
      {"?", "ab", kFile, N},
      {"a?c", "abc", kFile, I},
      {"a/?c", "a/bc", kFile, I},
      {"a?c", "a/c", kFile, N},  // "?" never matches "/"
      {"a*", "ab/c", kFile, I},  // via the parent "ab"
      {"x/a*c", "x/ab/c", kFile, N},
      // Sets.
      {"[ab]x", "bx", kFile, I},
      {"[ab]x", "cx", kFile, N},
      {"[!a]x", "bx", kFile, I},
      {"[!a]x", "ax", kFile, N},
      {"[^a]x", "ax", kFile, N},
      {"[a-c]", "b", kFile, I},
      {"[a-c]", "d", kFile, N},
      {"[]]", "]", kFile, I},
      {"[a-]", "-", kFile, I},
      {"[[:digit:]]x", "7x", kFile, I},
      {"[[:digit:]]x", "ax", kFile, N},
      {"x[/]y", "x/y", kFile, N},  // a set never matches "/"
      // An unclosed "[" is an ordinary byte.
      {"a[b", "a[b", kFile, I},
      {"a[b", "ab", kFile, N},
      // "**".
      {"foo/**", "foo/x", kFile, I},
      {"foo/**", "foo/x/y", kFile, I},
      {"foo/**", "foo", kDir, N},
      {"**/foo", "foo", kFile, I},
      {"**/foo", "a/b/foo", kFile, I},
      {"**/foo", "a/xfoo", kFile, N},
      {"a/**/b", "a/b", kFile, I},
      {"a/**/b", "a/x/y/b", kFile, I},
      {"a/**/b", "a/xb", kFile, N},
      {"**/**/**/**/b", "b", kFile, I},
      {"a**/b", "a/b", kFile, I},  // "**" right after a literal head spans directories, as in git
      {"a**/b", "ax/y/b", kFile, I},
      {"x/a**b", "x/a/b", kFile, N},  // elsewhere "**" is "*"
      // Anchoring: a leading or inner "/" ties the rule to the root.
      {"/out", "out", kFile, I},
      {"/out", "a/out", kFile, N},
      {"doc/frotz", "doc/frotz", kFile, I},
      {"doc/frotz", "a/doc/frotz", kFile, N},
      // A trailing "/" matches directories only; parents are directories.
      {"frotz/", "a/frotz", kDir, I},
      {"frotz/", "a/frotz", kFile, N},
      {"build/", "a/build/x/y", kFile, I},
      {"build/", "a/build", kFile, N},
      // Within one test the last matching line decides.
      {"*.log\n!keep.log", "keep.log", kFile, W},
      {"*.log\n!keep.log", "other.log", kFile, I},
      {"!keep.log\n*.log", "keep.log", kFile, I},
      // The path's own test comes before its parents': a whitelisted path
      // below an ignored directory is kept (git would keep it ignored).
      {"dir/\n!keep", "dir/keep", kFile, W},
      {"dir/\n!keep", "dir/other", kFile, I},
      // Escapes, comments and spaces.
      {"#a", "#a", kFile, N},
      {"\\#a", "#a", kFile, I},
      {"\\!a", "!a", kFile, I},
      {"\\*", "*", kFile, I},
      {"\\*", "x", kFile, N},
      {"a  ", "a", kFile, I},
      {"a\\ ", "a ", kFile, I},
      {"a\\ ", "a", kFile, N},
      {"a\t", "a\t", kFile, I},  // only spaces are trimmed
      {"a\t", "a", kFile, N},
      {"A", "a", kFile, N},  // case matters
  };
  for (const auto& row : rows) {
    const Gitignore set = compile("", row.rules);
    EXPECT_EQ(set.matched_path_or_any_parents(row.path, row.is_dir), row.expected)
        << "rules [" << row.rules << "] path " << row.path << (row.is_dir ? " (dir)" : " (file)");
  }
}

TEST(Gitignore, RulesOfADirectoryMatchRelativeToIt) {
  const Gitignore set = compile("a/b", "/out\nx/y\nname\n");
  const Row rows[] = {
      {"", "a/b/out", kFile, I},     {"", "a/b/c/out", kFile, N}, {"", "a/b/x/y", kFile, I},
      {"", "a/b/c/x/y", kFile, N},   {"", "a/b/c/name", kFile, I}, {"", "a/bc/name", kFile, N},
      {"", "out", kFile, N},         {"", "a/b", kDir, N},         {"", "a/b/", kDir, N},
  };
  for (const auto& row : rows)
    EXPECT_EQ(set.matched_path_or_any_parents(row.path, row.is_dir), row.expected) << row.path;
}

TEST(Gitignore, CountsRulesAndSkipsLinesThatAddNothing) {
  GitignoreBuilder builder{std::string()};
  const char* const accepted[] = {"a", "!b", "c/", "", "#comment", "   ", "!", "/", "!/", "\\#d"};
  for (const char* line : accepted) EXPECT_TRUE(builder.add_line(line).has_value()) << line;
  const std::string_view rejected[] = {"foo\\", "bar\\/", "[[:bogus:]]x", std::string_view("a\0b", 3)};
  for (const auto line : rejected) {
    const auto added = builder.add_line(line);
    ASSERT_FALSE(added.has_value()) << line;
    EXPECT_EQ(added.error().line, line);
    EXPECT_FALSE(added.error().reason.empty());
  }
  const Gitignore set = std::move(builder).build();
  EXPECT_EQ(set.num_ignores(), 3u);  // a, c/, \#d
  EXPECT_EQ(set.num_whitelists(), 1u);
  EXPECT_EQ(set.matched("foo", kFile), N);
}

TEST(Gitignore, ErrorDebugFormEscapesTheLine) {
  const PatternError err{std::string("a\"\\\t\x01", 5), "why"};
  EXPECT_EQ(err.debug_string(), "PatternError { line: \"a\\\"\\\\\\t\\x01\", reason: \"why\" }");
}

TEST(Gitignore, EmptySetMatchesNothing) {
  const Gitignore set = compile("", "# only a comment\n\n");
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.matched_path_or_any_parents("anything", kFile), N);
}

TEST(Gitignore, ManyLiteralRulesKeepFileOrder) {
  // Literal names and paths are looked up by hash; the last matching line
  // must still win over earlier and later non-literal ones.
  std::string text;
  for (int i = 0; i < 500; ++i) text += "name" + std::to_string(i) + "\n";
  text += "!name7\nname*/\n/top/path\n!top/path\n";
  const Gitignore set = compile("", text);
  EXPECT_EQ(set.matched("name7", kFile), W);
  EXPECT_EQ(set.matched("name7", kDir), I);  // name*/ comes later and applies to directories
  EXPECT_EQ(set.matched("x/name499", kFile), I);
  EXPECT_EQ(set.matched("top/path", kFile), W);
  EXPECT_EQ(set.matched("name500", kFile), N);
}

}  // namespace
}  // namespace nolu::core
