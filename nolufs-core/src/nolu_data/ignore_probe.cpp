// The ignore rules of each repository: one tracker per repository key, fed
// one directory at a time from its ".gitignore" and ".noluignore" blobs.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/vcs/wire.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/store_detail.hpp"

namespace nolu::core {

namespace {

// Read in this order: a directory's ".noluignore" lines come after its
// ".gitignore" lines, so they win where both speak of a path.
constexpr std::array<std::string_view, 2> kIgnoreFileNames = {".gitignore", ".noluignore"};
// A larger ignore file is not read at all (git skips such files too): its
// rules would cost more than any directory is worth.
constexpr std::uint64_t kMaxIgnoreFileBytes = 100ULL * 1024 * 1024;

}  // namespace

bool NoluData::is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const {
  std::optional<log::Span> span;
  store_detail::enter_span(span, log::Level::Debug, kDataLogTarget, "NoluData::is_ignored", [&] {
    return std::vector<log::Field>{log::field("org", org), log::field("repo", repo), log::field("path", path),
                                   log::field("is_dir", is_dir)};
  });
  return ignored_by_tracker(keys_.repository_key(org, repo), path, is_dir);
}

bool NoluData::is_ignored(const RepositoryRef& key, std::string_view path, bool is_dir) const {
  std::optional<log::Span> span;
  store_detail::enter_span(span, log::Level::Debug, kDataLogTarget, "NoluData::is_ignored", [&] {
    return std::vector<log::Field>{log::field("repo_key", key.debug_string()), log::field("path", path),
                                   log::field("is_dir", is_dir)};
  });
  return ignored_by_tracker(key, path, is_dir);
}

bool NoluData::ignored_by_tracker(const RepositoryRef& key, std::string_view path, bool is_dir) const {
  // Until a probe made the repository's tracker, nothing in it is ignored,
  // not even what the global rules name.
  return ignore_trackers_.read(key, [&](const std::shared_ptr<IgnoreTracker>* tracker) {
    return tracker != nullptr && (*tracker)->is_ignored(path, is_dir);
  });
}

bool NoluData::ignore_files_probed(const RepositoryRef& key, std::string_view dir_path) const {
  return ignore_trackers_.read(key, [&](const std::shared_ptr<IgnoreTracker>* tracker) {
    return tracker != nullptr && (*tracker)->is_probed(dir_path);
  });
}

std::shared_ptr<IgnoreTracker> NoluData::get_or_create_ignore_tracker(std::string_view org, std::string_view repo) {
  std::optional<log::Span> span;
  store_detail::enter_span(span, log::Level::Debug, kDataLogTarget, "NoluData::get_or_create_ignore_tracker", [&] {
    return std::vector<log::Field>{log::field("org", org), log::field("repo", repo)};
  });
  RepositoryRef key = keys_.repository_key(org, repo);
  if (auto found = ignore_trackers_.get(key)) return std::move(*found);
  return ignore_trackers_.update(std::move(key), [&](auto& slot) {
    if (slot.occupied()) return slot.value();
    return slot.set(std::make_shared<IgnoreTracker>(global_ignore_));
  });
}

void NoluData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  std::optional<log::Span> span;
  store_detail::enter_span(span, log::Level::Debug, kDataLogTarget, "NoluData::clear_ignore_tracker", [&] {
    return std::vector<log::Field>{log::field("org", org), log::field("repo", repo)};
  });
  // The tracker dies with its last holder; a probe still running finishes
  // into it and its work is lost.
  (void)ignore_trackers_.remove(keys_.repository_key(org, repo));
}

platform::Task<void> NoluData::probe_ignore_files(std::string org, std::string repo, std::string dir_path,
                                                  std::span<const TreeEntry> entries) {
  const TreeListing listing(entries);
  co_await probe_ignore_files(std::move(org), std::move(repo), std::move(dir_path), listing);
}

platform::Task<void> NoluData::probe_ignore_files(std::string org, std::string repo, std::string dir_path,
                                                  const TreeListing& entries) {
  std::optional<log::Span> span;
  store_detail::enter_span(span, log::Level::Debug, kDataLogTarget, "NoluData::probe_ignore_files", [&] {
    return std::vector<log::Field>{log::field("org", org), log::field("repo", repo), log::field("dir_path", dir_path)};
  });
  std::shared_ptr<IgnoreTracker> tracker = get_or_create_ignore_tracker(org, repo);
  if (tracker->is_probed(dir_path)) co_return;

  std::string combined;
  for (std::string_view name : kIgnoreFileNames) {
    const std::optional<TreeEntryRef> entry = entries.find(name);
    if (!entry) continue;
    // A directory or a conflicted file of that name holds no rules.
    const vcs::BlobOid* blob = entry->oid.as_blob();
    if (blob == nullptr) continue;
    if (entry->size > kMaxIgnoreFileBytes) {
      NOLU_WARN(kDataLogTarget, "ignore file too large, skipping", log::field("name", name),
                log::field("dir_path", dir_path), log::field("size", entry->size),
                log::field("limit", kMaxIgnoreFileBytes));
      continue;
    }
    auto bytes = co_await read_blob(org, repo, *blob, 0, 0);
    if (!bytes) {
      NOLU_WARN(kDataLogTarget, "failed to read ignore blob", log::Field{"err", bytes.error().debug_string()},
                log::field("name", name), log::field("dir_path", dir_path));
      continue;
    }
    if (!vcs::is_valid_utf8(*bytes)) {
      NOLU_WARN(kDataLogTarget, "non-utf8 ignore blob, skipping", log::Field{"err", "invalid UTF-8"},
                log::field("name", name), log::field("dir_path", dir_path));
      continue;
    }
    if (!combined.empty()) combined += '\n';
    combined.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  if (combined.empty()) {
    tracker->mark_probed(dir_path);
    co_return;
  }
  NOLU_DEBUG(kDataLogTarget, "loaded per-dir ignore rules", log::field("dir_path", dir_path),
             log::field("bytes", combined.size()));
  tracker->set_rules(dir_path, combined);
}

}  // namespace nolu::core
