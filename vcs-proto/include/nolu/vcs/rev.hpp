#pragma once
// Revisions as users and layouts name them, and their parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "nolu/platform/result.hpp"
#include "nolu/vcs/ids.hpp"

namespace nolu::vcs {

// A revision: a bookmark by its bare name (no "refs/heads/"; held unchanged,
// never validated), a change by its id, or the empty root (the all-zero
// change and commit ids, never sent to the service for resolution).
class Rev {
 public:
  enum class Kind : std::uint8_t { Bookmark, Change, EmptyRoot };

  [[nodiscard]] static Rev bookmark(std::string name) { return Rev(Value(std::in_place_index<0>, std::move(name))); }
  [[nodiscard]] static Rev change(const ChangeId& id) { return Rev(Value(std::in_place_index<1>, id)); }
  [[nodiscard]] static Rev empty_root() { return Rev(Value(std::in_place_index<2>)); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The bookmark name; nullptr unless a bookmark.
  [[nodiscard]] const std::string* bookmark_name() const noexcept { return std::get_if<0>(&value_); }
  // The change id; nullptr unless a change.
  [[nodiscard]] const ChangeId* change_id() const noexcept { return std::get_if<1>(&value_); }

  // The bookmark name, the 32-character change id, or "<empty-root>".
  [[nodiscard]] std::string to_string() const;
  // "Bookmark(\"main\")", "Change(ChangeId([..]))" or "EmptyRoot".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const Rev&, const Rev&) = default;

 private:
  using Value = std::variant<std::string, ChangeId, std::monostate>;
  explicit Rev(Value value) : value_(std::move(value)) {}
  Value value_;
};

class ParseRevError {
 public:
  struct BothGiven {
    friend bool operator==(const BothGiven&, const BothGiven&) = default;
  };
  struct InvalidChangeId {
    std::string text;  // as given
    FromHexError error;
    friend bool operator==(const InvalidChangeId&, const InvalidChangeId&) = default;
  };
  using Value = std::variant<BothGiven, InvalidChangeId>;

  ParseRevError(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Value& value() const noexcept { return value_; }

  // "bookmark and change_id are mutually exclusive" or
  // "invalid reverse-hex change ID '{text}': {error}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ParseRevError&, const ParseRevError&) = default;

 private:
  Value value_;
};

// The revision named by an optional bookmark and an optional change id:
// none for neither, the bookmark unchanged (even when empty), the parsed
// change id, or an error; both given is an error whatever their contents.
[[nodiscard]] Result<std::optional<Rev>, ParseRevError> parse_rev(std::optional<std::string> bookmark,
                                                                  std::optional<std::string> change_id);

}  // namespace nolu::vcs

template <>
struct fmt::formatter<nolu::vcs::Rev> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::vcs::Rev& rev, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(rev.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<nolu::vcs::ParseRevError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::vcs::ParseRevError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
