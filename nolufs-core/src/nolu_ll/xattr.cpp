#include "nolu_ll/xattr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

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

// "org" and "repo" are answered from the inode's own place on every read,
// so a stored value under either name could never be seen.
bool names_reserved_key(const std::vector<sdk::XattrEntry>& entries) noexcept {
  return std::any_of(entries.begin(), entries.end(),
                     [](const sdk::XattrEntry& e) { return e.name == "org" || e.name == "repo"; });
}

Result<std::uint64_t, LLError> removed_count(Result<std::vector<std::string>, sdk::VcsError>&& got) {
  if (!got) return make_unexpected(LLError(LLError::Posix{xattr_errno(got.error())}));
  return static_cast<std::uint64_t>(got->size());
}

Result<bool, LLError> cleared_flag(Result<bool, sdk::VcsError>&& got) {
  if (!got) return make_unexpected(LLError(LLError::Posix{xattr_errno(got.error())}));
  return *got;
}

}  // namespace

platform::Task<Result<std::uint64_t, LLError>> NoluLL::setxattrs(Ino addr, std::vector<sdk::XattrEntry> entries) const {
  const log::Span span(log::Level::Trace, kLLXattrTarget, "NoluLL::setxattrs",
                       {log::field("addr", addr), log::field("n_entries", entries.size())});
  if (names_reserved_key(entries)) co_return make_unexpected(LLError(LLError::Posix{EPERM}));
  std::optional<RepoLocation> where = repo_relative_path(*this, addr);
  if (!where) co_return make_unexpected(LLError(LLError::Posix{ENOTSUP}));
  // The writer orders the call with the repository's other writes.
  NOLU_CO_AWAIT_TRY(WriteHandle handle, inner_->data->writeable(std::move(where->org), std::move(where->repo)));
  co_return removed_count(co_await handle.set_xattrs(std::move(where->path), std::move(entries)));
}

platform::Task<Result<bool, LLError>> NoluLL::clearxattrs(Ino addr) const {
  const log::Span span(log::Level::Trace, kLLXattrTarget, "NoluLL::clearxattrs", {log::field("addr", addr)});
  std::optional<RepoLocation> where = repo_relative_path(*this, addr);
  if (!where) co_return make_unexpected(LLError(LLError::Posix{ENOTSUP}));
  NOLU_CO_AWAIT_TRY(WriteHandle handle, inner_->data->writeable(std::move(where->org), std::move(where->repo)));
  co_return cleared_flag(co_await handle.clear_xattrs(std::move(where->path)));
}

platform::Task<Result<XattrMap, LLError>> NoluLL::getxattrs_all(Ino addr) const {
  Result<XattrMap, LLError> all = XattrMap{};
  // Outside every repository there is nothing stored to ask for.
  if (std::optional<RepoLocation> where = repo_relative_path(*this, addr)) {
    all = stored_xattrs(co_await inner_->data->get_xattrs(std::move(where->org), std::move(where->repo),
                                                          std::move(where->path)));
  }
  if (all) {
    // The inode's own place wins over stored keys of the same names.
    if (std::optional<std::string> org = org_of(*this, addr)) all->insert_or_assign("org", std::move(*org));
    if (std::optional<std::string> repo = repo_of(*this, addr)) all->insert_or_assign("repo", std::move(*repo));
  }
  co_return all;
}

}  // namespace nolu::core
