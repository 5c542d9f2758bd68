// Prefix hydration: the directories on the way to a deep path presented
// from one BatchStat instead of one tree listing per level.
//
// All or nothing: whatever does not fit gives "not hydrated" and the caller
// walks the path as usual. The answer holds a read of the repository's
// state from its acceptance to the end, so no checkout switch can change
// what the inodes are built from; nothing under it may take that state
// lock again (it is write-preferring and FIFO), so every lookup comes first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

constexpr std::string_view kHydrationIgnoreFiles[] = {".gitignore", ".noluignore"};

using Hydrated = std::optional<std::vector<ActiveInodeAddr>>;

// Whether the chain is already presented or exists locally.
bool io_hydrate_taken(const NoluLL& ll, NoluLLInner& inner, Ino repo_dir, std::string_view org,
                      std::string_view repo, std::string_view first, const std::vector<std::string>& prefixes) {
  if (active_child_inode(ll, repo_dir, first)) return true;
  for (const std::string& prefix : prefixes) {
    if (inner.ephemeral.resolve_path(org, repo, prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<HydrationPaths> hydration_paths(std::span<const std::string> components) {
  // The root's two probes: ".gitignore" and ".noluignore".
  std::uint64_t total = 21;
  HydrationPaths out;
  out.prefixes.reserve(components.size());
  std::string current;
  for (const std::string& component : components) {
    std::uint64_t length = current.size();
    if (!current.empty()) ++length;
    if (__builtin_add_overflow(length, component.size(), &length)) return std::nullopt;
    // The prefix, then prefix + "/.gitignore" (11 more), then
    // prefix + "/.noluignore" (12 more).
    std::uint64_t cost = 0;
    if (__builtin_mul_overflow(length, std::uint64_t{3}, &cost) || __builtin_add_overflow(cost, 23u, &cost) ||
        __builtin_add_overflow(total, cost, &total) || total > kMaxHydrationRequestBytes) {
      return std::nullopt;
    }
    if (!current.empty()) current.push_back('/');
    current.append(component);
    out.prefixes.push_back(current);
  }
  out.probe_dirs.reserve(out.prefixes.size() + 1);
  out.probe_dirs.emplace_back();
  out.probe_dirs.insert(out.probe_dirs.end(), out.prefixes.begin(), out.prefixes.end());
  out.request_paths = out.prefixes;
  for (const std::string& dir : out.probe_dirs) {
    for (std::string_view name : kHydrationIgnoreFiles) {
      out.request_paths.push_back(dir.empty() ? std::string(name) : child_repo_path(dir, name));
    }
  }
  return out;
}

platform::Task<Result<Hydrated, LLError>> NoluLL::try_hydrate_prefixes(std::string org, std::string repo,
                                                                       std::vector<std::string> components) {
  if (components.empty()) co_return Hydrated{};
  NoluLLInner& inner = *inner_;
  // The commit a batch stat reads lacks what the presentation shows
  // (operations of ours it has not recorded): the walk presents it.
  if (inner.publications.publication(org, repo)->late_ops().behind_hint()) co_return Hydrated{};

  // Every lookup first: under the answer's state read none may run.
  std::vector<ActiveInodeAddr> out;
  {
    const ActiveInodeAddr top = root();
    auto org_dir = co_await lookup(top, org);
    if (!org_dir) co_return Hydrated{};
    auto repo_dir = co_await lookup(org_dir->addr, repo);
    if (!repo_dir || repo_dir->attrs.kind != INodeType::Directory) co_return Hydrated{};
    out.push_back(std::move(org_dir->addr));
    out.push_back(std::move(repo_dir->addr));
  }
  const Ino repo_ino = out.back().addr();
  const bool plain_root = inner.inodes.itable.read(repo_ino, [](const InoEntry* e) {
    return e != nullptr && e->backing.kind() == Backing::Kind::Stored && e->backing.tree_id() != nullptr;
  });
  if (!plain_root) co_return Hydrated{};

  std::optional<HydrationPaths> request = hydration_paths(components);
  if (!request) co_return Hydrated{};
  if (io_hydrate_taken(*this, inner, repo_ino, org, repo, components.front(), request->prefixes)) co_return Hydrated{};

  NOLU_CO_AWAIT_TRY(std::optional<BatchStatSnapshot> answer,
                    inner.data->batch_stat(org, repo, request->request_paths));
  if (!answer) co_return Hydrated{};
  // Held from here until the end.
  const BatchStatSnapshot snapshot = std::move(*answer);
  const std::vector<BatchStatEntry>& results = snapshot.entries;

  if (results.size() != request->request_paths.size()) co_return Hydrated{};
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].path != request->request_paths[i]) co_return Hydrated{};
  }
  if (io_hydrate_taken(*this, inner, repo_ino, org, repo, components.front(), request->prefixes)) co_return Hydrated{};
  const std::size_t n = components.size();
  for (std::size_t i = n; i < results.size(); ++i) {
    if (results[i].entry) co_return Hydrated{};
  }
  std::vector<const TreeEntry*> accepted;
  accepted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<TreeEntry>& entry = results[i].entry;
    if (!entry || entry->name != components[i] || entry->entry_type != INodeType::Directory) co_return Hydrated{};
    const vcs::TreeOid* tree = entry->oid.as_tree();
    if (tree == nullptr || *tree == vcs::TreeOid{}) co_return Hydrated{};
    if (inner.data->is_ignored(org, repo, request->prefixes[i], true)) co_return Hydrated{};
    accepted.push_back(&*entry);
  }

  const WallTime created = repo_create_time(*this, org, repo);
  const bool read_only = inner.data->keys().is_repo_readonly(org, repo);
  const std::optional<Ino> origin = origin_structure_of_sync(*this, repo_ino);
  const RepoId repo_id = intern_repo_id(*this, org, repo);
  const NoluConfig& config = inner.config;
  Ino parent = repo_ino;
  for (std::size_t i = 0; i < n; ++i) {
    const TreeEntry& entry = *accepted[i];
    const Ino ino = allocate_or_reuse_ino(*this, parent, components[i]);
    INode attrs{parent, created, created, ino, entry.size, config.uid, config.gid, git_mode_to_perms(entry.mode),
                INodeType::Directory};
    // Counted in the insert's own shard lock: a release elsewhere cannot
    // evict the new directory before this reference holds it.
    std::optional<ActiveInodeAddr> counted = ActiveInodeAddr::insert_counted(
        InoEntry::new_with_repo(ino, components[i], attrs, Backing::stored(entry.oid), origin, read_only, repo_id),
        inner.inodes);
    // Lost to another presentation: the directories inserted above go with
    // their references.
    if (!counted) co_return Hydrated{};
    out.push_back(std::move(*counted));
    parent = ino;
  }
  for (const std::string& dir : request->probe_dirs) {
    co_await inner.data->probe_ignore_files(org, repo, dir, std::span<const TreeEntry>{});
  }
  co_return Hydrated(std::move(out));
}

}  // namespace nolu::core
