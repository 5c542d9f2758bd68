/*
 * Turns path strings into checked components without touching the file system, so ".." is resolved
 * purely from the text. The normalize functions share one worker and differ in whether ".." may
 * stop at the root and whether the total length is limited. Splitting off a final name follows a
 * separate route that leaves inner "." and ".." parts as they are. Failures come back as VfsError
 * values, with NUL bytes refused before other checks on both routes.
 */
#include "nolu_fs/normalize.hpp"

#include <fmt/format.h>

#include "nolu_fs/utf8.hpp"

namespace nolu::core {

namespace {

// A path is any bytes but NUL: a name holding one could never be sent to the
// service (or to any system call), so it is refused before anything else,
// as Python's own path functions do.
Result<void, VfsError> refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return make_unexpected(VfsError::invalid_argument("embedded NUL byte in path"));
  }
  return {};
}

Result<void, VfsError> refuse_long_path(std::string_view path) {
  if (path.size() > kMaxPathBytes) return make_unexpected(VfsError(VfsError::NameTooLong{path.size(), kMaxPathBytes}));
  return {};
}

// With clamp set, ".." at the root is dropped, so "/../a" gives [a]; without it the same path is
// an error. Clearing bounded skips just the total length check.
Result<PathComponents, VfsError> normalize_path(std::string_view path, bool clamp, bool bounded = true) {
  NOLU_TRY_VOID(refuse_nul(path));
  if (bounded) NOLU_TRY_VOID(refuse_long_path(path));
  if (!path.starts_with('/')) {
    return make_unexpected(
        VfsError::invalid_argument(fmt::format("path must be absolute, got '{}'", vfs_utf8::lossy(path))));
  }
  PathComponents out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    // Without a further slash, find gives npos, which min turns into the path size; pos then lands
    // one past the end and the loop stops.
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) {
        out.pop_back();
      } else if (!clamp) {
        return make_unexpected(VfsError::invalid_argument("cannot navigate above root directory"));
      }
      continue;
    }
    // Runs before a later ".." can pop the part, so a malformed name fails even when it would not
    // be in the result.
    if (!vfs_utf8::is_valid(part)) return make_unexpected(VfsError::invalid_argument("invalid UTF-8 in path component"));
    out.push_back(part);
  }
  return out;
}

}  // namespace

Result<void, VfsError> check_path_limits(std::string_view path) { return refuse_long_path(path); }

Result<void, VfsError> check_new_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return make_unexpected(VfsError(VfsError::NameTooLong{name.size(), kMaxNameBytes}));
  return {};
}

// Reports only an over-long final name. A path that cannot be split passes here, so success does
// not mean the path is valid.
Result<void, VfsError> check_new_final_name(std::string_view path) {
  auto split = split_parent(path);
  if (!split) return {};
  return check_new_name(split->name);
}

Result<PathComponents, VfsError> normalize_components(std::string_view path) { return normalize_path(path, false); }

Result<PathComponents, VfsError> normalize_rewritten_components(std::string_view path) {
  return normalize_path(path, false, false);
}

Result<PathComponents, VfsError> normalize_components_clamped(std::string_view path) {
  return normalize_path(path, true);
}

// An absolute path replaces base; otherwise "/a" with "../b" joins to "/a/../b" and yields "/b". A
// relative base fails as not absolute, and the length limit applies to the joined text before dots
// collapse.
Result<std::string, VfsError> resolve_path(std::string_view base, std::string_view path) {
  std::string joined;
  if (path.starts_with('/')) {
    joined = path;
  } else {
    joined.reserve(base.size() + 1 + path.size());
    joined = base;
    if (!base.empty() && !base.ends_with('/')) joined += '/';
    joined += path;
  }
  const PathComponents components = NOLU_TRY(normalize_components_clamped(joined));
  std::string out = "/";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

Result<LexicalSplit, VfsError> split_parent(std::string_view path) {
  NOLU_TRY_VOID(refuse_nul(path));
  NOLU_TRY_VOID(check_path_limits(path));
  // Trailing "/" and trailing "." components add nothing.
  std::string_view p = path;
  for (;;) {
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    if (p.size() > 1 && p.ends_with("/.")) {
      // Removes only the dot, leaving the slash for the next pass: "/a/./" becomes "/a/.", "/a/",
      // then "/a".
      p.remove_suffix(1);
      continue;
    }
    break;
  }
  if (p.empty() || p == "/" || (p.find_first_not_of('/') == std::string_view::npos)) {
    return make_unexpected(VfsError::invalid_argument("path has no parent directory"));
  }
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view parent;
  if (slash != std::string_view::npos) {
    // The parent stays unnormalized: "/x/../a" gives "/x/..", and a bare "a" leaves it empty.
    parent = p.substr(0, slash);
    // "/a": the parent is the root itself.
    if (parent.find_first_not_of('/') == std::string_view::npos) parent = p.substr(0, 1);
  }
  if (name == ".." || name == ".") {
    return make_unexpected(VfsError::invalid_argument("path has no file name component"));
  }
  if (!vfs_utf8::is_valid(name)) return make_unexpected(VfsError::invalid_argument("invalid UTF-8 in path component"));
  return LexicalSplit{parent, name};
}

// No components gives "/", the root.
std::string join_components(const PathComponents& components) {
  std::string out = "/";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

}  // namespace nolu::core
