// How facade errors print: paths quoted with escapes, byte by byte where the
// path is not UTF-8, and the inode layer's errors passed through untouched.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "nolu_fs/error.hpp"

namespace nolu::core {
namespace {

// Each row pairs an error with its exact text. Path errors put the path in double quotes, while
// Unsupported uses single quotes and an invalid argument prints its message bare.
TEST(VfsErrorText, EveryVariantPrintsItsMessage) {
  struct Case {
    VfsError error;
    std::string text;
  };
  const Case cases[] = {
      {VfsError::InvalidPath{"/a", "bad"}, "invalid path \"/a\": bad"},
      {VfsError::NonUtf8{std::string("/a\xff", 3)}, "path contains non-UTF-8: \"/a\\xFF\""},
      {VfsError::NotFound{"/org/repo/missing.txt"}, "path not found: \"/org/repo/missing.txt\""},
      {VfsError::AlreadyExists{"/"}, "path already exists: \"/\""},
      {VfsError::IsDirectory{"/o/r/d/"}, "path is a directory: \"/o/r/d/\""},
      {VfsError::NotDirectory{"/o/r/f"}, "path is not a directory: \"/o/r/f\""},
      {VfsError::SymlinkLoop{"/o/r/l"}, "symlink loop resolving \"/o/r/l\""},
      {VfsError::invalid_argument("not a symlink"), "invalid argument: not a symlink"},
      {VfsError::NameTooLong{5000, 4096}, "name too long: 5000 > 4096"},
      {VfsError::Unsupported{"X"}, "'X' is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(VfsErrorText, QuotingEscapesWhatAReaderCannotSee) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  // The NUL row passes its length, 6, because a plain literal would end at the NUL and lose the x.
  const Case cases[] = {
      {"/a/b", R"("/a/b")"},
      {"/say \"hi\"", R"("/say \"hi\"")"},
      {"/back\\slash", R"("/back\\slash")"},
      {std::string("/nul\0x", 6), R"("/nul\0x")"},
      {"/t\tn\nr\r", R"("/t\tn\nr\r")"},
      {"/bell\x07", R"("/bell\u{7}")"},
      {"/del\x7f", R"("/del\u{7f}")"},
      {"/c1\xc2\x85", R"("/c1\u{85}")"},
      {"/zw\xe2\x80\x8b", R"("/zw\u{200b}")"},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/ff\xff", R"("/ff\xFF")"},
      // A truncated sequence is each of its bytes.
      {"/cut\xe2\x82", R"("/cut\xE2\x82")"},
      // A surrogate's encoding is not UTF-8.
      {"/s\xed\xa0\x80", R"("/s\xED\xA0\x80")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_path(c.path), c.quoted) << c.quoted;
}

TEST(VfsErrorText, LayerErrorsAndFaultsAddNothing) {
  // The expected text is taken from the layer error itself, so any prefix added by the wrapping
  // would show as a difference.
  const LLError posix = LLError::Posix{17};
  const VfsError wrapped = posix;
  EXPECT_EQ(wrapped.to_string(), posix.to_string());
  EXPECT_EQ(wrapped.code(), VfsError::Code::Ll);
  // An assertion, since the next line dereferences the pointer.
  ASSERT_NE(wrapped.layer_error(), nullptr);
  EXPECT_EQ(*wrapped.layer_error(), posix);

  // The layer's own not-found names an inode and keeps that wording; it is not turned into the
  // facade's "path not found".
  const VfsError not_found_in_layer = LLError(LLError::PathNotFound{7, "x"});
  EXPECT_EQ(not_found_in_layer.to_string(), "'x' not found in inode 7");

  // The message of an error code depends on the standard library, so the expected text is built
  // from the same code.
  const VfsError system = platform::Fault::system(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(system.to_string(), "system error: " + std::make_error_code(std::errc::no_space_on_device).message());
  const VfsError internal = platform::Fault::internal("broken", platform::SourceLoc{"f", 12, 5});
  EXPECT_EQ(internal.to_string(), "internal nolu bug: broken (at f:12:5)");
}

}  // namespace
}  // namespace nolu::core
