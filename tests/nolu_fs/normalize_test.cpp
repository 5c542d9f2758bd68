// Lexical normalisation: components, the three refusals and which comes
// first, and the clamped resolution against a base.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nolu_fs/normalize.hpp"

namespace nolu::core {
namespace {

std::vector<std::string> normalize_test_parts(const PathComponents& parts) { return {parts.begin(), parts.end()}; }

TEST(NormalizeComponents, TableOfPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> parts;  // when it succeeds
    std::string error;               // when it fails
  };
  const Case cases[] = {
      {"/", {}, ""},
      {"//a//b/", {"a", "b"}, ""},
      {"/a/./b", {"a", "b"}, ""},
      {"/./.", {}, ""},
      {"/a/../b", {"b"}, ""},
      {"/a/b/..", {"a"}, ""},
      {"/caf\xc3\xa9/x", {"caf\xc3\xa9", "x"}, ""},
      {"/a/b/../../..", {}, "invalid argument: cannot navigate above root directory"},
      {"/..", {}, "invalid argument: cannot navigate above root directory"},
      {"a/b", {}, "invalid argument: path must be absolute, got 'a/b'"},
      {"", {}, "invalid argument: path must be absolute, got ''"},
      {"./a", {}, "invalid argument: path must be absolute, got './a'"},
      {"/a/\xff", {}, "invalid argument: invalid UTF-8 in path component"},
      // The bad component is met before the ".." that would remove it.
      {"/a/\xff/..", {}, "invalid argument: invalid UTF-8 in path component"},
      // Left to right: the climb above the root comes first.
      {"/../\xff", {}, "invalid argument: cannot navigate above root directory"},
      // A relative path shows each broken sequence as U+FFFD.
      {"r\xff/x", {}, "invalid argument: path must be absolute, got 'r\xef\xbf\xbd/x'"},
      // NUL is the one byte no path holds, wherever it stands.
      {std::string("/o/r/n\0ul.txt", 13), {}, "invalid argument: embedded NUL byte in path"},
      {std::string("/a/\0/..", 7), {}, "invalid argument: embedded NUL byte in path"},
      {std::string("/../\0", 5), {}, "invalid argument: embedded NUL byte in path"},
      {std::string("r\0", 2), {}, "invalid argument: embedded NUL byte in path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = normalize_components(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(normalize_test_parts(*got), c.parts);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), VfsError::Code::InvalidArgument);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST(NormalizeComponents, ClampedStaysAtTheRoot) {
  auto got = normalize_components_clamped("/../a/../../b");
  ASSERT_TRUE(got);
  EXPECT_EQ(normalize_test_parts(*got), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(normalize_components_clamped("/\xff/.."));
  EXPECT_FALSE(normalize_components_clamped(std::string("/a\0", 3)));
  EXPECT_FALSE(resolve_path("/a", std::string("b\0", 2)));
  EXPECT_FALSE(split_parent(std::string("/a/b\0", 5)));
}

TEST(ResolvePath, AgainstABase) {
  struct Case {
    std::string base, path;
    std::optional<std::string> result;
    std::string error;
  };
  const Case cases[] = {
      {"/a/b", "../c", "/a/c", ""},
      {"/", "../../x", "/x", ""},
      {"/a", "/x/../y", "/y", ""},
      {"/a", "", "/a", ""},
      {"/a/", "b", "/a/b", ""},
      {"/", "..", "/", ""},
      {"rel", "x", std::nullopt, "invalid argument: path must be absolute, got 'rel/x'"},
      {"", "x", std::nullopt, "invalid argument: path must be absolute, got 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    auto got = resolve_path(c.base, c.path);
    if (c.result) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace nolu::core
