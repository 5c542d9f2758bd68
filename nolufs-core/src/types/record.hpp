#pragma once
// The compact binary record form of tree entry lists and stored object
// references, as the caches' disk tiers hold them: fixed-width little-endian
// integers, no field names, nothing between items.
//
//   list of entries   u64 count, then each entry
//   entry             u64 name length, name bytes (UTF-8), u32 entry type,
//                     u64 size, StoredOid record, u32 Git mode (decimal-digit
//                     form; either form is accepted on reading)
//   StoredOid         u32 variant (0 tree, 1 blob, 2 conflicted), then the
//                     20 id bytes, or for a conflict: u64 count, adds,
//                     u64 count, removes
//
// Reading ignores bytes after the record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/result.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

class TreeListing;

class RecordError {
 public:
  enum class Kind : std::uint8_t {
    UnexpectedEnd,       // the input ends inside an item
    InvalidUtf8,         // an entry name that is not UTF-8
    InvalidVariant,      // an entry type or StoredOid variant number above 2
    UnsupportedGitMode,  // a mode number that is no Git mode
    BufferTooSmall,      // writing: the output buffer cannot hold the record
  };

  [[nodiscard]] static RecordError unexpected_end() { return RecordError(Kind::UnexpectedEnd, 0); }
  [[nodiscard]] static RecordError invalid_utf8() { return RecordError(Kind::InvalidUtf8, 0); }
  [[nodiscard]] static RecordError invalid_variant(std::uint32_t value) {
    return RecordError(Kind::InvalidVariant, value);
  }
  [[nodiscard]] static RecordError unsupported_git_mode(std::uint32_t mode) {
    return RecordError(Kind::UnsupportedGitMode, mode);
  }
  [[nodiscard]] static RecordError buffer_too_small(std::uint64_t needed) {
    return RecordError(Kind::BufferTooSmall, needed);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The variant number, the mode, or the byte count needed.
  [[nodiscard]] std::uint64_t value() const noexcept { return value_; }

  // "unexpected end of record", "invalid UTF-8 in entry name",
  // "invalid value: integer `{n}`, expected variant index 0 <= i < 3",
  // "unsupported Git mode value {mode}",
  // "record buffer too small: {n} bytes needed".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;

 private:
  RecordError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint64_t value_;
};

// Exact byte counts of the records; the writers produce exactly these.
[[nodiscard]] std::size_t stored_oid_record_size(const StoredOid& oid) noexcept;
[[nodiscard]] std::size_t tree_entries_record_size(std::span<const TreeEntry> entries) noexcept;

// Write into `out`; return the number of bytes written, or BufferTooSmall
// (nothing useful is left in `out` then).
[[nodiscard]] Result<std::size_t, RecordError> write_stored_oid_record(const StoredOid& oid,
                                                                       std::span<std::uint8_t> out);
[[nodiscard]] Result<std::size_t, RecordError> write_tree_entries_record(std::span<const TreeEntry> entries,
                                                                         std::span<std::uint8_t> out);

// Sized allocations of the whole record.
[[nodiscard]] std::vector<std::uint8_t> stored_oid_record(const StoredOid& oid);
[[nodiscard]] std::vector<std::uint8_t> tree_entries_record(std::span<const TreeEntry> entries);
// The same record, written straight from a listing's compact form.
[[nodiscard]] std::vector<std::uint8_t> tree_listing_record(const TreeListing& listing);

// Read a record; the first bad item fails the whole read.
[[nodiscard]] Result<StoredOid, RecordError> read_stored_oid_record(std::span<const std::uint8_t> in);
[[nodiscard]] Result<std::vector<TreeEntry>, RecordError> read_tree_entries_record(std::span<const std::uint8_t> in);

}  // namespace nolu::core

template <>
struct fmt::formatter<nolu::core::RecordError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::core::RecordError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
