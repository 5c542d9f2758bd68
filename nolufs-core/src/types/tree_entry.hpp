#pragma once
// Directory entries of repository trees as the data layer keeps them, and
// what they point at.
//
// A listing arrives as protocol `TreeEntry` messages; `TreeEntry::try_from`
// converts each one strictly (kind and Git mode must agree) into the record
// below, which the tree cache stores and the inode layer presents.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "nolu/platform/result.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/messages.hpp"
#include "types/small_vec.hpp"

namespace nolu::core {

// What an entry is. The numbering is part of the cache record form.
enum class INodeType : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

// "File", "Directory" or "Symlink".
[[nodiscard]] std::string_view inode_type_name(INodeType type) noexcept;

enum class GitFileKind : std::uint8_t { Regular, Executable };

// The Git mode of an entry. Numbers convert from either the true octal
// value (33188) or the decimal number with the same digits (100644); the
// way back is always the decimal-digit form.
class GitMode {
 public:
  enum class Kind : std::uint8_t { File, Tree, Symlink, GitSubmodule };

  [[nodiscard]] static constexpr GitMode file(GitFileKind kind) noexcept { return GitMode(Kind::File, kind); }
  [[nodiscard]] static constexpr GitMode regular() noexcept { return file(GitFileKind::Regular); }
  [[nodiscard]] static constexpr GitMode executable() noexcept { return file(GitFileKind::Executable); }
  [[nodiscard]] static constexpr GitMode tree() noexcept { return GitMode(Kind::Tree, GitFileKind::Regular); }
  [[nodiscard]] static constexpr GitMode symlink() noexcept { return GitMode(Kind::Symlink, GitFileKind::Regular); }
  [[nodiscard]] static constexpr GitMode submodule() noexcept {
    return GitMode(Kind::GitSubmodule, GitFileKind::Regular);
  }

  // 100644 / 33188, 100755 / 33261, 40000 / 16384, 120000 / 40960,
  // 160000 / 57344; anything else gives nullopt.
  [[nodiscard]] static std::optional<GitMode> from_u32(std::uint32_t value) noexcept;

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The file kind of a `File` mode; nullopt for the others.
  [[nodiscard]] constexpr std::optional<GitFileKind> file_kind() const noexcept {
    if (kind_ != Kind::File) return std::nullopt;
    return file_kind_;
  }
  [[nodiscard]] constexpr bool is_file() const noexcept { return kind_ == Kind::File; }

  // The decimal-digit form: 100644, 100755, 40000, 120000 or 160000.
  [[nodiscard]] std::uint32_t to_u32() const noexcept;
  // The true octal value (0100644 ...), for permission bits.
  [[nodiscard]] std::uint32_t octal_value() const noexcept;

  // "File(Regular)", "File(Executable)", "Tree", "Symlink", "GitSubmodule".
  [[nodiscard]] std::string debug_string() const;

  friend constexpr bool operator==(GitMode a, GitMode b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::File || a.file_kind_ == b.file_kind_);
  }

 private:
  constexpr GitMode(Kind kind, GitFileKind file_kind) noexcept : kind_(kind), file_kind_(file_kind) {}
  Kind kind_;
  GitFileKind file_kind_;
};

// What an entry or inode points at: a tree, a blob, or a conflict between
// blob ids. A conflict's lists live in one immutable block that copies
// share, so the common cases (a tree or a blob) stay small and inline.
class StoredOid {
 public:
  // Inline room for the common two-sided conflict: two adds, one remove.
  using Adds = SmallVec<vcs::BlobOid, 2>;
  using Removes = SmallVec<vcs::BlobOid, 1>;

  struct Conflicted {
    Adds adds;
    Removes removes;
    friend bool operator==(const Conflicted&, const Conflicted&) = default;
  };

  // The numbering is part of the cache record form.
  enum class Kind : std::uint8_t { Tree = 0, Blob = 1, Conflicted = 2 };

  [[nodiscard]] static StoredOid tree(const vcs::TreeOid& oid) { return StoredOid(Value(std::in_place_index<0>, oid)); }
  [[nodiscard]] static StoredOid blob(const vcs::BlobOid& oid) { return StoredOid(Value(std::in_place_index<1>, oid)); }
  [[nodiscard]] static StoredOid conflicted(Adds adds, Removes removes) {
    auto shared = std::make_shared<const Conflicted>(Conflicted{std::move(adds), std::move(removes)});
    return StoredOid(Value(std::in_place_index<2>, std::move(shared)));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The payload of the given variant, or nullptr.
  [[nodiscard]] const vcs::TreeOid* as_tree() const noexcept { return std::get_if<0>(&value_); }
  [[nodiscard]] const vcs::BlobOid* as_blob() const noexcept { return std::get_if<1>(&value_); }
  [[nodiscard]] const Conflicted* as_conflicted() const noexcept {
    const auto* shared = std::get_if<2>(&value_);
    return shared != nullptr ? shared->get() : nullptr;
  }

  // The number of id bytes held: 20 for a tree or blob, 20 per id of a
  // conflict. Weighs tree cache entries.
  [[nodiscard]] std::size_t byte_len() const noexcept;

  // "Tree(ObjectOid { .. })", "Blob(..)", "Conflicted { adds: [..], removes: [..] }".
  [[nodiscard]] std::string debug_string() const;

  // Conflicts compare by their lists.
  friend bool operator==(const StoredOid& a, const StoredOid& b) noexcept;

 private:
  using Value = std::variant<vcs::TreeOid, vcs::BlobOid, std::shared_ptr<const Conflicted>>;
  explicit StoredOid(Value value) : value_(std::move(value)) {}
  Value value_;
};

// Why a protocol tree entry is refused.
class TreeEntryConversionError {
 public:
  struct MissingTargetOid {
    friend bool operator==(const MissingTargetOid&, const MissingTargetOid&) = default;
  };
  struct UnsupportedKind {
    vcs::TreeEntryKind kind;
    friend bool operator==(const UnsupportedKind&, const UnsupportedKind&) = default;
  };
  struct UnsupportedMode {
    std::uint32_t mode;  // as received
    friend bool operator==(const UnsupportedMode&, const UnsupportedMode&) = default;
  };
  struct ModeKindMismatch {
    vcs::TreeEntryKind kind;
    GitMode mode;
    friend bool operator==(const ModeKindMismatch&, const ModeKindMismatch&) = default;
  };
  using Value = std::variant<MissingTargetOid, UnsupportedKind, UnsupportedMode, ModeKindMismatch>;

  TreeEntryConversionError(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Value& value() const noexcept { return value_; }

  // "tree entry is missing target_oid", "unsupported tree entry kind: {kind}",
  // "unsupported Git tree entry mode: {mode}",
  // "tree entry kind {kind} does not match Git mode {mode:?}".
  [[nodiscard]] std::string to_string() const;
  // "MissingTargetOid", "UnsupportedKind(Commit)", "UnsupportedMode(420)",
  // "ModeKindMismatch { kind: Blob, mode: Tree }".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const TreeEntryConversionError&, const TreeEntryConversionError&) = default;

 private:
  Value value_;
};

// One directory entry as the data layer keeps it. A symlink's target is not
// part of the record: it is the content of its blob.
struct TreeEntry {
  std::string name;
  INodeType entry_type = INodeType::File;
  std::uint64_t size = 0;
  // Tree for directories, Blob for files and symlinks, Conflicted for a
  // file whose content is a conflict.
  StoredOid oid = StoredOid::blob({});
  GitMode mode = GitMode::regular();

  // Strict conversion of a protocol entry. Checks, in order: target present;
  // kind Blob, Tree or Symlink (numbers outside the enumeration count as
  // Unspecified); mode convertible; kind and mode agree (Blob with File,
  // Tree with Tree, Symlink with Symlink). `symlink_target` is dropped.
  [[nodiscard]] static Result<TreeEntry, TreeEntryConversionError> try_from(vcs::TreeEntry&& message);

  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

}  // namespace nolu::core

template <>
struct fmt::formatter<nolu::core::TreeEntryConversionError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::core::TreeEntryConversionError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
