#pragma once
// The custom layout document and its structural validation.
//
// A layout is a JSON object mapping absolute paths to one mount object or an
// array of mount objects:
//
//   { "/work/app": {"kind": "repo", "name": "app", "mode": "rw",
//                   "subPaths": {"vendor/lib": {"kind": "repo", "name": "lib", "mode": "ro"}}},
//     "/libs": [{"kind": "repo", "name": "a", "mode": "ro", "alias": "alpha"},
//               {"kind": "repo", "name": "b", "mode": "ro", "bookmark": "main"}] }
//
// A single object mounts its repository at the key's path; an array mounts
// each element one level below it, under its "alias" or else its "name".
// Validation turns the document into a `PendingLayout`, a flat list of
// mounts; resolution (namespace.hpp) checks it against the service.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "layout/layout_error.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/vcs/rev.hpp"

namespace nolu::core {

class NamespaceLayout;
struct ResolvedRepository;

// What a mount object mounts; "repo" is the only kind.
enum class MountKind : std::uint8_t { Repo };

// "ro" or "rw" in the document.
enum class MountMode : std::uint8_t { ReadOnly, ReadWrite };

// "ro" / "rw".
[[nodiscard]] std::string_view mount_mode_text(MountMode mode) noexcept;

struct MountEntry;

// The nested entries of a mount ("subPaths") or the top level of a layout:
// path text to entry, ordered by the bytes of the path text.
using LayoutPaths = std::map<std::string, MountEntry>;

// One mount object.
struct MountSpec {
  MountKind kind = MountKind::Repo;
  std::string name;  // the repository's name within the organisation
  MountMode mode = MountMode::ReadOnly;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;  // "changeId" in the document
  std::optional<std::string> alias;      // array elements only
  LayoutPaths sub_paths;                 // "subPaths": relative path to entry; empty when absent

  // Defined out of line: `MountEntry` is incomplete here.
  friend bool operator==(const MountSpec& a, const MountSpec& b);
};

// One mount object, or a list of them mounted one level below the path.
struct MountEntry {
  std::variant<MountSpec, std::vector<MountSpec>> value;

  [[nodiscard]] const MountSpec* single() const noexcept { return std::get_if<MountSpec>(&value); }
  [[nodiscard]] const std::vector<MountSpec>* list() const noexcept {
    return std::get_if<std::vector<MountSpec>>(&value);
  }

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// A mount found by validation: where (path components from the root), which
// repository (index into `PendingLayout::selectors`), at which revision and
// in which mode.
struct PendingMount {
  std::vector<std::string> components;
  std::optional<vcs::Rev> rev;
  std::size_t selector = 0;
  MountMode mode = MountMode::ReadOnly;

  friend bool operator==(const PendingMount&, const PendingMount&) = default;
};

// A structurally valid layout, not yet checked against the service.
struct PendingLayout {
  // Repository names in the order validation met them, each once.
  std::vector<std::string> selectors;
  // Mounts in the same order.
  std::vector<PendingMount> mounts;

  // Builds the namespace trie: every selector must resolve, within
  // `mount_org`, to a distinct repository id; no two mounts may share an
  // endpoint. Consumes the pending layout. `resolutions` maps repository
  // names to what the service reported for them.
  [[nodiscard]] Result<NamespaceLayout, LayoutError> resolve(
      std::string_view mount_org, const std::map<std::string, ResolvedRepository, std::less<>>& resolutions) &&;

  friend bool operator==(const PendingLayout&, const PendingLayout&) = default;
};

// The layout document.
struct LayoutSpec {
  // Absolute path text to entry.
  LayoutPaths entries;

  // Structural validation; the first error met (in byte order of the keys,
  // depth first) ends it. Whether mounts share endpoints and whether the
  // repositories exist is left to resolution.
  [[nodiscard]] Result<PendingLayout, LayoutError> validate() const;

  friend bool operator==(const LayoutSpec&, const LayoutSpec&) = default;
};

// The components of a path text: split at "/", empty pieces dropped; "."
// and ".." and pieces holding NUL are refused with InvalidPathComponent
// naming `path_for_error`.
[[nodiscard]] Result<std::vector<std::string>, LayoutError> canonical_components(std::string_view path_for_error,
                                                                                 std::string_view text);

// The failure of reading a layout document: the description, which names
// the problem and ends with where it was found, and that place.
struct LayoutReadError {
  std::string message;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based byte column within the line

  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const LayoutReadError&, const LayoutReadError&) = default;
};

// Reads a layout document strictly: the top level must be an object and
// only whitespace may follow it; mount objects take exactly the keys
// "kind", "name", "mode", "bookmark", "changeId", "alias", "subPaths"
// ("kind", "name", "mode" required; the optional ones may be null); no key
// may repeat, neither inside a mount object nor among the paths of the top
// level or of a "subPaths" object. Nesting deeper than 128 levels is
// refused.
[[nodiscard]] Result<LayoutSpec, LayoutReadError> parse_layout_json(std::string_view text);

}  // namespace nolu::core

template <>
struct fmt::formatter<nolu::core::LayoutReadError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::core::LayoutReadError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
