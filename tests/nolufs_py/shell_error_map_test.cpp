// The I/O kind a shell command sees for every facade error, and the Python
// exception for every error that ends a shell run.
#include "errors/shell_error_map.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nolu/shell/error.hpp"
#include "nolu_fs/error.hpp"
#include "nolu_ll/error.hpp"

namespace nolu::py {
namespace {

using core::DataError;
using core::LayoutConfigError;
using core::LLError;
using core::VfsError;
using shell::IoErrorKind;
using shell::ShellError;

// One facade error with the kind the shell must see. Leaving message out means that the error's
// own text is expected, which is so for most rows.
struct ShellIoCase {
  VfsError error;
  IoErrorKind kind;
  // The message when it is not the facade error's text: a failed system
  // call's number and a refusal of the service in the module's words.
  std::optional<std::string> message = std::nullopt;
};

// Builds the table in two steps: errors of the facade itself, then errors of the inode layer,
// which are wrapped the way the facade carries them.
std::vector<ShellIoCase> shell_io_cases() {
  std::vector<ShellIoCase> cases = {
      {VfsError::InvalidPath{"/a/\tb", "contains a tab"}, IoErrorKind::InvalidInput},
      {VfsError::NonUtf8{"/a/\xff"}, IoErrorKind::InvalidInput},
      {VfsError::NotFound{"/o/r/missing.txt"}, IoErrorKind::NotFound},
      {VfsError::AlreadyExists{"/o/r/d"}, IoErrorKind::AlreadyExists},
      {VfsError::IsDirectory{"/o/r/d"}, IoErrorKind::IsADirectory},
      {VfsError::NotDirectory{"/o/r/f"}, IoErrorKind::NotADirectory},
      // Python sees OSError here; a shell command sees bad input.
      {VfsError::SymlinkLoop{"/o/r/l"}, IoErrorKind::InvalidInput},
      {VfsError::invalid_argument("not a symlink"), IoErrorKind::InvalidInput},
      {VfsError::NameTooLong{4097, 4096}, IoErrorKind::InvalidInput},
      {VfsError::Unpublished{{"/o/r/a"}, 60, "quota"}, IoErrorKind::Other},
      {VfsError::Unsupported{"mknod"}, IoErrorKind::Unsupported},
      {VfsError(platform::Fault::internal("broken")), IoErrorKind::Other},
  };
  // Inside `Ll`, by the inode layer's variant; the errnos Python keeps are
  // all "other" to the shell.
  struct LlCase {
    // Holds the bare layer error; the wrapping is done once for all rows at the end of the
    // function.
    LLError error;
    IoErrorKind kind;
    std::optional<std::string> message = std::nullopt;
  };
  // A name shared with the facade need not map alike: SymlinkLoop is bad input there and "other"
  // here. Posix with EEXIST also stays "other" and keeps only the system's text, while
  // CheckpointConflict is the one row that asks the caller to try again. For the refused get_blob,
  // the expected message drops the call's name, the object's id and the status text "no".
  std::vector<LlCase> ll = {
      {LLError::NotRepoInterior{4}, IoErrorKind::Unsupported},
      {LLError::Unsupported{"mknod"}, IoErrorKind::Unsupported},
      {LLError::OutsideRepoInterior{4}, IoErrorKind::NotFound},
      {LLError::PathNotFound{1, "docs"}, IoErrorKind::NotFound},
      {LLError::NotMounted{"acme", "web"}, IoErrorKind::NotFound},
      {LLError::IsDirectory{9}, IoErrorKind::IsADirectory},
      {LLError::NotDirectory{9}, IoErrorKind::NotADirectory},
      {LLError::InvalidArgument{"empty name"}, IoErrorKind::InvalidInput},
      {LLError(LayoutConfigError(LayoutConfigError::NoOrganization{})), IoErrorKind::InvalidInput},
      {LLError::LayoutAncestorNotDirectory{"/a/b", core::INodeType::File}, IoErrorKind::InvalidInput},
      {LLError::NotOnBookmark{}, IoErrorKind::InvalidInput},
      {LLError::CheckpointConflict{"moved"}, IoErrorKind::WouldBlock},
      {LLError::NotEmpty{3, "d"}, IoErrorKind::Other},
      {LLError::SymlinkLoop{}, IoErrorKind::Other},
      {LLError::Posix{EEXIST}, IoErrorKind::Other, "File exists"},
      {LLError::Stale{12}, IoErrorKind::Other},
      {LLError::StaleWrite{}, IoErrorKind::Other},
      {LLError::OutcomeUnknown{}, IoErrorKind::Other},
      {LLError::CrossDevice{7, 9}, IoErrorKind::Other},
      {LLError::NamespaceBusy{1, "team"}, IoErrorKind::Other},
      {LLError::CheckpointCheckoutFailed{"main", "main", vcs::ChangeId{}, "boom"}, IoErrorKind::Other},
      {LLError(DataError::ReadOnly{}), IoErrorKind::Other},
      {LLError(DataError::NoActiveChange{}), IoErrorKind::Other},
      {LLError(DataError::RepoNotFound{"acme", "nosuch"}), IoErrorKind::NotFound},
      {LLError(DataError::OrgNotFound{"acme"}), IoErrorKind::NotFound},
      {LLError(DataError(core::ErrorWithContext{
           {"get_blob", "4c967b4b in acme/widgets"},
           sdk::SdkError(sdk::VcsError::grpc(sdk::Status(sdk::StatusCode::PERMISSION_DENIED, "no")))})),
       IoErrorKind::Other, "the service denied permission"},
      {LLError::internal("broken"), IoErrorKind::Other},
  };
  // The loop variable is a non-const reference so that the moves take effect; the rows of ll are
  // spent afterwards.
  for (auto& c : ll) cases.push_back({VfsError(std::move(c.error)), c.kind, std::move(c.message)});
  return cases;
}

// Checks each row's kind and text and collects the codes it meets, so that the counts at the end
// can tell whether a variant was left out of the table.
TEST(NoluFsErrToIo, EveryVariantHasItsKindAndMessage) {
  std::set<VfsError::Code> facade_codes;
  std::set<LLError::Code> ll_codes;
  for (const auto& c : shell_io_cases()) {
    SCOPED_TRACE(c.error.to_string());
    const ShellError io = nolu_fs_err_to_io(c.error);
    EXPECT_EQ(io.kind(), ShellError::Kind::Io);
    // Compared as integers so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(io.io_kind()), static_cast<int>(c.kind));
    EXPECT_EQ(io.message(), c.message ? *c.message : c.error.to_string());
    facade_codes.insert(c.error.code());
    // The pointer is null for a facade error that wraps no layer error, and such a row counts only
    // towards the facade's codes.
    if (const LLError* ll = c.error.layer_error()) ll_codes.insert(ll->code());
  }
  // Sets are used because several rows may share a code. The expected count relies on the codes
  // running from 0 without gaps and on Fault being the last: a variant added before Fault raises
  // the count and fails the test until it gets a row, while one added after Fault would not be
  // counted.
  EXPECT_EQ(facade_codes.size(), static_cast<std::size_t>(VfsError::Code::Fault) + 1) << "a facade variant has no case";
  EXPECT_EQ(ll_codes.size(), static_cast<std::size_t>(LLError::Code::Fault) + 1) << "a layer variant has no case";
  EXPECT_EQ(nolu_fs_err_to_io(VfsError::NotFound{"/o/r/x"}).message(), "path not found: \"/o/r/x\"");
  // Given the operation's paths, a layer error names them, not inodes.
  EXPECT_EQ(nolu_fs_err_to_io(VfsError(LLError(LLError::NotEmpty{3, "d"})), {"/o/r/d"}).message(),
            "'d' in \"/o/r\" is not empty");
}

TEST(ShellErrToPy, EveryKindHasItsClassAndText) {
  // With errno_value left out, the description must carry no errno at all, which is the case for
  // the ValueError, RuntimeError and NotImplementedError rows.
  struct Case {
    ShellError error;
    PyExcKind kind;
    std::string message;
    std::optional<int> errno_value = std::nullopt;
  };
  // A parse error at 1, 4 names its line and column, while 0, 0 stands for no position and leaves
  // that part out. The kinds other than I/O put a prefix before the message; I/O messages pass
  // unchanged, so a facade error's text reaches Python as it was written. WouldBlock stays OSError
  // here and gets EAGAIN, from which CPython later chooses BlockingIOError.
  const std::vector<Case> cases = {
      {ShellError::parse("expected 'fi'", 1, 4), PyExcKind::ValueError, "parse error at line 1, column 4: expected 'fi'"},
      {ShellError::parse("unexpected end", 0, 0), PyExcKind::ValueError, "parse error: unexpected end"},
      {ShellError::limit("maximum command count exceeded (10000)"), PyExcKind::RuntimeError,
       "bash resource limit exceeded: maximum command count exceeded (10000)"},
      {ShellError::limit("execution timeout (1.5s)"), PyExcKind::RuntimeError,
       "bash resource limit exceeded: execution timeout (1.5s)"},
      {ShellError::cancelled(), PyExcKind::RuntimeError, "bash execution cancelled"},
      {ShellError::execution("bad"), PyExcKind::RuntimeError, "execution error: bad"},
      {ShellError::regex("missing )"), PyExcKind::RuntimeError, "regex error: missing )"},
      {ShellError::network("refused"), PyExcKind::RuntimeError, "network error: refused"},
      {ShellError::internal("oops"), PyExcKind::RuntimeError, "internal error: oops"},
      // I/O errors carry a kind and no errno: the class follows the kind,
      // and an OSError the errno its class names (EIO for any other).
      {ShellError::io(IoErrorKind::NotFound, "path not found: \"/x\""), PyExcKind::FileNotFoundError,
       "path not found: \"/x\"", ENOENT},
      {ShellError::io(IoErrorKind::AlreadyExists, "e"), PyExcKind::FileExistsError, "e", EEXIST},
      {ShellError::io(IoErrorKind::IsADirectory, "d"), PyExcKind::IsADirectoryError, "d", EISDIR},
      {ShellError::io(IoErrorKind::NotADirectory, "n"), PyExcKind::NotADirectoryError, "n", ENOTDIR},
      {ShellError::io(IoErrorKind::InvalidInput, "i"), PyExcKind::ValueError, "i"},
      {ShellError::io(IoErrorKind::InvalidData, "v"), PyExcKind::ValueError, "v"},
      {ShellError::io(IoErrorKind::Unsupported, "u"), PyExcKind::NotImplementedError, "u"},
      {ShellError::io(IoErrorKind::WouldBlock, "w"), PyExcKind::OSError, "w", EAGAIN},
      {ShellError::io(IoErrorKind::Other, "o"), PyExcKind::OSError, "o", EIO},
  };
  std::set<ShellError::Kind> kinds;
  std::set<IoErrorKind> io_kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const PyErrorDesc desc = shell_err_to_py(c.error);
    // Compared by name, so that a mismatch shows the exception classes and not bare numbers.
    EXPECT_EQ(exc_kind_name(desc.kind), exc_kind_name(c.kind));
    EXPECT_EQ(desc.errno_value, c.errno_value);
    EXPECT_EQ(desc.message, c.message);
    kinds.insert(c.error.kind());
    // The I/O kind is read only from I/O errors, so rows of other kinds do not add to the count
    // below.
    if (c.error.kind() == ShellError::Kind::Io) io_kinds.insert(c.error.io_kind());
  }
  // As with the facade codes, these counts hold only while Internal and Other are the last
  // enumerators and the values start at 0 without gaps.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(ShellError::Kind::Internal) + 1) << "a kind has no case";
  EXPECT_EQ(io_kinds.size(), static_cast<std::size_t>(IoErrorKind::Other) + 1) << "an I/O kind has no case";
}

}  // namespace
}  // namespace nolu::py
