/*
 * Checks the identifier types: their text and debug forms, parsing, comparison, hashing and
 * encoded sizes, along with object kinds and Git blob ids. Change ids are printed in a reversed
 * letter alphabet and object ids in hex, so the two kinds of text cannot be mixed up. Most tests
 * build ids from a start byte through the shared helpers and compare them with literal strings,
 * which makes any change of format show up here.
 */
#include "nolu/vcs/ids.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include <fmt/format.h>

#include "test_util.hpp"

namespace nolu::vcs {
namespace {

using test::change_id;
using test::oid;

// Each byte gives two letters, high half first, with z for 0 and k for 15. Byte 01 is therefore zy
// and byte 0f is zk.
TEST(ChangeIdText, PrintsNibblesThroughTheReversedAlphabet) {
  EXPECT_EQ(ChangeId{}.to_string(), std::string(32, 'z'));
  ChangeId ones;
  ones.bytes.fill(0xFF);
  EXPECT_EQ(ones.to_string(), std::string(32, 'k'));
  EXPECT_EQ(change_id(0).to_string(), "zzzyzxzwzvzuztzszrzqzpzoznzmzlzk");
  EXPECT_EQ(fmt::format("{}", change_id(0)), "zzzyzxzwzvzuztzszrzqzpzoznzmzlzk");
}

TEST(ChangeIdText, ParseAndPrintAreInverse) {
  for (ChangeId id : {ChangeId{}, change_id(0), change_id(0xF0), change_id(0x37)}) {
    auto parsed = ChangeId::from_string(id.to_string());
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, id);
  }
  // The sixteen letters of the alphabet each occur twice, so every digit value is parsed and
  // printed back.
  const std::string text = "kzyxwvutsrqponmlkzyxwvutsrqponml";
  EXPECT_EQ(ChangeId::from_string(text)->to_string(), text);
}

// Length is judged first, then the characters from left to right, and the first fault found is the
// one reported.
TEST(ChangeIdText, RejectsBadInputWithTheFirstFault) {
  const std::string zs(32, 'z');
  struct Case {
    std::string input;
    std::string message;
  };
  // The byte count is the text length halved and rounded down, so 33 letters report 16 and are
  // still refused. The letters j and { are the direct neighbours of k and z in ASCII and test both
  // ends of the range. Upper case is not folded.
  const Case cases[] = {
      {std::string(31, 'z'), "expected 16 bytes, got 15"},
      {std::string(33, 'z'), "expected 16 bytes, got 16"},
      {"", "expected 16 bytes, got 0"},
      // Length is checked before any character.
      {std::string(31, 'A'), "expected 16 bytes, got 15"},
      {zs.substr(0, 31) + "K", "invalid character: K"},
      {" " + zs.substr(1), "invalid character:  "},
      {"0123456789abcdef0123456789abcdef", "invalid character: 0"},
      {zs.substr(0, 31) + "j", "invalid character: j"},
      {zs.substr(0, 31) + "{", "invalid character: {"},
      // A byte above 0x7F prints as the character with that code.
      {std::string(1, '\xE9') + zs.substr(1), "invalid character: \xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto parsed = ChangeId::from_string(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.input;
  }
  auto upper = ChangeId::from_string(zs.substr(0, 31) + "K");
  EXPECT_EQ(upper.error(), FromHexError::invalid_character('K'));
  auto short_text = ChangeId::from_string(std::string(31, 'z'));
  // Callers can read the numbers from the error without parsing its message.
  EXPECT_EQ(short_text.error().kind(), FromHexError::Kind::WrongLength);
  EXPECT_EQ(short_text.error().expected(), 16u);
  EXPECT_EQ(short_text.error().got(), 15u);
  EXPECT_EQ(FromHexError::invalid_hex("Odd number of digits").to_string(), "invalid hex: Odd number of digits");
}

TEST(ChangeIdForms, DebugFormListsDecimalBytes) {
  const std::string expected = "ChangeId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])";
  EXPECT_EQ(change_id(0).debug_string(), expected);
  EXPECT_EQ(fmt::format("{:?}", change_id(0)), expected);
  // The 16 id bytes plus one byte each for key and length.
  EXPECT_EQ(ChangeId::encoded_len(), 18u);
}

TEST(ObjectOidForms, HexAndDebugForms) {
  const auto tree = oid<oid_kind::Tree>(0);
  EXPECT_EQ(tree.to_string(), "000102030405060708090a0b0c0d0e0f10111213");
  // Starting at EC, the twentieth byte is exactly FF, so the high values are covered without
  // wrapping around.
  EXPECT_EQ(fmt::format("{}", oid<oid_kind::Blob>(0xEC)), "ecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(tree.debug_string(),
            "ObjectOid { kind: Tree, value: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19] }");
  EXPECT_EQ(fmt::format("{:?}", oid<oid_kind::Commit>(0)).substr(0, 29), "ObjectOid { kind: Commit, val");
  EXPECT_EQ(TreeOid::encoded_len(), 22u);
}

// Passing one kind of id where another is expected must not compile. Crossing over takes an
// explicit as, which changes the type and keeps the bytes.
TEST(ObjectOidForms, KindsAreDistinctTypesWithExplicitConversion) {
  static_assert(!std::is_convertible_v<TreeOid, BlobOid>);
  static_assert(oid_kind::Blob::kind == ObjectKind::Blob && oid_kind::Tree::kind == ObjectKind::Tree &&
                oid_kind::Commit::kind == ObjectKind::Commit);
  const AnyOid target = oid(7);
  EXPECT_EQ(target.as<oid_kind::Tree>().value, target.value);
}

// The numeric values are pinned, so reordering the enumerators breaks this test.
TEST(ObjectKindForms, NumberedAndNamed) {
  EXPECT_EQ(static_cast<int>(ObjectKind::Commit), 0);
  EXPECT_EQ(static_cast<int>(ObjectKind::Tree), 1);
  EXPECT_EQ(static_cast<int>(ObjectKind::Blob), 2);
  EXPECT_EQ(static_cast<int>(ObjectKind::Tag), 3);
  EXPECT_EQ(fmt::format("{} {} {} {}", ObjectKind::Commit, ObjectKind::Tree, ObjectKind::Blob, ObjectKind::Tag),
            "Commit Tree Blob Tag");
}

// Equal ids must also hash alike, otherwise the sets would keep the duplicates.
TEST(IdValues, CompareAndHashBytewise) {
  std::unordered_set<ChangeId> changes{change_id(1), change_id(1), change_id(2)};
  EXPECT_EQ(changes.size(), 2u);
  std::unordered_set<BlobOid> blobs{oid<oid_kind::Blob>(1), oid<oid_kind::Blob>(1)};
  EXPECT_EQ(blobs.size(), 1u);
  EXPECT_LT(change_id(1), change_id(2));
  EXPECT_LT(oid<oid_kind::Tree>(1), oid<oid_kind::Tree>(2));
}

TEST(UnsupportedGitModeText, NamesTheMode) {
  // The mode is printed in decimal: 420 is octal 644.
  EXPECT_EQ(UnsupportedGitMode{420}.to_string(), "unsupported Git mode value 420");
}

TEST(GitBlobId, MatchesGit) {
  // `git hash-object` of the empty file and of "hello\n".
  EXPECT_EQ(git_blob_id("").to_string(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(git_blob_id("hello\n").to_string(), "ce013625030ba8dba906f756967f9e9ca394464a");
}

// Feeding the content in pieces must give the same id as hashing it at once. The total size goes
// to the constructor because Git hashes a header with the length ahead of the content.
TEST(GitBlobId, IncrementalEqualsOneShot) {
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  GitBlobHasher hasher(content.size());
  // 4093 is no multiple of SHA-1's 64-byte block, so pieces end in the middle of blocks. The last
  // of the 25 pieces is shorter, 1768 bytes, and substr cuts it at the end.
  for (std::size_t at = 0; at < content.size(); at += 4093) hasher.update(std::string_view(content).substr(at, 4093));
  EXPECT_EQ(hasher.finish(), git_blob_id(content));
}

}  // namespace
}  // namespace nolu::vcs
