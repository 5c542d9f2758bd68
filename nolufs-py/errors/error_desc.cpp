#include "errors/error_desc.hpp"

#include <cerrno>

#include "nolu_fs/error.hpp"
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

PyErrorDesc ll_err_to_py(const core::LLError& error) {
  using Code = core::LLError::Code;
  std::string message = error.to_string();
  auto plain = [&](PyExcKind kind) { return PyErrorDesc{kind, std::nullopt, std::move(message)}; };
  auto with_errno = [&](int value) { return PyErrorDesc{PyExcKind::OSError, value, std::move(message)}; };
  switch (error.code()) {
    case Code::NotRepoInterior:
    case Code::Unsupported:
      return plain(PyExcKind::NotImplementedError);
    case Code::OutsideRepoInterior:
    case Code::PathNotFound:
    case Code::NotMounted:
      return plain(PyExcKind::FileNotFoundError);
    case Code::IsDirectory:
      return plain(PyExcKind::IsADirectoryError);
    case Code::NotDirectory:
      return plain(PyExcKind::NotADirectoryError);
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
    case Code::Data:
      if (error.get<core::DataError>()->code() == core::DataError::Code::ReadOnly) return with_errno(EROFS);
      return plain(PyExcKind::OSError);
    case Code::Fault:
      // A failed system call keeps its errno (a full disk is ENOSPC).
      if (const std::error_code code = error.get<platform::Fault>()->code();
          code && code.category() == std::generic_category()) {
        return with_errno(code.value());
      }
      return plain(PyExcKind::OSError);
    case Code::NotEmpty:
    case Code::SymlinkLoop:
    case Code::Stale:
    case Code::StaleWrite:
    case Code::CheckpointCheckoutFailed:
      return plain(PyExcKind::OSError);
  }
  return plain(PyExcKind::OSError);
}

PyErrorDesc nolu_fs_err_to_py(const core::VfsError& error) {
  using Code = core::VfsError::Code;
  if (const core::LLError* ll = error.layer_error()) return ll_err_to_py(*ll);
  auto plain = [&](PyExcKind kind) { return PyErrorDesc{kind, std::nullopt, error.to_string()}; };
  switch (error.code()) {
    case Code::InvalidPath:
    case Code::NonUtf8:
    case Code::InvalidArgument:
      return plain(PyExcKind::ValueError);
    case Code::NotFound:
      return plain(PyExcKind::FileNotFoundError);
    case Code::AlreadyExists:
      return plain(PyExcKind::FileExistsError);
    case Code::IsDirectory:
      return plain(PyExcKind::IsADirectoryError);
    case Code::NotDirectory:
      return plain(PyExcKind::NotADirectoryError);
    case Code::Unsupported:
      return plain(PyExcKind::NotImplementedError);
    case Code::NameTooLong:
      // As the system's own calls refuse such a path.
      return PyErrorDesc{PyExcKind::OSError, ENAMETOOLONG, error.to_string()};
    case Code::SymlinkLoop:
    case Code::Unpublished:
    case Code::Ll:
    case Code::Fault:
      return plain(PyExcKind::OSError);
  }
  return plain(PyExcKind::OSError);
}

}  // namespace nolu::py
