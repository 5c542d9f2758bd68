/*
 * Checks the byte form of tree entry lists and of single stored ids by running writers, size
 * functions and readers against each other and against hand-written bytes. The failure tests start
 * from a valid one-entry record and overwrite a field at a fixed offset. Those offsets hold only
 * while that entry keeps its one-byte name and single blob id. A five-entry sample feeds the
 * round-trip, buffer and truncation tests.
 */
#include "types/record.hpp"

#include <gtest/gtest.h>

namespace nolu::core {
namespace {

vcs::BlobOid blob(std::uint8_t fill) {
  vcs::BlobOid oid;
  oid.value.fill(fill);
  return oid;
}

// Each blob id has its own fill byte, so an id read back into the wrong place breaks equality. The
// conflict has three adds against one remove, and the last name holds a two-byte UTF-8 character.
std::vector<TreeEntry> sample_entries() {
  vcs::TreeOid tree;
  tree.value.fill(0xAB);
  return {
      TreeEntry{"src", INodeType::Directory, 0, StoredOid::tree(tree), GitMode::tree()},
      TreeEntry{"run.sh", INodeType::File, 12, StoredOid::blob(blob(1)), GitMode::executable()},
      TreeEntry{"link", INodeType::Symlink, 6, StoredOid::blob(blob(2)), GitMode::symlink()},
      TreeEntry{"conflict.txt", INodeType::File, 99, StoredOid::conflicted({blob(3), blob(4), blob(5)}, {blob(6)}),
                GitMode::regular()},
      TreeEntry{"caf\xC3\xA9", INodeType::File, 0, StoredOid::blob(blob(7)), GitMode::submodule()},
  };
}

// Overwrites four bytes in place, lowest byte first, so `at + 4` must not pass the end of `out`.
// The value 420 (0x1A4) becomes A4 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets inside the record of a one-entry list whose entry has a 1-byte
// name and a tree or blob id.
constexpr std::size_t kTypeAt = 8 + 8 + 1;
// The type sits at 17, after the entry count, the name length and the name. Adding the 4-byte type
// and 8-byte size puts the variant at 29, and the mode then lands at 53 in a 57-byte record.
constexpr std::size_t kVariantAt = kTypeAt + 4 + 8;
constexpr std::size_t kModeAt = kVariantAt + 4 + 20;

std::vector<std::uint8_t> one_entry_record() {
  const std::vector<TreeEntry> entries{
      TreeEntry{"a", INodeType::File, 5, StoredOid::blob(blob(9)), GitMode::executable()}};
  return tree_entries_record(entries);
}

TEST(RecordForm, EmptyListIsEightZeroBytes) {
  const auto bytes = tree_entries_record({});
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(tree_entries_record_size({}), 8u);
  auto back = read_tree_entries_record(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(RecordForm, LayoutOfOneEntry) {
  const auto bytes = one_entry_record();
  ASSERT_EQ(bytes.size(), kModeAt + 4);
  // These 33 bytes run up to the id: entry count 1, name length 1, the name, type 0 for a file,
  // size 5, and oid variant 1 for a blob.
  const std::vector<std::uint8_t> head{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0, 0, 0,
                                       5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  EXPECT_EQ(bytes[kVariantAt + 4], 9);
  // 100755 = 0x018993, little-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + kModeAt, bytes.end()),
            (std::vector<std::uint8_t>{0x93, 0x89, 0x01, 0x00}));
}

TEST(RecordForm, TwoSidedConflictIsEightyBytes) {
  const auto oid = StoredOid::conflicted({blob(1), blob(2)}, {blob(3)});
  // byte_len counts only the three ids, 3 * 20 = 60. The record adds a 4-byte variant and two
  // 8-byte counts, which makes 80 and puts the removes count at 4 + 8 + 40 = 52.
  EXPECT_EQ(oid.byte_len(), 60u);
  EXPECT_EQ(stored_oid_record_size(oid), 80u);
  const auto bytes = stored_oid_record(oid);
  ASSERT_EQ(bytes.size(), 80u);
  EXPECT_EQ(bytes[0], 2);   // variant
  EXPECT_EQ(bytes[4], 2);   // adds count
  EXPECT_EQ(bytes[52], 1);  // removes count
  auto back = read_stored_oid_record(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, oid);
}

TEST(RecordForm, RoundTripsEveryKindWithExactSize) {
  const auto entries = sample_entries();
  const auto bytes = tree_entries_record(entries);
  EXPECT_EQ(bytes.size(), tree_entries_record_size(entries));
  auto back = read_tree_entries_record(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, entries);

  // The conflict with no ids must still come back as a conflict, told apart only by its variant.
  for (const auto& oid : {StoredOid::tree({}), StoredOid::blob(blob(1)), StoredOid::conflicted({}, {})}) {
    auto single = read_stored_oid_record(stored_oid_record(oid));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, oid);
  }
}

TEST(RecordForm, WriterIntoBufferUsesExactlyTheComputedSize) {
  const auto entries = sample_entries();
  std::vector<std::uint8_t> buffer(tree_entries_record_size(entries));
  auto written = write_tree_entries_record(entries, buffer);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, buffer.size());
  EXPECT_EQ(buffer, tree_entries_record(entries));

  // One byte short is enough to be refused.
  std::vector<std::uint8_t> small(buffer.size() - 1);
  auto failed = write_tree_entries_record(entries, small);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RecordError::Kind::BufferTooSmall);
  // A blob id record needs 4 + 20 = 24 bytes.
  std::vector<std::uint8_t> tiny(10);
  EXPECT_FALSE(write_stored_oid_record(StoredOid::blob(blob(1)), tiny).has_value());
}

TEST(RecordForm, OctalModesReadBackAsDecimalDigitForm) {
  auto bytes = one_entry_record();
  // The reader also takes the mode as Git's real number, 0100755 or 33261. Writing the entry again
  // gives the decimal-digit form, hence the original bytes.
  put_u32(bytes, kModeAt, 0100755);
  auto back = read_tree_entries_record(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->front().mode, GitMode::executable());
  EXPECT_EQ(tree_entries_record(*back), one_entry_record());
}

TEST(RecordForm, ReadFailures) {
  struct Case {
    const char* label;
    std::size_t at;
    std::uint32_t value;
    const char* text;
  };
  // Each case damages one 32-bit field and leaves the rest valid, so the message can only come
  // from that field.
  const Case cases[] = {
      {"mode 420", kModeAt, 420, "unsupported Git mode value 420"},
      {"entry type 3", kTypeAt, 3, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"oid variant 7", kVariantAt, 7, "invalid value: integer `7`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = one_entry_record();
    put_u32(bytes, c.at, c.value);
    auto back = read_tree_entries_record(bytes);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().to_string(), c.text);
  }

  auto bad_name = one_entry_record();
  // Byte 16, after the two 8-byte counts, is the whole name, and 0xFF cannot occur in UTF-8.
  bad_name[16] = 0xFF;
  auto r = read_tree_entries_record(bad_name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RecordError::Kind::InvalidUtf8);
}

TEST(RecordForm, EveryTruncationFails) {
  const auto bytes = tree_entries_record(sample_entries());
  // The leading count promises five entries, so even a cut exactly between two entries must be
  // reported as a missing end.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto back = read_tree_entries_record(std::span(bytes).first(n));
    ASSERT_FALSE(back.has_value()) << n;
    EXPECT_EQ(back.error().kind(), RecordError::Kind::UnexpectedEnd) << n;
  }
}

TEST(RecordForm, HugeCountsFailAsTruncation) {
  // A corrupt count must not drive allocation or a long loop.
  std::vector<std::uint8_t> list(8, 0xFF);
  auto entries = read_tree_entries_record(list);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().kind(), RecordError::Kind::UnexpectedEnd);

  // Variant 2, then an adds count of 0x7FFFFFFFFFFFFFFF. That count times 20 bytes per id
  // overflows 64 bits, so a length check that multiplies first could wrap and pass.
  std::vector<std::uint8_t> conflict{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  auto oid = read_stored_oid_record(conflict);
  ASSERT_FALSE(oid.has_value());
  EXPECT_EQ(oid.error().kind(), RecordError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace nolu::core
