#pragma once
// Layers whose organisation "acme" (key "k1") is served by the fake service
// over loopback; the fake's own fixture seeds acme/widgets.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nolu_data/write_handle/write_handle.hpp"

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

  // One change operation on acme/{repo} through the change writer: one
  // ApplyOps, then one SnapshotChange. A failure fails the test.
  template <class Op>
  SnapshotTreeUpdate write_op(NoluLL& ll, const std::string& repo, Op op) {
    auto handle = run(ll.data()->writeable("acme", repo));
    EXPECT_TRUE(handle) << handle.error().to_string();
    if (!handle) return {};
    auto guard = run(std::move(*handle).lock_write());
    EXPECT_TRUE(guard) << guard.error().to_string();
    if (!guard) return {};
    auto update = run(op(*guard));
    EXPECT_TRUE(update) << update.error().to_string();
    return update ? *update : SnapshotTreeUpdate{};
  }
  SnapshotTreeUpdate modify_file(NoluLL& ll, const std::string& repo, const std::string& path, std::string_view text) {
    return write_op(ll, repo, [&](WriteGuard& g) { return g.modify_file(path, vcs::Bytes(text.begin(), text.end())); });
  }
  SnapshotTreeUpdate delete_path(NoluLL& ll, const std::string& repo, const std::string& path) {
    return write_op(ll, repo, [&](WriteGuard& g) { return g.delete_path(path); });
  }
};

}  // namespace nolu::core::test
