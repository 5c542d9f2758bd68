#pragma once
// What the service says a checkout looks like (NoluData::working_checkout).
#include <cstdint>
#include <vector>

#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/repo_state.hpp"

namespace nolu::core {

// The checkout of a given change and commit as the service describes it.
// The caller builds its RepoState from `checkout`, records `last_op_id` as
// its client's operation watermark and installs `conflicts`.
struct WorkingCheckout {
  CheckoutSnapshot checkout;
  std::uint64_t last_op_id = 0;  // the change's last_op_id
  vcs::TreeOid root_tree_id{};
  std::vector<sdk::ConflictInfo> conflicts;  // as the service reported them
};

}  // namespace nolu::core
