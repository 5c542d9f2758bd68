#pragma once
// What the benchmarks over the fake service share: the layer's
// configuration for organisation "acme" (key "k1") served by it, with
// prefetching off, how a benchmark's setup gives up, and one change made
// through the change writer alone (the reference of the layer's tracked
// mutations: one ApplyOps, one SnapshotChange).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu/testing/fake_service.hpp"

namespace nolu::core::bench {

[[noreturn]] inline void setup_failed(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  std::abort();
}

inline NoluConfig acme_config(const nolu::testing::FakeService& fake) {
  NoluConfig c;
  const std::string rest = fake.rest_base_url();
  c.api_base_url = rest.substr(0, rest.size() - std::string("/v1").size());
  c.vcs_url_override = fake.grpc_endpoint();
  c.prefetch_enabled = false;
  c.orgs.push_back(OrgConfig{"acme", platform::SecretString("k1"), {}, MountedRepos::all()});
  return c;
}

// `op` is called with the write guard and gives the task of its change.
template <class Op>
platform::Task<bool> raw_change(NoluData& data, const std::string& repo, Op op) {
  auto handle = co_await data.writeable("acme", repo);
  if (!handle) co_return false;
  auto guard = co_await std::move(*handle).lock_write();
  if (!guard) co_return false;
  auto update = co_await op(*guard);
  co_return update.has_value();
}

}  // namespace nolu::core::bench
