// Directory listings: built whole by opendir, copied out by readdir.
//
// A listing gives every listed name a number (the name index keeps it, so a
// later lookup presents the same number) but an inode-table entry only to
// layout children; a large directory is listed without filling the table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/platform/sys.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

using Listing = std::vector<DirEntry>;

// The organisation directories, each with the attributes its entry holds.
Result<Listing, LLError> io_readdir_root(const NoluLL& ll, NoluLLInner& inner) {
  Listing out;
  for (auto& [name, ino] : org_dirs(ll)) {
    std::optional<INode> attrs = inner.inodes.itable.read(
        ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->attrs) : std::nullopt; });
    if (!attrs) return make_unexpected(LLError::internal("org inode missing from itable — invariant violated"));
    out.push_back(DirEntry{std::move(name), *attrs});
  }
  return out;
}

// The repositories the configuration mounts, as directories; none is opened.
platform::Task<Result<Listing, LLError>> io_readdir_org(NoluLL& ll, NoluLLInner& inner, Ino dir, std::string org) {
  const WallTime now = std::chrono::system_clock::now();
  std::vector<std::string> names;
  if (std::optional<std::vector<std::string>> explicit_names = inner.data->mount_list().with_explicit(org)) {
    names = std::move(*explicit_names);
  } else {
    NOLU_CO_AWAIT_TRY(auto repos, inner.data->ls_repos(org));
    names.reserve(repos.size());
    for (RepoInfo& info : repos) names.push_back(std::move(info.name));
  }
  Listing out;
  out.reserve(names.size());
  const NoluConfig& config = inner.config;
  for (std::string& name : names) {
    const Ino ino = allocate_or_reuse_ino(ll, dir, name);
    out.push_back(
        DirEntry{std::move(name), INode{dir, now, now, ino, 0, config.uid, config.gid, 0755, INodeType::Directory}});
  }
  co_return out;
}

// The tree behind the directory, then its local-only children not named
// like anything listed before them.
platform::Task<Result<Listing, LLError>> io_readdir_repo(NoluLL& ll, NoluLLInner& inner, Ino dir) {
  const RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, dir));
  const WallTime created = repo_create_time(ll, names.org, names.repo);
  std::optional<Backing> backing = inner.inodes.itable.read(
      dir, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  if (!backing) co_return make_unexpected(LLError::missing_active_inode());
  NOLU_CO_AWAIT_TRY(Backing effective, effective_dir_backing(ll, dir, std::move(*backing)));
  const NoluConfig& config = inner.config;

  Listing out;
  if (const vcs::TreeOid* tree = effective.tree_id()) {
    if (inner.prefetcher) inner.prefetcher->hint(names.org, names.repo, *tree);
    NOLU_CO_AWAIT_TRY(TreeList listing, inner.data->list_tree_shared(names.org, names.repo, *tree));
    std::string path = NOLU_CO_TRY(abspath(ll, dir));
    co_await inner.data->probe_ignore_files(names.org, names.repo, std::move(path), *listing);
    const TreeListing& entries = *listing;
    const std::string_view content(reinterpret_cast<const char*>(tree->value.data()), tree->value.size());
    const std::shared_ptr<const std::vector<Ino>> numbers = inner.names.listing_numbers(
        dir, content, entries.size(), [&](std::size_t i) { return entries[i].name; });
    out.reserve(entries.size());
    // A fresh mapping for a large listing: backed at once, not page by page.
    platform::sys::populate_for_write(out.data(), out.capacity() * sizeof(DirEntry));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TreeEntryRef entry = entries[i];
      out.push_back(DirEntry{std::string(entry.name),
                             INode{dir, created, created, (*numbers)[i], entry.size, config.uid, config.gid,
                                   git_mode_to_perms(entry.mode), entry.entry_type}});
    }
  }

  const std::string path = NOLU_CO_TRY(abspath(ll, dir));
  ActiveEphemeralId local;
  if (const ActiveEphemeralId* node = effective.local_node()) {
    local = *node;
  } else {
    local = inner.ephemeral.resolve_path(names.org, names.repo, path);
  }
  if (!local) co_return out;
  for (EphemeralEntry& child : EphemeralHeap::list_dir(local)) {
    // A tracked entry hides a local one of the same name.
    const bool listed = std::any_of(out.begin(), out.end(), [&](const DirEntry& e) { return e.name == child.name; });
    if (listed) continue;
    const Ino ino = allocate_or_reuse_ino(ll, dir, child.name);
    out.push_back(DirEntry{std::move(child.name), INode{dir, created, created, ino, child.size, config.uid, config.gid,
                                                        child.perm, inode_type_of(child.kind)}});
  }
  co_return out;
}

// The layout's children of `node` replace the entries of their names; one
// that cannot be presented is left out, its namesake too. Then the listing
// is sorted by name bytes.
platform::Task<void> io_readdir_merge_layout(NoluLL& ll, Ino dir, NamespaceNodeId node, Listing& out) {
  std::vector<NamespaceChild> children;
  if (const std::shared_ptr<const NamespaceLayout> layout = ll.current_namespace()) children = layout->children(node);
  for (NamespaceChild& child : children) {
    std::erase_if(out, [&](const DirEntry& e) { return e.name == child.name; });
    auto realized = co_await realize_namespace_child(ll, dir, child.name, NamespaceChildRef{child.node, child.kind});
    if (!realized) {
      NOLU_WARN(kLLIoTarget, "skipping unrealizable namespace child in directory listing", log::field("parent", dir),
                log::field("name", child.name), log::field("error", realized.error().debug_string()));
      continue;
    }
    out.push_back(DirEntry{std::move(child.name), *realized});
  }
  if (out.size() > 1) {
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  }
}

platform::Task<Result<ActiveDirHandle, LLError>> io_readdir_open(NoluLL& ll, NoluLLInner& inner,
                                                                 const ActiveInodeAddr& directory) {
  const std::uint64_t fh = inner.handles.take_handle();
  const Ino dir = directory.addr();
  const std::optional<StructuralNode> structural = structural_node(ll, dir);
  const std::optional<NamespaceNodeId> node = namespace_node_of(ll, dir);

  Listing out;
  if (dir == NoluLL::kRoot) {
    out = NOLU_CO_TRY(io_readdir_root(ll, inner));
  } else if (node && !owning_repo_mount(ll, dir)) {
    // A layout directory outside every repository has only its children.
  } else if (const std::string* org = structural ? structural->org_name() : nullptr) {
    NOLU_CO_AWAIT_TRY(out, io_readdir_org(ll, inner, dir, *org));
  } else {
    NOLU_CO_AWAIT_TRY(out, io_readdir_repo(ll, inner, dir));
  }
  if (node) co_await io_readdir_merge_layout(ll, dir, *node, out);
  co_return ActiveDirHandle(std::move(out), directory, fh);
}

}  // namespace

platform::Task<Result<ActiveDirHandle, LLError>> NoluLL::opendir(const ActiveInodeAddr& directory) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "opendir", std::vector{log::field("ino", directory.addr())});
  }
  auto handle = co_await io_readdir_open(*this, *inner_, directory);
  if (!handle) NOLU_DEBUG(kLLIoTarget, "opendir failed", log::field("error", handle.error().debug_string()));
  co_return handle;
}

platform::Task<std::vector<DirEntry>> readdir(const NoluLL& /*ll*/, const ActiveDirHandle& handle) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "readdir", std::vector{log::field("fh", handle.fh())});
  }
  co_return handle.entries();
}

}  // namespace nolu::core
