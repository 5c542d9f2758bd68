#pragma once
// Metadata of inodes: the service's per-path map with the synthetic "org"
// and "repo" keys. NoluLL::getxattrs_all, setxattrs and clearxattrs are
// declared with the layer's other operations; this header holds the error
// mapping they share.
#include "nolu/sdk/error.hpp"

namespace nolu::core {

// The error number for a failed metadata call: INVALID_ARGUMENT EINVAL,
// NOT_FOUND ENODATA (Linux's "no such attribute"), ALREADY_EXISTS EEXIST,
// PERMISSION_DENIED and UNAUTHENTICATED EPERM, OUT_OF_RANGE and a payload
// that is too large E2BIG, anything else EIO.
[[nodiscard]] int xattr_errno(const sdk::VcsError& error) noexcept;

}  // namespace nolu::core
