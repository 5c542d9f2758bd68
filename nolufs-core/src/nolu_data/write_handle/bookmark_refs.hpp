#pragma once
// Reading a repository's bookmarks from the service: the refs under
// "refs/heads/", all pages followed.
#include <string>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/error.hpp"

namespace nolu::vcs {
struct RefInfo;
}
namespace nolu::sdk {
class VcsClient;
}

namespace nolu::core {

// Every ref under "refs/heads/", every page, in the service's order; a
// failed page is DataError::Sdk {"list_refs", resource}.
[[nodiscard]] platform::Task<Result<std::vector<vcs::RefInfo>, DataError>> list_bookmark_refs(
    const sdk::VcsClient& client, std::string resource);

}  // namespace nolu::core
