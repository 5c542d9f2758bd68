#pragma once
// What the data layer keeps of a service `Change` record when it installs
// that change as a repository's checkout: opening a repository, creating a
// change and publishing a created checkout all split the reply this way.
#include <cstdint>
#include <optional>

#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"

namespace nolu::vcs {
struct Change;
}

namespace nolu::core {

struct CheckoutParts {
  vcs::ChangeId change_id{};
  // The change's position in its evolution log.
  std::uint64_t evolog_id = 0;
  vcs::CommitOid commit_id{};
  // The current commit's root tree, only when the reply carried the commit
  // record with its tree id.
  std::optional<vcs::TreeOid> tree_id{};
  bool conflicted = false;

  friend bool operator==(const CheckoutParts&, const CheckoutParts&) = default;
};

// Splits a change record. The commit id is the embedded commit record's id
// when present, else `current_commit_oid`. A record without an id is the
// internal error "change has no id"; one with no commit id at all is the
// internal error "missing field in server response". Pure; any thread.
[[nodiscard]] Result<CheckoutParts, DataError> checkout_parts(
    vcs::Change change, platform::SourceLoc loc = platform::SourceLoc::current());

}  // namespace nolu::core
