// Bookmark moves of a WriteHandle: resolve the destination, pick the
// bookmarks from one complete listing, move them in one call.
#include <utility>

#include <fmt/format.h>

#include "nolu/vcs/messages.hpp"
#include "nolu_data/write_handle/bookmark_refs.hpp"
#include "nolu_data/write_handle/bookmark_selection.hpp"
#include "nolu_data/write_handle/write_handle.hpp"

namespace nolu::core {

using platform::Task;

namespace {
constexpr std::string_view kRefsHeads = "refs/heads/";
}  // namespace

// Drains the stream one ref at a time; the first failed item ends the task with its error and
// drops the refs gathered so far. The client is held by reference, so the caller must keep it
// alive until the task finishes.
Task<Result<std::vector<vcs::RefInfo>, DataError>> list_bookmark_refs(const sdk::VcsClient& client,
                                                                    std::string resource) {
  std::vector<vcs::RefInfo> refs;
  auto stream = client.list_refs(std::string(kRefsHeads), std::nullopt);
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    refs.push_back(NOLU_CO_TRY(context_vcs(std::move(*item), "list_refs", resource)));
  }
  co_return refs;
}

namespace {

// Resolves the destination first, then compiles the patterns, lists and selects, so a failure in
// any of these steps returns before a bookmark is moved. The client pointer is taken by value,
// which keeps the client alive across every suspension, including the listing that borrows it by
// reference.
Task<Result<std::uint64_t, DataError>> move_bookmarks_with(std::shared_ptr<sdk::VcsClient> client,
                                                           std::vector<std::string> patterns,
                                                           std::vector<vcs::CommitOid> sources, vcs::Rev destination,
                                                           bool allow_backwards, BookmarkNames mode) {
  // Taken before the revision is moved away, because the error context needs its text afterwards.
  std::string destination_text = destination.debug_string();
  auto resolved = co_await client->resolve_rev(std::move(destination));
  const vcs::CommitOid target =
      NOLU_CO_TRY(context_vcs(std::move(resolved), "resolve_rev", std::move(destination_text))).commit_oid;

  // Stays empty in the other mode, where `patterns` is passed on as literal names.
  std::vector<BookmarkGlob> globs;
  if (mode == BookmarkNames::Patterns) {
    globs.reserve(patterns.size());
    for (const std::string& pattern : patterns) {
      auto glob = bookmark_glob(pattern);
      if (!glob) {
        co_return make_unexpected(
            DataError::internal(fmt::format("invalid bookmark pattern: {}", glob.error().to_string())));
      }
      globs.push_back(std::move(*glob));
    }
  }

  NOLU_CO_AWAIT_TRY(auto refs, list_bookmark_refs(*client, std::string(kRefsHeads)));
  auto selection = NOLU_CO_TRY(mode == BookmarkNames::Patterns
                                    ? select_bookmark_moves(std::move(refs), globs, sources, target)
                                    : select_named_bookmark_moves(std::move(refs), patterns, sources, target));
  // Covers both an empty selection and one whose picks already sit at the destination: neither
  // makes a move call.
  if (selection.changing == 0) co_return std::uint64_t{0};

  // Every picked name is sent, also those already at the destination; the
  // count reported is of those that move.
  auto moved = co_await client->batch_move_bookmarks(std::move(selection.names), target, allow_backwards);
  NOLU_CO_TRY_VOID(
      context_vcs(std::move(moved), "batch_move_bookmarks", fmt::format("{} bookmarks", selection.changing)));
  // Counted from the listing, not read from the move reply.
  co_return selection.changing;
}

}  // namespace

Task<Result<std::uint64_t, DataError>> WriteHandle::move_bookmarks_from_commits(std::vector<std::string> patterns,
                                                                                 std::vector<vcs::CommitOid> sources,
                                                                                 vcs::Rev destination,
                                                                                 bool allow_backwards,
                                                                                 BookmarkNames names) const {
  // The task gets its own share of the client, so it does not rely on this handle staying alive.
  return move_bookmarks_with(inner_.client, std::move(patterns), std::move(sources), std::move(destination),
                             allow_backwards, names);
}

Task<Result<std::uint64_t, DataError>> WriteHandle::move_bookmarks(std::vector<std::string> patterns, vcs::Rev destination,
                                                                   bool allow_backwards) const {
  // Empty sources turn off the filter on where a bookmark points now.
  return move_bookmarks_from_commits(std::move(patterns), {}, std::move(destination), allow_backwards);
}

Task<Result<std::uint64_t, DataError>> WriteHandle::move_bookmark(std::string name, vcs::Rev destination,
                                                                  bool allow_backwards) const {
  // The list always has one element, so it never becomes the empty list that accepts any name; an
  // empty name matches only a bookmark named "".
  std::vector<std::string> patterns;
  patterns.push_back(std::move(name));
  return move_bookmarks(std::move(patterns), std::move(destination), allow_backwards);
}

}  // namespace nolu::core
