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

// The longest path accepted, and the longest name this process makes, in
// bytes: what Linux filesystems take. A longer path is refused before
// anything is asked of the layer or the service, so a path no filesystem
// holds costs nothing. A longer name is refused only where this process
// would make it (a new file, a directory, a link, a move's destination):
// the service may hold such names, and they are reached like any other.
inline constexpr std::uint64_t kMaxPathBytes = 4096;
inline constexpr std::uint64_t kMaxNameBytes = 255;

// NameTooLong{length, kMaxPathBytes} for a path longer than kMaxPathBytes.
[[nodiscard]] Result<void, VfsError> check_path_limits(std::string_view path);
// NameTooLong{length, kMaxNameBytes} for a name to be made that is longer
// than kMaxNameBytes.
[[nodiscard]] Result<void, VfsError> check_new_name(std::string_view name);
// check_new_name of the final name of `path` (as split_parent finds it); a
// path split_parent refuses passes here, for the caller's next step to
// report.
[[nodiscard]] Result<void, VfsError> check_new_final_name(std::string_view path);

// Runs of "/" are one separator, a trailing "/" adds nothing, "." is
// dropped, ".." removes the previous component. Errors (InvalidArgument):
// "embedded NUL byte in path" for a path holding a NUL anywhere, before any
// other test; then NameTooLong for a path over kMaxPathBytes; then the
// first met from the left: "path must be absolute, got '{p}'" ({p} with
// every broken UTF-8 sequence replaced by U+FFFD); "cannot navigate above
// root directory"; "invalid UTF-8 in path component" (tested when the
// component is met, even if a later ".." removes it).
[[nodiscard]] Result<PathComponents, VfsError> normalize_components(std::string_view path);
// The same for a path a symbolic link rewrote: its whole length is not
// bounded (each link target is).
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
[[nodiscard]] std::string join_components(const PathComponents& components);

}  // namespace nolu::core
