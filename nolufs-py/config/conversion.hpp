#pragma once
// The plain records the Python configuration classes hold, and their
// conversion into the core configuration. Python-free: the binding copies a
// configuration object into these records under the interpreter lock, and
// the conversion runs later, in the task that connects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "layout/layout.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/vcs/rev.hpp"

namespace nolu::py {

struct RepoConfigRecord {
  std::string name;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
  std::optional<bool> read_only;  // None and False both mean writable

  friend bool operator==(const RepoConfigRecord&, const RepoConfigRecord&) = default;
};

struct DiskCacheConfigRecord {
  std::string path;
  std::optional<std::uint64_t> max_size_bytes;    // none: the registry chooses
  std::optional<std::uint64_t> block_size_bytes;  // none: the core default

  friend bool operator==(const DiskCacheConfigRecord&, const DiskCacheConfigRecord&) = default;
};

// Which repositories to mount, as given: nothing, the text "all", or names.
struct MountAll {
  friend bool operator==(const MountAll&, const MountAll&) = default;
};
using MountedReposInput = std::variant<std::monostate, MountAll, std::vector<std::string>>;

struct NoluConfigRecord {
  std::string org;
  platform::SecretString api_key;
  std::vector<RepoConfigRecord> repos;
  std::optional<std::string> layout;
  MountedReposInput mounted_repos;
  std::optional<DiskCacheConfigRecord> disk_cache;
  std::optional<std::string> api_base_url;
  std::optional<std::string> vcs_url;

  friend bool operator==(const NoluConfigRecord&, const NoluConfigRecord&) = default;
};

// A `mounted_repos` text: exactly "all", or the error message that suggests
// the one-element list.
[[nodiscard]] Result<MountAll, std::string> parse_mounted_repos_text(std::string_view text);

// The layout text read as a layout document and structurally validated; the
// error is the ValueError's message ("layout must be a valid LayoutSpec JSON
// document: {reader's fault}", or the layout error's own message).
[[nodiscard]] Result<core::LayoutSpec, std::string> parse_validated_layout(std::string_view text);

// The revision of a bookmark and a change id; the error is the message of
// vcs::parse_rev's error.
[[nodiscard]] Result<std::optional<vcs::Rev>, std::string> parse_rev(std::optional<std::string> bookmark,
                                                                    std::optional<std::string> change_id);

// The core configuration: one organisation with the API key, the
// repositories' options and the mounted set; the cache and prefetch
// switches of the environment (`env`) applied; the disk cache, the REST base
// URL (one trailing "/v1" removed), the gRPC endpoint and the layout when
// given. The first failure (the layout, then each repository's revision in
// order, then a setting that cannot work: a name that cannot name an
// organisation, repository or bookmark, an API key no request header can
// carry, an empty disk cache path or one holding NUL, endpoints that are no
// usable URLs) is returned as the ValueError's message, naming the field.
[[nodiscard]] Result<core::NoluConfig, std::string> to_core_config(NoluConfigRecord record,
                                                                  const core::EnvLookup& env);
[[nodiscard]] Result<core::NoluConfig, std::string> to_core_config(NoluConfigRecord record);

}  // namespace nolu::py
