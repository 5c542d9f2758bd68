#pragma once
// The whole configuration of one filesystem instance, with its defaults,
// builders, environment overrides and the check that a custom layout
// resolves within exactly one organisation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/wal_config.hpp"
#include "layout/layout.hpp"
#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/vcs/rev.hpp"

namespace nolu::core {

// The service's REST API origin (scheme and host, no path); clients append
// "/v1".
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.nolu.dev";

// The built-in global ignore rules in gitignore syntax (1148 bytes: a
// comment header, then 37 rules in commented groups).
[[nodiscard]] std::string_view default_ignore_rules() noexcept;

// The memory budget of the caches.
class CacheMemory {
 public:
  enum class Kind : std::uint8_t { None, Auto, Bytes };

  // Caches off (zero bytes).
  [[nodiscard]] static constexpr CacheMemory none() noexcept { return CacheMemory(Kind::None, 0); }
  // A share of the machine's memory that the process-wide cache registry computes.
  [[nodiscard]] static constexpr CacheMemory automatic() noexcept { return CacheMemory(Kind::Auto, 0); }
  [[nodiscard]] static constexpr CacheMemory bytes(std::uint64_t n) noexcept { return CacheMemory(Kind::Bytes, n); }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The explicit byte count of `Bytes`; 0 otherwise.
  [[nodiscard]] constexpr std::uint64_t byte_count() const noexcept { return bytes_; }

  friend constexpr bool operator==(CacheMemory, CacheMemory) = default;

 private:
  constexpr CacheMemory(Kind kind, std::uint64_t bytes) noexcept : kind_(kind), bytes_(bytes) {}
  Kind kind_;
  std::uint64_t bytes_;
};

// The disk tier of the caches: disabled; automatic, at `path` with a size
// the cache registry chooses; or enabled at `path` with `max_size_bytes`.
struct DiskCacheConfig {
  enum class Mode : std::uint8_t { Disabled, Auto, Enabled };

  Mode mode = Mode::Disabled;
  std::filesystem::path path;       // Auto and Enabled
  std::uint64_t max_size_bytes = 0;  // Enabled

  [[nodiscard]] static DiskCacheConfig disabled() { return {}; }
  [[nodiscard]] static DiskCacheConfig automatic(std::filesystem::path path) {
    return {Mode::Auto, std::move(path), 0};
  }
  [[nodiscard]] static DiskCacheConfig enabled(std::filesystem::path path, std::uint64_t max_size_bytes) {
    return {Mode::Enabled, std::move(path), max_size_bytes};
  }
  [[nodiscard]] bool is_disabled() const noexcept { return mode == Mode::Disabled; }

  friend bool operator==(const DiskCacheConfig&, const DiskCacheConfig&) = default;
};

struct CacheConfig {
  static constexpr std::uint64_t kMinBlockSize = 4096;

  CacheMemory memory = CacheMemory::automatic();
  DiskCacheConfig disk;
  std::uint64_t block_size_bytes = 16ull * 1024 * 1024;

  // The block size to use: never below 4096.
  [[nodiscard]] std::uint64_t effective_block_size() const noexcept {
    return block_size_bytes < kMinBlockSize ? kMinBlockSize : block_size_bytes;
  }
  // The ephemeral heap's directory: none with a disabled disk tier, else the
  // disk tier's path joined with "ephemeral".
  [[nodiscard]] std::optional<std::filesystem::path> ephemeral_dir() const;

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct RepoOptions {
  std::string name;
  std::optional<vcs::Rev> rev;  // the revision to check out
  bool read_only = false;

  friend bool operator==(const RepoOptions&, const RepoOptions&) = default;
};

// Which repositories of an organisation are mounted: all, or a named set.
class MountedRepos {
 public:
  [[nodiscard]] static MountedRepos all() { return MountedRepos(std::nullopt); }
  using Names = std::set<std::string, std::less<>>;

  [[nodiscard]] static MountedRepos only(Names names) { return MountedRepos(std::move(names)); }

  [[nodiscard]] bool is_all() const noexcept { return !names_.has_value(); }
  // The explicit set; nullptr for "all".
  [[nodiscard]] const Names* names() const noexcept { return names_ ? &*names_ : nullptr; }
  [[nodiscard]] bool contains(std::string_view repo) const { return !names_ || names_->contains(repo); }

  friend bool operator==(const MountedRepos&, const MountedRepos&) = default;

 private:
  explicit MountedRepos(std::optional<Names> names) : names_(std::move(names)) {}
  std::optional<Names> names_;
};

struct OrgConfig {
  std::string name;
  platform::SecretString api_key;  // never printed
  std::vector<RepoOptions> repos;
  MountedRepos mounted_repos = MountedRepos::all();

  friend bool operator==(const OrgConfig&, const OrgConfig&) = default;
};

// The failure of checking a layout against the configured organisations.
class LayoutConfigError {
 public:
  struct InvalidLayout {
    LayoutError error;
    friend bool operator==(const InvalidLayout&, const InvalidLayout&) = default;
  };
  struct NoOrganization {
    friend bool operator==(const NoOrganization&, const NoOrganization&) = default;
  };
  struct OrganizationAmbiguous {
    std::vector<std::string> orgs;
    friend bool operator==(const OrganizationAmbiguous&, const OrganizationAmbiguous&) = default;
  };
  struct SelectedOrgNotConfigured {
    std::string selected;
    std::vector<std::string> orgs;
    friend bool operator==(const SelectedOrgNotConfigured&, const SelectedOrgNotConfigured&) = default;
  };
  using Value = std::variant<InvalidLayout, NoOrganization, OrganizationAmbiguous, SelectedOrgNotConfigured>;

  template <class V>
    requires(std::is_constructible_v<Value, V> && !std::is_same_v<std::decay_t<V>, LayoutConfigError>)
  LayoutConfigError(V value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get() const noexcept {
    return std::get_if<V>(&value_);
  }

  // InvalidLayout: the layout error's message; NoOrganization: "a layout
  // mount requires a configured organization; set NOLU_ORG"; the others
  // list the configured names joined by ", ".
  [[nodiscard]] std::string to_string() const;
  // "InvalidLayout(..)", "NoOrganization", "OrganizationAmbiguous { orgs: [..] }",
  // "SelectedOrgNotConfigured { selected: .., orgs: [..] }".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const LayoutConfigError&, const LayoutConfigError&) = default;

 private:
  Value value_;
};

// Reads one environment variable: its value, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
[[nodiscard]] std::optional<std::string> process_env(const char* name);

struct NoluConfig {
  std::vector<OrgConfig> orgs;
  // The organisation that layout mounts resolve in; no builder sets it.
  std::optional<std::string> selected_org;
  std::optional<LayoutSpec> layout;
  CacheConfig cache;
  WalConfig wal = WalConfig::defaults();
  // Global ignore rules in gitignore syntax; none means no global rules.
  std::optional<std::string> ignore_rules = std::string(default_ignore_rules());
  // The REST base URL (without the "/v1" that clients append).
  std::string api_base_url = std::string(kDefaultApiBaseUrl);
  // An explicit gRPC endpoint; see `vcs_url()`.
  std::optional<std::string> vcs_url_override;
  bool prefetch_enabled = true;
  std::optional<std::uint32_t> prefetch_depth;
  std::uint32_t prefetch_concurrency = 8;
  double prefetch_fill_ratio = 0.8;
  // The time budget of each retried service call; none: the client's
  // default (30 s). Nothing a user configures sets it; tests shorten it.
  std::optional<std::chrono::milliseconds> client_retry_budget;
  // Owner ids reported for files: the process's real user and group.
  std::uint32_t uid = default_uid();
  std::uint32_t gid = default_gid();

  // The defaults (same as a default-constructed value).
  [[nodiscard]] static NoluConfig defaults() { return NoluConfig{}; }

  // Builders: each replaces one field.
  [[nodiscard]] NoluConfig with_orgs(std::vector<OrgConfig> value) &&;
  [[nodiscard]] NoluConfig with_layout(LayoutSpec value) &&;
  [[nodiscard]] NoluConfig with_disk_cache(DiskCacheConfig value) &&;
  [[nodiscard]] NoluConfig with_api_base_url(std::string value) &&;
  [[nodiscard]] NoluConfig with_vcs_url(std::string value) &&;

  // Applies NOLU_CACHE_ENABLED and NOLU_PREFETCH_ENABLED, in that order: a
  // value that, trimmed and lower-cased, is "0", "no", "off" or "false"
  // sets `cache.memory` to none (the disk tier stays) or `prefetch_enabled`
  // to false. Anything else, an unset variable or one that is not UTF-8
  // changes nothing; nothing switches a feature on.
  [[nodiscard]] NoluConfig with_cache_prefetch_env_overrides() &&;
  [[nodiscard]] NoluConfig with_cache_prefetch_env_overrides(const EnvLookup& env) &&;

  // The gRPC endpoint: the explicit one unchanged; otherwise the ASCII
  // origin of `api_base_url` (scheme://host[:port], default ports dropped,
  // "null" for opaque origins); for a text that is no absolute URL, the text
  // without its trailing "/" characters.
  [[nodiscard]] std::string vcs_url() const;

  // The organisation layout mounts resolve in.
  [[nodiscard]] Result<std::string, LayoutConfigError> layout_org() const;

  // Validates the layout, if any, then the organisation choice.
  [[nodiscard]] Result<void, LayoutConfigError> validate_layout() const;
  // Refuses a configured directory that another user could tamper with
  // (platform::sys::check_private_directory): the disk cache's path and the
  // write-back buffer's directory, when set. The default buffer directory
  // is never used as it is (a private temporary directory, or "wal" inside
  // the cache directory, replaces it).
  [[nodiscard]] Result<void, platform::Fault> validate_directories() const;

  friend bool operator==(const NoluConfig&, const NoluConfig&) = default;

 private:
  static std::uint32_t default_uid() noexcept;
  static std::uint32_t default_gid() noexcept;
};

}  // namespace nolu::core

template <>
struct fmt::formatter<nolu::core::LayoutConfigError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::core::LayoutConfigError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
