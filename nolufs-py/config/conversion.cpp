#include "config/conversion.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace nolu::py {

Result<MountAll, std::string> parse_mounted_repos_text(std::string_view text) {
  if (text == "all") return MountAll{};
  return make_unexpected(fmt::format(
      "mounted_repos string must be 'all'; got '{0}'. To mount a single named repo, pass ['{0}'] instead.", text));
}

Result<core::LayoutSpec, std::string> parse_validated_layout(std::string_view text) {
  auto spec = core::parse_layout_json(text);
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
  std::optional<core::LayoutSpec> layout;
  if (record.layout) layout = NOLU_TRY(parse_validated_layout(*record.layout));

  std::vector<core::RepoOptions> repos;
  repos.reserve(record.repos.size());
  for (auto& repo : record.repos) {
    auto rev = NOLU_TRY(parse_rev(std::move(repo.bookmark), std::move(repo.change_id)));
    repos.push_back(core::RepoOptions{std::move(repo.name), std::move(rev), repo.read_only == true});
  }

  core::MountedRepos mounted = core::MountedRepos::all();
  if (auto* names = std::get_if<std::vector<std::string>>(&record.mounted_repos); names && !names->empty()) {
    mounted = core::MountedRepos::only(core::MountedRepos::Names(names->begin(), names->end()));
  }

  core::OrgConfig org{std::move(record.org), std::move(record.api_key), std::move(repos), std::move(mounted)};
  std::vector<core::OrgConfig> orgs;
  orgs.push_back(std::move(org));
  core::NoluConfig config =
      core::NoluConfig::defaults().with_orgs(std::move(orgs)).with_cache_prefetch_env_overrides(env);

  if (record.disk_cache) {
    auto& disk = *record.disk_cache;
    if (disk.block_size_bytes) {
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
