#pragma once
// An independent reading of bookmark patterns for tests, fuzzing and
// benchmarks: the pattern escaped as a regular expression, each escaped "*"
// turned into ".*" and each escaped "?" into ".", anchored at both ends, and
// run by RE2 (whose "." matches any character but a line feed).
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace nolu::core::test {

// Replaces every occurrence of `from`, scanning left to right without
// overlaps.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The compiled reference, or nullptr when RE2 refuses the pattern (text
// that is not UTF-8, or beyond its memory budget).
inline std::unique_ptr<RE2> regex_glob(std::string_view pattern) {
  std::string escaped = RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  escaped = replace_all(std::move(escaped), "\\*", ".*");
  escaped = replace_all(std::move(escaped), "\\?", ".");
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>("\\A" + escaped + "\\z", options);
  if (!re->ok()) return nullptr;
  return re;
}

inline bool regex_matches(const RE2& re, std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace nolu::core::test
