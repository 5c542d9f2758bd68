/*
 * Turns the plain record of a Python NoluConfig into the core configuration, or into one message
 * saying which setting is at fault. to_core_config first checks the record's settings, then parses
 * the layout and the revisions, and finally builds the core object step by step, moving strings
 * out of the record as it goes. No Python object is touched, so it can run without the interpreter
 * lock. parse_mounted_repos_text and parse_validated_layout stand apart so that the Python classes
 * can report the same messages early.
 */
#include "config/conversion.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "nolu/platform/debug_quote.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::py {

namespace {

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and names
// with accented letters would be refused.
bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// An organisation or repository name: one directory name of the
// filesystem and one path segment of the REST API, as the service names
// them.
Result<void, std::string> check_name(std::string_view field, std::string_view name) {
  // Stays null for an acceptable name; otherwise the first reason that applies is the one
  // reported.
  const char* why = nullptr;
  if (name.empty()) {
    why = "it is empty";
  } else if (name == "." || name == "..") {
    why = "it is a dot segment";
  } else if (name.find('/') != std::string_view::npos) {
    why = "it holds '/'";
  } else if (holds_control_character(name)) {
    why = "it holds a control character";
  }
  if (why == nullptr) return {};
  return make_unexpected(fmt::format("{} {} cannot be a name: {}", field, platform::debug_quote(name), why));
}

// The settings that cannot work whatever the service says: each refused
// with the field it came from, before anything is built. What might work
// somewhere (an empty key, a plain http endpoint) is left to the service.
Result<void, std::string> check_usable(const NoluConfigRecord& record) {
  NOLU_TRY_VOID(check_name("org", record.org));
  if (auto key = sdk::check_api_key(record.api_key.expose_secret()); !key) {
    return make_unexpected("api_key cannot be used: " + key.error());
  }
  for (std::size_t i = 0; i < record.repos.size(); ++i) {
    const RepoConfigRecord& repo = record.repos[i];
    // The index goes into the field's name, so a fault in the third repository reads as
    // repos[2].name.
    NOLU_TRY_VOID(check_name(fmt::format("repos[{}].name", i), repo.name));
    // Looser than check_name: a bookmark may hold '/', and an empty one passes this test.
    if (repo.bookmark && holds_control_character(*repo.bookmark)) {
      return make_unexpected(fmt::format("repos[{}].bookmark {} cannot be a bookmark: it holds a control character", i,
                                         platform::debug_quote(*repo.bookmark)));
    }
  }
  if (const auto* names = std::get_if<std::vector<std::string>>(&record.mounted_repos)) {
    for (std::size_t i = 0; i < names->size(); ++i) {
      NOLU_TRY_VOID(check_name(fmt::format("mounted_repos[{}]", i), (*names)[i]));
    }
  }
  if (record.disk_cache) {
    // An empty path would put the caches and the write-back buffer in
    // whatever the working directory is.
    const std::string& path = record.disk_cache->path;
    // A C string ends at its first NUL, so a path holding one would name another directory once
    // handed to the system.
    const char* why = path.empty()                             ? "it is empty"
                      : path.find('\0') != std::string::npos ? "it holds a NUL character"
                                                              : nullptr;
    if (why != nullptr) {
      return make_unexpected(fmt::format("disk_cache.path {} cannot be a path: {}", platform::debug_quote(path), why));
    }
  }
  if (record.api_base_url) {
    if (auto url = sdk::check_rest_base_url(*record.api_base_url); !url) {
      return make_unexpected("api_base_url is not a usable URL (such as https://host): " + url.error());
    }
  }
  if (record.vcs_url) {
    if (auto target = sdk::grpc_target(*record.vcs_url); !target) {
      return make_unexpected("vcs_url is not a usable gRPC endpoint (a URL such as https://host:port): " +
                             target.error());
    }
  }
  return {};
}

}  // namespace

Result<MountAll, std::string> parse_mounted_repos_text(std::string_view text) {
  // The match is exact: "All" and the empty text are errors too. For "web" the message suggests
  // passing ['web'].
  if (text == "all") return MountAll{};
  return make_unexpected(fmt::format(
      "mounted_repos string must be 'all'; got '{0}'. To mount a single named repo, pass ['{0}'] instead.", text));
}

Result<core::LayoutSpec, std::string> parse_validated_layout(std::string_view text) {
  auto spec = core::parse_layout_json(text);
  // A document that cannot be read gets the prefix; one that reads but breaks a structural rule
  // keeps the layout error's own text.
  if (!spec) return make_unexpected("layout must be a valid LayoutSpec JSON document: " + spec.error().message);
  if (auto pending = spec->validate(); !pending) return make_unexpected(pending.error().to_string());
  return std::move(*spec);
}

Result<std::optional<vcs::Rev>, std::string> parse_rev(std::optional<std::string> bookmark,
                                                       std::optional<std::string> change_id) {
  auto rev = vcs::parse_rev(std::move(bookmark), std::move(change_id));
  if (!rev) return make_unexpected(rev.error().to_string());
  return std::move(*rev);
}

Result<core::NoluConfig, std::string> to_core_config(NoluConfigRecord record, const core::EnvLookup& env) {
  // Reported after the layout's and the revisions' errors.
  Result<void, std::string> usable = check_usable(record);
  std::optional<core::LayoutSpec> layout;
  if (record.layout) layout = NOLU_TRY(parse_validated_layout(*record.layout));

  std::vector<core::RepoOptions> repos;
  repos.reserve(record.repos.size());
  for (auto& repo : record.repos) {
    auto rev = NOLU_TRY(parse_rev(std::move(repo.bookmark), std::move(repo.change_id)));
    repos.push_back(core::RepoOptions{std::move(repo.name), std::move(rev), repo.read_only == true});
  }
  // The check had to run at the top, because the loop above has moved the repositories' names and
  // bookmarks out of the record; only its verdict was held back until now.
  NOLU_TRY_VOID(std::move(usable));

  // None, "all" and an empty list all end up here as every repository; an empty list does not mean
  // mounting nothing.
  core::MountedRepos mounted = core::MountedRepos::all();
  if (auto* names = std::get_if<std::vector<std::string>>(&record.mounted_repos); names && !names->empty()) {
    mounted = core::MountedRepos::only(core::MountedRepos::Names(names->begin(), names->end()));
  }

  core::OrgConfig org{std::move(record.org), std::move(record.api_key), std::move(repos), std::move(mounted)};
  std::vector<core::OrgConfig> orgs;
  orgs.push_back(std::move(org));
  // The environment is applied before the record's own settings, so a block size given in the
  // record replaces whatever is there by then.
  core::NoluConfig config =
      core::NoluConfig::defaults().with_orgs(std::move(orgs)).with_cache_prefetch_env_overrides(env);

  if (record.disk_cache) {
    auto& disk = *record.disk_cache;
    if (disk.block_size_bytes) {
      // A size below the minimum, 0 included, is raised to it without an error.
      config.cache.block_size_bytes = std::max(*disk.block_size_bytes, core::CacheConfig::kMinBlockSize);
    }
    config = std::move(config).with_disk_cache(
        disk.max_size_bytes ? core::DiskCacheConfig::enabled(std::move(disk.path), *disk.max_size_bytes)
                            : core::DiskCacheConfig::automatic(std::move(disk.path)));
  }
  if (record.api_base_url) {
    std::string url = std::move(*record.api_base_url);
    if (url.ends_with("/v1")) url.resize(url.size() - 3);
    config = std::move(config).with_api_base_url(std::move(url));
  }
  if (record.vcs_url) config = std::move(config).with_vcs_url(std::move(*record.vcs_url));
  if (layout) config = std::move(config).with_layout(std::move(*layout));
  return config;
}

Result<core::NoluConfig, std::string> to_core_config(NoluConfigRecord record) {
  return to_core_config(std::move(record), core::process_env);
}

}  // namespace nolu::py
