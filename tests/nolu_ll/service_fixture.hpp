#pragma once
// Layers whose organisation "acme" (key "k1") is served by the fake service
// over loopback; the fake's own fixture seeds acme/widgets.
#include <gtest/gtest.h>

#include <string>

#include "fake_env.hpp"
#include "ll_fixture.hpp"

namespace nolu::core::test {

class ServiceLayerTest : public sdk::test::VcsFakeTest {
 protected:
  NoluConfig config() const {
    NoluConfig c;
    const std::string rest = fake_->rest_base_url();
    c.api_base_url = rest.substr(0, rest.size() - std::string("/v1").size());
    c.vcs_url_override = fake_->grpc_endpoint();
    c.prefetch_enabled = false;
    c.orgs.push_back(OrgConfig{"acme", platform::SecretString("k1"), {RepoOptions{"widgets", std::nullopt, true}},
                               MountedRepos::all()});
    return c;
  }
};

}  // namespace nolu::core::test
