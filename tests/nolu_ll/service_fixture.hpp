#pragma once
// Layers whose organisation "acme" (key "k1") is served by the fake service
// over loopback; the fake's own fixture seeds acme/widgets.
#include <gtest/gtest.h>

#include <string>

#include "fake_env.hpp"
#include "ll_fixture.hpp"

namespace nolu::core::test {

class ServiceLayerTest : public sdk::test::VcsFakeTest {
 protected:
  NoluConfig config() const {
    NoluConfig c;
    const std::string rest = fake_->rest_base_url();
    c.api_base_url = rest.substr(0, rest.size() - std::string("/v1").size());
    c.vcs_url_override = fake_->grpc_endpoint();
    c.prefetch_enabled = false;
    c.orgs.push_back(OrgConfig{"acme", platform::SecretString("k1"), {RepoOptions{"widgets", std::nullopt, true}},
                               MountedRepos::all()});
    return c;
  }

  struct Mounted {
    Ino ino = 0;
    vcs::TreeOid root{};
  };
  // Opens acme/{repo} through the data layer and mounts it under the
  // organisation's directory (0755, its root tree as backing), as lookup
  // would.
  Mounted open_and_mount(NoluLL& ll, const std::string& repo, const std::string& repo_id) {
    NoluData& data = *ll.data();
    auto guard = run(data.lock_checkout_transition("acme", repo));
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto opened = run(data.open_repo(*guard, "acme", repo, std::nullopt));
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return {};
    const Ino org = ll.org_dir_addr("acme").value();
    const Ino ino = ll.allocate_or_reuse_ino(org, repo);
    ll.register_structural(
        InoEntry::new_with_repo(ino, repo, INode{org, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory},
                                Backing::stored(StoredOid::tree(opened->root_tree_id)), ino, false,
                                ll.intern_repo_id("acme", repo)),
        StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(RepoMountInfo{
            std::make_shared<const std::string>(repo_id), "acme", repo, std::nullopt, ino, true})));
    return {ino, opened->root_tree_id};
  }
};

}  // namespace nolu::core::test
