#pragma once
// Lexical path normalisation, before anything touches the inode layer: an
// absolute path (bytes) becomes its list of name components. Pure; never
// blocks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu_fs/error.hpp"

namespace nolu::core {

// Components referring into the caller's text (valid while it lives); each
// valid UTF-8, none empty, "." or "..". Empty for the root.
using PathComponents = std::vector<std::string_view>;

// The longest path and the longest name accepted, in bytes: what Linux
// filesystems take. Longer ones are refused before anything is asked of
// the layer or the service, so a path no filesystem holds costs nothing.
inline constexpr std::uint64_t kMaxPathBytes = 4096;
inline constexpr std::uint64_t kMaxNameBytes = 255;

// NameTooLong{length, kMaxPathBytes} for a path longer than kMaxPathBytes,
// else NameTooLong{length, kMaxNameBytes} for the first component (between
// slashes, "." and ".." included) longer than kMaxNameBytes.
[[nodiscard]] Result<void, VfsError> check_path_limits(std::string_view path);

// Runs of "/" are one separator, a trailing "/" adds nothing, "." is
// dropped, ".." removes the previous component. Errors (InvalidArgument):
// "embedded NUL byte in path" for a path holding a NUL anywhere, before any
// other test; then NameTooLong for a path over kMaxPathBytes; then the
// first met from the left: "path must be absolute, got '{p}'" ({p} with
// every broken UTF-8 sequence replaced by U+FFFD); "cannot navigate above
// root directory"; NameTooLong for a name over kMaxNameBytes, and "invalid
// UTF-8 in path component" (tested when the component is met, even if a
// later ".." removes it).
[[nodiscard]] Result<PathComponents, VfsError> normalize_components(std::string_view path);
// The same for a path a symbolic link rewrote: its whole length is not
// bounded (each link target is), its names are.
[[nodiscard]] Result<PathComponents, VfsError> normalize_rewritten_components(std::string_view path);
// The same, except that ".." at the root stays at the root.
[[nodiscard]] Result<PathComponents, VfsError> normalize_components_clamped(std::string_view path);
// `path` against `base` ("/" + components, "/" alone for the root): an
// absolute `path` ignores `base`; otherwise base, "/" (unless base is empty
// or ends with one), path, normalised with ".." clamped at the root. A
// relative result is normalisation's "path must be absolute" error.
[[nodiscard]] Result<std::string, VfsError> resolve_path(std::string_view base, std::string_view path);

// A path's lexical parent (the text before its last component, "/" for a
// name directly under the root, "" for a relative name) and final name.
// Trailing "/" and "." components are ignored. InvalidArgument "embedded
// NUL byte in path", NameTooLong (check_path_limits), "path has no parent
// directory" (the root, the empty path), "path has no file name component"
// (a path ending in ".."), "invalid UTF-8 in path component".
struct LexicalSplit {
  std::string_view parent;
  std::string_view name;
};
[[nodiscard]] Result<LexicalSplit, VfsError> split_parent(std::string_view path);

// "/" followed by the components joined with "/".
[[nodiscard]] std::string join_components(const std::vector<std::string>& components);

}  // namespace nolu::core
