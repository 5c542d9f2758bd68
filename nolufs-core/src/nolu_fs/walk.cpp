// The walk: one inode-layer lookup per component from the root, links
// followed by rewriting the path and starting over, every directory passed
// pinned.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/utf8.hpp"

namespace nolu::core {

struct NoluVfs::PassOutcome {
  // The walk's answer, or the path to walk next.
  std::variant<VfsWalk, std::string> value;
};

namespace {

// Joins the non-empty parts with "/", adding none after a part that ends
// with one.
std::string walk_join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += part;
  }
  return out;
}

std::string walk_join_range(const std::vector<std::string>& components, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += components[i];
  }
  return out;
}

}  // namespace

platform::Task<Result<NoluVfs::PassOutcome, VfsError>> NoluVfs::walk_once(std::string path, bool follow_last,
                                                                          bool rewritten) {
  std::vector<std::string> components;
  {
    const PathComponents parts =
        NOLU_CO_TRY(rewritten ? normalize_rewritten_components(path) : normalize_components(path));
    components.assign(parts.begin(), parts.end());
  }
  ActiveInodeAddr current = ll_->root();
  NOLU_CO_AWAIT_TRY(INode current_attrs, ll_->getattr(current));
  std::string resolved = "/";
  // The walked path as it is spelled, kept only while links are known:
  // a name the memo holds that is no link any more is forgotten.
  const bool links_known = !links_->empty();
  std::string spelled;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    // A path through a regular file names nothing, as ENOTDIR says.
    if (current_attrs.kind != INodeType::Directory) co_return make_unexpected(VfsError::NotDirectory{std::move(path)});
    auto found = co_await ll_->lookup(current, name);
    // The parent of every lookup stays resident, also after a failure.
    if (current_attrs.kind == INodeType::Directory) pin_handle(std::move(current));
    if (!found) {
      if (found.error().is<LLError::PathNotFound>()) co_return make_unexpected(VfsError::NotFound{std::move(path)});
      co_return make_unexpected(VfsError(std::move(found).error()));
    }
    const bool last = i + 1 == components.size();
    if (links_known) {
      spelled += '/';
      spelled += name;
      if (found->attrs.kind != INodeType::Symlink) links_->not_a_link(spelled);
    }
    if (found->attrs.kind == INodeType::Symlink && (!last || follow_last)) {
      NOLU_CO_AWAIT_TRY(platform::SharedBytes target_bytes, ll_->readlink(found->addr));
      const std::string_view target = target_bytes.as_string_view();
      if (!vfs_utf8::is_valid(target)) {
        co_return make_unexpected(VfsError::invalid_argument("invalid UTF-8 in symlink target"));
      }
      links_->learned("/" + walk_join_range(components, 0, i + 1), target);
      const std::string rest = walk_join_range(components, i + 1, components.size());
      std::string next;
      if (target.starts_with('/')) {
        next = walk_join({target, rest});
      } else {
        const std::string before = walk_join_range(components, 0, i);
        next = walk_join({"/", before, target, rest});
      }
      co_return PassOutcome{std::move(next)};
    }
    if (!resolved.ends_with('/')) resolved += '/';
    resolved += name;
    current = std::move(found->addr);
    current_attrs = found->attrs;
  }
  co_return PassOutcome{VfsWalk{std::move(current), current_attrs, std::move(resolved)}};
}

bool NoluVfs::met_detached(const VfsError& error) noexcept {
  const LLError* ll = error.layer_error();
  return ll != nullptr && ll->is<LLError::Stale>();
}

bool NoluVfs::met_replaced_absence(const VfsError& error, std::uint64_t moves_before) const noexcept {
  return error.is<VfsError::NotFound>() && ll_->presentation_moves() != moves_before;
}

platform::Task<bool> NoluVfs::claim_where_it_leads(WalkFor walk_for, const std::string& next) {
  auto parts = normalize_rewritten_components(next);
  if (!parts) co_return false;
  std::string leads = join_components(*parts);
  if (!walk_for.entry.empty()) {
    if (!leads.ends_with('/')) leads += '/';
    leads += walk_for.entry;
  }
  platform::PathClaim claim{std::move(leads), walk_for.access};
  co_return co_await walk_for.call->claim(std::move(claim));
}

platform::Task<Result<VfsWalk, VfsError>> NoluVfs::lookup_path_impl(std::string path, bool follow_last,
                                                                    WalkFor walk_for) {
  std::string current = path;
  std::uint32_t walks = 1;
  std::uint32_t behind = 0;
  std::uint64_t moves = ll_->presentation_moves();
  for (std::uint32_t restarts = 0;;) {
    auto passed = co_await walk_once(std::move(current), follow_last, restarts > 0);
    if (!passed) {
      // A directory on the way was detached under the pass, or a name was
      // missing while a presentation was replaced (a remote change reset
      // it): the caller's path is walked again, links and all, in the
      // presentation that replaced it. Only a walk no reset crossed (or
      // the last one) reports a name absent.
      const VfsError& error = passed.error();
      if (walks >= kMaxStaleWalks || !(met_detached(error) || met_replaced_absence(error, moves))) {
        co_return make_unexpected(std::move(passed).error());
      }
      ++walks;
      restarts = 0;
      current = path;
      moves = ll_->presentation_moves();
      continue;
    }
    if (auto* walk = std::get_if<VfsWalk>(&passed->value)) co_return std::move(*walk);
    if (++restarts > kMaxSymlinkFollows) co_return make_unexpected(VfsError::SymlinkLoop{std::move(path)});
    current = std::move(std::get<std::string>(passed->value));
    // Where the link leads is ordered for the call before anything there
    // is looked at. A reader that went behind a change under way there
    // walks its path again once that change ended: what it walked before
    // may have changed meanwhile.
    // (Awaited in a statement of its own: see docs/platform.md on g++ 12.)
    if (walk_for.call == nullptr) continue;
    const bool went_behind = co_await claim_where_it_leads(walk_for, current);
    if (went_behind && ++behind <= kMaxSymlinkFollows + 1) {
      restarts = 0;
      current = path;
      moves = ll_->presentation_moves();
    }
  }
}

platform::Task<Result<VfsEntry, VfsError>> NoluVfs::lookup_path(std::string path, WalkFor walk_for) {
  NOLU_CO_AWAIT_TRY(VfsWalk walk, lookup_path_impl(std::move(path), true, walk_for));
  co_return VfsEntry{std::move(walk.addr), walk.attrs};
}

platform::Task<Result<VfsEntry, VfsError>> NoluVfs::lookup_path_nofollow(std::string path, WalkFor walk_for) {
  NOLU_CO_AWAIT_TRY(VfsWalk walk, lookup_path_impl(std::move(path), false, walk_for));
  co_return VfsEntry{std::move(walk.addr), walk.attrs};
}

platform::Task<Result<VfsParent, VfsError>> NoluVfs::lookup_parent(std::string path, WalkFor walk_for) {
  const LexicalSplit split = NOLU_CO_TRY(split_parent(path));
  std::string name(split.name);
  walk_for.entry = name;
  NOLU_CO_AWAIT_TRY(VfsEntry parent, lookup_path(std::string(split.parent), walk_for));
  if (parent.attrs.kind != INodeType::Directory) co_return make_unexpected(VfsError::NotDirectory{std::move(path)});
  co_return VfsParent{std::move(parent.addr), parent.attrs, std::move(name)};
}

}  // namespace nolu::core
