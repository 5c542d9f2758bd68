// Reads arbitrary bytes as a layout document; a document that validates is
// resolved (every repository in one organisation, ids derived from the
// names) and its trie walked, checking the invariants that the inode layer
// relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "layout/layout.hpp"
#include "layout/namespace.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolu::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = parse_layout_json(text);
  if (!spec) {
    check(!spec.error().message.empty());
    return 0;
  }
  auto pending = spec->validate();
  if (!pending) {
    check(!pending.error().to_string().empty());
    return 0;
  }
  check(pending->mounts.size() >= pending->selectors.size());

  // Names sharing their first byte share an id, so duplicates are reachable.
  std::map<std::string, ResolvedRepository, std::less<>> resolutions;
  for (const auto& name : pending->selectors) {
    const bool shared = !name.empty() && name.front() == 'd';
    resolutions.emplace(name, ResolvedRepository{shared ? std::string("dup") : "id:" + name, "org", std::nullopt});
  }
  auto layout = std::move(*pending).resolve("org", resolutions);
  if (!layout) {
    check(!layout.error().to_string().empty());
    return 0;
  }

  for (const auto& mount : layout->mounts) {
    // A mount's own path resolves to it, with nothing below.
    auto match = layout->resolve(std::span<const std::string>(mount.components));
    check(match.has_value() && match->mount == mount.index && match->remaining.empty());
    check(&layout->mount(mount.index) == &mount);
    check(mount.path == render_path(mount.components));
    check(mount.repository.name.has_value());

    auto below = mount.components;
    below.emplace_back("\x01tail");
    auto deeper = layout->resolve(std::span<const std::string>(below));
    check(deeper.has_value() && !deeper->remaining.empty());
  }
  std::size_t endpoints = 0;
  for (NamespaceNodeId id = 0; id < layout->nodes.size(); ++id) {
    const auto& node = layout->nodes[id];
    if (node.mount) {
      ++endpoints;
      check(layout->node_path(id) == layout->mount(*node.mount).path);
    }
    for (const auto& child : layout->children(id)) {
      check(layout->nodes[child.node].parent == id);
      check(child.kind.is_mount() == layout->nodes[child.node].mount.has_value());
    }
  }
  check(endpoints == layout->mounts.size());
  if (!layout->mounts.empty()) {
    auto copy = layout->with_repository_id(0, "replaced");
    check(copy.mounts[0].repository.id == "replaced");
  }
  return 0;
}
