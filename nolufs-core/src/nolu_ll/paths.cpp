// Repository locations of inodes (the parent walk), modification-time
// touches and repository first-seen times.
#include "nolu_ll/paths.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_ll/addr_span.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {


std::pair<std::string_view, std::string_view> parent_path_and_name(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<RepoLocationWithRoot, LLError> NoluLL::resolve_repo_location_with_root(Ino addr) const {
  std::vector<std::string> names;
  Ino current = addr;
  for (std::size_t examined = 0;; ++examined) {
    if (examined >= kMaxParentWalkDepth) {
      NOLU_ERROR(kLLPathsTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", log::field("addr", addr));
      return make_unexpected(
          LLError::internal(fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", addr)));
    }
    // Only a repository mount ends the walk; every other structural inode
    // is passed through like a directory.
    std::shared_ptr<const RepoMountInfo> mount =
        inner_->structure.nodes.read(current, [](const StructuralNode* n) -> std::shared_ptr<const RepoMountInfo> {
          if (n == nullptr) return nullptr;
          const auto* m = n->mount();
          return m ? *m : nullptr;
        });
    if (mount) {
      std::reverse(names.begin(), names.end());
      return RepoLocationWithRoot{mount->org, mount->repo, fmt::format("{}", fmt::join(names, "/")), current};
    }
    enum class Step { Up, Missing, Top };
    std::optional<Ino> parent;
    const Step step = inner_->itable.read(current, [&](const InoEntry* e) {
      if (e == nullptr) return Step::Missing;
      if (!e->attrs.parent) return Step::Top;
      parent = e->attrs.parent;
      names.push_back(e->name);
      return Step::Up;
    });
    if (step == Step::Missing) return make_unexpected(LLError::internal("itable lookup failed on active inode"));
    if (step == Step::Top) {
      return make_unexpected(LLError::internal("walk-up reached None parent on repo-interior inode"));
    }
    current = *parent;
  }
}

Result<RepoLocation, LLError> NoluLL::resolve_repo_location(Ino addr) const {
  const AddrSpan span(log::Level::Debug, kLLPathsTarget, "NoluLL::resolve_repo_location", addr);
  RepoLocationWithRoot found = NOLU_TRY(resolve_repo_location_with_root(addr));
  return RepoLocation{std::move(found.org), std::move(found.repo), std::move(found.path)};
}

Result<RepoNames, LLError> NoluLL::resolve_org_repo(Ino addr) const {
  const AddrSpan span(log::Level::Debug, kLLPathsTarget, "NoluLL::resolve_org_repo", addr);
  RepoLocation found = NOLU_TRY(resolve_repo_location(addr));
  return RepoNames{std::move(found.org), std::move(found.repo)};
}

Result<std::string, LLError> NoluLL::abspath(Ino addr) const {
  RepoLocation found = NOLU_TRY(resolve_repo_location(addr));
  return std::move(found.path);
}

void NoluLL::touch_mtime(Ino ino) const {
  const WallTime now = std::chrono::system_clock::now();
  inner_->itable.modify(ino, [&](InoEntry& entry) { entry.attrs.mtime = now; });
}

WallTime NoluLL::repo_create_time(std::string_view org, std::string_view repo) const {
  if (auto recorded = inner_->repo_create_times.get(fmt::format("{}/{}", org, repo))) return *recorded;
  return std::chrono::system_clock::now();
}

}  // namespace nolu::core
