/*
 * Answers what an inode's backing presents and gives inode entries their presentation identity.
 * The Backing accessors build on each other and return null for a kind that lacks the part asked
 * for, so callers branch on the pointer. An entry's repository, incarnation id and shared record
 * belong together: creation and renewal draw a fresh id and leave the record null, and the record
 * is made later from the id and repository then in force.
 */
#include "nolu_ll/entry.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "nolu_ll/handles.hpp"

namespace nolu::core {

const StoredOid* Backing::stored_oid() const noexcept {
  if (const auto* oid = std::get_if<0>(&value_)) return oid;
  if (const auto* overlay = std::get_if<3>(&value_)) return &(*overlay)->oid;
  return nullptr;
}

const vcs::TreeOid* Backing::tree_id() const noexcept {
  const StoredOid* oid = stored_oid();
  return oid != nullptr ? oid->as_tree() : nullptr;
}

// Null also when the overlay block exists but its node is unset, so a non-null result points at a
// usable node.
const ActiveEphemeralId* Backing::overlay() const noexcept {
  const auto* overlay = std::get_if<3>(&value_);
  return overlay != nullptr && (*overlay)->node ? &(*overlay)->node : nullptr;
}

const ActiveEphemeralId* Backing::heap_node() const noexcept {
  // A Local backing yields a non-null pointer even if the handle in it is empty, hence the second
  // test.
  if (const ActiveEphemeralId* node = local_node(); node != nullptr && *node) return node;
  return overlay();
}

bool operator==(const Backing& a, const Backing& b) noexcept {
  const auto* x = std::get_if<3>(&a.value_);
  const auto* y = std::get_if<3>(&b.value_);
  // The variant's own comparison would compare the shared pointers by address, making equal
  // overlays in separate blocks differ.
  if (x != nullptr && y != nullptr) return **x == **y;
  return a.value_ == b.value_;
}

std::string Backing::debug_string() const {
  switch (kind()) {
    case Kind::Stored:
      return fmt::format("Stored({})", std::get<0>(value_).debug_string());
    case Kind::Empty:
      return "Empty";
    case Kind::Local:
      return "Local";
    case Kind::StoredWithOverlay: {
      const Overlay& o = *std::get<3>(value_);
      return fmt::format("StoredWithOverlay {{ oid: {}, overlay: {} }}", o.oid.debug_string(),
                         o.node ? "Some" : "None");
    }
  }
  // Reached only for an index outside the four kinds, such as that of a valueless variant.
  return "Empty";
}

InoEntry InoEntry::new_with_repo(Ino /*ino*/, SharedName name, INode attrs, Backing backing,
                                 std::optional<Ino> origin, bool read_only, RepoId repo_id) {
  InoEntry entry;
  entry.attrs = attrs;
  entry.set_origin(origin);
  entry.name = std::move(name);
  entry.backing = std::move(backing);
  entry.incarnation_id = PathIncarnation::next_id();
  entry.set_repo(repo_id);
  entry.read_only = read_only;
  return entry;
}

const std::shared_ptr<PathIncarnation>& InoEntry::shared_incarnation() {
  if (!incarnation) incarnation = PathIncarnation::make(incarnation_id, repo_id());
  return incarnation;
}

std::shared_ptr<PathIncarnation> InoEntry::renew_incarnation(RepoId repo_id_now) {
  // Goes first because it can throw: an id out of range then leaves the old incarnation id and
  // record in place.
  set_repo(repo_id_now);
  incarnation_id = PathIncarnation::next_id();
  return std::exchange(incarnation, nullptr);
}

void InoEntry::set_repo(RepoId repo_id) {
  // The 28-bit field would drop higher bits silently: 268435455 fits, but 268435456 would be
  // stored as 0, the id for no repository.
  if (repo_id.value > kMaxRepoId) throw std::length_error(fmt::format("repository id {} out of range", repo_id.value));
  repo_ = static_cast<std::uint32_t>(repo_id.value);
}

InoEntry InoEntry::create(Ino ino, SharedName name, INode attrs, Backing backing, std::optional<Ino> origin,
                          bool read_only) {
  return new_with_repo(ino, std::move(name), attrs, std::move(backing), origin, read_only, RepoId{0});
}

std::uint16_t git_mode_to_perms(GitMode mode) noexcept {
  switch (mode.kind()) {
    case GitMode::Kind::File:
      return mode.file_kind() == GitFileKind::Executable ? 0755 : 0644;
    case GitMode::Kind::Tree:
      return 0755;
    case GitMode::Kind::Symlink:
      return 0777;
    case GitMode::Kind::GitSubmodule:
      return 0755;
  }
  return 0755;
}

vcs::BlobOid git_blob_oid(std::span<const std::uint8_t> content) { return vcs::git_blob_id(content); }

}  // namespace nolu::core
