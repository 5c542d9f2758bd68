#pragma once
// How the data layer reads a failed REST call.
#include "nolu/sdk/error.hpp"

namespace nolu::core {

// Whether the service answered 404: the organisation or repository asked
// about does not exist (as opposed to a failure worth reporting as one).
[[nodiscard]] inline bool is_rest_not_found(const sdk::RestError& error) noexcept {
  return error.kind() == sdk::RestError::Kind::ClientError && error.status() == 404;
}

}  // namespace nolu::core
