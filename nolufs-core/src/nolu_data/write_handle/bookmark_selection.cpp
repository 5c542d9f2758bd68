/*
 * Turns a listing of refs into the bookmark names a move should send. Both entry points wrap their
 * name test in a lambda and hand it to one shared loop, which filters by name first, then by
 * target commit, and counts the picks that sit away from the destination.
 */
#include "nolu_data/write_handle/bookmark_selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nolu/vcs/messages.hpp"

namespace nolu::core {
namespace {

constexpr std::string_view kRefsHeads = "refs/heads/";

}  // namespace

std::string bookmark_name_of(std::string ref_name) {
  // Erases the 11 prefix bytes in place, so "refs/heads/main" becomes "main".
  if (std::string_view(ref_name).starts_with(kRefsHeads)) ref_name.erase(0, kRefsHeads.size());
  return ref_name;
}

namespace {

// The selection shared by both name modes; `picks_name` decides which
// bookmark names are candidates.
template <class PicksName>
Result<BookmarkSelection, DataError> select_moves(std::vector<vcs::RefInfo> refs, const PicksName& picks_name,
                                                  std::span<const vcs::CommitOid> sources,
                                                  const vcs::CommitOid& destination, platform::SourceLoc loc) {
  BookmarkSelection selection;
  for (vcs::RefInfo& ref : refs) {
    std::string name = bookmark_name_of(std::move(ref.ref_name));
    if (!picks_name(name)) continue;
    // This check runs before the source filter, so a targetless ref whose name is picked fails the
    // whole selection even when sources are given.
    if (!ref.target_oid) {
      return make_unexpected(DataError::internal(fmt::format("bookmark '{}' has no target", name), loc));
    }
    const auto& target = ref.target_oid->value;
    if (!sources.empty() &&
        std::none_of(sources.begin(), sources.end(), [&](const vcs::CommitOid& c) { return c.value == target; })) {
      continue;
    }
    // With destination D, picks at D and C give two names but a count of 1.
    if (target != destination.value) ++selection.changing;
    selection.names.push_back(std::move(name));
  }
  return selection;
}

}  // namespace

Result<BookmarkSelection, DataError> select_bookmark_moves(std::vector<vcs::RefInfo> refs,
                                                           std::span<const BookmarkGlob> patterns,
                                                           std::span<const vcs::CommitOid> sources,
                                                           const vcs::CommitOid& destination, platform::SourceLoc loc) {
  // The lambda holds references only, which is enough because the selection loop finishes before
  // this function returns.
  const auto matches = [&](const std::string& name) {
    return patterns.empty() ||
           std::any_of(patterns.begin(), patterns.end(), [&](const BookmarkGlob& g) { return g.matches(name); });
  };
  return select_moves(std::move(refs), matches, sources, destination, loc);
}

Result<BookmarkSelection, DataError> select_named_bookmark_moves(std::vector<vcs::RefInfo> refs,
                                                                 std::span<const std::string> names,
                                                                 std::span<const vcs::CommitOid> sources,
                                                                 const vcs::CommitOid& destination,
                                                                 platform::SourceLoc loc) {
  // Unlike the pattern test, an empty list here accepts nothing, and a "*" in a name is compared
  // as an ordinary byte.
  const auto named = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  return select_moves(std::move(refs), named, sources, destination, loc);
}

}  // namespace nolu::core
