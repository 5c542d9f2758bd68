#pragma once
// The layer the inode layer's benchmarks run on: organisation "acme", whose
// client never connects, with acme/web mounted under its directory (0755,
// repository id 1, the all-zero tree as backing).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nolu/platform/runtime.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/structure.hpp"
#include "types/task_spawner.hpp"

namespace nolu::core::bench {

struct MountedLayer {
  std::optional<NoluLL> ll;
  Ino mount = 0;
};

inline MountedLayer offline_layer_with_mount() {
  NoluConfig config;
  config.api_base_url = "http://127.0.0.1:9";
  config.prefetch_enabled = false;
  config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
  MountedLayer out;
  out.ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
  const Ino org = *out.ll->org_dir_addr("acme");
  out.mount = allocate_or_reuse_ino(*out.ll, org, "web");
  auto info = std::make_shared<const RepoMountInfo>(
      RepoMountInfo{std::make_shared<const std::string>("id"), "acme", "web", std::nullopt, out.mount, true});
  register_structural(
      *out.ll,
      InoEntry::new_with_repo(out.mount, "web", INode{org, {}, {}, out.mount, 0, 0, 0, 0755, INodeType::Directory},
                              Backing::stored(StoredOid::tree({})), out.mount, false, RepoId{1}),
      StructuralNode::repo_mount(std::move(info)));
  return out;
}

}  // namespace nolu::core::bench
