#pragma once
// Bookmark patterns, as users write them to pick bookmarks by name: "*"
// stands for any run of characters (none included), "?" for exactly one
// character, and every other character for itself; neither wildcard matches
// a line feed. A pattern matches a name only as a whole. Characters are
// Unicode code points of UTF-8 text, so "?" matches "é" (two bytes).
//
// Matching is done directly on the pattern text: there is no escaping, a
// backslash is an ordinary character ("a\*" is "a\" followed by a
// wildcard), and no character other than "*" and "?" is special.
#include <string>
#include <string_view>

#include "nolu/platform/result.hpp"

namespace nolu::core {

// A pattern that is not UTF-8 text.
struct BookmarkGlobError {
  // "pattern is not valid UTF-8"
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const BookmarkGlobError&, const BookmarkGlobError&) = default;
};

// A checked pattern. Immutable; matching allocates nothing and is safe from
// any number of threads.
class BookmarkGlob {
 public:
  // Whether the whole of `name` matches. A byte of `name` that starts no
  // UTF-8 character counts as one character of its own.
  [[nodiscard]] bool matches(std::string_view name) const noexcept;

  [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }

 private:
  friend Result<BookmarkGlob, BookmarkGlobError> bookmark_glob(std::string_view pattern);
  explicit BookmarkGlob(std::string pattern)
      : pattern_(std::move(pattern)), multiline_(pattern_.find('\n') != std::string::npos) {}
  std::string pattern_;
  bool multiline_;  // holds a line feed
};

// Checks `pattern` and keeps it for matching; fails only on text that is not
// UTF-8. Pure; any thread.
[[nodiscard]] Result<BookmarkGlob, BookmarkGlobError> bookmark_glob(std::string_view pattern);

}  // namespace nolu::core
