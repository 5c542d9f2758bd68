#pragma once
// Fixtures of the inode layer tests: a layer built from a configuration
// whose organisations have clients that never connect, an observer that
// keeps pins like the path facade, and helpers that build presentations
// with the layer's own operations (structural registration, the name index,
// the inode table), the way lookup will.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/name_index.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/publication.hpp"
#include "nolu_ll/repo_services.hpp"
#include "nolu_ll/structure.hpp"
#include "types/task_spawner.hpp"

namespace nolu::core::test {

// Records what the layer tells its owner. Like the facade's pin map, it
// may hold one counted reference per inode and drops it on drop_pinned and
// on an Inode notice.
class RecordingInvalidator final : public OnInvalidate {
 public:
  void notify(InvalidationNotice notice) override {
    std::optional<ActiveInodeAddr> released;
    std::lock_guard lock(mu_);
    if (const auto* inode = std::get_if<InvalidationNotice::Inode>(&notice.value)) released = take(inode->ino);
    notices_.push_back(std::move(notice));
  }
  void drop_pinned(Ino ino) override {
    std::optional<ActiveInodeAddr> released;
    {
      std::lock_guard lock(mu_);
      dropped_.push_back(ino);
      released = take(ino);
    }
  }
  void pin(ActiveInodeAddr addr) {
    std::lock_guard lock(mu_);
    pins_.insert_or_assign(addr.addr(), std::move(addr));
  }
  [[nodiscard]] std::vector<Ino> dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  [[nodiscard]] std::vector<InvalidationNotice> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  std::optional<ActiveInodeAddr> take(Ino ino) {
    auto it = pins_.find(ino);
    if (it == pins_.end()) return std::nullopt;
    std::optional<ActiveInodeAddr> out(std::move(it->second));
    pins_.erase(it);
    return out;
  }

  mutable std::mutex mu_;
  std::map<Ino, ActiveInodeAddr> pins_;
  std::vector<Ino> dropped_;
  std::vector<InvalidationNotice> notices_;
};

// Organisations with clients that are built but never used.
inline NoluConfig offline_config(const std::vector<std::string>& orgs = {"acme"}) {
  NoluConfig config;
  config.api_base_url = "http://127.0.0.1:9";
  config.prefetch_enabled = false;
  for (const auto& org : orgs) {
    config.orgs.push_back(OrgConfig{org, platform::SecretString("key"), {}, MountedRepos::all()});
  }
  return config;
}

// `services` null: the layer's own.
inline Result<NoluLL, LLError> build_layer(NoluConfig config, std::shared_ptr<OnInvalidate> invalidator = nullptr,
                                           std::shared_ptr<RepoServices> services = nullptr) {
  return platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(),
                                                             std::move(invalidator), std::move(services)));
}

inline vcs::TreeOid tree_id(std::uint8_t seed) {
  vcs::TreeOid oid;
  oid.value.fill(seed);
  return oid;
}

inline vcs::BlobOid blob_id(std::uint8_t seed) {
  vcs::BlobOid oid;
  oid.value.fill(seed);
  return oid;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What the presentation of (org, repo) holds of its change: the commit and
// the operation bound changes are sent against.
inline std::optional<PresentedOps::Presented> presented_ops(NoluLL& ll, std::string org, std::string repo) {
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll, org, repo);
  const platform::MutexGuard state = platform::block_on(publication->lock_state());
  return publication->ops(state).presented(state);
}

class LLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_layer(offline_config({"acme"}), invalidator_, services_);
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
  }
  void TearDown() override { ll_.reset(); }

  NoluLL& ll() { return *ll_; }
  // Set before SetUp to build the layer with these services.
  std::shared_ptr<RepoServices> services_;

  template <class T>
  T run(platform::Task<T> task) {
    return platform::block_on(std::move(task));
  }

  // A repository mount under the organisation's directory, as lookup
  // realises one; its identity is "{org}-{repo}-id".
  Ino mount(const std::string& org, const std::string& repo, bool writable = true, std::uint8_t tree = 1) {
    const Ino org_dir = ll().org_dir_addr(org).value();
    const Ino ino = allocate_or_reuse_ino(ll(), org_dir, repo);
    auto info = std::make_shared<const RepoMountInfo>(RepoMountInfo{
        std::make_shared<const std::string>(org + "-" + repo + "-id"), org, repo, std::nullopt, ino, writable});
    register_structural(ll(), InoEntry::new_with_repo(ino, repo, dir_attrs(ino, org_dir),
                                                      Backing::stored(StoredOid::tree(tree_id(tree))), ino, false,
                                                      intern_repo_id(ll(), org, repo)),
                             StructuralNode::repo_mount(std::move(info)));
    return ino;
  }

  // An inode inside whatever presents `parent`, as lookup builds one: its
  // number from the name index, origin and repository id from the parent.
  Ino add(Ino parent, const std::string& name, INodeType kind, Backing backing = Backing::empty(),
          std::uint64_t size = 0) {
    const Ino ino = allocate_or_reuse_ino(ll(), parent, name);
    const std::optional<Ino> origin = origin_structure_of_sync(ll(), parent);
    const auto mount = owning_repo_mount(ll(), parent);
    const RepoId repo_id = mount ? intern_repo_id(ll(), mount->org, mount->repo) : RepoId{0};
    INode attrs = kind == INodeType::Directory ? dir_attrs(ino, parent) : INode{parent, now_, now_, ino, size, 0, 0,
                                                                                0644, kind};
    auto refused = inodes(ll()).itable.insert_if_absent(
        InoEntry::new_with_repo(ino, name, attrs, std::move(backing), origin, false, repo_id));
    EXPECT_FALSE(refused.has_value()) << name;
    return ino;
  }

  // A chain of `depth` directories below `top`, named d1, d2, ...; returns
  // the deepest.
  Ino chain(Ino top, std::size_t depth) {
    Ino current = top;
    for (std::size_t i = 1; i <= depth; ++i) current = add(current, "d" + std::to_string(i), INodeType::Directory);
    return current;
  }

  ActiveInodeAddr ref(Ino ino) { return ll().reference(ino); }
  std::optional<InoEntry> entry(Ino ino) { return inodes(ll()).itable.get(ino); }
  std::uint64_t refcount(Ino ino) { return entry(ino).value().refcount; }
  FileWalKey key(Ino ino) { return current_wal_key(ll(), ino).value(); }

  // Writes `text` into the write-back buffer under the inode's current key
  // (the record turns dirty and pins the inode).
  void buffer(Ino ino, std::string_view text) {
    const std::vector<std::uint8_t> bytes = bytes_of(text);
    auto written = run(file_wal(ll())->write(key(ino), 0, bytes));
    ASSERT_TRUE(written) << written.error().to_string();
  }

  INode dir_attrs(Ino ino, Ino parent) const {
    return INode{parent, now_, now_, ino, 0, 0, 0, 0755, INodeType::Directory};
  }

  WallTime now_ = std::chrono::system_clock::now();
  std::shared_ptr<RecordingInvalidator> invalidator_ = std::make_shared<RecordingInvalidator>();
  std::optional<NoluLL> ll_;
};

// The same with the repository acme/web mounted under its organisation.
class RepoTest : public LLTest {
 protected:
  void SetUp() override {
    LLTest::SetUp();
    if (!HasFatalFailure()) repo_ = mount("acme", "web");
  }
  Ino repo_ = 0;
};

}  // namespace nolu::core::test
