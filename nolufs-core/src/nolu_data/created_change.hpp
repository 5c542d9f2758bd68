#pragma once
// What creating a change hands back: the created change alone, or the
// created change installed as the repository's checkout.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/checkout_transition.hpp"
#include "nolu_data/write_handle/checkout_parts.hpp"
#include "nolu_data/write_handle/write_handle.hpp"

namespace nolu::core {

// A change created on the service and left alone: the repository's
// checkout, conflict map and watermark are as they were.
struct CreatedChange {
  CheckoutParts parts;
  friend bool operator==(const CreatedChange&, const CreatedChange&) = default;
};

// NoluData::new_change's two outcomes: created only, or created and checked
// out (the state still write-locked in the result).
using NewChangeOutcome = std::variant<CreatedChange, CheckoutTransitionResult>;

// Everything installing a created change needs, complete: the creation
// reply's parts, re-read from the service when the change is conflicted
// (the creation reply carries no conflict list), and a root tree fetched
// through the commit when the reply had none.
struct CreatedCheckoutMetadata {
  std::vector<sdk::ConflictInfo> conflicts;
  vcs::ChangeId change_id{};
  std::uint64_t evolog_id = 0;
  vcs::CommitOid commit_id{};
  vcs::TreeOid root_tree_id{};
  std::uint64_t last_op_id = 0;

  friend bool operator==(const CreatedCheckoutMetadata&, const CreatedCheckoutMetadata&) = default;
};

}  // namespace nolu::core
