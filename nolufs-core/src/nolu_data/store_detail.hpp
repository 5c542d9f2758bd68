#pragma once
// Pieces the tree and blob store's sources share: cache keys, the test of
// whether a cache kept what was inserted, and spans built only when someone
// listens (their fields cost allocations on the hit path).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/cache/cache_types.hpp"
#include "nolu_data/error.hpp"

namespace nolu::core::store_detail {

// The cache key of an object: its 20 raw id bytes.
template <class K>
[[nodiscard]] ObjectKey object_key(const vcs::ObjectOid<K>& oid) {
  return ObjectKey(oid.value.begin(), oid.value.end());
}

// A failed call about one object: DataError::Sdk {op, "{id hex} in
// {org}/{repo}"}.
template <class K>
[[nodiscard]] DataError object_call_failed(std::string_view op, const vcs::ObjectOid<K>& oid, std::string_view org,
                                           std::string_view repo, sdk::VcsError error) {
  return DataError(ErrorWithContext{SdkContext{op, fmt::format("{} in {}/{}", oid.to_string(), org, repo)},
                                    sdk::SdkError(std::move(error))});
}

// Whether `cache` holds on to a value of `weight` just inserted under
// `key`: its memory tier has it, or a disk tier large enough will have it
// (queued writes are read before the disk).
template <class Cache>
[[nodiscard]] bool cache_keeps(const Cache& cache, const ObjectKey& key, std::uint64_t weight) {
  if (cache.get_memory(key)) return true;
  return cache.has_disk_tier() && weight <= cache.disk_capacity();
}

// Enters a span in `slot` when events at `level` are delivered anywhere;
// `fields` (a callable returning the field list) runs only then.
template <class Fields>
void enter_span(std::optional<log::Span>& slot, log::Level level, std::string_view target, std::string_view name,
                Fields&& fields) {
  if (log::enabled(level)) slot.emplace(level, target, std::string(name), std::forward<Fields>(fields)());
}

// The span of an operation on one object: {org, repo, oid_hex}.
template <class K>
void enter_object_span(std::optional<log::Span>& slot, log::Level level, std::string_view target,
                       std::string_view name, std::string_view org, std::string_view repo,
                       const vcs::ObjectOid<K>& oid) {
  enter_span(slot, level, target, name, [&] {
    return std::vector<log::Field>{log::field("org", org), log::field("repo", repo),
                                   log::field("oid_hex", oid.to_string())};
  });
}

}  // namespace nolu::core::store_detail
