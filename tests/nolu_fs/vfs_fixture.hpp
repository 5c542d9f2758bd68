#pragma once
// A facade over the fake service on loopback: organisation "acme" (key
// "k1") with every repository mounted, prefetch off so that every call in
// the log was asked for by the operation under test. The fake seeds
// acme/widgets; `site` is made per test from `files`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_env.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "vfs_test_access.hpp"

namespace nolu::core::test {

inline std::vector<std::uint8_t> vfs_bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string vfs_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class VfsTest : public sdk::test::VcsFakeTest {
 protected:
  void TearDown() override {
    vfs_.reset();
    VcsFakeTest::TearDown();
  }

  NoluConfig vfs_config() const {
    NoluConfig c;
    const std::string rest = fake_->rest_base_url();
    c.api_base_url = rest.substr(0, rest.size() - std::string("/v1").size());
    c.vcs_url_override = fake_->grpc_endpoint();
    c.prefetch_enabled = false;
    if (caches_off_) c.cache.memory = CacheMemory::none();
    if (quiet_sweeper_) {
      c.wal.idle_threshold = std::chrono::hours(1);
      c.wal.max_dirty_age = std::chrono::hours(1);
    }
    c.client_retry_budget = client_retry_budget_;
    if (close_patience_) c.wal.close_patience = *close_patience_;
    c.orgs.push_back(OrgConfig{"acme", platform::SecretString("k1"), {}, MountedRepos::all()});
    return c;
  }

  // Makes acme/site holding `files` and a fresh facade; clears the log.
  void make_site(const nlohmann::json& files) {
    auto made = fake_->create_repo("acme", "site", files);
    ASSERT_TRUE(made) << made.error().to_string();
    site_id_ = made->repo_id;
    build_vfs();
  }
  void build_vfs() {
    vfs_.reset();
    auto built = run(NoluVfs::builder(vfs_config()).build());
    ASSERT_TRUE(built) << built.error().to_string();
    vfs_.emplace(std::move(*built));
    clear();
  }

  NoluVfs& vfs() { return *vfs_; }
  // The layer under the facade (vfs_test_access.hpp).
  NoluLL& ll() { return NoluVfsTestAccess::ll(*vfs_); }
  std::size_t count(std::string_view method) { return calls(method).size(); }
  // The file in the change's live state on the service, or null.
  nlohmann::json service_file(const std::string& path) {
    auto got = fake_->control("/file", {{"org", "acme"}, {"repo", "site"}, {"path", path}});
    return got ? *got : nlohmann::json();
  }
  // What a path reads, or the error's text.
  std::string read_text(const std::string& path) {
    auto got = run(vfs().read_bytes(path));
    return got ? vfs_text(*got) : "error: " + got.error().to_string();
  }
  // The error's text of a failed operation ("ok" when it succeeded).
  template <class T>
  static std::string outcome(const Result<T, VfsError>& r) {
    return r ? std::string("ok") : r.error().to_string();
  }
  Result<void, VfsError> write(const std::string& path, std::string_view text) {
    const std::vector<std::uint8_t> data = vfs_bytes(text);
    return run(vfs().write_bytes(path, data));
  }
  Result<void, VfsError> append(const std::string& path, std::string_view text) {
    const std::vector<std::uint8_t> data = vfs_bytes(text);
    return run(vfs().append_bytes(path, data));
  }
  // "errno N" for the layer's Posix error, else as outcome().
  static std::string errno_of(const Result<void, VfsError>& r) {
    if (r) return "ok";
    const LLError* ll = r.error().layer_error();
    if (ll == nullptr || !ll->is<LLError::Posix>()) return r.error().to_string();
    return "errno " + std::to_string(ll->get<LLError::Posix>()->errno_value);
  }
  // Another writer changes acme/site: applied and snapshotted.
  void elsewhere(const nlohmann::json& ops) {
    auto done = fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "site"}, {"ops", ops}});
    ASSERT_TRUE(done) << done.error().to_string();
  }

  bool quiet_sweeper_ = false;
  // As NOLU_CACHE_ENABLED=0: every listing not held for the moment is
  // asked of the service.
  bool caches_off_ = false;
  // Shorter than the defaults, for a service fault episode that outlasts
  // a call's retries and a close's patience in seconds rather than minutes.
  // A call's first attempt still gets a second at least (the client's
  // floor), far more than the fake takes to answer on a busy machine, so
  // that a call the fake answers succeeds.
  std::optional<std::chrono::milliseconds> client_retry_budget_;
  std::optional<std::chrono::milliseconds> close_patience_;
  std::string site_id_;
  std::optional<NoluVfs> vfs_;
};

}  // namespace nolu::core::test
