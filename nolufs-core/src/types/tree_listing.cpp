/*
 * Packs a directory's entries into fixed-size slots and one name buffer, and answers reads,
 * lookups and size accounting from that form. The constructor and the builder both append entry by
 * entry, then run the order check once, which leaves the name index empty or fills it; lookups
 * choose their search by that. Reading a slot decodes its kind bits and id into a view whose name
 * still points into the buffer.
 */
#include "types/tree_listing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nolu::core {

namespace {

// What glibc's malloc takes for a block of `n` bytes: the size word added,
// rounded to 16, at least 32. Listings large enough to be mapped on their
// own pay at most a page more per array, under 3% of such an array.
std::size_t listing_malloc_block(std::size_t n) noexcept {
  if (n == 0) return 0;
  // Adding 8 + 15 and clearing the low four bits rounds up: 100 gives 123, then 112; 24 gives 47,
  // then 32.
  return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

template <class T>
std::size_t listing_array_block(const std::vector<T>& v) noexcept {
  return listing_malloc_block(v.capacity() * sizeof(T));
}

// Bits of `Slot::kinds`.
constexpr unsigned kListingTypeShift = 0;
constexpr unsigned kListingOidShift = 2;
constexpr unsigned kListingModeShift = 4;
constexpr unsigned kListingExecutableBit = 1U << 6;

// An executable file with a blob id packs to (1 << 2) | (1 << 6) = 68; a directory with a tree id
// and tree mode to 1 | (1 << 4) = 17. Enumerators must stay below 4 to fit their two bits.
std::uint8_t pack_listing_kinds(const TreeEntry& e) noexcept {
  unsigned bits = static_cast<unsigned>(e.entry_type) << kListingTypeShift;
  bits |= static_cast<unsigned>(e.oid.kind()) << kListingOidShift;
  bits |= static_cast<unsigned>(e.mode.kind()) << kListingModeShift;
  if (e.mode.file_kind() == GitFileKind::Executable) bits |= kListingExecutableBit;
  return static_cast<std::uint8_t>(bits);
}

GitMode unpack_listing_mode(std::uint8_t kinds) noexcept {
  switch (static_cast<GitMode::Kind>((kinds >> kListingModeShift) & 3U)) {
    case GitMode::Kind::File:
      return GitMode::file((kinds & kListingExecutableBit) != 0 ? GitFileKind::Executable : GitFileKind::Regular);
    case GitMode::Kind::Tree: return GitMode::tree();
    case GitMode::Kind::Symlink: return GitMode::symlink();
    case GitMode::Kind::GitSubmodule: return GitMode::submodule();
  }
  return GitMode::regular();
}

// The byte of a Git sort key at `i`: the name's byte, "/" just past a
// directory's name, or -1 past the key's end.
int git_key_byte(std::string_view name, bool dir, std::size_t i) noexcept {
  // Unsigned, so bytes from 0x80 up sort after ASCII, as memcmp orders them in the common part.
  if (i < name.size()) return static_cast<unsigned char>(name[i]);
  if (i == name.size() && dir) return '/';
  return -1;
}

}  // namespace

// For a file "a.b" against a directory "a", the common byte ties, then '.' (46) meets the implied
// '/' (47), so "a.b" comes first; a file "a0" comes after, since '0' is 48.
int git_tree_order(std::string_view a, bool a_dir, std::string_view b, bool b_dir) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
  if (common > 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c < 0 ? -1 : 1;
  }
  // One name is a prefix of the other: at most two more key bytes decide.
  for (std::size_t i = common;; ++i) {
    const int x = git_key_byte(a, a_dir, i);
    const int y = git_key_byte(b, b_dir, i);
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

TreeEntry TreeEntryRef::to_entry() const {
  TreeEntry e;
  e.name = std::string(name);
  e.entry_type = entry_type;
  e.size = size;
  e.oid = oid;
  e.mode = mode;
  return e;
}

namespace {

void check_listing_room(std::size_t entries, std::size_t name_bytes) {
  // Name offsets, index positions and conflict indexes are 32-bit, so both totals are checked
  // before append narrows them.
  if (name_bytes > std::numeric_limits<std::uint32_t>::max() || entries > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("tree listing too large");
  }
}

}  // namespace

// The first pass counts name bytes and conflicts, so each array is reserved once and append need
// not regrow it.
TreeListing::TreeListing(std::span<const TreeEntry> entries) {
  std::size_t name_bytes = 0;
  std::size_t conflicts = 0;
  for (const TreeEntry& e : entries) {
    name_bytes += e.name.size();
    if (e.oid.as_conflicted() != nullptr) ++conflicts;
  }
  check_listing_room(entries.size(), name_bytes);
  slots_.reserve(entries.size());
  names_.reserve(name_bytes);
  conflicts_.reserve(conflicts);
  for (const TreeEntry& e : entries) append(e);
  index_unless_ordered();
}

void TreeListing::append(const TreeEntry& e) {
  Slot slot;
  slot.name_offset = static_cast<std::uint32_t>(names_.size());
  slot.name_size = static_cast<std::uint32_t>(e.name.size());
  names_.insert(names_.end(), e.name.begin(), e.name.end());
  slot.size = e.size;
  slot.kinds = pack_listing_kinds(e);
  if (const auto* tree = e.oid.as_tree()) {
    slot.id = tree->value;
  } else if (const auto* blob = e.oid.as_blob()) {
    slot.id = blob->value;
  } else {
    const auto index = static_cast<std::uint32_t>(conflicts_.size());
    // The other 16 bytes stay zero; operator[] reads the index back with the same memcpy.
    std::memcpy(slot.id.data(), &index, sizeof index);
    conflicts_.push_back(*e.oid.as_conflicted());
  }
  slots_.push_back(slot);
}

void TreeListing::index_unless_ordered() {
  bool ordered = true;
  for (std::size_t i = 1; i < slots_.size() && ordered; ++i) {
    const Slot& prev = slots_[i - 1];
    const Slot& cur = slots_[i];
    // Strictly less, so two entries with equal keys count as unordered and get the index. A file
    // "a" followed by a directory "a" is still ordered.
    ordered = git_tree_order(name_of(prev), is_dir(prev), name_of(cur), is_dir(cur)) < 0;
  }
  if (ordered) return;
  by_name_.resize(slots_.size());
  std::iota(by_name_.begin(), by_name_.end(), 0U);
  // Stability keeps equal names in listing order: for b, a, b the index becomes 1, 0, 2, and a
  // search for "b" lands on slot 0. Directories get no implied "/" here, and find compares the
  // same way.
  std::stable_sort(by_name_.begin(), by_name_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return name_of(slots_[a]) < name_of(slots_[b]); });
}

std::shared_ptr<const TreeListing> TreeListing::make(std::span<const TreeEntry> entries) {
  return std::make_shared<const TreeListing>(entries);
}

// Conflicts are not counted up front, so conflicts_ grows as they are added.
TreeListing::Builder::Builder(std::size_t entries, std::size_t name_bytes) {
  check_listing_room(entries, name_bytes);
  listing_.slots_.reserve(entries);
  listing_.names_.reserve(name_bytes);
}

std::string_view TreeListing::Builder::add(const TreeEntry& entry) {
  // Refusing instead of growing keeps the views already handed out valid, since a reallocation
  // would move the names. The subtraction cannot wrap because size never exceeds capacity.
  if (listing_.slots_.size() == listing_.slots_.capacity() ||
      entry.name.size() > listing_.names_.capacity() - listing_.names_.size()) {
    throw std::length_error("tree listing built past its reserved room");
  }
  listing_.append(entry);
  return listing_.name_of(listing_.slots_.back());
}

std::shared_ptr<const TreeListing> TreeListing::Builder::finish() && {
  listing_.index_unless_ordered();
  // Moving a vector hands over its buffer, so names answered by add stay valid in the finished
  // listing.
  return std::make_shared<const TreeListing>(std::move(listing_));
}

bool TreeListing::is_dir(const Slot& slot) noexcept {
  return static_cast<INodeType>((slot.kinds >> kListingTypeShift) & 3U) == INodeType::Directory;
}

TreeEntryRef TreeListing::operator[](std::size_t i) const {
  const Slot& slot = slots_[i];
  TreeEntryRef out;
  out.name = name_of(slot);
  out.entry_type = static_cast<INodeType>((slot.kinds >> kListingTypeShift) & 3U);
  out.size = slot.size;
  out.mode = unpack_listing_mode(slot.kinds);
  switch (static_cast<StoredOid::Kind>((slot.kinds >> kListingOidShift) & 3U)) {
    case StoredOid::Kind::Tree: {
      vcs::TreeOid tree;
      tree.value = slot.id;
      out.oid = StoredOid::tree(tree);
      break;
    }
    case StoredOid::Kind::Blob: {
      vcs::BlobOid blob;
      blob.value = slot.id;
      out.oid = StoredOid::blob(blob);
      break;
    }
    case StoredOid::Kind::Conflicted: {
      std::uint32_t index = 0;
      std::memcpy(&index, slot.id.data(), sizeof index);
      const StoredOid::Conflicted& c = conflicts_[index];
      // Each read of a conflict copies its lists into a new shared block, so two reads compare
      // equal but hold separate blocks.
      out.oid = StoredOid::conflicted(c.adds, c.removes);
      break;
    }
  }
  return out;
}

const TreeListing::Slot* TreeListing::find_in_git_order(std::string_view name, bool dir) const noexcept {
  const auto it = std::lower_bound(slots_.begin(), slots_.end(), name, [&](const Slot& slot, std::string_view n) {
    return git_tree_order(name_of(slot), is_dir(slot), n, dir) < 0;
  });
  // The search may stop at a later key, and a file named "a/" has the same key as a directory "a",
  // so type and name are both compared.
  if (it == slots_.end() || is_dir(*it) != dir || name_of(*it) != name) return nullptr;
  return &*it;
}

std::optional<TreeEntryRef> TreeListing::find(std::string_view name) const {
  // An unordered listing has at least two slots, so an empty index means Git order. An empty
  // listing also comes here and finds nothing.
  if (by_name_.empty()) {
    // A file sorts before a directory of the same name ("a" < "a/"), as a
    // scan would meet them.
    const Slot* slot = find_in_git_order(name, false);
    if (slot == nullptr) slot = find_in_git_order(name, true);
    if (slot == nullptr) return std::nullopt;
    return (*this)[static_cast<std::size_t>(slot - slots_.data())];
  }
  const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [&](std::uint32_t i, std::string_view n) { return name_of(slots_[i]) < n; });
  if (it == by_name_.end() || name_of(slots_[*it]) != name) return std::nullopt;
  return (*this)[*it];
}

std::vector<TreeEntry> TreeListing::to_vector() const {
  std::vector<TreeEntry> out;
  out.reserve(size());
  for (const TreeEntryRef entry : *this) out.push_back(entry.to_entry());
  return out;
}

std::size_t TreeListing::heap_bytes() const noexcept {
  // make_shared's block: the shared counts (a vtable pointer and two
  // 32-bit counts) and the listing itself.
  std::size_t bytes = listing_malloc_block(2 * sizeof(void*) + sizeof(TreeListing));
  bytes += listing_array_block(slots_) + listing_array_block(names_) + listing_array_block(conflicts_) + listing_array_block(by_name_);
  for (const StoredOid::Conflicted& c : conflicts_) {
    // Inline ids sit inside the Conflicted object, already counted with conflicts_; only a spilled
    // list adds a block.
    if (!c.adds.is_inline()) bytes += listing_malloc_block(c.adds.size() * sizeof(vcs::BlobOid));
    if (!c.removes.is_inline()) bytes += listing_malloc_block(c.removes.size() * sizeof(vcs::BlobOid));
  }
  return bytes;
}

// Compares decoded entries position by position; the index follows from the slots, so it is not
// compared.
bool operator==(const TreeListing& a, const TreeListing& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const TreeEntryRef x = a[i];
    const TreeEntryRef y = b[i];
    if (x.name != y.name || x.entry_type != y.entry_type || x.size != y.size || !(x.oid == y.oid) ||
        !(x.mode == y.mode)) {
      return false;
    }
  }
  return true;
}

void sort_in_git_order(std::vector<TreeEntry>& entries) {
  // The sort is not stable: entries with equal keys may end up in either order.
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    return git_tree_order(a.name, a.entry_type == INodeType::Directory, b.name, b.entry_type == INodeType::Directory) < 0;
  });
}

std::optional<vcs::TreeOid> git_tree_id_of(std::span<const TreeEntry> entries) {
  std::vector<std::uint8_t> body;
  for (const TreeEntry& e : entries) {
    const std::array<std::uint8_t, 20>* id = nullptr;
    if (const vcs::TreeOid* tree = e.oid.as_tree()) id = &tree->value;
    if (const vcs::BlobOid* blob = e.oid.as_blob()) id = &blob->value;
    if (id == nullptr) return std::nullopt;
    // The mode as Git writes it: octal digits, no leading zero.
    const std::string head = fmt::format("{} {}", e.mode.to_u32(), e.name);
    body.insert(body.end(), head.begin(), head.end());
    // An entry is mode, space, name, a zero byte and the 20 raw id bytes, as in "40000 src", 0,
    // id.
    body.push_back(0);
    body.insert(body.end(), id->begin(), id->end());
  }
  return vcs::git_tree_id(body);
}

}  // namespace nolu::core
