/*
 * Keeps one mount mode per organisation in a concurrent map and answers both queries inside its
 * read callback, where a null mode means nothing was recorded.
 */
#include "nolu_data/mount_list.hpp"

#include <utility>

namespace nolu::core {

void MountList::set_mode_sync(std::string_view org, MountedRepos mode) {
  modes_.insert_or_assign(std::string(org), std::move(mode));
}

bool MountList::contains(std::string_view org, std::string_view repo) const {
  return modes_.read(std::string(org), [&](const MountedRepos* mode) { return !mode || mode->contains(repo); });
}

std::optional<std::vector<std::string>> MountList::with_explicit(std::string_view org) const {
  return modes_.read(std::string(org), [](const MountedRepos* mode) -> std::optional<std::vector<std::string>> {
    // An explicit but empty list gets past this test and yields an empty vector, not `nullopt`.
    if (!mode || mode->is_all()) return std::nullopt;
    return std::vector<std::string>(mode->names()->begin(), mode->names()->end());
  });
}

}  // namespace nolu::core
