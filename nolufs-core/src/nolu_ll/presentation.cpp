// Presentation and repository queries: where an inode stands in the
// presented namespace, whether a write into it may go ahead, the local heap
// directories behind directories, and what an absolute path names. They
// keep no state; each answer may be out of date as soon as it returns.
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_ll/addr_span.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

// Joins without a leading or trailing slash: "src" and "a.cpp" give "src/a.cpp". No components
// give an empty string, which is how the repository's own root is written in the answers below.
std::string join_components(std::span<const std::string> components) {
  return fmt::format("{}", fmt::join(components, "/"));
}

}  // namespace

// Decided by exclusion: whatever is neither the root nor a structural node counts as interior. No
// mount is looked up, so a true answer does not prove that owning_repo_mount finds one.
bool is_repo_interior(const NoluLL& ll, Ino ino) {
  const AddrSpan span(log::Level::Trace, kLLStructureTarget, "NoluLL::is_repo_interior", ino);
  return ino != NoluLL::kRoot && !is_structural_node(ll, ino);
}

// The mount is looked up only after the node read has returned, and only for a namespace
// directory. An inode without a structural node reaches the callback as null and answers false.
bool is_pure_namespace_dir(const NoluLL& ll, Ino ino) {
  const bool namespace_dir = layer_state(ll).inodes.structure.nodes.read(
      ino, [](const StructuralNode* n) { return n != nullptr && n->kind() == StructuralNode::Kind::NamespaceDir; });
  return namespace_dir && owning_repo_mount(ll, ino) == nullptr;
}

// Tries three sources in order: the org name the structural node carries, the mount it carries,
// then the mount that owns the inode. An inode with none of them has no org.
std::optional<std::string> org_of(const NoluLL& ll, Ino ino) {
  const AddrSpan span(log::Level::Trace, kLLStructureTarget, "NoluLL::org_of", ino);
  if (std::optional<StructuralNode> node = structural_node(ll, ino)) {
    if (const std::string* org = node->org_name()) return *org;
    if (const auto* mount = node->mount()) return (*mount)->org;
  }
  if (auto mount = owning_repo_mount(ll, ino)) return mount->org;
  return std::nullopt;
}

// Only an owning mount gives a repository name. So an inode whose org comes from its structural
// node alone has an org_of answer but no repo_of answer.
std::optional<std::string> repo_of(const NoluLL& ll, Ino ino) {
  const AddrSpan span(log::Level::Trace, kLLStructureTarget, "NoluLL::repo_of", ino);
  if (auto mount = owning_repo_mount(ll, ino)) return mount->repo;
  return std::nullopt;
}

// The source is checked first, so when both inodes lie outside a repository the error names the
// source.
Result<void, LLError> ensure_same_presentation(const NoluLL& ll, Ino source, Ino target) {
  const auto source_mount = owning_repo_mount(ll, source);
  if (!source_mount) return make_unexpected(LLError::OutsideRepoInterior{source});
  const auto target_mount = owning_repo_mount(ll, target);
  if (!target_mount) return make_unexpected(LLError::OutsideRepoInterior{target});
  // The roots are compared, not the org and repo names: two mounts naming one repository but with
  // different roots still answer CrossDevice.
  if (source_mount->presentation_root == target_mount->presentation_root) return {};
  return make_unexpected(LLError::CrossDevice{source_mount->presentation_root, target_mount->presentation_root});
}

Result<void, LLError> ensure_presentation_writable(const NoluLL& ll, Ino ino) {
  NoluLLInner& inner = layer_state(ll);
  const auto mount = owning_repo_mount(ll, ino);
  // An inode that no repository mount owns passes. Success here therefore means only that no
  // read-only repository stands in the way, not that the place accepts writes.
  if (!mount) return {};
  // A mount presented read-only refuses even when the repository's marks
  // say otherwise: with two layout mounts of one repository, the marks
  // hold only the mode applied last.
  if (!mount->writable || (mount->identity && inner.data->keys().is_repository_readonly(*mount->identity))) {
    return make_unexpected(LLError(DataError::ReadOnly{}));
  }
  // Asked by name, so it also covers a mount without an identity, for which the mark above is not
  // consulted. Its error is handed on as it came.
  if (auto writable = inner.data->keys().ensure_writable(mount->org, mount->repo); !writable) {
    return make_unexpected(LLError(std::move(writable).error()));
  }
  return {};
}

// Answers none for an unknown inode, for one that is not a directory, and for a directory without
// a local heap node. The handle is copied out inside the callback, while the entry is at hand.
std::optional<ActiveEphemeralId> get_ephemeral_dir_id(const NoluLL& ll, Ino ino) {
  return layer_state(ll).inodes.itable.read(ino, [](const InoEntry* e) -> std::optional<ActiveEphemeralId> {
    if (e == nullptr || e->attrs.kind != INodeType::Directory) return std::nullopt;
    const ActiveEphemeralId* node = e->backing.local_node();
    // Two cases end here: the backing has no local node at all, or it has one whose handle is
    // empty.
    if (node == nullptr || !*node) return std::nullopt;
    return *node;
  });
}

// Walks down from the repository's heap root, reusing each child found and creating the missing
// ones with mode 0755. An empty path returns the root itself. Directories linked before a later
// component fails stay in place.
Result<ActiveEphemeralId, LLError> ensure_ephemeral_parent_dir(NoluLL& ll, std::string_view org, std::string_view repo,
                                                               std::string_view path) {
  ActiveEphemeralId current = layer_state(ll).ephemeral.repo_root(org, repo);
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash, find gives npos and min cuts it to the path's size, so the next
    // start lies past the end and the loop stops. For "a//b" the components are "a", an empty one
    // and "b", with start going 0, 2, 3, 5.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    // Moved on before the empty test; otherwise the continue for a doubled or trailing slash would
    // meet the same component forever.
    start = slash + 1;
    if (component.empty()) continue;
    if (auto child = EphemeralHeap::find_child(current, component)) {
      current = std::move(child->node);
      continue;
    }
    auto linked = EphemeralHeap::add_child_if_absent(current, component, EphemeralHeap::create_dir(0755));
    if (!linked) {
      // A component runs through a file or link: the directory asked for
      // would be reachable by no path.
      NOLU_ERROR(kLLStructureTarget, "failed to add ephemeral parent dir", log::field("e", linked.error().to_string()));
      return make_unexpected(LLError::Posix{ENOTDIR});
    }
    // The walk goes on from the node the call returned, not from the directory that was passed in.
    current = std::move(*linked);
  }
  return current;
}

// The current layout is asked first, and plain org/repo naming serves only when there is no layout
// or no mount in it matches. In the second case "org", "repo", "src", "a.cpp" gives the path
// "src/a.cpp", and two components give an empty path.
std::optional<RepoIdentity> repository_identity_for_components(const NoluLL& ll,
                                                               std::span<const std::string> components) {
  if (std::shared_ptr<const NamespaceLayout> layout = ll.current_namespace()) {
    if (std::optional<MountMatch> match = layout->resolve(components)) {
      const MountRecord& record = layout->mount(match->mount);
      // A matched mount without a repository name ends the search: the components are not read
      // again as org and repo.
      if (!record.repository.name) return std::nullopt;
      return RepoIdentity{record.repository.org, *record.repository.name, record.repository.id,
                          join_components(match->remaining)};
    }
  }
  // The size is tested first, which makes the indexing here and subspan(2) below valid for short
  // paths, the empty one included.
  if (components.size() < 2 || !ll.is_configured_org(components[0])) return std::nullopt;
  return RepoIdentity{components[0], components[1],
                      layer_state(ll).data->keys().repository_id(components[0], components[1]),
                      join_components(components.subspan(2))};
}

std::uint64_t NoluLL::presentation_moves() const noexcept { return layer_state(*this).publications.moves(); }

std::optional<RepoLocation> NoluLL::repository_path_for_components(std::span<const std::string> components) const {
  std::optional<RepoIdentity> identity = repository_identity_for_components(*this, components);
  if (!identity) return std::nullopt;
  return RepoLocation{std::move(identity->org), std::move(identity->repo), std::move(identity->path)};
}

std::optional<RepoLocation> repo_relative_path(const NoluLL& ll, Ino ino) {
  const AddrSpan span(log::Level::Trace, kLLStructureTarget, "NoluLL::repo_relative_path", ino);
  // An inode outside every repository is an ordinary answer and returns quietly. Only a failure to
  // resolve one inside a repository is logged.
  if (!repo_of(ll, ino)) return std::nullopt;
  auto location = resolve_repo_location(ll, ino);
  if (!location) {
    NOLU_DEBUG(kLLStructureTarget, "repo_relative_path: failed to resolve", log::field("addr", ino),
               log::field("e", location.error().to_string()));
    return std::nullopt;
  }
  return std::move(*location);
}

// Refuses a name the namespace itself occupies, found either by name or through the child's inode.
// A name with no child passes, so creating a new entry is allowed.
Result<void, LLError> ensure_namespace_child_mutable(const NoluLL& ll, Ino parent, std::string_view name) {
  if (ll.namespace_child_kind(parent, name)) {
    return make_unexpected(LLError::NamespaceBusy{parent, std::string(name)});
  }
  // The lookup by name found nothing, but the active child may still be a structural node, so its
  // inode is checked as well.
  const std::optional<ChildInode> child = active_child_inode(ll, parent, name);
  if (child && is_structural_node(ll, child->ino)) {
    return make_unexpected(LLError::NamespaceBusy{parent, std::string(name)});
  }
  return {};
}

}  // namespace nolu::core
