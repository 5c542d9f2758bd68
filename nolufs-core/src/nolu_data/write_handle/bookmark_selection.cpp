#include "nolu_data/write_handle/bookmark_selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nolu/vcs/messages.hpp"

namespace nolu::core {
namespace {

constexpr std::string_view kRefsHeads = "refs/heads/";

}  // namespace

std::string bookmark_name_of(std::string ref_name) {
  if (std::string_view(ref_name).starts_with(kRefsHeads)) ref_name.erase(0, kRefsHeads.size());
  return ref_name;
}

Result<BookmarkSelection, DataError> select_bookmark_moves(std::vector<vcs::RefInfo> refs,
                                                           std::span<const BookmarkGlob> patterns,
                                                           std::span<const vcs::CommitOid> sources,
                                                           const vcs::CommitOid& destination, platform::SourceLoc loc) {
  BookmarkSelection selection;
  for (vcs::RefInfo& ref : refs) {
    std::string name = bookmark_name_of(std::move(ref.ref_name));
    if (!patterns.empty() &&
        std::none_of(patterns.begin(), patterns.end(), [&](const BookmarkGlob& g) { return g.matches(name); })) {
      continue;
    }
    if (!ref.target_oid) {
      return make_unexpected(DataError::internal(fmt::format("bookmark '{}' has no target", name), loc));
    }
    const auto& target = ref.target_oid->value;
    if (!sources.empty() &&
        std::none_of(sources.begin(), sources.end(), [&](const vcs::CommitOid& c) { return c.value == target; })) {
      continue;
    }
    if (target != destination.value) ++selection.changing;
    selection.names.push_back(std::move(name));
  }
  return selection;
}

}  // namespace nolu::core
