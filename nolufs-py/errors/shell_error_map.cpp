/*
 * Carries filesystem errors through the shell and out to Python in two steps. On the way in,
 * nolu_fs_err_to_io reduces a path facade or inode-layer error to an I/O kind and a message. On
 * the way out, shell_err_to_py turns a shell error into an exception description, taking class and
 * errno from that kind alone. An exact errno is therefore not kept: a system call failing with
 * ENOSPC becomes Other and surfaces as OSError with EIO, its cause told only by the message.
 */
#include "errors/shell_error_map.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include "nolu/shell/error.hpp"
#include "nolu_fs/error.hpp"
#include "nolu_ll/error.hpp"

namespace nolu::py {
namespace {

using shell::IoErrorKind;

IoErrorKind ll_io_kind(const core::LLError& error) {
  using Code = core::LLError::Code;
  switch (error.code()) {
    case Code::NotRepoInterior:
    case Code::Unsupported:
      return IoErrorKind::Unsupported;
    case Code::OutsideRepoInterior:
    case Code::PathNotFound:
    case Code::NotMounted:
      return IoErrorKind::NotFound;
    case Code::IsDirectory:
      return IoErrorKind::IsADirectory;
    case Code::NotDirectory:
      return IoErrorKind::NotADirectory;
    case Code::InvalidArgument:
    case Code::InvalidConfig:
    case Code::LayoutAncestorNotDirectory:
    case Code::NotOnBookmark:
      return IoErrorKind::InvalidInput;
    // WouldBlock keeps a conflict distinct from other failures: io_errno gives it EAGAIN, the same
    // errno ll_err_to_py uses for it.
    case Code::CheckpointConflict:
      return IoErrorKind::WouldBlock;
    case Code::NotEmpty:
    case Code::SymlinkLoop:
    case Code::Posix:
    case Code::Stale:
    case Code::StaleWrite:
    case Code::OutcomeUnknown:
    case Code::CrossDevice:
    case Code::NamespaceBusy:
    case Code::CheckpointCheckoutFailed:
    case Code::Fault:
      return IoErrorKind::Other;
    case Code::Data: {
      // A repository or organisation that is not there is not found, as
      // for Python.
      const auto data = error.get<core::DataError>()->code();
      const bool absent = data == core::DataError::Code::RepoNotFound || data == core::DataError::Code::OrgNotFound;
      return absent ? IoErrorKind::NotFound : IoErrorKind::Other;
    }
  }
  return IoErrorKind::Other;
}

IoErrorKind vfs_io_kind(const core::VfsError& error) {
  using Code = core::VfsError::Code;
  // An inode-layer error is classified by its own code before the facade's code is looked at, so
  // the Ll case below is reached only when layer_error() gives null.
  if (const core::LLError* ll = error.layer_error()) return ll_io_kind(*ll);
  switch (error.code()) {
    case Code::InvalidPath:
    case Code::NonUtf8:
    // A loop reported by the facade is invalid input and ends as ValueError, while the inode
    // layer's SymlinkLoop is Other and ends as OSError.
    case Code::SymlinkLoop:
    case Code::InvalidArgument:
    case Code::NameTooLong:
      return IoErrorKind::InvalidInput;
    case Code::NotFound:
      return IoErrorKind::NotFound;
    case Code::AlreadyExists:
      return IoErrorKind::AlreadyExists;
    case Code::IsDirectory:
      return IoErrorKind::IsADirectory;
    case Code::NotDirectory:
      return IoErrorKind::NotADirectory;
    case Code::Unsupported:
      return IoErrorKind::Unsupported;
    case Code::Unpublished:
    case Code::Ll:
    case Code::Fault:
      return IoErrorKind::Other;
  }
  return IoErrorKind::Other;
}

// Must agree with io_errno: the kinds given ValueError or NotImplementedError here are those
// without an errno there. With an errno, make_exception would pass those classes the number as an
// extra first argument.
PyExcKind io_exc_kind(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return PyExcKind::FileNotFoundError;
    case IoErrorKind::AlreadyExists: return PyExcKind::FileExistsError;
    case IoErrorKind::IsADirectory: return PyExcKind::IsADirectoryError;
    case IoErrorKind::NotADirectory: return PyExcKind::NotADirectoryError;
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData:
      return PyExcKind::ValueError;
    case IoErrorKind::Unsupported: return PyExcKind::NotImplementedError;
    case IoErrorKind::WouldBlock:
    case IoErrorKind::Other:
      return PyExcKind::OSError;
  }
  return PyExcKind::OSError;
}

// The errno of an I/O error's kind, for the OSErrors among them: the one
// its class names, EAGAIN for would-block, EIO for any other failure.
std::optional<int> io_errno(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return ENOENT;
    case IoErrorKind::AlreadyExists: return EEXIST;
    case IoErrorKind::IsADirectory: return EISDIR;
    case IoErrorKind::NotADirectory: return ENOTDIR;
    case IoErrorKind::WouldBlock: return EAGAIN;
    case IoErrorKind::Other: return EIO;
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData:
    case IoErrorKind::Unsupported:
      return std::nullopt;
  }
  return EIO;
}

}  // namespace

shell::ShellError nolu_fs_err_to_io(const core::VfsError& error, CallPaths paths) {
  // A failure of the service or of a system call in the module's words,
  // without the path: the command names it ("cat: PATH: WORDS").
  const core::LLError* layer = error.layer_error();
  // failure_words answers only for service and system call failures; for other errors, or when
  // there is no inode-layer error, the error's own text is used below.
  if (std::optional<std::string> words = layer != nullptr ? failure_words(*layer) : std::nullopt)
    return shell::ShellError::io(vfs_io_kind(error), std::move(*words));
  return shell::ShellError::io(vfs_io_kind(error), paths.path.empty() ? error.to_string()
                                                                     : error.to_string_at(paths.path, paths.other));
}

PyErrorDesc shell_err_to_py(const shell::ShellError& error) {
  using Kind = shell::ShellError::Kind;
  auto runtime = [](std::string text) { return PyErrorDesc{PyExcKind::RuntimeError, std::nullopt, std::move(text)}; };
  switch (error.kind()) {
    case Kind::Parse: {
      std::string text = "parse error";
      if (error.line() != 0) {
        text += " at line " + std::to_string(error.line()) + ", column " + std::to_string(error.column());
      }
      text += ": " + error.message();
      return PyErrorDesc{PyExcKind::ValueError, std::nullopt, std::move(text)};
    }
    case Kind::Io:
      // No file names are set, so the exception is built from errno and message only, and a path
      // shows only if the message has it.
      return PyErrorDesc{io_exc_kind(error.io_kind()), io_errno(error.io_kind()), error.message()};
    case Kind::ResourceLimit:
      return runtime("bash resource limit exceeded: " + error.message());
    case Kind::Execution:
      return runtime("execution error: " + error.message());
    case Kind::Regex:
      return runtime("regex error: " + error.message());
    case Kind::Network:
      return runtime("network error: " + error.message());
    case Kind::Cancelled:
      // Unlike the other kinds, a cancellation has a fixed text and drops the error's own message.
      return runtime("bash execution cancelled");
    case Kind::Internal:
      return runtime("internal error: " + error.message());
  }
  return runtime("internal error: " + error.message());
}

}  // namespace nolu::py
