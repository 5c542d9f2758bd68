/*
 * Turns a layout document into a lookup trie in two steps and answers path queries on the result.
 * validate() walks the entries depth first through Builder, which checks names, paths and
 * revisions and flattens nested mounts into one list; resolve() then pairs that list with the
 * reported repositories and builds the trie. Mounts point to repositories, and trie nodes to
 * mounts and to one another, by vector index, so those vectors must keep their order once an index
 * is handed out. The first error ends either step, and no partial layout is returned.
 */
#include "layout/layout.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "layout/namespace.hpp"

namespace nolu::core {

namespace {

using E = LayoutError;

// An alias or name becomes exactly one path component, so a slash is refused here: "a/b" must not
// turn into two levels, as it would in canonical_components.
bool is_valid_component(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> joined(const std::vector<std::string>& base, std::vector<std::string> tail) {
  std::vector<std::string> out;
  out.reserve(base.size() + tail.size());
  out.insert(out.end(), base.begin(), base.end());
  for (auto& t : tail) out.push_back(std::move(t));
  return out;
}

// Collects selectors and mounts while validation walks the document.
class Builder {
 public:
  // Recurses with add_endpoint: this method decides where an entry's mounts go, and add_endpoint
  // records each one and comes back here for its sub-paths. path_text is used only in the alias
  // error.
  [[nodiscard]] Result<void, LayoutError> add_entry(const std::vector<std::string>& components,
                                                    const MountEntry& entry, const std::string& path_text) {
    if (const auto* spec = entry.single()) {
      if (spec->alias) return make_unexpected(E(E::AliasOutsideArray{path_text}));
      return add_endpoint(components, *spec);
    }
    for (const auto& element : *entry.list()) {
      // Under "/libs", name "a" with alias "alpha" mounts at /libs/alpha, and without an alias at
      // /libs/a. An alias that is present but empty is refused below and does not fall back to the
      // name.
      const std::string& child = element.alias ? *element.alias : element.name;
      if (!is_valid_component(child)) return make_unexpected(E(E::InvalidExpandedName{child, element.name}));
      NOLU_TRY_VOID(add_endpoint(joined(components, {child}), element));
    }
    return {};
  }

  PendingLayout finish() && { return PendingLayout{std::move(selectors_), std::move(mounts_)}; }

 private:
  [[nodiscard]] Result<void, LayoutError> add_endpoint(const std::vector<std::string>& components,
                                                       const MountSpec& spec) {
    if (spec.name.empty()) return make_unexpected(E(E::EmptyRepositoryName{}));
    // index_ spans the whole document, nested mounts included, so a repository name can be mounted
    // only once wherever it appears.
    if (index_.contains(spec.name)) return make_unexpected(E(E::DuplicateSelector{spec.name}));
    const std::size_t selector = selectors_.size();
    selectors_.push_back(spec.name);
    index_.emplace(spec.name, selector);

    auto rev = vcs::parse_rev(spec.bookmark, spec.change_id);
    if (!rev) return make_unexpected(E(E::InvalidRevision{spec.name, rev.error().to_string()}));
    // Recorded before the sub-paths are walked, so a mount precedes the mounts nested in it in the
    // final list.
    mounts_.push_back(PendingMount{components, std::move(*rev), selector, spec.mode});

    for (const auto& [key, child] : spec.sub_paths) {
      if (!key.empty() && key.front() == '/') return make_unexpected(E(E::SubPathNotRelative{key}));
      auto tail = NOLU_TRY(canonical_components(key, key));
      // Only the empty key gets this far without pieces. Letting it through would place the nested
      // mount on its parent's own path.
      if (tail.empty()) return make_unexpected(E(E::SubPathNotRelative{key}));
      NOLU_TRY_VOID(add_entry(joined(components, std::move(tail)), child, key));
    }
    return {};
  }

  std::vector<std::string> selectors_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<PendingMount> mounts_;
};

[[noreturn]] void bad_mount_index(std::uint32_t index, std::size_t count) {
  std::fprintf(stderr, "internal nolu bug: mount index %u out of range (%zu mounts)\n", index, count);
  std::abort();
}

// Finds the deepest mount on the path by walking the trie and remembering the last mounted node
// passed. With mounts at /work/app and /work/app/vendor/lib, the path work/app/vendor/x reaches
// the unmounted node "vendor" and stops at "x"; the match is /work/app with two components
// consumed, leaving "vendor" and "x" as the remainder.
template <class Str>
std::optional<MountMatch> resolve_in(const NamespaceLayout& layout, std::span<const Str> components) {
  const auto& nodes = layout.nodes;
  if (nodes.empty()) return std::nullopt;
  std::optional<std::uint32_t> mount = nodes[0].mount;
  std::size_t consumed_at_mount = 0;
  NamespaceNodeId current = NamespaceLayout::kRoot;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& children = nodes[current].children;
    const auto it = children.find(std::string_view(components[i]));
    if (it == children.end()) break;
    current = it->second;
    if (nodes[current].mount) {
      mount = nodes[current].mount;
      consumed_at_mount = i + 1;
    }
  }
  // The path met no mount, as with /work when only /work/app is mounted.
  if (!mount) return std::nullopt;
  MountMatch match{*mount, {}};
  for (std::size_t i = consumed_at_mount; i < components.size(); ++i) match.remaining.emplace_back(components[i]);
  return match;
}

}  // namespace

bool operator==(const MountSpec& a, const MountSpec& b) {
  return a.kind == b.kind && a.name == b.name && a.mode == b.mode && a.bookmark == b.bookmark &&
         a.change_id == b.change_id && a.alias == b.alias && a.sub_paths == b.sub_paths;
}

std::string_view mount_mode_text(MountMode mode) noexcept { return mode == MountMode::ReadWrite ? "rw" : "ro"; }

Result<std::vector<std::string>, LayoutError> canonical_components(std::string_view path_for_error,
                                                                   std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that empty text and a trailing slash end in one last empty piece,
  // which is dropped. "/a//b/" yields "a" and "b". The final step sets start to size + 1, which
  // ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
        return make_unexpected(E(E::InvalidPathComponent{std::string(path_for_error), std::string(piece)}));
      }
      out.emplace_back(piece);
    }
    start = end + 1;
  }
  return out;
}

// Keys that differ as text may name the same place: "/a" and "/a/" both give the component "a".
// Both pass here, and the clash surfaces in resolve() as a duplicate endpoint.
Result<PendingLayout, LayoutError> LayoutSpec::validate() const {
  Builder builder;
  for (const auto& [key, entry] : entries) {
    if (key.empty() || key.front() != '/') return make_unexpected(E(E::TopLevelPathNotAbsolute{key}));
    auto components = NOLU_TRY(canonical_components(key, key));
    // Reached by "/" and by keys made only of slashes, such as "//".
    if (components.empty()) return make_unexpected(E(E::RootEndpoint{}));
    NOLU_TRY_VOID(builder.add_entry(components, entry, key));
  }
  return std::move(builder).finish();
}

Result<NamespaceLayout, LayoutError> PendingLayout::resolve(
    std::string_view mount_org, const std::map<std::string, ResolvedRepository, std::less<>>& resolutions) && {
  std::vector<ResolvedRepository> repositories;
  repositories.reserve(selectors.size());
  // Fills repositories in step with selectors, so a pending mount's selector index is valid for
  // both vectors.
  for (const auto& selector : selectors) {
    const auto it = resolutions.find(selector);
    if (it == resolutions.end()) return make_unexpected(E(E::UnresolvedSelector{selector}));
    ResolvedRepository repo = it->second;
    if (!repo.name) repo.name = selector;
    if (repo.org != mount_org) {
      return make_unexpected(E(E::OrganizationMismatch{selector, repo.org, std::string(mount_org)}));
    }
    // Selector names are already distinct, but two names can still resolve to the same id.
    for (const auto& earlier : repositories) {
      if (earlier.id == repo.id) return make_unexpected(E(E::DuplicateRepository{repo.id, repo.name}));
    }
    repositories.push_back(std::move(repo));
  }

  NamespaceLayout layout;
  layout.org = std::string(mount_org);
  // The root has to be the first node, because resolve_in reads the root's mount from nodes[0].
  layout.nodes.push_back(TrieNode{});
  for (std::size_t j = 0; j < mounts.size(); ++j) {
    PendingMount& pending = mounts[j];
    if (j > std::numeric_limits<std::uint32_t>::max()) {
      return make_unexpected(E(E::DuplicateEndpoint{render_path(pending.components)}));
    }
    NamespaceNodeId current = NamespaceLayout::kRoot;
    for (const auto& component : pending.components) {
      const auto it = layout.nodes[current].children.find(component);
      if (it != layout.nodes[current].children.end()) {
        current = it->second;
        continue;
      }
      // The id is the size before the append. The parent is reached by index again afterwards,
      // since push_back may move the nodes and leave references dangling. Appending children after
      // their parent also gives node_path its guarantee of ending.
      const auto id = static_cast<NamespaceNodeId>(layout.nodes.size());
      layout.nodes.push_back(TrieNode{{}, component, current, std::nullopt});
      layout.nodes[current].children.emplace(component, id);
      current = id;
    }
    // A node created on the way to a deeper mount has no mount and may still receive one; only a
    // second mount on the same node is refused.
    if (layout.nodes[current].mount) {
      return make_unexpected(E(E::DuplicateEndpoint{render_path(pending.components)}));
    }
    const auto index = static_cast<std::uint32_t>(j);
    layout.nodes[current].mount = index;
    // Rendered before the components are moved into the record. The index stored in the node
    // equals the record's position in layout.mounts.
    std::string path = render_path(pending.components);
    layout.mounts.push_back(MountRecord{std::move(path), std::move(pending.components),
                                        repositories[pending.selector], std::move(pending.rev), index, pending.mode});
  }
  return layout;
}

std::string render_path(std::span<const std::string> components) {
  if (components.empty()) return "/";
  std::string out;
  for (const auto& c : components) {
    out += '/';
    out += c;
  }
  return out;
}

// The reference points into this layout's vector, so it lasts only as long as the layout and its
// mounts stay unchanged. An index out of range ends the process.
const MountRecord& NamespaceLayout::mount(std::uint32_t index) const {
  if (index >= mounts.size()) bad_mount_index(index, mounts.size());
  return mounts[index];
}

// Climbs the parent links, gathering names from the leaf upwards, then joins them in reverse. An
// unknown node gives "/", just as the root does.
std::string NamespaceLayout::node_path(NamespaceNodeId node) const {
  if (node >= nodes.size()) return "/";
  std::vector<const std::string*> names;
  // Parent links always point to earlier nodes, so the walk ends at the root.
  for (auto id = node; nodes[id].parent; id = *nodes[id].parent) names.push_back(&nodes[id].name);
  if (names.empty()) return "/";
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '/';
    out += **it;
  }
  return out;
}

std::optional<MountMatch> NamespaceLayout::resolve(std::span<const std::string> components) const {
  return resolve_in(*this, components);
}

std::optional<MountMatch> NamespaceLayout::resolve(std::span<const std::string_view> components) const {
  return resolve_in(*this, components);
}

// Works on a full copy, so holders of the current layout see no change. Only the one record's id
// differs; the trie and the indices stay the same.
NamespaceLayout NamespaceLayout::with_repository_id(std::uint32_t index, std::string id) const {
  if (index >= mounts.size()) bad_mount_index(index, mounts.size());
  NamespaceLayout copy = *this;
  copy.mounts[index].repository.id = std::move(id);
  return copy;
}

// Lists direct children only, and nothing for an unknown node. A child that is mounted and also
// has deeper nodes is reported as a mount.
std::vector<NamespaceChild> NamespaceLayout::children(NamespaceNodeId node) const {
  std::vector<NamespaceChild> out;
  if (node >= nodes.size()) return out;
  for (const auto& [name, child] : nodes[node].children) {
    const auto& target = nodes[child];
    out.push_back(NamespaceChild{name, child,
                                 target.mount ? NamespaceChildKind::mount(*target.mount)
                                              : NamespaceChildKind::directory()});
  }
  return out;
}

}  // namespace nolu::core
