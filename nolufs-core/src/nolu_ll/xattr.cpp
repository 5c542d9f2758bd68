#include "nolu_ll/xattr.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

int xattr_errno(const sdk::VcsError& error) noexcept {
  const auto code = error.code();
  if (!code) return E2BIG;  // payload too large
  switch (*code) {
    case sdk::StatusCode::INVALID_ARGUMENT:
      return EINVAL;
    case sdk::StatusCode::NOT_FOUND:
      return ENODATA;
    case sdk::StatusCode::ALREADY_EXISTS:
      return EEXIST;
    case sdk::StatusCode::PERMISSION_DENIED:
    case sdk::StatusCode::UNAUTHENTICATED:
      return EPERM;
    case sdk::StatusCode::OUT_OF_RANGE:
      return E2BIG;
    default:
      return EIO;
  }
}

namespace {

// The service's answer as the layer reports it. (Unwrapped outside the
// coroutine: g++ 12 misjudges destroying the nested results in its frame.)
Result<XattrMap, LLError> stored_xattrs(Result<Result<XattrMap, sdk::VcsError>, DataError>&& got) {
  if (!got) return make_unexpected(LLError(std::move(got).error()));
  if (!*got) return make_unexpected(LLError(LLError::Posix{xattr_errno(got->error())}));
  return std::move(**got);
}

}  // namespace

platform::Task<Result<XattrMap, LLError>> NoluLL::getxattrs_all(Ino addr) const {
  Result<XattrMap, LLError> all = XattrMap{};
  // Outside every repository there is nothing stored to ask for.
  if (std::optional<RepoLocation> where = repo_relative_path(addr)) {
    all = stored_xattrs(co_await inner_->data->get_xattrs(std::move(where->org), std::move(where->repo),
                                                          std::move(where->path)));
  }
  if (all) {
    // The inode's own place wins over stored keys of the same names.
    if (std::optional<std::string> org = org_of(addr)) all->insert_or_assign("org", std::move(*org));
    if (std::optional<std::string> repo = repo_of(addr)) all->insert_or_assign("repo", std::move(*repo));
  }
  co_return all;
}

}  // namespace nolu::core
