// Copying and moving by path. Copies are compositions of the facade's own
// reads, writes, directory making and links; a move is one layer rename,
// which runs to its end once started, even when its caller goes away.
// Nothing is rolled back: a copy that fails leaves what it made.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/to_its_end.hpp"

namespace nolu::core {

namespace {

// Avoids a doubled slash at the root: "/" and "a" give "/a", while "/d" and "a" give "/d/a".
std::string copy_child_path(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Whether `inner` lies strictly below `outer`, component by component.
bool copy_strictly_below(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  // The size test must come first, since std::equal reads as many names from inner as outer has.
  // Equal paths answer false, and whole names are compared, so /a/bc is not below /a/b.
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

// Tells where a path that may not exist yet would land: the parent is walked with its links
// followed, then the last name is added as spelled. With /l leading to /src, /l/new gives src,
// new. An empty answer means the parent could not be resolved; callers then skip their check for
// landing inside the source and leave the error to a later step.
platform::Task<std::optional<std::vector<std::string>>> NoluVfs::landing_components(std::string path,
                                                                                   WalkFor walk_for) {
  auto split = split_parent(path);
  if (!split) co_return std::nullopt;
  std::string name(split->name);
  walk_for.entry = name;
  auto parent = co_await lookup_path_impl(std::string(split->parent), true, walk_for);
  if (!parent) co_return std::nullopt;
  auto parts = normalize_components(parent->resolved);
  if (!parts) co_return std::nullopt;
  std::vector<std::string> out(parts->begin(), parts->end());
  out.push_back(std::move(name));
  co_return out;
}

platform::Task<Result<void, VfsError>> NoluVfs::cp(std::string source, std::string destination, bool recursive) {
  // Placed here, outside the coroutine, so the order is fixed when cp is called and not when its
  // task first runs. It must also come before the moves below, which give both paths away.
  CallGuard call = place({{source, kClaimReadTree, true}, {destination, kClaimChange, true}});
  return cp_in(std::move(source), std::move(destination), recursive, std::move(call));
}

// Within the copy's call, whose claims cover every path below the source
// and the destination as they are named: what it reads and writes there
// is not placed again (it would wait for the copy itself).
platform::Task<Result<void, VfsError>> NoluVfs::cp_in(std::string source, std::string destination, bool recursive,
                                                      CallGuard call) {
  // Both refused before the source is read.
  NOLU_CO_TRY_VOID(check_path_limits(source));
  NOLU_CO_TRY_VOID(check_path_limits(destination));
  // The walk must wait for the turn: an earlier call may still be changing what it would see.
  if (!call.ready()) co_await call.turn();
  NOLU_CO_AWAIT_TRY(VfsWalk from, lookup_path_impl(source, true, {&call, kClaimReadTree}));
  // The walk followed links, so a link to a file is copied as that file. Its content is read in
  // full before the destination is written.
  if (from.attrs.kind != INodeType::Directory) {
    NOLU_CO_AWAIT_TRY(std::vector<std::uint8_t> content,
                      walked_afresh_held(&NoluVfs::read_bytes_once, call, std::move(source)));
    co_return co_await write_path(std::move(destination), content, false, call.share());
  }
  if (!recursive) co_return make_unexpected(VfsError::IsDirectory{std::move(source)});
  // Each directory made would show up in a later listing of the source.
  if (std::optional<std::vector<std::string>> to = co_await landing_components(destination, {&call, kClaimChange})) {
    auto parts = normalize_components(from.resolved);
    // A resolved path that does not normalise leaves an empty list, which is a prefix of each
    // landing, so the copy is refused.
    const std::vector<std::string> at = parts ? std::vector<std::string>(parts->begin(), parts->end())
                                              : std::vector<std::string>{};
    if (*to == at || copy_strictly_below(*to, at)) {
      co_return make_unexpected(VfsError::invalid_argument("cannot copy a directory into itself"));
    }
  }
  co_return co_await cp_recursive(std::move(source), std::move(destination), call);
}

platform::Task<Result<void, VfsError>> NoluVfs::cp_recursive(std::string source, std::string destination,
                                                             const CallGuard& call) {
  // An explicit stack keeps deep trees from nesting coroutines. A directory's children are pushed
  // only after it has been made, so a parent exists before anything is put in it.
  std::vector<std::pair<std::string, std::string>> stack{{std::move(source), std::move(destination)}};
  while (!stack.empty()) {
    // Moved out before the pop, because later pushes may reallocate the stack.
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    NOLU_CO_AWAIT_TRY_VOID(mkdir_single(to));
    NOLU_CO_AWAIT_TRY(std::vector<VfsDirEntry> listed, listing_in_call(call, from));
    for (const VfsDirEntry& entry : listed) {
      std::string child_from = copy_child_path(from, entry.name);
      std::string child_to = copy_child_path(to, entry.name);
      if (entry.kind == INodeType::Symlink) {
        // Links are made again with the same target text, not followed, so a link that points back
        // up the tree cannot make the copy endless.
        NOLU_CO_AWAIT_TRY(std::string target,
                          walked_afresh_held(&NoluVfs::readlink_once, call, std::move(child_from)));
        NOLU_CO_AWAIT_TRY_VOID(symlink_in(std::move(target), std::move(child_to), call.share()));
      } else if (entry.kind == INodeType::Directory) {
        stack.emplace_back(std::move(child_from), std::move(child_to));
      } else {
        NOLU_CO_AWAIT_TRY(std::vector<std::uint8_t> content,
                          walked_afresh_held(&NoluVfs::read_bytes_once, call, std::move(child_from)));
        NOLU_CO_AWAIT_TRY_VOID(write_path(std::move(child_to), content, false, call.share()));
      }
    }
  }
  co_return Result<void, VfsError>{};
}

// Refuses moves by kind, by a filled destination or by landing inside the source, before any
// rename is sent. Success means only that nothing was refused here. Last names are not followed,
// so a link to a directory counts as a non-directory.
platform::Task<Result<void, VfsError>> NoluVfs::check_move(const std::string& source, const std::string& destination,
                                                           const CallGuard& call) {
  // A missing source, or one the walk refuses, is left to the rename.
  auto from = co_await lookup_path_impl(source, false, {&call, kClaimChange});
  if (!from) co_return Result<void, VfsError>{};
  const bool source_is_dir = from->attrs.kind == INodeType::Directory;
  auto to = co_await lookup_path_impl(destination, false, {&call, kClaimChange});
  if (to) {
    // "mv a a" is the rename's business.
    if (to->attrs.ino == from->attrs.ino) co_return Result<void, VfsError>{};
    const bool destination_is_dir = to->attrs.kind == INodeType::Directory;
    if (destination_is_dir && !source_is_dir) co_return make_unexpected(VfsError::IsDirectory{destination});
    if (!destination_is_dir && source_is_dir) co_return make_unexpected(VfsError::NotDirectory{destination});
    if (destination_is_dir) {
      // An empty directory may be replaced by another directory, so its content has to be listed.
      NOLU_CO_AWAIT_TRY(std::vector<VfsDirEntry> listed, listing_in_call(call, to->resolved));
      if (!listed.empty()) {
        // Walked only for the error, which names the parent's inode and the entry in it.
        NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(destination, {&call, kClaimChange}));
        co_return make_unexpected(VfsError(LLError(LLError::NotEmpty{parent.attrs.ino, std::move(parent.name)})));
      }
    }
  }
  if (source_is_dir) {
    std::optional<std::vector<std::string>> landing;
    // An existing destination already has a resolved path; a missing one is resolved through its
    // parent.
    if (to) {
      auto parts = normalize_components(to->resolved);
      if (parts) landing.emplace(parts->begin(), parts->end());
    } else {
      landing = co_await landing_components(destination, {&call, kClaimChange});
    }
    auto parts = normalize_components(from->resolved);
    // Moving /a to /a/b compares a, b with a and is refused; /ab differs in its first name and
    // passes.
    if (landing && parts && copy_strictly_below(*landing, std::vector<std::string>(parts->begin(), parts->end()))) {
      co_return make_unexpected(VfsError::invalid_argument("cannot move a directory into itself"));
    }
  }
  co_return Result<void, VfsError>{};
}

platform::Task<Result<void, VfsError>> NoluVfs::mv(std::string source, std::string destination) {
  CallGuard call = place({{source, kClaimChange, false}, {destination, kClaimChange, false}});
  // A copy, since source is moved into mv_in within the same expression.
  std::string named = source;
  return found_or_overtaken(std::move(named), mv_in(std::move(source), std::move(destination), std::move(call)));
}

platform::Task<Result<void, VfsError>> NoluVfs::mv_in(std::string source, std::string destination, CallGuard call) {
  NOLU_CO_TRY_VOID(check_path_limits(source));
  NOLU_CO_TRY_VOID(check_path_limits(destination));
  NOLU_CO_TRY_VOID(check_new_final_name(destination));
  if (!call.ready()) co_await call.turn();
  // Checked after the turn, so the answer reflects the calls this one had to wait for.
  NOLU_CO_AWAIT_TRY_VOID(check_move(source, destination, call));
  // Both parents are walked in each round: the last attempt gave its addresses away, and they may
  // no longer hold. An error from walk_again_after ends the loop.
  for (std::uint32_t walks = 1;; ++walks) {
    NOLU_CO_AWAIT_TRY(VfsParent from, lookup_parent(source, {&call, kClaimChange}));
    NOLU_CO_AWAIT_TRY(VfsParent to, lookup_parent(destination, {&call, kClaimChange}));
    // Once begun, the rename runs to its end even without its caller.
    auto renaming = start_to_its_end([ll = *ll_, from = std::move(from), to = std::move(to),
                                      call = call.share()]() mutable {
      return ll.rename(from.addr, std::move(from.name), to.addr, std::move(to.name));
    });
    auto renamed = co_await join_to_its_end(std::move(renaming));
    if (renamed) {
      // Links known at or below the source have left those paths, and one at the destination may
      // have been replaced. The memo drops both only once the rename has succeeded.
      for (const std::string* moved : {&source, &destination}) {
        if (auto parts = normalize_components(*moved)) links_->forget_at_or_below(join_components(*parts));
      }
      co_return Result<void, VfsError>{};
    }
    NOLU_CO_AWAIT_TRY_VOID(walk_again_after(std::move(renamed).error(), source, walks));
  }
}

}  // namespace nolu::core
