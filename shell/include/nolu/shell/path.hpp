#pragma once
// The interpreter's lexical path handling. Every path handed to a filesystem
// implementation has been through normalize_path; the filesystem never sees
// "." or ".." or a relative path.
#include <string>
#include <string_view>

namespace nolu::shell {

// Splits `path` into components and rebuilds it: a leading "/" starts at the
// root, "." is dropped, ".." removes the last kept component (and is ignored
// at the root), components that are not valid UTF-8 are dropped. The result
// is "/" followed by the kept components joined with "/"; a relative input
// is taken as relative to the root. Never fails.
[[nodiscard]] std::string normalize_path(std::string_view path);

// `path` taken relative to the absolute directory `cwd` when it is
// relative, then normalised.
[[nodiscard]] std::string resolve_path(std::string_view cwd, std::string_view path);

// The last component of a normalised path ("" for "/").
[[nodiscard]] std::string_view path_basename(std::string_view normalized);
// The parent of a normalised path ("/" for "/" and for top-level names).
[[nodiscard]] std::string_view path_dirname(std::string_view normalized);
// dir + "/" + name for a normalised directory.
[[nodiscard]] std::string path_join(std::string_view dir, std::string_view name);
// Whether `inner` is `outer` or lies below it (both normalised).
[[nodiscard]] bool path_within(std::string_view outer, std::string_view inner) noexcept;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace nolu::shell
