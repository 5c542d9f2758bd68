#pragma once
// The data layer's test access for its benchmarks: files a repository's
// state the way a loading operation would, without a service.
#include <memory>
#include <string>
#include <utility>

#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

struct NoluDataTestAccess {
  static void insert_state(NoluData& data, std::string id, std::shared_ptr<sdk::VcsClient> client) {
    (void)data.loaded_.insert_new(RepositoryRef::Id{std::move(id)}, std::move(client), RepoState{});
  }
};

}  // namespace nolu::core
