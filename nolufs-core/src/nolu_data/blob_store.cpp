// Blob reading: whole blobs fetched once and cached, ranges cut from them;
// the prefetcher's fetch into the same cache.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hybrid_cache/value_bytes.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/store_detail.hpp"

namespace nolu::core {

namespace {

using store_detail::object_key;

// Bytes [offset, offset + length) of `whole`, clipped to its end; length 0,
// or a sum past 2^64, reads to the end.
vcs::Bytes cut_range(const platform::SharedBytes& whole, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = whole.size();
  if (offset >= size) return {};
  // offset + length <= size exactly when length <= size - offset, which
  // cannot overflow.
  const std::uint64_t end = (length != 0 && length <= size - offset) ? offset + length : size;
  return vcs::Bytes(whole.data() + offset, whole.data() + end);
}

}  // namespace

platform::Task<Result<vcs::Bytes, DataError>> NoluData::read_blob(std::string org, std::string repo,
                                                                 vcs::BlobOid blob, std::uint64_t offset,
                                                                 std::uint64_t length,
                                                                 std::optional<std::uint64_t> blob_size) {
  std::optional<log::Span> span;
  store_detail::enter_span(span, log::Level::Debug, kDataLogTarget, "NoluData::read_blob", [&] {
    return std::vector<log::Field>{log::field("org", org), log::field("repo", repo), log::field("offset", offset),
                                   log::field("length", length), log::field("oid_hex", blob.to_string())};
  });
  const BlobCache& cache = bundle_.blob_cache();
  ObjectKey key = object_key(blob);

  // The memory tier, a blob the cache declined, then the disk tier (the
  // only step that suspends).
  std::optional<platform::SharedBytes> whole = cache.get_memory(key);
  if (!whole) whole = held_blobs_.get(key);
  if (!whole) whole = co_await cache.get(key);
  if (whole) {
    stats_.blob_hits.fetch_add(1, std::memory_order_relaxed);
    NOLU_DEBUG(kDataLogTarget, "blob cache hit", log::field("cache", "blob"), log::field("hit", true),
               log::field("blob_len", whole->size()));
  } else {
    stats_.blob_misses.fetch_add(1, std::memory_order_relaxed);
    NOLU_DEBUG(kDataLogTarget, "blob cache miss, fetching from VCS", log::field("cache", "blob"),
               log::field("hit", false));
    NOLU_CO_AWAIT_TRY(auto fetched, fetch_blob(org, repo, blob, std::move(key), true, blob_size));
    whole = std::move(fetched);
  }
  vcs::Bytes range = cut_range(*whole, offset, length);
  stats_.blob_bytes_served.fetch_add(range.size(), std::memory_order_relaxed);
  co_return range;
}

platform::Task<Result<std::optional<std::uint64_t>, DataError>> NoluData::prefetch_blob(
    std::string org, std::string repo, vcs::BlobOid blob, std::optional<std::uint64_t> blob_size) {
  std::optional<log::Span> span;
  store_detail::enter_object_span(span, log::Level::Trace, kDataLogTarget, "NoluData::prefetch_blob", org, repo, blob);
  const BlobCache& cache = bundle_.blob_cache();
  ObjectKey key = object_key(blob);
  if (cache.get_memory(key)) co_return std::optional<std::uint64_t>{};
  if (co_await cache.get(key)) co_return std::optional<std::uint64_t>{};
  // A blob the cache declines is not held: nobody is reading it.
  NOLU_CO_AWAIT_TRY(auto fetched, fetch_blob(org, repo, blob, std::move(key), false, blob_size));
  co_return std::optional<std::uint64_t>(fetched.size());
}

platform::Task<Result<platform::SharedBytes, DataError>> NoluData::fetch_blob(const std::string& org,
                                                                             const std::string& repo,
                                                                             const vcs::BlobOid& blob, ObjectKey key,
                                                                             bool hold_if_declined,
                                                                             std::optional<std::uint64_t> blob_size) {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  // Offset 0 and length 0 ask for the whole blob, whatever range the read
  // wants: every later range is then a hit. A known size is the most it
  // may hold.
  auto got = co_await entry->client->get_blob(blob, 0, 0, blob_size);
  if (!got) co_return make_unexpected(store_detail::object_call_failed("get_blob", blob, org, repo, std::move(got).error()));

  // Held as the cache keeps values: without spare capacity the cache
  // would not count, and where evicting it gives its memory back.
  platform::SharedBytes bytes = hybrid_cache::value_bytes(std::move(*got));
  stats_.blob_bytes_fetched.fetch_add(bytes.size(), std::memory_order_relaxed);
  const BlobCache& cache = bundle_.blob_cache();
  cache.insert(key, bytes);
  if (hold_if_declined && !store_detail::cache_keeps(cache, key, bytes.size())) {
    held_blobs_.put(std::move(key), bytes);
  }
  co_return bytes;
}

}  // namespace nolu::core
