// Tree listing: cache first, one load per tree id at a time, the service's
// ListTree pages with the subtree listings it bundles.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/page_tokens.hpp"
#include "nolu/sdk/paginate.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/empty_root.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/store_detail.hpp"
#include "types/entry_name.hpp"

namespace nolu::core {

namespace {

using store_detail::object_key;

// Every page of one listing, in page order, with the first bundle any page
// carried.
struct TreePages {
  std::vector<vcs::TreeEntry> entries;
  std::optional<vcs::TreeBundle> bundle;
};

// Lists `tree` page by page until a page comes back without a next token.
// Only the first page (asked with the empty token) carries the prefetch
// depth. A service that answers a page with a token this listing already
// followed (the one it was asked with, or an earlier one in a cycle) would
// have this loop ask for the same pages for ever, so such an answer ends
// the listing with INTERNAL, as the other paged listings do.
platform::Task<Result<TreePages, sdk::VcsError>> fetch_tree_pages(const sdk::VcsClient& client,
                                                                 const vcs::TreeOid& tree) {
  TreePages out;
  vcs::Bytes token;
  sdk::PageTokens followed;
  (void)followed.first_time(token);
  while (true) {
    const std::uint32_t depth = token.empty() ? NoluData::kTreePrefetchDepth : 0;
    NOLU_CO_AWAIT_TRY(auto page, client.list_tree_with_prefetch(tree, std::move(token), NoluData::kTreePageSize, depth));
    if (out.entries.empty()) {
      out.entries = std::move(page.entries);
    } else {
      out.entries.insert(out.entries.end(), std::make_move_iterator(page.entries.begin()),
                         std::make_move_iterator(page.entries.end()));
    }
    if (!out.bundle && page.tree_bundle) out.bundle = std::move(page.tree_bundle);
    if (page.next_page_token.empty()) co_return out;
    if (!followed.first_time(page.next_page_token)) {
      co_return make_unexpected(sdk::VcsError::grpc(
          sdk::Status(sdk::StatusCode::INTERNAL, std::string(sdk::kRepeatedPageTokenMessage))));
    }
    token = std::move(page.next_page_token);
  }
}

// The listing of one tree's entries, converted one at a time straight into
// its compact form, without those whose names cannot be one path component
// or repeat an earlier entry's (the first one stays): such an entry would
// alias its parent or another file, here and in the paths sent back to the
// service. One WARN per listing counts them.
Result<TreeList, TreeEntryConversionError> convert_listing(std::vector<vcs::TreeEntry>&& entries,
                                                           const vcs::TreeOid& tree, std::string_view org,
                                                           std::string_view repo) {
  std::size_t name_bytes = 0;
  for (const vcs::TreeEntry& entry : entries) name_bytes += entry.name.size();
  // Room for every name: the names the check holds views of never move.
  TreeListing::Builder out(entries.size(), name_bytes);
  ListingNames names(entries.size());
  for (vcs::TreeEntry& entry : entries) {
    if (!names.admissible(entry.name)) continue;
    auto converted = TreeEntry::try_from(std::move(entry));
    if (!converted) return make_unexpected(std::move(converted).error());
    names.admit(out.add(*converted));
  }
  if (names.refused() > 0) {
    NOLU_WARN(kDataLogTarget, "skipped tree entries whose names cannot be file names, or repeat an earlier one",
              log::field("tree", tree.to_string()), log::field("org", org), log::field("repo", repo),
              log::field("skipped", names.refused()));
  }
  return std::move(out).finish();
}

const TreeList& empty_tree_list() {
  static const TreeList empty = std::make_shared<const TreeListing>();
  return empty;
}

void log_tree_hit(bool coalesced) {
  if (coalesced) {
    NOLU_DEBUG(kDataLogTarget, "tree cache hit", log::field("cache", "tree"), log::field("hit", true),
               log::field("coalesced", true));
  } else {
    NOLU_DEBUG(kDataLogTarget, "tree cache hit", log::field("cache", "tree"), log::field("hit", true));
  }
}

}  // namespace

platform::Task<Result<std::vector<TreeEntry>, DataError>> NoluData::list_tree(std::string org, std::string repo,
                                                                             vcs::TreeOid tree) {
  NOLU_CO_AWAIT_TRY(auto shared, list_tree_shared(std::move(org), std::move(repo), tree));
  co_return shared->to_vector();
}

platform::Task<Result<TreeList, DataError>> NoluData::list_tree_shared(std::string org, std::string repo,
                                                                      vcs::TreeOid tree) {
  // Git's empty tree lists nothing by definition: no cache, no lock, no
  // repository, no call.
  if (tree == kEmptyTreeOid) co_return empty_tree_list();

  std::optional<log::Span> span;
  store_detail::enter_object_span(span, log::Level::Debug, kDataLogTarget, "NoluData::list_tree", org, repo, tree);
  ObjectKey key = object_key(tree);

  // A hit takes no lock: the memory tier, a listing the cache declined,
  // then the disk tier.
  if (std::optional<TreeList> in_memory = memory_tree(key)) co_return std::move(*in_memory);
  std::optional<TreeList> hit = co_await cached_tree(key);
  if (hit) {
    stats_.tree_hits.fetch_add(1, std::memory_order_relaxed);
    log_tree_hit(false);
    co_return std::move(*hit);
  }

  // One load per tree id: whoever waited here while another caller loaded
  // the tree finds the listing now.
  platform::KeyedMutexGuard load = co_await lock_tree_load(tree);
  hit = held_trees_.get(key);
  if (!hit) hit = co_await cached_tree(key);
  if (hit) {
    stats_.tree_hits.fetch_add(1, std::memory_order_relaxed);
    log_tree_hit(true);
    co_return std::move(*hit);
  }
  stats_.tree_misses.fetch_add(1, std::memory_order_relaxed);
  NOLU_DEBUG(kDataLogTarget, "tree cache miss, fetching from VCS", log::field("cache", "tree"),
             log::field("hit", false));
  co_return co_await fetch_tree(org, repo, tree, std::move(key));
}

std::optional<TreeList> NoluData::list_tree_in_memory(std::string_view org, std::string_view repo,
                                                     const vcs::TreeOid& tree) {
  if (tree == kEmptyTreeOid) return empty_tree_list();
  std::optional<log::Span> span;
  store_detail::enter_object_span(span, log::Level::Debug, kDataLogTarget, "NoluData::list_tree", org, repo, tree);
  return memory_tree(object_key(tree));
}

std::optional<TreeList> NoluData::memory_tree(const ObjectKey& key) {
  std::optional<TreeList> hit;
  if (key.size() == vcs::TreeOid{}.value.size()) {
    vcs::TreeOid tree;
    std::copy(key.begin(), key.end(), tree.value.begin());
    hit = local_trees_.get(tree);
  }
  if (!hit) hit = bundle_.tree_cache().get_memory(key);
  if (!hit) hit = held_trees_.get(key);
  if (hit) {
    stats_.tree_hits.fetch_add(1, std::memory_order_relaxed);
    log_tree_hit(false);
  }
  return hit;
}

platform::Task<Result<TreeList, DataError>> NoluData::fetch_tree(const std::string& org, const std::string& repo,
                                                                const vcs::TreeOid& tree, ObjectKey key) {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());

  auto pages = co_await fetch_tree_pages(*entry->client, tree);
  // From here to the end nothing suspends.
  if (!pages) {
    co_return make_unexpected(store_detail::object_call_failed("list_tree", tree, org, repo, std::move(pages).error()));
  }
  if (pages->bundle) {
    if (auto cached = cache_tree_bundle(std::move(*pages->bundle), org, repo); !cached) {
      co_return make_unexpected(std::move(cached).error());
    }
  }
  auto converted = convert_listing(std::move(pages->entries), tree, org, repo);
  if (!converted) co_return make_unexpected(DataError::internal(converted.error()));

  TreeList list = std::move(*converted);
  const TreeCache& cache = bundle_.tree_cache();
  cache.insert(key, list);
  if (!store_detail::cache_keeps(cache, key, TreeCacheTraits::weigh(list))) held_trees_.put(std::move(key), list);
  co_return list;
}

platform::Task<std::optional<TreeList>> NoluData::cached_tree(ObjectKey key) const {
  // The engine logs a failing disk read itself and reports it as a miss.
  co_return co_await bundle_.tree_cache().get(key);
}

Result<void, DataError> NoluData::cache_tree_bundle(vcs::TreeBundle bundle, std::string_view org,
                                                   std::string_view repo) const {
  const TreeCache& cache = bundle_.tree_cache();
  for (vcs::BundledTree& bundled : bundle.trees) {
    if (!bundled.tree_oid) {
      NOLU_WARN(kDataLogTarget, "tree bundle contained a tree without an OID");
      continue;
    }
    auto converted = convert_listing(std::move(bundled.entries), *bundled.tree_oid, org, repo);
    if (!converted) return make_unexpected(DataError::internal(converted.error()));
    cache.insert(object_key(*bundled.tree_oid), std::move(*converted));
  }
  return {};
}

void NoluData::hold_local_trees(std::string_view org, std::string_view repo,
                                std::vector<std::pair<vcs::TreeOid, std::vector<TreeEntry>>> listings) {
  std::vector<std::pair<vcs::TreeOid, TreeList>> shared;
  shared.reserve(listings.size());
  for (auto& [tree, entries] : listings) shared.emplace_back(tree, TreeListing::make(entries));
  local_trees_.hold(fmt::format("{}/{}", org, repo), std::move(shared));
}

void NoluData::release_local_trees(std::string_view org, std::string_view repo) {
  const TreeCache& cache = bundle_.tree_cache();
  for (auto& [tree, listing] : local_trees_.release(fmt::format("{}/{}", org, repo))) {
    cache.insert(object_key(tree), std::move(listing));
  }
}

bool NoluData::cache_tree_if_its_own(const vcs::TreeOid& tree, std::vector<TreeEntry> entries) const {
  sort_in_git_order(entries);
  if (git_tree_id_of(entries) != tree) return false;
  bundle_.tree_cache().insert(object_key(tree), TreeListing::make(entries));
  return true;
}

}  // namespace nolu::core
