#pragma once
// Fixture of the tree and blob store tests: the data layer over the fake
// service with a chosen cache configuration, and repositories seeded with
// the files a test needs, loaded at the seeded commit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "data_fixture.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core::test {

template <class K>
vcs::ObjectOid<K> oid_from_hex(const std::string& hex) {
  vcs::ObjectOid<K> oid;
  for (std::size_t i = 0; i < oid.value.size(); ++i) {
    oid.value[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return oid;
}

inline std::string text(const vcs::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class StoreFakeTest : public DataFakeTest {
 protected:
  // Caches off: no memory, no disk.
  static CacheConfig caches_off() {
    CacheConfig cache;
    cache.memory = CacheMemory::none();
    return cache;
  }
  // Memory of `bytes` for both caches (the blob cache gets four fifths).
  static CacheConfig memory_of(std::uint64_t bytes) {
    CacheConfig cache;
    cache.memory = CacheMemory::bytes(bytes);
    return cache;
  }

  // Replaces the fixture's data layer with one on `cache`.
  void use_data(CacheConfig cache, std::chrono::milliseconds hold_idle = std::chrono::milliseconds(2000)) {
    NoluConfig config;
    config.cache = std::move(cache);
    NoluDataOptions options;
    options.memo_clock = clock_;
    options.short_hold_idle = hold_idle;
    auto data = platform::block_on(NoluData::create(config, options));
    ASSERT_TRUE(data) << data.error().to_string();
    data_ = std::move(*data);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
  }

  // A commit of widgets holding the seeded files updated by `files` (the
  // control API's file specs), loaded as the repository's state. Returns
  // the control answer: "commit_oid", "commit_tree_oid", "blobs" {path: hex}.
  nlohmann::json seed_and_load(const nlohmann::json& files) {
    auto seeded = fake_->control("/seed", {{"org", "acme"}, {"repo", "widgets"}, {"files", files}});
    EXPECT_TRUE(seeded) << seeded.error().to_string();
    if (!seeded) return {};
    load("widgets", RepoState{true, head_change_, 2, sdk::test::commit_from_hex((*seeded)["commit_oid"])});
    EXPECT_TRUE(fake_->clear_calls());
    return *seeded;
  }

  static vcs::TreeOid root_tree(const nlohmann::json& seeded) {
    return oid_from_hex<vcs::oid_kind::Tree>(seeded["commit_tree_oid"]);
  }
  static vcs::BlobOid blob(const nlohmann::json& seeded, const std::string& path) {
    return oid_from_hex<vcs::oid_kind::Blob>(seeded["blobs"][path]);
  }

  // The id of the subtree `name` in a listing.
  static vcs::TreeOid subtree(const std::vector<TreeEntry>& entries, const std::string& name) {
    for (const TreeEntry& e : entries) {
      if (e.name == name && e.oid.as_tree()) return *e.oid.as_tree();
    }
    ADD_FAILURE() << "no subtree " << name;
    return {};
  }

  Result<std::vector<TreeEntry>, DataError> list(const vcs::TreeOid& tree, const std::string& repo = "widgets") {
    return run(data_->list_tree("acme", repo, tree));
  }
  Result<vcs::Bytes, DataError> read(const vcs::BlobOid& blob, std::uint64_t offset = 0, std::uint64_t length = 0,
                                     const std::string& repo = "widgets") {
    return run(data_->read_blob("acme", repo, blob, offset, length));
  }
};

}  // namespace nolu::core::test
