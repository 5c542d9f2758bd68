#pragma once
// One directory's listing as the tree cache holds it: compact, immutable,
// and searchable by name in O(log N).
//
// Entries are fixed-size slots (ids, size, kind and mode inline); every
// name lives in one buffer per listing. A listing costs 40 bytes per entry
// plus its name bytes, and 4 more per entry when it needs a name index.
//
// Lookup by name: the service lists a tree in Git's order (names compared
// as bytes, a directory as if its name ended in "/"). A listing found
// strictly in that order at construction is binary-searched as it stands;
// any other listing (out of order, repeated names) gets one index, built
// once at construction and shared by every lookup, that finds the first
// entry of a name as a scan would.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/tree_entry.hpp"

namespace nolu::core {

// One entry of a listing, read out of its compact form. `name` views the
// listing's buffer: it lives as long as the listing.
struct TreeEntryRef {
  std::string_view name;
  INodeType entry_type = INodeType::File;
  std::uint64_t size = 0;
  StoredOid oid = StoredOid::blob({});
  GitMode mode = GitMode::regular();

  // The entry as an owning record (the name copied).
  [[nodiscard]] TreeEntry to_entry() const;
};

class TreeListing {
 public:
  class Iterator;
  class Builder;

  // An empty listing.
  TreeListing() = default;
  // The entries in the order given. Throws std::length_error when the names
  // total 4 GiB or more (a listing's names are held with 32-bit offsets).
  explicit TreeListing(std::span<const TreeEntry> entries);

  // A shared listing of `entries` (one allocation for the listing and its
  // shared count, as `heap_bytes` counts it).
  [[nodiscard]] static std::shared_ptr<const TreeListing> make(std::span<const TreeEntry> entries);

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] bool empty() const noexcept { return slots_.empty(); }
  [[nodiscard]] TreeEntryRef operator[](std::size_t i) const;
  [[nodiscard]] Iterator begin() const noexcept;
  [[nodiscard]] Iterator end() const noexcept;

  // The first entry named exactly `name`, in O(log N).
  [[nodiscard]] std::optional<TreeEntryRef> find(std::string_view name) const;

  // The entries as owning records, in order.
  [[nodiscard]] std::vector<TreeEntry> to_vector() const;

  // Whether lookups search the entries in place (they arrived in Git
  // order) rather than through an index.
  [[nodiscard]] bool in_git_order() const noexcept { return by_name_.empty(); }

  // The heap bytes this listing holds: its arrays, its conflicts' id lists
  // and the shared block `make` allocates, each rounded as the allocator
  // rounds a block. What the tree cache charges for it.
  [[nodiscard]] std::size_t heap_bytes() const noexcept;

  friend bool operator==(const TreeListing& a, const TreeListing& b);

 private:
  // Appends one entry (the capacity reserved beforehand), then, once all
  // are in, indexes the names unless the slots are in strict Git order.
  void append(const TreeEntry& e);
  void index_unless_ordered();

  // Kinds packed in `Slot::kinds`: entry type, id kind, Git mode kind and
  // file kind, two bits each.
  struct Slot {
    std::uint32_t name_offset = 0;
    std::uint32_t name_size = 0;
    std::uint64_t size = 0;
    // The tree or blob id; for a conflict, the index of its id lists in
    // `conflicts_` (little-endian, first four bytes).
    std::array<std::uint8_t, 20> id{};
    std::uint8_t kinds = 0;
  };

  [[nodiscard]] std::string_view name_of(const Slot& slot) const noexcept {
    return {names_.data() + slot.name_offset, slot.name_size};
  }
  [[nodiscard]] static bool is_dir(const Slot& slot) noexcept;
  // The slot whose name and directory-ness give exactly this Git sort key.
  [[nodiscard]] const Slot* find_in_git_order(std::string_view name, bool dir) const noexcept;

  std::vector<Slot> slots_;
  std::vector<char> names_;
  std::vector<StoredOid::Conflicted> conflicts_;
  // Empty when the slots are in strict Git order; else every slot's
  // position, sorted by name bytes and then by position.
  std::vector<std::uint32_t> by_name_;
};

// Builds a shared listing entry by entry, for callers that convert entries
// one at a time: no vector of entries is held before the listing.
class TreeListing::Builder {
 public:
  // Room for `entries` entries and `name_bytes` bytes of names. Throws
  // std::length_error as the listing's constructor does.
  Builder(std::size_t entries, std::size_t name_bytes);

  // Appends `entry`, or throws std::length_error when it would go past the
  // room reserved. Answers the name as the listing holds it: names never
  // move while the builder lives.
  std::string_view add(const TreeEntry& entry);
  [[nodiscard]] std::size_t size() const noexcept { return listing_.size(); }

  // The listing, shared as `make` shares one.
  [[nodiscard]] std::shared_ptr<const TreeListing> finish() &&;

 private:
  TreeListing listing_;
};

class TreeListing::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = TreeEntryRef;
  using difference_type = std::ptrdiff_t;
  using reference = TreeEntryRef;
  using pointer = void;

  Iterator() = default;
  Iterator(const TreeListing* listing, std::size_t i) noexcept : listing_(listing), i_(i) {}

  TreeEntryRef operator*() const { return (*listing_)[i_]; }
  Iterator& operator++() noexcept {
    ++i_;
    return *this;
  }
  Iterator operator++(int) noexcept {
    Iterator before = *this;
    ++i_;
    return before;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.i_ == b.i_; }

 private:
  const TreeListing* listing_ = nullptr;
  std::size_t i_ = 0;
};

inline TreeListing::Iterator TreeListing::begin() const noexcept { return {this, 0}; }
inline TreeListing::Iterator TreeListing::end() const noexcept { return {this, slots_.size()}; }

// Git's tree order of two entries: names compared as bytes, a directory's
// as if it ended in "/". Negative, zero or positive.
[[nodiscard]] int git_tree_order(std::string_view a, bool a_dir, std::string_view b, bool b_dir) noexcept;

// Sorts `entries` into Git's tree order.
void sort_in_git_order(std::vector<TreeEntry>& entries);

// The Git id of the tree holding `entries` (in Git's tree order), computed
// here; none when one of them is a conflict, which has no id of its own.
[[nodiscard]] std::optional<vcs::TreeOid> git_tree_id_of(std::span<const TreeEntry> entries);

}  // namespace nolu::core
