// Repository locations of inodes (the parent walk), modification-time
// touches and repository first-seen times.
#include "nolu_ll/paths.hpp"

#include <algorithm>
#include <optional>

#include "nolu/platform/log.hpp"
#include "nolu_ll/addr_span.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

std::pair<std::string_view, std::string_view> parent_path_and_name(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<RepoLocationWithRoot, LLError> resolve_repo_location_with_root(const NoluLL& ll, Ino addr) {
  return layer_state(ll).inodes.repo_location_with_root(addr);
}

Result<RepoLocation, LLError> resolve_repo_location(const NoluLL& ll, Ino addr) {
  const AddrSpan span(log::Level::Debug, kLLPathsTarget, "NoluLL::resolve_repo_location", addr);
  RepoLocationWithRoot found = NOLU_TRY(resolve_repo_location_with_root(ll, addr));
  return RepoLocation{std::move(found.org), std::move(found.repo), std::move(found.path)};
}

Result<RepoNames, LLError> resolve_org_repo(const NoluLL& ll, Ino addr) {
  const AddrSpan span(log::Level::Debug, kLLPathsTarget, "NoluLL::resolve_org_repo", addr);
  RepoLocation found = NOLU_TRY(resolve_repo_location(ll, addr));
  return RepoNames{std::move(found.org), std::move(found.repo)};
}

Result<std::string, LLError> abspath(const NoluLL& ll, Ino addr) {
  RepoLocation found = NOLU_TRY(resolve_repo_location(ll, addr));
  return std::move(found.path);
}

void touch_mtime(NoluLL& ll, Ino ino) {
  const WallTime now = std::chrono::system_clock::now();
  layer_state(ll).inodes.itable.modify(ino, [&](InoEntry& entry) { entry.attrs.mtime = now; });
}

platform::Task<Result<void, LLError>> ensure_parent_ignores(NoluLL& ll, std::string org, std::string repo,
                                                           std::string parent_path,
                                                           const ActiveInodeAddr& parent) {
  NoluLLInner& inner = layer_state(ll);
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLPathsTarget, "NoluLL::ensure_parent_ignores",
                 std::vector{log::field("org", org), log::field("repo", repo), log::field("parent_path", parent_path)});
  }
  const std::shared_ptr<NoluData> data = inner.data;
  auto stored_tree = [&inner](Ino ino) -> std::optional<vcs::TreeOid> {
    return inner.inodes.itable.read(ino, [](const InoEntry* e) -> std::optional<vcs::TreeOid> {
      const vcs::TreeOid* tree = e != nullptr ? e->backing.tree_id() : nullptr;
      return tree != nullptr ? std::optional(*tree) : std::nullopt;
    });
  };
  // Lists one directory's tree and loads its ignore files (once per
  // directory: a probed directory is not read again).
  auto probe = [&](std::string dir, vcs::TreeOid tree) -> platform::Task<Result<TreeList, LLError>> {
    NOLU_CO_AWAIT_TRY(auto listed, data->list_tree_shared(org, repo, tree));
    co_await data->probe_ignore_files(org, repo, std::move(dir), *listed);
    co_return std::move(listed);
  };
  // A probed directory needs no listing: its rules are loaded, and every
  // write gives the directories above it new trees that are not listed
  // yet (a listing each per created file, for nothing).
  const RepositoryRef key = data->keys().repository_key(org, repo);
  auto probed = [&](std::string_view dir) { return data->ignore_files_probed(key, dir); };

  if (std::optional<vcs::TreeOid> own = stored_tree(parent.addr()); own && !probed(parent_path)) {
    NOLU_CO_AWAIT_TRY(auto listed, probe(parent_path, *own));
  }

  // The ancestors, from the repository's root down to the parent's parent:
  // a repository's rules can be dropped while its inodes live, so rules of
  // an ancestor may be missing even when the parent was probed before.
  const std::shared_ptr<const RepoMountInfo> mount = owning_repo_mount(ll, parent.addr());
  if (!mount || parent_path.empty()) co_return Result<void, LLError>{};
  const std::string_view ancestors = parent_path_and_name(parent_path).first;
  // The listings only lead down to the directories still to probe: none
  // when every ancestor was probed.
  bool all_probed = probed("");
  for (std::size_t slash = 0; all_probed && !ancestors.empty() && slash != std::string_view::npos;) {
    slash = ancestors.find('/', slash + 1);
    all_probed = probed(ancestors.substr(0, slash));
  }
  if (all_probed) co_return Result<void, LLError>{};
  std::optional<vcs::TreeOid> tree = stored_tree(mount->presentation_root);
  std::string dir;
  std::size_t start = 0;
  while (tree) {
    NOLU_CO_AWAIT_TRY(auto listed, probe(dir, *tree));
    if (start > ancestors.size()) break;
    const std::size_t slash = std::min(ancestors.find('/', start), ancestors.size());
    const std::string_view component = ancestors.substr(start, slash - start);
    start = slash + 1;
    tree.reset();
    if (const std::optional<TreeEntryRef> entry = listed->find(component); entry && entry->oid.as_tree() != nullptr) {
      tree = *entry->oid.as_tree();
    }
    if (!dir.empty()) dir += '/';
    dir += component;
  }
  co_return Result<void, LLError>{};
}

void record_repo_open_time(NoluLL& ll, std::string_view org, std::string_view repo, WallTime at) {
  layer_state(ll).publications.publication(org, repo)->record_opened_at(at);
}

WallTime repo_create_time(const NoluLL& ll, std::string_view org, std::string_view repo) {
  return layer_state(ll).publications.publication(org, repo)->opened_at().value_or(std::chrono::system_clock::now());
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return components;
}

}  // namespace nolu::core
