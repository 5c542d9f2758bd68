/*
 * Turns tree entries and object references into bytes and back. Writing takes two steps: a size
 * function adds up the exact record length, then a Writer fills a buffer already known to be that
 * long. Reading goes through a Reader that checks every length before it advances, and the first
 * error ends the read. The layout is therefore spelled out three times, in the size, write and
 * read functions, and a change to one needs the same change in the other two.
 */
#include "types/record.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "nolu/vcs/wire.hpp"
#include "types/tree_listing.hpp"

namespace nolu::core {

namespace {

// Bytes copied to or from an id's value, so that array must hold at least this many.
constexpr std::size_t kIdSize = 20;

// Appends at pos_ with no bounds check of its own: whoever creates one must first make sure that
// the span can hold the whole record.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void bytes(const void* data, std::size_t n) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty view may carry
    // one.
    if (n == 0) return;
    std::memcpy(out_.data() + pos_, data, n);
    pos_ += n;
  }
  [[nodiscard]] std::size_t written() const noexcept { return pos_; }

 private:
  // Shifts give the same bytes on any host: 0x0102 written with n = 4 becomes 02 01 00 00.
  void le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
    pos_ += n;
  }
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  [[nodiscard]] Result<std::uint32_t, RecordError> u32() {
    auto v = le(4);
    if (!v) return make_unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  [[nodiscard]] Result<std::uint64_t, RecordError> u64() { return le(8); }
  // The comparison is made in 64 bits before n is narrowed, so a huge length cannot wrap into a
  // small one. The piece is a view into the input, not a copy, and a failed take leaves pos_ where
  // it was.
  [[nodiscard]] Result<std::span<const std::uint8_t>, RecordError> take(std::uint64_t n) {
    if (n > remaining()) return make_unexpected(RecordError::unexpected_end());
    auto piece = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return piece;
  }
  [[nodiscard]] std::size_t remaining() const noexcept { return in_.size() - pos_; }

 private:
  [[nodiscard]] Result<std::uint64_t, RecordError> le(std::size_t n) {
    if (remaining() < n) return make_unexpected(RecordError::unexpected_end());
    std::uint64_t v = 0;
    // The byte is widened before the shift; as a plain int it could not be shifted by 32 or more,
    // which 8-byte values need.
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

template <class Ids>
void write_ids(Writer& w, const Ids& ids) {
  w.u64(ids.size());
  for (const auto& id : ids) w.bytes(id.value.data(), kIdSize);
}

void write_oid(Writer& w, const StoredOid& oid) {
  // The enumerator's number is the stored variant, so Tree, Blob and Conflicted must stay 0, 1 and
  // 2, the cases read_oid switches on.
  w.u32(static_cast<std::uint32_t>(oid.kind()));
  if (const auto* t = oid.as_tree()) {
    w.bytes(t->value.data(), kIdSize);
  } else if (const auto* b = oid.as_blob()) {
    w.bytes(b->value.data(), kIdSize);
  } else {
    const auto* c = oid.as_conflicted();
    write_ids(w, c->adds);
    write_ids(w, c->removes);
  }
}

// Over a span of records or a listing: both give entries with the same
// fields.
template <class Entries>
void write_entries(Writer& w, const Entries& entries) {
  w.u64(entries.size());
  for (const auto& e : entries) {
    w.u64(e.name.size());
    w.bytes(e.name.data(), e.name.size());
    w.u32(static_cast<std::uint32_t>(e.entry_type));
    w.u64(e.size);
    write_oid(w, e.oid);
    w.u32(e.mode.to_u32());
  }
}

template <class Id>
[[nodiscard]] Result<Id, RecordError> read_id(Reader& r) {
  auto raw = r.take(kIdSize);
  if (!raw) return make_unexpected(raw.error());
  Id id;
  std::memcpy(id.value.data(), raw->data(), kIdSize);
  return id;
}

// Dividing what is left, instead of multiplying the count, cannot overflow: with 50 bytes left, 50
// / 20 = 2, so a count of 3 is refused.
template <class Ids>
[[nodiscard]] Result<Ids, RecordError> read_ids(Reader& r) {
  const std::uint64_t count = NOLU_TRY(r.u64());
  // A count that cannot fit in what is left is a truncated record; checking
  // first keeps a corrupt count from driving a huge loop.
  if (count > r.remaining() / kIdSize) return make_unexpected(RecordError::unexpected_end());
  Ids ids;
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(NOLU_TRY(read_id<vcs::BlobOid>(r)));
  return ids;
}

[[nodiscard]] Result<StoredOid, RecordError> read_oid(Reader& r) {
  const std::uint32_t variant = NOLU_TRY(r.u32());
  switch (variant) {
    case 0: return StoredOid::tree(NOLU_TRY(read_id<vcs::TreeOid>(r)));
    case 1: return StoredOid::blob(NOLU_TRY(read_id<vcs::BlobOid>(r)));
    case 2: {
      // Two statements rather than two call arguments, whose evaluation order C++ leaves open: the
      // adds come first in the record and must be read first.
      auto adds = NOLU_TRY(read_ids<StoredOid::Adds>(r));
      auto removes = NOLU_TRY(read_ids<StoredOid::Removes>(r));
      return StoredOid::conflicted(std::move(adds), std::move(removes));
    }
    default: return make_unexpected(RecordError::invalid_variant(variant));
  }
}

// The smallest possible entry record: empty name, a tree or blob id.
constexpr std::size_t kMinEntrySize = 8 + 4 + 8 + 4 + kIdSize + 4;

[[nodiscard]] Result<std::vector<TreeEntry>, RecordError> read_entries(Reader& r) {
  const std::uint64_t count = NOLU_TRY(r.u64());
  std::vector<TreeEntry> entries;
  // Caps the reservation by the input's length, so a corrupt count cannot demand huge memory: 480
  // bytes left reserve at most 480 / 48 = 10 entries. This is only a hint; the loop goes by count
  // and fails at the first item that runs past the end.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, r.remaining() / kMinEntrySize)));
  for (std::uint64_t i = 0; i < count; ++i) {
    TreeEntry e;
    const std::uint64_t name_len = NOLU_TRY(r.u64());
    const auto name = NOLU_TRY(r.take(name_len));
    // Copies the bytes, so the entries do not depend on the input buffer after the read.
    e.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    if (!vcs::is_valid_utf8(e.name)) return make_unexpected(RecordError::invalid_utf8());
    const std::uint32_t type = NOLU_TRY(r.u32());
    // Checked before the cast, so that entry_type never takes a number outside 0 to 2.
    if (type > 2) return make_unexpected(RecordError::invalid_variant(type));
    e.entry_type = static_cast<INodeType>(type);
    e.size = NOLU_TRY(r.u64());
    e.oid = NOLU_TRY(read_oid(r));
    const std::uint32_t mode = NOLU_TRY(r.u32());
    const auto git_mode = GitMode::from_u32(mode);
    if (!git_mode) return make_unexpected(RecordError::unsupported_git_mode(mode));
    e.mode = *git_mode;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

std::string RecordError::to_string() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return "unexpected end of record";
    case Kind::InvalidUtf8: return "invalid UTF-8 in entry name";
    case Kind::InvalidVariant:
      return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", value_);
    // The cast loses nothing: unsupported_git_mode took the mode as 32 bits.
    case Kind::UnsupportedGitMode: return vcs::UnsupportedGitMode{static_cast<std::uint32_t>(value_)}.to_string();
    case Kind::BufferTooSmall: return fmt::format("record buffer too small: {} bytes needed", value_);
  }
  return "invalid record";
}

// Must match write_oid byte for byte. A tree or blob takes 4 + 20 = 24; a conflict with two adds
// and one remove takes 4 + 8 + 8 + 20 * 3 = 80.
std::size_t stored_oid_record_size(const StoredOid& oid) noexcept {
  if (const auto* c = oid.as_conflicted()) return 4 + 8 + 8 + kIdSize * (c->adds.size() + c->removes.size());
  return 4 + kIdSize;
}

namespace {

// Must match write_entries. A list holding one blob named "a.txt" takes 8 + (8 + 5 + 4 + 8 + 24 +
// 4) = 61 bytes, an empty list just the 8 of its count.
template <class Entries>
std::size_t entries_record_size(const Entries& entries) noexcept {
  std::size_t n = 8;
  for (const auto& e : entries) n += 8 + e.name.size() + 4 + 8 + stored_oid_record_size(e.oid) + 4;
  return n;
}

template <class Entries>
std::vector<std::uint8_t> entries_record(const Entries& entries) {
  // Sized, not merely reserved, because the Writer stores into existing elements.
  std::vector<std::uint8_t> out(entries_record_size(entries));
  Writer w(out);
  write_entries(w, entries);
  return out;
}

}  // namespace

std::size_t tree_entries_record_size(std::span<const TreeEntry> entries) noexcept {
  return entries_record_size(entries);
}

Result<std::size_t, RecordError> write_stored_oid_record(const StoredOid& oid, std::span<std::uint8_t> out) {
  const std::size_t need = stored_oid_record_size(oid);
  // Tested before the first byte is written; the error carries the size to retry with. A larger
  // buffer is fine, and the returned count tells how much of it was used.
  if (out.size() < need) return make_unexpected(RecordError::buffer_too_small(need));
  Writer w(out);
  write_oid(w, oid);
  return w.written();
}

Result<std::size_t, RecordError> write_tree_entries_record(std::span<const TreeEntry> entries,
                                                          std::span<std::uint8_t> out) {
  const std::size_t need = tree_entries_record_size(entries);
  if (out.size() < need) return make_unexpected(RecordError::buffer_too_small(need));
  Writer w(out);
  write_entries(w, entries);
  return w.written();
}

std::vector<std::uint8_t> stored_oid_record(const StoredOid& oid) {
  std::vector<std::uint8_t> out(stored_oid_record_size(oid));
  Writer w(out);
  write_oid(w, oid);
  return out;
}

std::vector<std::uint8_t> tree_entries_record(std::span<const TreeEntry> entries) { return entries_record(entries); }

std::vector<std::uint8_t> tree_listing_record(const TreeListing& listing) { return entries_record(listing); }

Result<StoredOid, RecordError> read_stored_oid_record(std::span<const std::uint8_t> in) {
  Reader r(in);
  return read_oid(r);
}

// Empty input is an error, not an empty list: a list without entries still has its 8-byte count.
Result<std::vector<TreeEntry>, RecordError> read_tree_entries_record(std::span<const std::uint8_t> in) {
  Reader r(in);
  return read_entries(r);
}

}  // namespace nolu::core
