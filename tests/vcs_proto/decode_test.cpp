// Decoding rules: presence, merging, unknown fields, and the errors with
// their (message, field) paths.
#include <gtest/gtest.h>

#include "nolu/vcs/codec.hpp"
#include "test_util.hpp"

namespace nolu::vcs {
namespace {

using test::change_id;
using test::hex;
using test::oid;
using test::raw;
using test::unhex;

// Decodes wire and returns the message. On failure it records a non-fatal test error and returns a
// default M, so the caller's later expectations still run, against an empty message.
template <class M>
M must_decode(const std::string& wire) {
  auto r = decode<M>(wire);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r) << message_name<M>() << ": " << r.error().to_string();
  return r ? *r : M{};
}

// Mirror of must_decode for bad input: an unexpected success is recorded as a failure, with the
// wire bytes in hex.
template <class M>
DecodeError must_fail(const std::string& wire) {
  auto r = decode<M>(wire);
  EXPECT_FALSE(r) << message_name<M>() << " decoded " << hex(wire);
  // If decoding succeeded there is no error to return, so some DecodeError has to stand in. The
  // test has already failed by then, even if a caller expects this very kind.
  return r ? DecodeError::invalid_varint() : r.error();
}

// Separates an id field that never appears on the wire, which gives nullopt, from one that appears
// without usable bytes, which gives a present all-zero id.
TEST(DecodePresence, IdentifierFieldsAbsentOrZeroFilled) {
  EXPECT_FALSE(must_decode<TreeEntry>(unhex("0a 01 61")).target_oid.has_value());
  // A nested id message without field 1 is the all-zero id, present.
  EXPECT_EQ(must_decode<TreeEntry>(unhex("22 00")).target_oid, AnyOid{});
  // Inside the id message, 10 07 is field 2 as a varint. It is skipped, which leaves the id as
  // zero-filled as an empty one.
  EXPECT_EQ(must_decode<TreeEntry>(unhex("22 02 10 07")).target_oid, AnyOid{});
  // Field 1 repeated inside the id: the last wins; the outer field repeated
  // merges into the same id.
  const AnyOid a = oid(1);
  const AnyOid b = oid(2);
  // The outer length 2c is 44: two inner fields of 2 header bytes plus 20 id bytes each.
  const std::string twice = unhex("22 2c 0a 14") + raw(a) + unhex("0a 14") + raw(b);
  EXPECT_EQ(must_decode<TreeEntry>(twice).target_oid, b);
  // The second occurrence is empty. Merging it must leave the bytes from the first, not reset the
  // id to zeros.
  const std::string outer_twice = unhex("22 16 0a 14") + raw(a) + unhex("22 00");
  EXPECT_EQ(must_decode<TreeEntry>(outer_twice).target_oid, a);
}

// For optional fields, a key followed by an empty or zero value counts as present. Only a missing
// key gives nullopt, while plain fields fall back to their default.
TEST(DecodePresence, OptionalScalarsTellAbsentFromEmpty) {
  EXPECT_FALSE(must_decode<SetXattrEntry>(unhex("0a 01 6e")).value.has_value());
  EXPECT_EQ(must_decode<SetXattrEntry>(unhex("0a 01 6e 12 00")).value, Bytes{});
  // 18 00 is field 3 with an explicit 0, so the optional holds 0 and differs from the absent one
  // on the next line.
  EXPECT_EQ(must_decode<SnapshotChangeRequest>(unhex("18 00")).expected_last_op_id, 0u);
  EXPECT_FALSE(must_decode<SnapshotChangeRequest>("").expected_last_op_id.has_value());
  EXPECT_EQ(must_decode<GetApplyOpsPolicyResponse>(""), GetApplyOpsPolicyResponse{});
  // Only field 1 is on the wire here, so the op id reads as 0 by default.
  EXPECT_EQ(must_decode<EvoLogEvent>(unhex("08 05")).compacted_through_op_id, 0u);
  EXPECT_TRUE(must_decode<OpEvent>(unhex("10 01")).invalidations.empty());
}

// An absent main field comes back as an empty optional without an error, so callers must test it
// before use.
TEST(DecodePresence, ResponsesWithoutTheirMainFieldStillDecode) {
  // Rejecting them is the caller's business, not the codec's.
  EXPECT_FALSE(must_decode<GetChangeResponse>(unhex("12 01 66")).change.has_value());
  EXPECT_FALSE(must_decode<GetCommitResponse>("").commit.has_value());
  EXPECT_FALSE(must_decode<CreateChangeResponse>("").change.has_value());
  EXPECT_FALSE(must_decode<ResolveRefResponse>("").ref.has_value());
  // 0a 00 is an empty id message in field 1, which makes change_id all zeros. The commit id has no
  // key at all and stays absent.
  const auto rev = must_decode<ResolveRevisionResponse>(unhex("0a 00"));
  EXPECT_EQ(rev.change_id, ChangeId{});
  EXPECT_FALSE(rev.commit_oid.has_value());
}

// Integers are read as 64-bit varints and then cut to the field's width. Enum numbers without a
// named value are kept as they are instead of being rejected or set to a default.
TEST(DecodeScalars, KeepLowBitsAndUnnamedEnumValues) {
  // The mode varint ff ff ff ff 1f carries 28 + 5 = 33 one bits, of which the low 32 remain. Kind
  // 7 has to survive the cast unchanged.
  const auto entry = must_decode<TreeEntry>(unhex("18 07 10 ff ff ff ff 1f"));
  EXPECT_EQ(entry.kind, static_cast<TreeEntryKind>(7));
  EXPECT_EQ(entry.mode, 0xFFFFFFFFu);
  // 2^32 + 5: only the low 32 bits stay.
  EXPECT_EQ(must_decode<TreeEntry>(unhex("10 85 80 80 80 10")).mode, 5u);
  // Negative int32 comes as ten bytes.
  EXPECT_EQ(must_decode<RefInfo>(unhex("18 fe ff ff ff ff ff ff ff ff 01")).kind, -2);
  EXPECT_EQ(must_decode<RefInfo>(unhex("18 02")).kind, 2);
  // Any non-zero varint is true; a repeated scalar keeps the last value.
  EXPECT_TRUE(must_decode<BlobChunk>(unhex("10 80 01")).eof);
  EXPECT_FALSE(must_decode<BlobChunk>(unhex("10 01 10 00")).eof);
}

// A different oneof member replaces the one held before, while the same member seen again is
// merged field by field.
TEST(DecodeMerging, OneofMembersReplaceOrMerge) {
  // entry then not_found: not_found only.
  auto r = must_decode<BatchStatResult>(unhex("12 03 0a 01 61 1a 03 0a 01 6d"));
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(std::get<NotFound>(*r.result).message, "m");
  // entry twice: the second merges into the first.
  r = must_decode<BatchStatResult>(unhex("12 03 0a 01 61 12 02 10 05"));
  ASSERT_TRUE(r.result.has_value());
  const auto& entry = std::get<TreeEntry>(*r.result);
  EXPECT_EQ(entry.name, "a");
  EXPECT_EQ(entry.mode, 5u);
  // Neither member: decodes with the oneof absent.
  EXPECT_FALSE(must_decode<BatchStatResult>(unhex("0a 01 70")).result.has_value());
}

// A singular message field seen twice is merged into one value, while every occurrence of a
// repeated field adds an element.
TEST(DecodeMerging, MessageFieldsMergeRepeatedFieldsAppend) {
  const auto r = must_decode<ResolvePathResponse>(unhex("0a 03 0a 01 61 0a 02 28 09"));
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->name, "a");
  EXPECT_EQ(r.entry->size_bytes, 9u);
  // The token sits between the two refs, so the elements of a repeated field need not be adjacent
  // to end up in one list, in wire order.
  const auto list = must_decode<ListRefsResponse>(unhex("0a 03 0a 01 61 12 01 ff 0a 03 0a 01 62"));
  ASSERT_EQ(list.refs.size(), 2u);
  EXPECT_EQ(list.refs[1].ref_name, "b");
  // The page token is opaque: bytes that are not UTF-8 pass unchanged.
  EXPECT_EQ(list.next_page_token, Bytes{0xFF});
  EXPECT_EQ(must_decode<ListRefsResponse>(unhex("12 02 c3 28")).next_page_token, (Bytes{0xC3, 0x28}));
  EXPECT_EQ(must_decode<ListChangesResponse>(unhex("12 01 80")).next_page_token, Bytes{0x80});
}

// Each map entry is a small message with the key in field 1 and the value in field 2. A missing
// half takes its empty default, and a repeated key overwrites the earlier value.
TEST(DecodeMaps, EntriesInWireOrderLaterWins) {
  const auto r = must_decode<GetXattrsResponse>(
      unhex("0a 06 0a 01 6b 12 01 31"      // k = "1"
            "0a 06 0a 01 6b 12 01 32"      // k = "2" replaces it
            "0a 03 0a 01 6e"               // n without value
            "0a 03 12 01 76"               // value without key
            "0a 08 0a 01 78 18 01 12 01 79"));  // unknown field 3 inside the entry
  // Five entries arrive but only four keys remain, because k occurs twice.
  EXPECT_EQ(r.xattrs.size(), 4u);
  EXPECT_EQ(r.xattrs.at("k"), Bytes{'2'});
  EXPECT_EQ(r.xattrs.at("n"), Bytes{});
  EXPECT_EQ(r.xattrs.at(""), Bytes{'v'});
  EXPECT_EQ(r.xattrs.at("x"), Bytes{'y'});
}

// Each wire type has its own rule for finding the end of a field that is not known. If a skip
// stopped one byte early or late, the field after it would be misread.
TEST(DecodeUnknownFields, SkippedByWireType) {
  struct Case {
    const char* what;
    std::string wire;
  };
  // Field 9 gives the keys 48 to 4d, which are 9 * 8 plus the wire type: 4b opens a group and 4c
  // closes it. In the nested case, 53 and 54 open and close a group numbered 10 inside the outer
  // one.
  const Case cases[] = {
      {"varint", unhex("48 96 01")},
      {"length-delimited", unhex("4a 03 61 62 63")},
      {"fixed 64", unhex("49 01 02 03 04 05 06 07 08")},
      {"fixed 32", unhex("4d 01 02 03 04")},
      {"group with contents", unhex("4b 08 01 12 00 4c")},
      {"nested groups", unhex("4b 53 08 01 54 4c")},
  };
  for (const auto& c : cases) {
    // Field 9 of TreeEntry does not exist; field 1 after it still decodes.
    const auto entry = must_decode<TreeEntry>(c.wire + unhex("0a 01 61"));
    EXPECT_EQ(entry.name, "a") << c.what;
  }
  // The same rule in other messages, with the skipped fields placed before the known one: 58 is
  // field 11 of Change, and 18 and 22 are fields 3 and 4 of OpEvent.
  EXPECT_EQ(must_decode<GetChangeResponse>(unhex("1a 02 08 01 12 01 66")).files, std::vector<std::string>{"f"});
  EXPECT_EQ(must_decode<Change>(unhex("58 01 28 07")).last_op_id, 7u);
  EXPECT_EQ(must_decode<OpEvent>(unhex("18 01 22 00 10 03")).op_id, 3u);
}

// One row of an error table. The error member is filled by must_fail while the table is being
// built, so input that wrongly decodes is reported before check sees the row.
struct ErrorCase {
  const char* what;
  DecodeError::Kind kind;
  std::string text;
  DecodeError error;
};

// Compares both the kind, which code can branch on, and the full text, which also fixes the path
// and its order. Both are non-fatal, so one bad row does not hide the next.
void check(const ErrorCase& c) {
  EXPECT_EQ(c.error.kind(), c.kind) << c.what;
  EXPECT_EQ(c.error.to_string(), c.text) << c.what;
}

// A failure in a key or in an unknown field is reported without a path, since no known field is
// involved. A failure in the value of a known field is prefixed with Message.field.
TEST(DecodeErrors, WireLevelFailures) {
  using K = DecodeError::Kind;
  const std::string prefix = "failed to decode Protobuf message: ";
  // Limits worth tracing: the tenth varint byte can add only bit 63, so 02 there is past 64 bits.
  // The key 80 80 80 80 10 is 16 << 28 = 4294967296, one above the 32-bit range. In the last row
  // the entry is 2 bytes long but its string claims 5. Those 5 bytes do exist in the input, so the
  // error is the exceeded length and not an underflow, and its path names only the list field.
  const ErrorCase cases[] = {
      {"key varint cut short", K::InvalidVarint, prefix + "invalid varint", must_fail<TreeEntry>(unhex("80"))},
      {"value varint cut short", K::InvalidVarint, prefix + "TreeEntry.mode: invalid varint",
       must_fail<TreeEntry>(unhex("10 80"))},
      {"varint of eleven bytes", K::InvalidVarint, prefix + "TreeEntry.mode: invalid varint",
       must_fail<TreeEntry>(unhex("10 80 80 80 80 80 80 80 80 80 80 01"))},
      {"varint past 64 bits", K::InvalidVarint, prefix + "TreeEntry.size_bytes: invalid varint",
       must_fail<TreeEntry>(unhex("28 ff ff ff ff ff ff ff ff ff 02"))},
      {"key above 32 bits", K::InvalidKey, prefix + "invalid key value: 4294967296",
       must_fail<TreeEntry>(unhex("80 80 80 80 10"))},
      {"wire type 6", K::InvalidWireTypeValue, prefix + "invalid wire type value: 6",
       must_fail<TreeEntry>(unhex("0e"))},
      {"field number 0", K::InvalidTag, prefix + "invalid tag value: 0", must_fail<TreeEntry>(unhex("00 01"))},
      {"end group without start", K::UnexpectedEndGroup, prefix + "unexpected end group tag",
       must_fail<TreeEntry>(unhex("4c"))},
      {"group closed by another number", K::UnexpectedEndGroup, prefix + "unexpected end group tag",
       must_fail<TreeEntry>(unhex("4b 54"))},
      {"unknown length beyond the input", K::BufferUnderflow, prefix + "buffer underflow",
       must_fail<TreeEntry>(unhex("4a 05 61"))},
      {"known field length beyond the input", K::BufferUnderflow, prefix + "TreeEntry.name: buffer underflow",
       must_fail<TreeEntry>(unhex("0a 05 61"))},
      {"known field with the wrong wire type", K::WireTypeMismatch,
       prefix + "TreeEntry.mode: invalid wire type: LengthDelimited (expected Varint)",
       must_fail<TreeEntry>(unhex("12 00"))},
      {"repeated id element not length-delimited", K::WireTypeMismatch,
       prefix + "Commit.parent_oids: invalid wire type: Varint (expected LengthDelimited)",
       must_fail<Commit>(unhex("18 01"))},
      {"oneof member with the wrong wire type", K::WireTypeMismatch,
       prefix + "BatchStatResult.result: invalid wire type: Varint (expected LengthDelimited)",
       must_fail<BatchStatResult>(unhex("18 01"))},
      {"nested field running past its message", K::DelimitedLengthExceeded,
       prefix + "ListTreeResponse.entries: delimited length exceeded",
       must_fail<ListTreeResponse>(unhex("0a 02 0a 05 61 62 63 64 65"))},
  };
  for (const auto& c : cases) check(c);
}

// Each enclosing message adds its own element as the error passes outwards, so the path starts at
// the innermost field and ends at the message that was asked for.
TEST(DecodeErrors, InvalidUtf8NamesTheWholePath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const DecodeError in_list = must_fail<ListTreeResponse>(unhex("0a 03 0a 01 ff"));
  EXPECT_EQ(in_list.kind(), DecodeError::Kind::InvalidUtf8);
  EXPECT_EQ(in_list.to_string(),
            prefix + "TreeEntry.name: ListTreeResponse.entries: invalid string value: data is not UTF-8 encoded");
  // path() gives the same elements in the same order as the text, for callers that need them
  // without parsing the string.
  EXPECT_EQ(in_list.path(), (std::vector<DecodeError::PathElement>{{"TreeEntry", "name"},
                                                                   {"ListTreeResponse", "entries"}}));
  // changes -> current_commit -> author_name
  const DecodeError deep = must_fail<ListChangesResponse>(unhex("0a 05 3a 03 22 01 c0"));
  EXPECT_EQ(deep.to_string(), prefix +
                                  "Commit.author_name: Change.current_commit: ListChangesResponse.changes: "
                                  "invalid string value: data is not UTF-8 encoded");
  // Overlong forms and surrogates are not UTF-8 either; bytes fields take anything.
  for (const char* bad : {"c0 80", "ed a0 80", "f4 90 80 80", "e2 82"}) {
    // The length byte is taken from the sample's size, so c0 80 becomes 0a 02 c0 80 and the text
    // itself is the only thing that can fail.
    EXPECT_FALSE(decode<NotFound>(unhex("0a") + std::string(1, static_cast<char>(unhex(bad).size())) + unhex(bad)))
        << bad;
  }
  // A valid four-byte character is accepted, so the check rejects malformed sequences and not
  // merely long ones.
  EXPECT_EQ(must_decode<NotFound>(unhex("0a 04 f0 9f 98 80")).message, "\xF0\x9F\x98\x80");
  EXPECT_EQ(must_decode<BlobChunk>(unhex("0a 02 ff fe")).data, (Bytes{0xFF, 0xFE}));
}

// Ids have a fixed size, 20 bytes for objects and 16 for changes. Any other length is an error and
// is never padded or cut.
TEST(DecodeErrors, IdentifierFailures) {
  using K = DecodeError::Kind;
  const std::string prefix = "failed to decode Protobuf message: ";
  // Lengths in the first row: 13 is 19 id bytes, and 15 is 21 with the 2 header bytes. The list
  // row wraps this once more, giving 17, or 23. In the underrun row the id claims the right size
  // of 20, but only 5 bytes follow, so it fails as missing bytes and not as a wrong length. An id
  // decoded by itself has no enclosing field and thus no path.
  const ErrorCase cases[] = {
      {"object id of 19 bytes", K::OidLengthMismatch,
       prefix + "TreeEntry.target_oid: OID length mismatch: expected 20, got 19",
       must_fail<TreeEntry>(unhex("22 15 0a 13") + std::string(19, 'x'))},
      {"change id of 20 bytes", K::OidLengthMismatch,
       prefix + "OpEvent.change_id: OID length mismatch: expected 16, got 20",
       must_fail<OpEvent>(unhex("0a 16 0a 14") + std::string(20, 'x'))},
      {"id bytes missing from the input", K::OidBufferUnderrun, prefix + "TreeEntry.target_oid: OID: buffer underrun",
       must_fail<TreeEntry>(unhex("22 02 0a 14 01 02 03 04 05"))},
      {"id field 1 not length-delimited", K::WireTypeMismatch,
       prefix + "Commit.oid: invalid wire type: Varint (expected LengthDelimited)",
       must_fail<Commit>(unhex("0a 02 08 01"))},
      {"nested inside a list", K::OidLengthMismatch,
       prefix + "TreeEntry.target_oid: ListTreeResponse.entries: OID length mismatch: expected 20, got 19",
       must_fail<ListTreeResponse>(unhex("0a 17 22 15 0a 13") + std::string(19, 'x'))},
      {"id message decoded on its own", K::OidLengthMismatch, prefix + "OID length mismatch: expected 16, got 1",
       must_fail<ChangeId>(unhex("0a 01 00"))},
  };
  for (const auto& c : cases) check(c);
  // The matching good case: 10 announces 16 bytes, exactly the size of a change id.
  EXPECT_EQ(must_decode<ChangeId>(unhex("0a 10") + raw(change_id(3))), change_id(3));
}

// Unknown groups nest one budget level each; the top level starts with 100.
std::string nested_groups(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += unhex("4b");
    close += unhex("4c");
  }
  // All openings come first, so a depth of 2 gives 4b 4b 4c 4c. Every group is closed, which
  // leaves depth as the only thing that can fail.
  return open + close;
}

// Pins the limit from both sides: 100 nested groups still decode and 101 do not.
TEST(DecodeErrors, RecursionLimitAtOneHundredLevels) {
  EXPECT_TRUE(decode<TreeEntry>(nested_groups(100)));
  const DecodeError e = must_fail<TreeEntry>(nested_groups(101));
  EXPECT_EQ(e.kind(), DecodeError::Kind::RecursionLimit);
  EXPECT_EQ(e.to_string(), "failed to decode Protobuf message: recursion limit reached");
  // Inside a nested message one level is already spent.
  const std::string inner = nested_groups(100);
  std::string outer = unhex("0a");
  // The inner message is 200 bytes, whose length takes two varint bytes (c8 01), so it cannot be
  // written as one literal byte.
  append_varint(outer, inner.size());
  // The list entry uses one level and its 100 groups the rest, 101 in total. The same groups
  // decode at the top level.
  const DecodeError nested = must_fail<ListTreeResponse>(outer + inner);
  EXPECT_EQ(nested.kind(), DecodeError::Kind::RecursionLimit);
}

// merge adds to what the target already holds, where decode starts from a default value.
TEST(DecodeMerge, MergesIntoAnExistingValue) {
  ListRefsResponse r;
  r.refs.emplace_back().ref_name = "x";
  // The size is passed by hand because the data ends in a zero byte, which a length taken from a C
  // string would drop. The bytes are one ref with an empty name.
  ASSERT_TRUE(merge(r, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\x0a\x02\x0a\x00"), 4)));
  ASSERT_EQ(r.refs.size(), 2u);
  EXPECT_EQ(r.refs[0].ref_name, "x");
}

TEST(DecodeErrors, AListedTreeEntryWithoutItsTargetFailsAtOnce) {
  // Checked as each entry is decoded: a listing of millions of empty
  // entries fails at the first instead of being held whole.
  TreeEntry named;
  named.name = "a";
  // An all-zero id is enough: the check asks whether the target is present, not what it contains.
  named.target_oid = AnyOid{};
  ListTreeResponse good;
  good.entries.push_back(named);
  const std::string wire = encode(good);
  EXPECT_EQ(must_decode<ListTreeResponse>(wire).entries.size(), 1u);
  // The first input fails on its only entry. The second has a good entry followed by one named b
  // without a target, so one valid entry does not excuse a later one.
  for (const std::string& bad : {unhex("0a 00"), wire + unhex("0a 03 0a 01 62")}) {
    const DecodeError e = must_fail<ListTreeResponse>(bad);
    EXPECT_EQ(e.kind(), DecodeError::Kind::MissingRequiredField);
    EXPECT_EQ(e.to_string(), "failed to decode Protobuf message: ListTreeResponse.entries: TreeEntry without target_oid");
  }
  // A single entry (ResolvePath's) is not a listing: left to its reader.
  EXPECT_TRUE(decode<ResolvePathResponse>(unhex("0a 03 0a 01 61")));
}

}  // namespace
}  // namespace nolu::vcs
