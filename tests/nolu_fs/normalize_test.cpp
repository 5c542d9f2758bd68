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

// The longest path Linux filesystems take, and one byte more. Names are
// not bounded here (the service may hold longer ones); only names to be
// made are, by check_new_name.
TEST(NormalizeComponents, PathsBeyondTheLimitAreTooLong) {
  const std::string name(kMaxNameBytes, 'n');
  const std::string longer_name(kMaxNameBytes + 1, 'n');
  // "/" and names of 255 bytes, cut to exactly `length` bytes in all.
  auto path_of = [&](std::size_t length) {
    std::string path;
    while (path.size() < length) path += "/" + name;
    path.resize(length);
    return path;
  };
  struct Case {
    std::string what;
    std::string path;
    std::string error;  // empty when it is taken
  };
  const Case cases[] = {
      {"longest name", "/a/" + name, ""},
      {"a longer name", "/a/" + longer_name, ""},
      {"a name of 3000 bytes", "/a/" + std::string(3000, 'n') + "/b", ""},
      {"longest path", path_of(kMaxPathBytes), ""},
      {"path too long", path_of(kMaxPathBytes + 1), "name too long: 4097 > 4096"},
      {"megabytes", "/" + std::string(10 << 20, 'a'), "name too long: 10485761 > 4096"},
      {"too deep", [] {
         std::string deep;
         for (int i = 0; i < 5000; ++i) deep += "/a";
         return deep;
       }(), "name too long: 10000 > 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto normalized = normalize_components(c.path);
    auto clamped = normalize_components_clamped(c.path);
    auto checked = check_path_limits(c.path);
    auto split = split_parent(c.path);
    auto resolved = resolve_path("/", c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(normalized && clamped && checked && split && resolved);
      continue;
    }
    for (const VfsError* error : {normalized ? nullptr : &normalized.error(), clamped ? nullptr : &clamped.error(),
                                  checked ? nullptr : &checked.error(), split ? nullptr : &split.error(),
                                  resolved ? nullptr : &resolved.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code(), VfsError::Code::NameTooLong);
      EXPECT_EQ(error->to_string(), c.error);
    }
  }
  // A path a link rewrote is not bounded as a whole.
  EXPECT_TRUE(normalize_rewritten_components(path_of(3 * kMaxPathBytes)));
  EXPECT_TRUE(normalize_rewritten_components("/a/" + longer_name));
  // A name to be made is.
  EXPECT_TRUE(check_new_name(name));
  EXPECT_TRUE(check_new_final_name("/a/" + longer_name + "/" + name + "/"));
  for (const auto& made : {check_new_name(longer_name), check_new_final_name("/a/" + longer_name),
                           check_new_final_name("/a/" + longer_name + "/.")}) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "name too long: 256 > 255");
  }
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
