// Queries for the path facade that change nothing: whether a path has local
// state, and the refusals a mutation of a name starts with; and reading a
// whole file by repository path without presenting it: one
// ResolvePath against the repository's current commit, then the blob from
// the store. It consults only the service and the blob store, so its caller
// first asks path_has_local_state whether the layer presents anything else
// at the path.
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

// Whether the entry's presentation differs from its stored tree entry:
// content or children that live locally, or a conflict.
bool io_resolve_backing_is_local(const Backing& backing) {
  switch (backing.kind()) {
    case Backing::Kind::Local:
    case Backing::Kind::StoredWithOverlay:
      return true;
    case Backing::Kind::Stored:
      return backing.stored_oid() != nullptr && backing.stored_oid()->as_conflicted() != nullptr;
    case Backing::Kind::Empty:
      return false;
  }
  return false;
}

}  // namespace

bool NoluLL::path_has_local_state(std::span<const std::string> components, const RepoLocation& location) const {
  // An operation of ours the presentation lacks (its snapshot not had
  // yet): the inodes that recorded it show it, the commit does not.
  if (inner_->publications.publication(location.org, location.repo)->late_ops().behind_hint()) return true;
  if (inner_->data->get_conflict_oids(location.org, location.repo, location.path)) return true;
  if (!location.path.empty() && inner_->ephemeral.resolve_path(location.org, location.repo, location.path)) return true;
  // The live inodes along the path, from the root: each that presents
  // something local, and the file's write-back entry.
  Ino current = kRoot;
  for (const std::string& name : components) {
    std::optional<Ino> child;
    if (const std::optional<ChildInode> live = active_child_inode(*this, current, name)) {
      child = live->ino;
    } else if (current == kRoot) {
      // Organisation directories are structural, outside the name index.
      child = org_dir_addr(name);
    }
    if (!child) return false;
    current = *child;
    const bool local = inner_->inodes.itable.read(current, [](const InoEntry* e) {
      return e != nullptr && io_resolve_backing_is_local(e->backing);
    });
    if (local) return true;
  }
  if (current == kRoot) return false;
  const Result<FileWalKey, LLError> key = current_wal_key(*this, current);
  if (!key) return false;
  const auto info = file_wal(*this)->inspect(*key);
  return info && (info->dirty || info->flushing);
}

bool NoluLL::presentation_lags(std::string_view org, std::string_view repo) const {
  const PresentedOps& ops = inner_->publications.publication(std::string(org), std::string(repo))->late_ops();
  return ops.unconfirmed_hint() || ops.wanted_through() > ops.confirmed_bound_hint();
}

platform::Task<Result<std::optional<vcs::Bytes>, LLError>> NoluLL::read_file_via_resolve(std::string org,
                                                                                        std::string repo,
                                                                                        std::string path) {
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  NOLU_CO_AWAIT_TRY(std::optional<TreeEntry> entry, inner_->data->resolve_path(org, repo, path));
  if (!entry || entry->entry_type != INodeType::File || entry->mode.kind() != GitMode::Kind::File) {
    co_return std::nullopt;
  }
  const vcs::BlobOid* blob = entry->oid.as_blob();
  if (blob == nullptr) co_return std::nullopt;
  if (entry->size == 0) co_return vcs::Bytes{};
  NOLU_CO_AWAIT_TRY(vcs::Bytes bytes,
                    inner_->data->read_blob(std::move(org), std::move(repo), *blob, 0, entry->size, entry->size));
  co_return std::optional<vcs::Bytes>(std::move(bytes));
}

Result<void, LLError> NoluLL::check_mutable_child(Ino parent, std::string_view name) const {
  NOLU_TRY_VOID(ensure_namespace_child_mutable(*this, parent, name));
  if (parent == kRoot) return make_unexpected(LLError::OutsideRepoInterior{kRoot});
  if (is_org_dir(*this, parent)) return make_unexpected(LLError::OutsideRepoInterior{parent});
  if (is_pure_namespace_dir(*this, parent)) return make_unexpected(LLError::NotRepoInterior{parent});
  // A missing entry passes here; the location walk fails on it.
  struct ParentState {
    bool detached = false;
    bool directory = true;
  };
  const ParentState state = inner_->inodes.itable.read(parent, [](const InoEntry* e) {
    if (e == nullptr) return ParentState{};
    return ParentState{e->detached, e->attrs.kind == INodeType::Directory};
  });
  if (state.detached) return make_unexpected(LLError::Stale{parent});
  // Names live only in directories: under a file the local heap would grow
  // a directory no path reaches.
  if (!state.directory) return make_unexpected(LLError::NotDirectory{parent});
  return {};
}

}  // namespace nolu::core
