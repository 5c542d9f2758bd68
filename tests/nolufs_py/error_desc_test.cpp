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
  // The message when it is not the error's own text: a failed system
  // call's number said as the system says it, the service's refusals in
  // words of the call (never its status text).
  std::optional<std::string> message = std::nullopt;
  [[nodiscard]] std::string expected_message() const { return message ? *message : error.to_string(); }
};

// A failure of the client's operation `op` on big.bin.
LLError sdk_failure(std::string_view op, sdk::VcsError error) {
  return LLError(DataError(core::ErrorWithContext{{op, "big.bin"}, sdk::SdkError(std::move(error))}));
}

// One case or more per inode-layer variant.
std::vector<LlCase> every_ll_error() {
  return {
      {LLError::NotRepoInterior{4}, PyExcKind::NotImplementedError, {}},
      {LLError::Unsupported{"mknod"}, PyExcKind::NotImplementedError, {}},
      {LLError::OutsideRepoInterior{4}, PyExcKind::FileNotFoundError, ENOENT},
      {LLError::PathNotFound{1, "docs"}, PyExcKind::FileNotFoundError, ENOENT},
      {LLError::NotMounted{"acme", "web"}, PyExcKind::FileNotFoundError, ENOENT},
      {LLError::IsDirectory{9}, PyExcKind::IsADirectoryError, EISDIR},
      {LLError::NotDirectory{9}, PyExcKind::NotADirectoryError, ENOTDIR},
      {LLError::Posix{EEXIST}, PyExcKind::OSError, EEXIST, "File exists"},
      {LLError::Posix{ENOSPC}, PyExcKind::OSError, ENOSPC, "No space left on device"},
      {LLError::InvalidArgument{"empty name"}, PyExcKind::ValueError, {}},
      {LLError(LayoutConfigError(LayoutConfigError::NoOrganization{})), PyExcKind::ValueError, {}},
      {LLError::LayoutAncestorNotDirectory{"/a/b", core::INodeType::File}, PyExcKind::ValueError, {}},
      {LLError::NotOnBookmark{}, PyExcKind::ValueError, {}},
      {LLError::CrossDevice{7, 9}, PyExcKind::OSError, EXDEV},
      {LLError::NamespaceBusy{1, "team"}, PyExcKind::OSError, EBUSY},
      {LLError::CheckpointConflict{"moved"}, PyExcKind::OSError, EAGAIN},
      {LLError(DataError::ReadOnly{}), PyExcKind::OSError, EROFS},
      {LLError(DataError::NoActiveChange{}), PyExcKind::OSError, EIO},
      // What is not there is not found, a repository as a file.
      {LLError(DataError::OrgNotFound{"acme"}), PyExcKind::FileNotFoundError, ENOENT},
      {LLError(DataError::RepoNotFound{"acme", "nosuch"}), PyExcKind::FileNotFoundError, ENOENT},
      // Content too large, whether the client or the service refused it: a
      // file too large, said in words of the call with the figures the
      // client knows, never the protocol's ("inline payload", "request
      // message") nor the service's.
      {sdk_failure("create_file",
                   sdk::VcsError::payload_too_large("a single operation exceeds the maximum request message size",
                                                    sdk::ContentOverLimit{209715200, 33554395})),
       PyExcKind::OSError, EFBIG, "file too large: 209715200 bytes, over the 33554395-byte limit of one file in "
                                  "this repository"},
      {sdk_failure("create_file", sdk::VcsError::payload_too_large("12 messages exceed the 10-message stream limit")),
       PyExcKind::OSError, EFBIG, "file too large for the service to take"},
      {sdk_failure("modify_file", sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::INVALID_ARGUMENT,
                                                                  "inline payload of 5 bytes exceeds the 4-byte "
                                                                  "per-file limit"))),
       PyExcKind::OSError, EFBIG, "file too large for the service to take"},
      {sdk_failure("modify_file", sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::RESOURCE_EXHAUSTED,
                                                                  "Received message larger than max (5 vs. 4)"))),
       PyExcKind::OSError, EFBIG, "file too large for the service to take"},
      // Other refusals of the service stay its failures.
      {sdk_failure("modify_file", sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::INVALID_ARGUMENT, "bad path"))),
       PyExcKind::OSError, EIO, "the service refused it as invalid"},
      {sdk_failure("modify_file", sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::RESOURCE_EXHAUSTED, "quota"))),
       PyExcKind::OSError, EIO, "the service's quota or rate limit refused it for now"},
      {sdk_failure("snapshot", sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::PERMISSION_DENIED, "denied"))),
       PyExcKind::OSError, EIO, "the service denied permission"},
      {sdk_failure("get_blob", sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::UNAVAILABLE, "down"))),
       PyExcKind::OSError, EIO, "the service could not be reached"},
      {LLError::NotEmpty{3, "d"}, PyExcKind::OSError, ENOTEMPTY},
      {LLError::SymlinkLoop{}, PyExcKind::OSError, ELOOP},
      {LLError::Stale{12}, PyExcKind::OSError, ESTALE},
      {LLError::StaleWrite{}, PyExcKind::OSError, ESTALE},
      // Not the stale write's errno: it may have been applied.
      {LLError::OutcomeUnknown{}, PyExcKind::OSError, EIO},
      {LLError::CheckpointCheckoutFailed{"main", "main", vcs::ChangeId{}, "boom"}, PyExcKind::OSError, EIO},
      {LLError::internal("broken"), PyExcKind::OSError, EIO},
      // A failed system call keeps its errno: a full disk is ENOSPC.
      {LLError::system(std::make_error_code(std::errc::io_error)), PyExcKind::OSError, EIO},
      {LLError::system(core::IoError::os(ENOSPC, "reserving space for 4 bytes in /c/wal")), PyExcKind::OSError, ENOSPC},
      {LLError(platform::Fault::system(std::string("a library's own words"))), PyExcKind::OSError, EIO},
  };
}

TEST(LlErrToPy, EveryVariantHasItsClassErrnoAndOwnMessage) {
  std::set<LLError::Code> covered;
  for (const auto& c : every_ll_error()) {
    SCOPED_TRACE(c.error.debug_string());
    const PyErrorDesc desc = ll_err_to_py(c.error);
    EXPECT_EQ(exc_kind_name(desc.kind), exc_kind_name(c.kind));
    EXPECT_EQ(desc.errno_value, c.errno_value);
    EXPECT_EQ(desc.message, c.expected_message());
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

// Given the call's paths, an OSError names them as its file names, and a
// layer message names them where it would name an inode by number; the
// rest of its words stay.
TEST(LlErrToPy, TheCallersPathsStandWhereInodeNumbersWould) {
  struct Case {
    LLError error;
    CallPaths paths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {LLError::PathNotFound{3, "h.txt"}, {"/o/r/h.txt", "/o/r/i.txt"}, "'h.txt' not found in \"/o/r\""},
      // The name the destination's directory lacks.
      {LLError::PathNotFound{5, "i.txt"}, {"/o/r/h.txt", "/o/r/d/i.txt"}, "'i.txt' not found in \"/o/r/d\""},
      {LLError::PathNotFound{1, "x"}, {"/x", ""}, "'x' not found in \"/\""},
      {LLError::NotEmpty{3, "d"}, {"/o/r/e", "/o/r/d"}, "'d' in \"/o/r\" is not empty"},
      {LLError::NamespaceBusy{1, "r"}, {"/o/r", ""}, "namespace node 'r' in \"/o\" is busy"},
      {LLError::IsDirectory{9}, {"/o/r/d", ""}, "\"/o/r/d\" is a directory"},
      {LLError::NotDirectory{9}, {"/o/r/f", ""}, "\"/o/r/f\" is not a directory"},
      {LLError::Stale{12}, {"/o/r/f", ""}, "\"/o/r/f\" is stale (detached)"},
      {LLError::OutsideRepoInterior{4}, {"/o", ""}, "\"/o\" is outside any repo interior"},
      // Both paths are the exception's file names.
      {LLError::CrossDevice{7, 9}, {"/o/a/f", "/o/b/f"}, "operation crosses filesystem presentation roots"},
      // Python shows the file names after the message.
      {LLError::Posix{EEXIST}, {"/o/r/link", ""}, "File exists"},
      {LLError(DataError(core::ErrorWithContext{{"delete_path", "d"},
                                                sdk::SdkError(sdk::VcsError::grpc(
                                                    sdk::Status(sdk::StatusCode::PERMISSION_DENIED, "no")))})),
       {"/o/r/d", ""},
       "the service denied permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const PyErrorDesc desc = ll_err_to_py(c.error, c.paths);
    EXPECT_EQ(desc.message, c.message);
    EXPECT_EQ(desc.message.find("inode"), std::string::npos);
    EXPECT_EQ(desc.filename, std::optional<std::string>(c.paths.path));
    EXPECT_EQ(desc.filename2, c.paths.other.empty() ? std::nullopt : std::optional<std::string>(c.paths.other));
    // The facade's wrapping changes nothing of it.
    EXPECT_EQ(nolu_fs_err_to_py(VfsError(LLError(c.error)), c.paths), desc);
  }
  // Errors that are no OSError name no file.
  EXPECT_EQ(ll_err_to_py(LLError::InvalidArgument{"empty name"}, {"/o/r/f"}).filename, std::nullopt);
  EXPECT_EQ(nolu_fs_err_to_py(VfsError::invalid_argument("x"), {"/o/r/f"}).filename, std::nullopt);
  const PyErrorDesc too_long = nolu_fs_err_to_py(VfsError::NameTooLong{300, 255}, {"/o/r/n"});
  EXPECT_EQ(too_long, (PyErrorDesc{PyExcKind::OSError, ENAMETOOLONG, "name too long: 300 > 255", "/o/r/n"}));
}

// Python shows an OSError's file names after its message ("[Errno 2]
// path not found: '/o/r/f'"): a message that ends by naming the call's
// path, quoted as the facade quotes it, leaves it to the file name; any
// other path it names stays.
TEST(NoluFsErrToPy, AMessageLeavesTheCallsPathToTheFileName) {
  struct Case {
    VfsError error;
    CallPaths paths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {VfsError::NotFound{"/o/r/missing.txt"}, {"/o/r/missing.txt"}, "path not found"},
      {VfsError::AlreadyExists{"/o/r/d"}, {"/o/r/d"}, "path already exists"},
      {VfsError::IsDirectory{"/o/r/d"}, {"/o/r/d"}, "path is a directory"},
      {VfsError::SymlinkLoop{"/o/r/l"}, {"/o/r/l"}, "symlink loop resolving the path"},
      {VfsError::SymlinkLoop{"/o/r/m"}, {"/o/r/l"}, "symlink loop resolving \"/o/r/m\""},
      // A layer message naming the path's directory keeps it.
      {VfsError(LLError::PathNotFound{1, "x"}), {"/"}, "'x' not found in \"/\""},
      // Quoted with its escapes, as the facade names it.
      {VfsError::NotFound{"/o/r/a\"b\t\xff"}, {"/o/r/a\"b\t\xff"}, "path not found"},
      // A move's source, and the destination's missing directory.
      {VfsError::NotFound{"/o/r/h.txt"}, {"/o/r/h.txt", "/o/r/i.txt"}, "path not found"},
      {VfsError::NotFound{"/o/r/d"}, {"/o/r/h.txt", "/o/r/d/i.txt"}, "path not found: \"/o/r/d\""},
      // The path a link led to is not the call's.
      {VfsError::NotFound{"/o/r/target"}, {"/o/r/link"}, "path not found: \"/o/r/target\""},
      {VfsError::NotFound{"/o/r/link/x"}, {"/o/r/link"}, "path not found: \"/o/r/link/x\""},
      {VfsError(LLError::StaleWrite{}), {"/o/r/f"}, "write is stale because the change was updated by another writer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    const PyErrorDesc desc = nolu_fs_err_to_py(c.error, c.paths);
    EXPECT_EQ(desc.message, c.message);
    EXPECT_EQ(desc.filename, std::optional<std::string>(c.paths.path));
  }
  // Errors that are no OSError carry no file name and keep the path.
  EXPECT_EQ(nolu_fs_err_to_py(VfsError::NonUtf8{"/a/\xff"}, {"/a/\xff"}).message,
            "path contains non-UTF-8: \"/a/\\xFF\"");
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
      {VfsError::NotFound{"/o/r/missing.txt"}, PyExcKind::FileNotFoundError, "path not found: \"/o/r/missing.txt\"",
       ENOENT},
      {VfsError::AlreadyExists{"/o/r/d"}, PyExcKind::FileExistsError, "path already exists: \"/o/r/d\"", EEXIST},
      {VfsError::IsDirectory{"/o/r/d"}, PyExcKind::IsADirectoryError, "path is a directory: \"/o/r/d\"", EISDIR},
      {VfsError::NotDirectory{"/o/r/f"}, PyExcKind::NotADirectoryError, "path is not a directory: \"/o/r/f\"",
       ENOTDIR},
      {VfsError::SymlinkLoop{"/o/r/l"}, PyExcKind::OSError, "symlink loop resolving \"/o/r/l\"", ELOOP},
      {VfsError::invalid_argument("not a symlink"), PyExcKind::ValueError, "invalid argument: not a symlink"},
      // As the system refuses such a path.
      {VfsError::NameTooLong{5000, 4096}, PyExcKind::OSError, "name too long: 5000 > 4096", ENAMETOOLONG},
      {VfsError::Unpublished{{"/o/r/a", "/o/r/b"}, 60, "quota"},
       PyExcKind::OSError,
       "2 buffered change(s) not published within 60 s: \"/o/r/a\", \"/o/r/b\" (last error: quota)", EIO},
      {VfsError::Unsupported{"mknod"}, PyExcKind::NotImplementedError, "'mknod' is not supported"},
      {VfsError(platform::Fault::internal("broken")), PyExcKind::OSError, "", EIO},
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
    const std::string message = c.expected_message();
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
