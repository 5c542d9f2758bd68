#include "errors/error_desc.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "nolu_fs/error.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu_ll/error.hpp"

namespace nolu::py {

std::string_view exc_kind_name(PyExcKind kind) noexcept {
  switch (kind) {
    case PyExcKind::ValueError: return "ValueError";
    case PyExcKind::TypeError: return "TypeError";
    case PyExcKind::FileNotFoundError: return "FileNotFoundError";
    case PyExcKind::FileExistsError: return "FileExistsError";
    case PyExcKind::IsADirectoryError: return "IsADirectoryError";
    case PyExcKind::NotADirectoryError: return "NotADirectoryError";
    case PyExcKind::NotImplementedError: return "NotImplementedError";
    case PyExcKind::OSError: return "OSError";
    case PyExcKind::RuntimeError: return "RuntimeError";
  }
  return "RuntimeError";
}

namespace {

// An OSError (of the class its errno selects) naming the call's paths.
// Python shows the file names after the message ("[Errno 2] path not
// found: '/a/b'"), so a message that ends by naming the first one, quoted
// after ": ", leaves it out rather than name it twice.
PyErrorDesc os_error(PyExcKind kind, int errno_value, std::string message, CallPaths paths) {
  if (!paths.path.empty()) {
    const std::string named = ": " + core::quote_path(paths.path);
    if (message.size() > named.size() && message.ends_with(named)) message.resize(message.size() - named.size());
  }
  PyErrorDesc desc{kind, errno_value, std::move(message)};
  if (!paths.path.empty()) desc.filename.emplace(paths.path);
  if (!paths.other.empty()) desc.filename2.emplace(paths.other);
  return desc;
}

// A data-layer error's errno: EROFS for a read-only repository, ENOENT for
// an organisation or repository that is not there, EFBIG for content too
// large (whether the client or the service refused it), EIO for the rest
// (the service's and the store's failures).
int data_errno(const core::DataError& error) {
  switch (error.code()) {
    case core::DataError::Code::ReadOnly: return EROFS;
    case core::DataError::Code::OrgNotFound:
    case core::DataError::Code::RepoNotFound: return ENOENT;
    default: break;
  }
  if (const auto* sdk = error.get<core::DataError::Sdk>()) {
    const sdk::VcsError* vcs = sdk->source.vcs();
    if (vcs != nullptr && vcs->is_size_refusal()) return EFBIG;
  }
  return EIO;
}

// Content refused for its size, by the client's limits or the service, in
// words of the call: what the file would hold and the most one file may,
// when the client knows them, never the protocol's words.
std::string size_words(const sdk::VcsError& error) {
  if (const std::optional<sdk::ContentOverLimit> over = error.content_over_limit()) {
    return fmt::format("file too large: {} bytes, over the {}-byte limit of one file in this repository", over->bytes,
                       over->limit);
  }
  return "file too large for the service to take";
}

// What the service answered a call, in words of the call: never the
// service's status text, the status's name or the protocol's words (the
// module's log keeps those); content too large in size_words. None for
// what is no failure of the service's client.
std::optional<std::string> service_words(const core::DataError& error) {
  const auto* sdk_error = error.get<core::DataError::Sdk>();
  const sdk::VcsError* vcs = sdk_error != nullptr ? sdk_error->source.vcs() : nullptr;
  if (vcs == nullptr) return std::nullopt;
  if (vcs->is_size_refusal()) return size_words(*vcs);
  const std::optional<sdk::StatusCode> code = vcs->code();
  if (!code) return std::nullopt;
  // The client's own refusals of a reply it read (sdk/client/call.hpp) are
  // said in its own words.
  if (const sdk::Status* status = vcs->status(); status != nullptr && status->message.starts_with("blob stream ")) {
    return status->message;
  }
  using sdk::StatusCode;
  switch (*code) {
    case StatusCode::NOT_FOUND: return "the service does not hold what this needs";
    case StatusCode::ALREADY_EXISTS: return "the service holds it already";
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::UNAUTHENTICATED: return "the service denied permission";
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::OUT_OF_RANGE: return "the service refused it as invalid";
    case StatusCode::RESOURCE_EXHAUSTED: return "the service's quota or rate limit refused it for now";
    case StatusCode::UNAVAILABLE:
    case StatusCode::DEADLINE_EXCEEDED:
    case StatusCode::CANCELLED: return "the service could not be reached";
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::ABORTED: return "the service refused it in its current state";
    default: return "the service failed";
  }
}

// A fault's errno when it is a failed system call's (a full disk is
// ENOSPC), else EIO.
int fault_errno(const platform::Fault& fault) {
  const std::error_code code = fault.code();
  return code && code.category() == std::generic_category() ? code.value() : EIO;
}

}  // namespace

std::optional<std::string> failure_words(const core::LLError& error) {
  // A failed system call's number is said as the system says it.
  if (const auto* posix = error.get<core::LLError::Posix>()) return std::string(std::strerror(posix->errno_value));
  if (const auto* data = error.get<core::DataError>()) {
    if (std::optional<std::string> words = service_words(*data)) return words;
  }
  return std::nullopt;
}

PyErrorDesc ll_err_to_py(const core::LLError& error, CallPaths paths) {
  using Code = core::LLError::Code;
  std::string message = paths.path.empty() ? error.to_string()
                                           : core::layer_message_at(error, paths.path, paths.other);
  // A failed system call's number is said as the system says it, and a
  // failure of the service in words of the call; the call's paths are the
  // exception's file names.
  if (std::optional<std::string> words = failure_words(error)) message = std::move(*words);
  // A move or copy between presentation roots names both paths, which
  // Python shows after the message.
  if (error.is<core::LLError::CrossDevice>() && !paths.path.empty() && !paths.other.empty()) {
    message = "operation crosses filesystem presentation roots";
  }
  auto plain = [&](PyExcKind kind) { return PyErrorDesc{kind, std::nullopt, std::move(message)}; };
  auto os = [&](PyExcKind kind, int value) { return os_error(kind, value, std::move(message), paths); };
  auto with_errno = [&](int value) { return os(PyExcKind::OSError, value); };
  switch (error.code()) {
    case Code::NotRepoInterior:
    case Code::Unsupported:
      return plain(PyExcKind::NotImplementedError);
    case Code::OutsideRepoInterior:
    case Code::PathNotFound:
    case Code::NotMounted:
      return os(PyExcKind::FileNotFoundError, ENOENT);
    case Code::IsDirectory:
      return os(PyExcKind::IsADirectoryError, EISDIR);
    case Code::NotDirectory:
      return os(PyExcKind::NotADirectoryError, ENOTDIR);
    case Code::Posix:
      return with_errno(error.get<core::LLError::Posix>()->errno_value);
    case Code::InvalidArgument:
    case Code::InvalidConfig:
    case Code::LayoutAncestorNotDirectory:
    case Code::NotOnBookmark:
      return plain(PyExcKind::ValueError);
    case Code::CrossDevice:
      return with_errno(EXDEV);
    case Code::NamespaceBusy:
      return with_errno(EBUSY);
    case Code::CheckpointConflict:
      return with_errno(EAGAIN);
    case Code::Data: {
      const int value = data_errno(*error.get<core::DataError>());
      return os(value == ENOENT ? PyExcKind::FileNotFoundError : PyExcKind::OSError, value);
    }
    case Code::Fault:
      return with_errno(fault_errno(*error.get<platform::Fault>()));
    case Code::NotEmpty:
      return with_errno(ENOTEMPTY);
    case Code::SymlinkLoop:
      return with_errno(ELOOP);
    case Code::Stale:
    case Code::StaleWrite:
      return with_errno(ESTALE);
    case Code::CheckpointCheckoutFailed:
    case Code::OutcomeUnknown:
      return with_errno(EIO);
  }
  return with_errno(EIO);
}

PyErrorDesc nolu_fs_err_to_py(const core::VfsError& error, CallPaths paths) {
  using Code = core::VfsError::Code;
  if (const core::LLError* ll = error.layer_error()) return ll_err_to_py(*ll, paths);
  auto plain = [&](PyExcKind kind) { return PyErrorDesc{kind, std::nullopt, error.to_string()}; };
  auto os = [&](PyExcKind kind, int value) { return os_error(kind, value, error.to_string(), paths); };
  switch (error.code()) {
    case Code::InvalidPath:
    case Code::NonUtf8:
    case Code::InvalidArgument:
      return plain(PyExcKind::ValueError);
    case Code::NotFound:
      return os(PyExcKind::FileNotFoundError, ENOENT);
    case Code::AlreadyExists:
      return os(PyExcKind::FileExistsError, EEXIST);
    case Code::IsDirectory:
      return os(PyExcKind::IsADirectoryError, EISDIR);
    case Code::NotDirectory:
      return os(PyExcKind::NotADirectoryError, ENOTDIR);
    case Code::Unsupported:
      return plain(PyExcKind::NotImplementedError);
    case Code::NameTooLong:
      // As the system's own calls refuse such a path.
      return os(PyExcKind::OSError, ENAMETOOLONG);
    case Code::SymlinkLoop:
      // The loop met resolving the call's own path names it once, as the
      // file name.
      if (error.get<core::VfsError::SymlinkLoop>()->path == paths.path) {
        return os_error(PyExcKind::OSError, ELOOP, "symlink loop resolving the path", paths);
      }
      return os(PyExcKind::OSError, ELOOP);
    case Code::Unpublished:
      return os(PyExcKind::OSError, EIO);
    case Code::Fault:
      return os(PyExcKind::OSError, fault_errno(*error.get<platform::Fault>()));
    case Code::Ll:
      break;
  }
  return os(PyExcKind::OSError, EIO);
}

}  // namespace nolu::py
