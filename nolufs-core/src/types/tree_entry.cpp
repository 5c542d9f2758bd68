/*
 * Converts a vcs tree entry message into the core's own entry and gives the core's types their
 * numbers and text. TreeEntry::try_from refuses a message step by step before it builds anything,
 * and relies on GitMode::from_u32 to fold two ways of writing a mode into one value. The debug
 * texts nest: an entry's is put together from those of its object reference and its mode.
 */
#include "types/tree_entry.hpp"

#include <fmt/format.h>

#include "nolu/sdk/error.hpp"

namespace nolu::core {

namespace {

template <class Ids>
std::string debug_ids(const Ids& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += id.debug_string();
  }
  out += ']';
  return out;
}

}  // namespace

// A number outside the enum, which a cast can produce, reads as File.
std::string_view inode_type_name(INodeType type) noexcept {
  switch (type) {
    case INodeType::File: return "File";
    case INodeType::Directory: return "Directory";
    case INodeType::Symlink: return "Symlink";
  }
  return "File";
}

// Each mode is accepted in two forms: its octal digits read as a decimal number (100644) and the
// real octal value (0100644, which is 33188). The two sets share no number, so the form need not
// be stated. The match is exact: 0100664 gives nullopt, as permission bits are not normalised.
std::optional<GitMode> GitMode::from_u32(std::uint32_t value) noexcept {
  switch (value) {
    case 100644:
    case 0100644:
      return regular();
    case 100755:
    case 0100755:
      return executable();
    case 40000:
    case 040000:
      return tree();
    case 120000:
    case 0120000:
      return symlink();
    case 160000:
    case 0160000:
      return submodule();
    default:
      return std::nullopt;
  }
}

// The decimal-digit form, which records store; from_u32 turns it back into the same mode.
std::uint32_t GitMode::to_u32() const noexcept {
  switch (kind_) {
    case Kind::File: return file_kind_ == GitFileKind::Executable ? 100755 : 100644;
    case Kind::Tree: return 40000;
    case Kind::Symlink: return 120000;
    case Kind::GitSubmodule: return 160000;
  }
  return 100644;
}

// The same modes as real mode bits: a regular file gives 33188 here, but 100644 from to_u32.
std::uint32_t GitMode::octal_value() const noexcept {
  switch (kind_) {
    case Kind::File: return file_kind_ == GitFileKind::Executable ? 0100755 : 0100644;
    case Kind::Tree: return 040000;
    case Kind::Symlink: return 0120000;
    case Kind::GitSubmodule: return 0160000;
  }
  return 0100644;
}

std::string GitMode::debug_string() const {
  switch (kind_) {
    case Kind::File: return file_kind_ == GitFileKind::Executable ? "File(Executable)" : "File(Regular)";
    case Kind::Tree: return "Tree";
    case Kind::Symlink: return "Symlink";
    case Kind::GitSubmodule: return "GitSubmodule";
  }
  return "File(Regular)";
}

// Counts id bytes only, without the variant and list counts that stored_oid_record_size adds: two
// adds and one remove make three ids.
std::size_t StoredOid::byte_len() const noexcept {
  if (const auto* c = as_conflicted()) return vcs::BlobOid::kSize * (c->adds.size() + c->removes.size());
  return vcs::TreeOid::kSize;
}

bool operator==(const StoredOid& a, const StoredOid& b) noexcept {
  if (a.kind() != b.kind()) return false;
  // Conflicts are compared by what they hold. The kinds are already known to be equal, so b has a
  // conflict to dereference too.
  if (const StoredOid::Conflicted* c = a.as_conflicted()) return *c == *b.as_conflicted();
  return a.value_ == b.value_;
}

std::string StoredOid::debug_string() const {
  switch (kind()) {
    case Kind::Tree: return fmt::format("Tree({})", as_tree()->debug_string());
    case Kind::Blob: return fmt::format("Blob({})", as_blob()->debug_string());
    case Kind::Conflicted: {
      const auto* c = as_conflicted();
      return fmt::format("Conflicted {{ adds: {}, removes: {} }}", debug_ids(c->adds), debug_ids(c->removes));
    }
  }
  return {};
}

std::string TreeEntryConversionError::to_string() const {
  // There is no catch-all overload, so a new kind of error does not compile until it is given a
  // text here and in debug_string.
  struct Visitor {
    std::string operator()(const MissingTargetOid&) const { return "tree entry is missing target_oid"; }
    std::string operator()(const UnsupportedKind& e) const {
      return fmt::format("unsupported tree entry kind: {}", vcs::tree_entry_kind_name(e.kind));
    }
    std::string operator()(const UnsupportedMode& e) const {
      // Prints the number as received, in decimal: a mode sent as 0100664 shows up as 33204.
      return fmt::format("unsupported Git tree entry mode: {}", e.mode);
    }
    std::string operator()(const ModeKindMismatch& e) const {
      return fmt::format("tree entry kind {} does not match Git mode {}", vcs::tree_entry_kind_name(e.kind),
                         e.mode.debug_string());
    }
  };
  return std::visit(Visitor{}, value_);
}

std::string TreeEntryConversionError::debug_string() const {
  struct Visitor {
    std::string operator()(const MissingTargetOid&) const { return "MissingTargetOid"; }
    std::string operator()(const UnsupportedKind& e) const {
      return fmt::format("UnsupportedKind({})", vcs::tree_entry_kind_name(e.kind));
    }
    std::string operator()(const UnsupportedMode& e) const { return fmt::format("UnsupportedMode({})", e.mode); }
    std::string operator()(const ModeKindMismatch& e) const {
      return fmt::format("ModeKindMismatch {{ kind: {}, mode: {} }}", vcs::tree_entry_kind_name(e.kind),
                         e.mode.debug_string());
    }
  };
  return std::visit(Visitor{}, value_);
}

// The order of the checks decides which error a message with several faults reports. Only the name
// is moved out, and only after all checks have passed, so a refused message is left intact.
Result<TreeEntry, TreeEntryConversionError> TreeEntry::try_from(vcs::TreeEntry&& message) {
  using E = TreeEntryConversionError;
  if (!message.target_oid) return make_unexpected(E(E::MissingTargetOid{}));

  auto kind = message.kind;
  const auto raw_kind = static_cast<std::int32_t>(kind);
  // An enum taken from a message may hold a number that has no enumerator. Anything outside 0 to 4
  // becomes Unspecified, so it is refused just below and the error never carries the unknown
  // number.
  if (raw_kind < 0 || raw_kind > 4) kind = vcs::TreeEntryKind::Unspecified;
  if (kind == vcs::TreeEntryKind::Unspecified || kind == vcs::TreeEntryKind::Commit) {
    return make_unexpected(E(E::UnsupportedKind{kind}));
  }

  const auto mode = GitMode::from_u32(message.mode);
  if (!mode) return make_unexpected(E(E::UnsupportedMode{message.mode}));

  // Kind and mode describe the same thing twice and must agree: a Tree with mode 100644 is
  // refused, since that mode parses to a file.
  const bool agree = (kind == vcs::TreeEntryKind::Blob && mode->is_file()) ||
                     (kind == vcs::TreeEntryKind::Tree && mode->kind() == GitMode::Kind::Tree) ||
                     (kind == vcs::TreeEntryKind::Symlink && mode->kind() == GitMode::Kind::Symlink);
  if (!agree) return make_unexpected(E(E::ModeKindMismatch{kind, *mode}));

  TreeEntry entry;
  entry.name = std::move(message.name);
  entry.size = message.size_bytes;
  entry.mode = *mode;
  const vcs::AnyOid& target = *message.target_oid;
  switch (kind) {
    case vcs::TreeEntryKind::Tree:
      entry.entry_type = INodeType::Directory;
      entry.oid = StoredOid::tree(target.as<vcs::oid_kind::Tree>());
      break;
    case vcs::TreeEntryKind::Symlink:
      entry.entry_type = INodeType::Symlink;
      // A symlink refers to a blob just as a file does, so only entry_type and mode tell the two
      // apart.
      entry.oid = StoredOid::blob(target.as<vcs::oid_kind::Blob>());
      break;
    // Only Blob gets here; the checks above have returned for the other kinds.
    default:
      entry.entry_type = INodeType::File;
      entry.oid = StoredOid::blob(target.as<vcs::oid_kind::Blob>());
      break;
  }
  return entry;
}

std::string TreeEntry::debug_string() const {
  return fmt::format("TreeEntry {{ name: {}, entry_type: {}, size: {}, oid: {}, mode: {} }}", sdk::debug_quote(name),
                     inode_type_name(entry_type), size, oid.debug_string(), mode.debug_string());
}

}  // namespace nolu::core
