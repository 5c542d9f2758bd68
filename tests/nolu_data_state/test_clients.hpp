#pragma once
// Service clients for tests that never make a call: building a client opens
// no connection, so an unroutable endpoint is fine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nolu/sdk/client.hpp"
#include "nolu/sdk/vcs_client.hpp"

namespace nolu::core::test {

inline sdk::NoluClient offline_client(std::string base = "http://127.0.0.1:9/v1") {
  auto built = sdk::NoluClient::builder().with_base_url(std::move(base)).build();
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

inline std::shared_ptr<sdk::VcsClient> offline_vcs(std::string repo_id) {
  const sdk::NoluClient org = offline_client();
  return sdk::VcsClient::create(org.channel(), org.api_key(), std::move(repo_id), org.retry());
}

}  // namespace nolu::core::test
