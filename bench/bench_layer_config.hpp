#pragma once
// What the benchmarks over the fake service share: the layer's
// configuration for organisation "acme" (key "k1") served by it, with
// prefetching off, and how a benchmark's setup gives up.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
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

}  // namespace nolu::core::bench
