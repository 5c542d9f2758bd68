/*
 * Renders revisions and their parse errors as text, and turns a pair of optional arguments into at
 * most one revision. Change ids are decoded by ChangeId::from_string, whose error is kept inside
 * ParseRevError together with the rejected text.
 */
#include "nolu/vcs/rev.hpp"

#include "nolu/platform/debug_quote.hpp"

namespace nolu::vcs {

// The plain form does not tell the kinds apart: a bookmark named like a change id prints the same.
// debug_string adds the kind.
std::string Rev::to_string() const {
  switch (kind()) {
    case Kind::Bookmark: return *bookmark_name();
    case Kind::Change: return change_id()->to_string();
    case Kind::EmptyRoot: return "<empty-root>";
  }
  return {};
}

std::string Rev::debug_string() const {
  switch (kind()) {
    case Kind::Bookmark: return fmt::format("Bookmark({})", platform::debug_quote(*bookmark_name()));
    case Kind::Change: return fmt::format("Change({})", change_id()->debug_string());
    case Kind::EmptyRoot: return "EmptyRoot";
  }
  return {};
}

std::string ParseRevError::to_string() const {
  if (const auto* e = std::get_if<InvalidChangeId>(&value_)) {
    return fmt::format("invalid reverse-hex change ID '{}': {}", e->text, e->error.to_string());
  }
  // Whatever is not InvalidChangeId lands here, so a further alternative needs its own branch
  // above.
  return "bookmark and change_id are mutually exclusive";
}

Result<std::optional<Rev>, ParseRevError> parse_rev(std::optional<std::string> bookmark,
                                                    std::optional<std::string> change_id) {
  if (bookmark && change_id) return make_unexpected(ParseRevError(ParseRevError::BothGiven{}));
  if (bookmark) return Rev::bookmark(std::move(*bookmark));
  if (change_id) {
    auto id = ChangeId::from_string(*change_id);
    // The text can be moved into the error because parsing has finished with it.
    if (!id) return make_unexpected(ParseRevError(ParseRevError::InvalidChangeId{std::move(*change_id), id.error()}));
    return Rev::change(*id);
  }
  // Giving neither argument is a success that holds no revision, not an error.
  return std::optional<Rev>{};
}

}  // namespace nolu::vcs
