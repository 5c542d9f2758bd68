// The Python exception chosen for every inode-layer and path facade error.
#include "errors/error_desc.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mmap_heap/io_error.hpp"
#include "nolu_fs/error.hpp"
#include "nolu_ll/error.hpp"

namespace nolu::py {
namespace {

using core::DataError;
using core::LayoutConfigError;
using core::LLError;
using core::VfsError;

struct LlCase {
  LLError error;
  PyExcKind kind;
  std::optional<int> errno_value;
};

// One case or more per inode-layer variant.
std::vector<LlCase> every_ll_error() {
  return {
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
      // A failed system call keeps its errno: a full disk is ENOSPC.
      {LLError::system(std::make_error_code(std::errc::io_error)), PyExcKind::OSError, EIO},
      {LLError::system(core::IoError::os(ENOSPC, "reserving space for 4 bytes in /c/wal")), PyExcKind::OSError, ENOSPC},
      {LLError(platform::Fault::system(std::string("a library's own words"))), PyExcKind::OSError, {}},
  };
}

TEST(LlErrToPy, EveryVariantHasItsClassErrnoAndOwnMessage) {
  std::set<LLError::Code> covered;
  for (const auto& c : every_ll_error()) {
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

TEST(NoluFsErrToPy, EveryFacadeVariantHasItsClassAndOwnMessage) {
  struct Case {
    VfsError error;
    PyExcKind kind;
    std::string message;
    std::optional<int> errno_value = std::nullopt;
  };
  const std::vector<Case> cases = {
      {VfsError::InvalidPath{"/a/\tb", "contains a tab"}, PyExcKind::ValueError,
       "invalid path \"/a/\\tb\": contains a tab"},
      {VfsError::NonUtf8{"/a/\xff"}, PyExcKind::ValueError, "path contains non-UTF-8: \"/a/\\xFF\""},
      {VfsError::NotFound{"/o/r/missing.txt"}, PyExcKind::FileNotFoundError, "path not found: \"/o/r/missing.txt\""},
      {VfsError::AlreadyExists{"/o/r/d"}, PyExcKind::FileExistsError, "path already exists: \"/o/r/d\""},
      {VfsError::IsDirectory{"/o/r/d"}, PyExcKind::IsADirectoryError, "path is a directory: \"/o/r/d\""},
      {VfsError::NotDirectory{"/o/r/f"}, PyExcKind::NotADirectoryError, "path is not a directory: \"/o/r/f\""},
      {VfsError::SymlinkLoop{"/o/r/l"}, PyExcKind::OSError, "symlink loop resolving \"/o/r/l\""},
      {VfsError::invalid_argument("not a symlink"), PyExcKind::ValueError, "invalid argument: not a symlink"},
      // As the system refuses such a path.
      {VfsError::NameTooLong{5000, 4096}, PyExcKind::OSError, "name too long: 5000 > 4096", ENAMETOOLONG},
      {VfsError::Unpublished{{"/o/r/a", "/o/r/b"}, 60, "quota"},
       PyExcKind::OSError,
       "2 buffered change(s) not published within 60 s: \"/o/r/a\", \"/o/r/b\" (last error: quota)"},
      {VfsError::Unsupported{"mknod"}, PyExcKind::NotImplementedError, "'mknod' is not supported"},
      {VfsError(platform::Fault::internal("broken")), PyExcKind::OSError, ""},
  };
  std::set<VfsError::Code> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    const PyErrorDesc desc = nolu_fs_err_to_py(c.error);
    EXPECT_EQ(exc_kind_name(desc.kind), exc_kind_name(c.kind));
    EXPECT_EQ(desc.errno_value, c.errno_value);
    EXPECT_EQ(desc.message, c.error.to_string());
    if (!c.message.empty()) {
      EXPECT_EQ(desc.message, c.message);
    }
    covered.insert(c.error.code());
  }
  // The inode layer's errors inside `Ll` keep their own class, errno and
  // message: a read-only repository is still errno 30, a checkpoint
  // conflict still BlockingIOError's EAGAIN.
  for (auto& c : every_ll_error()) {
    const std::string message = c.error.to_string();
    SCOPED_TRACE(message);
    const VfsError wrapped(std::move(c.error));
    const PyErrorDesc desc = nolu_fs_err_to_py(wrapped);
    EXPECT_EQ(exc_kind_name(desc.kind), exc_kind_name(c.kind));
    EXPECT_EQ(desc.errno_value, c.errno_value);
    EXPECT_EQ(desc.message, message);
    covered.insert(wrapped.code());
  }
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(VfsError::Code::Fault) + 1) << "a variant has no case";
  EXPECT_TRUE(nolu_fs_err_to_py(VfsError(platform::Fault::internal("x"))).message.starts_with("internal nolu bug: x"));
}

}  // namespace
}  // namespace nolu::py
