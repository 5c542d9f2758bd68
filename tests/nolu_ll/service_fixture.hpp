#pragma once
// Layers whose organisation "acme" (key "k1") is served by the fake service
// over loopback; the fake's own fixture seeds acme/widgets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "layout/layout.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/realtime.hpp"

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

  // Leaves publishing to the test: the sweeper finds nothing idle or old
  // enough to flush within any test's time.
  static void quiet_sweeper(NoluConfig& c) {
    c.wal.idle_threshold = std::chrono::hours(1);
    c.wal.max_dirty_age = std::chrono::hours(1);
  }

  // config() with the layout `json` describes; a layout that does not
  // parse fails the test (and leaves the config without one).
  NoluConfig layout_config(const std::string& json) const {
    NoluConfig c = config();
    auto parsed = parse_layout_json(json);
    EXPECT_TRUE(parsed) << parsed.error().message;
    if (parsed) c.layout = std::move(*parsed);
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
    // As the layer's own opening presents it: the opened commit, with the
    // bound the opening learned.
    run(realtime::present_opened(ll, "acme", repo, *opened));
    return {mount(ll, repo, repo_id, opened->root_tree_id), opened->root_tree_id};
  }
  // Mounts acme/{repo} with `root` as its tree without opening it (its
  // state stays unloaded).
  static Ino mount(NoluLL& ll, const std::string& repo, const std::string& repo_id, const vcs::TreeOid& root) {
    const Ino org = ll.org_dir_addr("acme").value();
    const Ino ino = allocate_or_reuse_ino(ll, org, repo);
    register_structural(
        ll,
        InoEntry::new_with_repo(ino, repo, INode{org, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory},
                                Backing::stored(StoredOid::tree(root)), ino, false, intern_repo_id(ll, "acme", repo)),
        StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(
            RepoMountInfo{std::make_shared<const std::string>(repo_id), "acme", repo, std::nullopt, ino, true})));
    return ino;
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

// A layer over the fake built by a test (ll_), reached through lookups and
// the layer's change operations on acme/widgets.
class LayerOverFakeTest : public ServiceLayerTest {
 protected:
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  NoluLL& ll() { return *ll_; }
  FoundChild must(Ino parent, const std::string& name) {
    const ActiveInodeAddr held = ll().reference(parent);
    auto found = run(ll().lookup(held, name));
    EXPECT_TRUE(found) << name << ": " << (found ? "" : found.error().to_string());
    return found ? std::move(*found) : FoundChild{};
  }
  CheckoutSnapshot checkout() {
    auto current = run(ll().current_change("acme", "widgets"));
    EXPECT_TRUE(current) << current.error().to_string();
    return current ? *current : CheckoutSnapshot{};
  }

  std::optional<NoluLL> ll_;
};

// A layer over the fake with one repository of "acme" mounted under the
// organisation's directory, as lookup would; inodes below it are added by
// hand.
class MountedRepoTest : public ServiceLayerTest {
 protected:
  void TearDown() override {
    held_.clear();
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  // A fresh layer (cold caches) with `repo` (service id `repo_id`) mounted,
  // and opened unless `open` is false (its state then never loaded).
  // `services` null: the layer's own (DefaultRepoServices).
  void mount_repo(const std::string& repo, const std::string& repo_id, bool open = true,
                  std::shared_ptr<RepoServices> services = nullptr) {
    repo_name_ = repo;
    NoluConfig c = config();
    if (quiet_sweeper_) quiet_sweeper(c);
    auto built = build_layer(std::move(c), nullptr, std::move(services));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    if (open) {
      const Mounted mounted = open_and_mount(*ll_, repo, repo_id);
      mount_ = mounted.ino;
      root_tree_ = mounted.root;
    } else {
      root_tree_ = vcs::TreeOid{};
      mount_ = mount(*ll_, repo, repo_id, root_tree_);
    }
  }

  static INode attrs(Ino ino, Ino parent, INodeType kind) {
    return INode{parent, {}, {}, ino, 0, 0, 0, static_cast<std::uint16_t>(kind == INodeType::Directory ? 0755 : 0644),
                 kind};
  }
  vcs::TreeOid tree_of(const vcs::TreeOid& tree, const std::string& name) {
    auto listed = run(ll_->data()->list_tree("acme", repo_name_, tree));
    EXPECT_TRUE(listed);
    for (const TreeEntry& e : *listed) {
      if (e.name == name) return *e.oid.as_tree();
    }
    ADD_FAILURE() << name;
    return {};
  }
  // An inode below the mount, its number from the name index.
  Ino add(Ino parent, const std::string& name, INodeType kind, Backing backing) {
    const Ino ino = allocate_or_reuse_ino(*ll_, parent, name);
    (void)inodes(*ll_).itable.insert_if_absent(InoEntry::new_with_repo(ino, name, attrs(ino, parent, kind),
                                                                       std::move(backing), mount_, false,
                                                                       intern_repo_id(*ll_, "acme", repo_name_)));
    return ino;
  }
  Ino add_dir(Ino parent, const std::string& name, Backing backing) {
    return add(parent, name, INodeType::Directory, std::move(backing));
  }
  // Keeps a counted reference on `ino` until the test ends, so that no
  // reference a test takes and drops evicts the inode.
  Ino held(Ino ino) {
    held_.push_back(ll_->reference(ino));
    return ino;
  }
  InoEntry entry(Ino ino) { return inodes(*ll_).itable.get(ino).value(); }

  std::string repo_name_;
  // Set before mount_repo: the buffer's sweeper leaves dirty entries alone
  // for an hour, so only the test publishes them.
  bool quiet_sweeper_ = false;
  std::optional<NoluLL> ll_;
  vcs::TreeOid root_tree_{};
  Ino mount_ = 0;
  std::vector<ActiveInodeAddr> held_;
};

}  // namespace nolu::core::test
