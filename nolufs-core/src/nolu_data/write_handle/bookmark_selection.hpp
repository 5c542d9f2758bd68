#pragma once
// Which bookmarks a move picks: from a listing of the refs under
// "refs/heads/", the bookmarks whose name matches one of the patterns and
// whose commit is one of the source commits, and how many of them the move
// would actually change.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"
#include "nolu_data/write_handle/bookmark_glob.hpp"

namespace nolu::vcs {
struct RefInfo;
}

namespace nolu::core {

struct BookmarkSelection {
  // The bookmarks to move, in listing order, those already at the
  // destination included.
  std::vector<std::string> names;
  // How many of them point at a commit other than the destination.
  std::uint64_t changing = 0;

  friend bool operator==(const BookmarkSelection&, const BookmarkSelection&) = default;
};

// The bookmark a ref names: the ref name without "refs/heads/" when it
// starts with exactly those bytes ("refs/heads/" itself gives ""), any other
// ref name whole.
[[nodiscard]] std::string bookmark_name_of(std::string ref_name);

// Picks, in listing order, every ref whose bookmark name matches one of
// `patterns` (any name when there are none) and whose target is one of
// `sources` (any target when there are none). A picked ref without a target
// stops the selection with the internal error "bookmark '{name}' has no
// target"; refs the patterns reject are never checked for one. Pure; any
// thread.
[[nodiscard]] Result<BookmarkSelection, DataError> select_bookmark_moves(
    std::vector<vcs::RefInfo> refs, std::span<const BookmarkGlob> patterns, std::span<const vcs::CommitOid> sources,
    const vcs::CommitOid& destination, platform::SourceLoc loc = platform::SourceLoc::current());
// The same, picking only bookmarks whose name is byte for byte one of
// `names` (none when there are none): for callers that observed the names
// and must not widen them, whatever characters they hold.
[[nodiscard]] Result<BookmarkSelection, DataError> select_named_bookmark_moves(
    std::vector<vcs::RefInfo> refs, std::span<const std::string> names, std::span<const vcs::CommitOid> sources,
    const vcs::CommitOid& destination, platform::SourceLoc loc = platform::SourceLoc::current());

}  // namespace nolu::core
