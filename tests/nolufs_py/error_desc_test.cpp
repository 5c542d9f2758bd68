// The Python exception chosen for every inode-layer error.
#include "errors/error_desc.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "nolu_ll/error.hpp"

namespace nolu::py {
namespace {

using core::DataError;
using core::LayoutConfigError;
using core::LLError;

TEST(LlErrToPy, EveryVariantHasItsClassErrnoAndOwnMessage) {
  struct Case {
    LLError error;
    PyExcKind kind;
    std::optional<int> errno_value;
  };
  const std::vector<Case> cases = {
      {LLError::NotRepoInterior{4}, PyExcKind::NotImplementedError, {}},
      {LLError::Unsupported{"mknod"}, PyExcKind::NotImplementedError, {}},
      {LLError::OutsideRepoInterior{4}, PyExcKind::FileNotFoundError, {}},
      {LLError::PathNotFound{1, "docs"}, PyExcKind::FileNotFoundError, {}},
      {LLError::NotMounted{"acme", "web"}, PyExcKind::FileNotFoundError, {}},
      {LLError::IsDirectory{9}, PyExcKind::IsADirectoryError, {}},
      {LLError::NotDirectory{9}, PyExcKind::NotADirectoryError, {}},
      {LLError::Posix{EEXIST}, PyExcKind::OSError, EEXIST},
      {LLError::Posix{ENOSPC}, PyExcKind::OSError, ENOSPC},
      {LLError::InvalidArgument{"empty name"}, PyExcKind::ValueError, {}},
      {LLError(LayoutConfigError(LayoutConfigError::NoOrganization{})), PyExcKind::ValueError, {}},
      {LLError::LayoutAncestorNotDirectory{"/a/b", core::INodeType::File}, PyExcKind::ValueError, {}},
      {LLError::NotOnBookmark{}, PyExcKind::ValueError, {}},
      {LLError::CrossDevice{7, 9}, PyExcKind::OSError, EXDEV},
      {LLError::NamespaceBusy{1, "team"}, PyExcKind::OSError, EBUSY},
      {LLError::CheckpointConflict{"moved"}, PyExcKind::OSError, EAGAIN},
      {LLError(DataError::ReadOnly{}), PyExcKind::OSError, EROFS},
      {LLError(DataError::NoActiveChange{}), PyExcKind::OSError, {}},
      {LLError(DataError::OrgNotFound{"acme"}), PyExcKind::OSError, {}},
      {LLError::NotEmpty{3, "d"}, PyExcKind::OSError, {}},
      {LLError::SymlinkLoop{}, PyExcKind::OSError, {}},
      {LLError::Stale{12}, PyExcKind::OSError, {}},
      {LLError::StaleWrite{}, PyExcKind::OSError, {}},
      {LLError::CheckpointCheckoutFailed{"main", "main", vcs::ChangeId{}, "boom"}, PyExcKind::OSError, {}},
      {LLError::internal("broken"), PyExcKind::OSError, {}},
      {LLError::system(std::make_error_code(std::errc::io_error)), PyExcKind::OSError, {}},
  };
  std::set<LLError::Code> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    const PyErrorDesc desc = ll_err_to_py(c.error);
    EXPECT_EQ(exc_kind_name(desc.kind), exc_kind_name(c.kind));
    EXPECT_EQ(desc.errno_value, c.errno_value);
    EXPECT_EQ(desc.message, c.error.to_string());
    covered.insert(c.error.code());
  }
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(LLError::Code::Fault) + 1) << "a variant has no case";
}

TEST(LlErrToPy, MessagesUsersRelyOn) {
  EXPECT_EQ(ll_err_to_py(LLError(DataError::ReadOnly{})).message, "repo is read-only");
  EXPECT_EQ(ll_err_to_py(LLError::NotOnBookmark{}).message,
            "checkpoint requires the current checkout to be on a bookmark");
  EXPECT_TRUE(ll_err_to_py(LLError::internal("x")).message.starts_with("internal nolu bug: "));
}

}  // namespace
}  // namespace nolu::py
