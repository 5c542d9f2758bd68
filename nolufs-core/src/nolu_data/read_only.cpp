// The read-only half of RepoKeys: which repositories refuse changes.
#include "nolu_data/repo_key.hpp"

namespace nolu::core {

Result<void, DataError> RepoKeys::ensure_writable(std::string_view org, std::string_view name) const {
  if (is_repo_readonly(org, name)) return make_unexpected(DataError(DataError::ReadOnly{}));
  return {};
}

// The key is the id once the pair is bound and the name before that; binding files the id's mark
// first, so a lookup during it still finds one.
bool RepoKeys::is_repo_readonly(std::string_view org, std::string_view name) const {
  return read_only_.contains(repository_key(org, name));
}

// Sees marks filed under the id only, not one still waiting under an unbound name.
bool RepoKeys::is_repository_readonly(std::string_view id) const {
  return read_only_.contains(RepositoryRef::by_id(std::string(id)));
}

void RepoKeys::set_repository_mode(std::string_view id, MountMode mode) {
  auto key = RepositoryRef::by_id(std::string(id));
  if (mode == MountMode::ReadOnly) {
    read_only_.insert(std::move(key));
  } else {
    read_only_.remove(key);
  }
  modes_changed();
}

void RepoKeys::apply_layout_modes(const NamespaceLayout& layout) {
  // If an id is listed twice, the last mount decides; repositories not listed keep their mode.
  for (const MountRecord& mount : layout.mounts) set_repository_mode(mount.repository.id, mount.mode);
}

void RepoKeys::mark_configured_readonly(std::string_view org, std::string_view name) {
  read_only_.insert(unresolved_repository_key(org, name));
  modes_changed();
}

}  // namespace nolu::core
