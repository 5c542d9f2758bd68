// Exact wire bytes of the messages this client sends, and the length
// accounting that request packing relies on.
#include <gtest/gtest.h>

#include <array>

#include "nolu/vcs/codec.hpp"
#include "test_util.hpp"

namespace nolu::vcs {
namespace {

using test::change_id;
using test::hex;
using test::oid;
using test::raw;
using test::unhex;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Checks the bytes and the predicted length together, because encoded_len must agree with what
// encode really writes. Both sides are compared as hex so that a mismatch can be read.
template <class M>
void expect_wire(const M& message, const std::string& expected) {
  const std::string got = encode(message);
  EXPECT_EQ(hex(got), hex(expected)) << message_name<M>();
  EXPECT_EQ(encoded_len(message), expected.size()) << message_name<M>();
}

// An Op is a oneof: the chosen member is written as one nested message, and an Op without a member
// is written as nothing.
TEST(EncodeOp, EachKindWritesOnlyItsMember) {
  const BlobOid blob = oid<oid_kind::Blob>(0x40);
  struct Case {
    const char* what;
    Op op;
    std::string wire;
  };
  // Plain fields at their default are left out: mode 0, an empty symlink target. Content is
  // different, since a present but empty one must appear as 1a 00 to differ from no content. Modes
  // are the decimal numbers 100644 and 100755, so 100644 becomes a4 92 06 (36 + 18 * 128 + 6 *
  // 16384). Inline content, field 4, goes before mode, field 3, so the output is not in field
  // number order.
  const Case cases[] = {
      {"delete, recursive", Op{OpDelete{"d", true}}, unhex("12 05 0a 01 64 10 01")},
      {"create inline: content goes between path and mode", Op{OpCreateFile{"a", bytes_of("xy"), 100644}},
       unhex("0a 0b 0a 01 61 22 02 78 79 18 a4 92 06")},
      {"create from blob id", Op{OpCreateFile{"a", blob, 100755}},
       unhex("0a 1f 0a 01 61 12 16 0a 14") + raw(blob) + unhex("18 93 93 06")},
      {"create without content or mode", Op{OpCreateFile{"a", std::nullopt, 0}}, unhex("0a 03 0a 01 61")},
      {"modify with empty inline content", Op{OpModifyFile{"p", Bytes{}}}, unhex("32 05 0a 01 70 1a 00")},
      {"modify without content", Op{OpModifyFile{"p", std::nullopt}}, unhex("32 03 0a 01 70")},
      {"modify from blob id", Op{OpModifyFile{"p", blob}},
       unhex("32 1b 0a 01 70 12 16 0a 14") + raw(blob)},
      {"set mode 0", Op{OpSetMode{"p", 0}}, unhex("22 03 0a 01 70")},
      {"set mode executable", Op{OpSetMode{"p", 100755}}, unhex("22 07 0a 01 70 10 93 93 06")},
      {"symlink with empty target", Op{OpSymlink{"p", ""}}, unhex("2a 03 0a 01 70")},
      {"symlink", Op{OpSymlink{"l", "t"}}, unhex("2a 06 0a 01 6c 12 01 74")},
      {"move", Op{OpMove{"a", "b"}}, unhex("1a 06 0a 01 61 12 01 62")},
      {"no member", Op{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_wire(c.op, c.wire);
  }
  // 3 bytes of path, 4 of content and 4 of mode make 11, plus 2 for the member's key and length.
  EXPECT_EQ(encoded_len(Op{OpCreateFile{"a", bytes_of("xy"), 100644}}), 13u);
}

// Shows that sizes add up, so a sender can total a message one operation at a time: 24 for the
// envelope, 2 for the watermark and 7 for each delete give 40.
TEST(EncodeApplyOps, FirstMessageEnvelopeAndTwoDeletesMakeForty) {
  const ChangeId change = change_id(0);
  // The watermark is present with value 0, so it is written as 18 00. The empty string at the end
  // adds nothing.
  ApplyOpsRequest first{"r1", change, 0, {Op{OpDelete{"a", false}}, Op{OpDelete{"a", false}}}, ""};
  const std::string envelope = unhex("0a 02 72 31 12 12 0a 10") + raw(change);
  const std::string del = unhex("22 05 12 03 0a 01 61");
  expect_wire(first, envelope + unhex("18 00") + del + del);
  EXPECT_EQ(encoded_len(first), 40u);

  // A later message of the stream carries no watermark.
  ApplyOpsRequest later{"r1", change, std::nullopt, {Op{OpDelete{"a", false}}}, ""};
  expect_wire(later, envelope + del);
  EXPECT_EQ(encoded_len(later), 24u + 7u);
  // The element length covers the key and length prefix as well as the 5-byte body, so it can be
  // added directly to a running total.
  EXPECT_EQ(repeated_element_len(Op{OpDelete{"a", false}}), 7u);

  // An operation without member still occupies its key and a zero length.
  ApplyOpsRequest empty_op{"r1", change, std::nullopt, {Op{}}, ""};
  expect_wire(empty_op, envelope + unhex("22 00"));
  EXPECT_EQ(repeated_element_len(Op{}), 2u);
}

// Optional fields are written whenever they hold a value, even 0 or the empty string. Plain ones
// are skipped at their default.
TEST(EncodeRequests, PresenceOfOptionalAndIdentifierFields) {
  const ChangeId c = change_id(0x10);
  const CommitOid commit = oid<oid_kind::Commit>(0x20);
  const std::string cid = unhex("12 12 0a 10") + raw(c);
  struct Case {
    const char* what;
    std::string got;
    std::string wire;
  };
  // The rows to watch are the ones where presence carries meaning: 22 00 is an empty message and
  // no field 4 is none at all, and for an xattr 12 00 sets an empty value while its absence
  // removes the name. An int32 of -1 is sign-extended to 64 bits, hence ten bytes. The blob range
  // 0 to 5 drops its zero start and keeps only 10 05.
  const Case cases[] = {
      {"GetChange ends with the present false flag", encode(GetChangeRequest{"r", c, false}),
       unhex("0a 01 72") + cid + unhex("18 00")},
      {"Snapshot with watermark 0 and no message", encode(SnapshotChangeRequest{"r", c, 0, std::nullopt}),
       unhex("0a 01 72") + cid + unhex("18 00")},
      {"Snapshot with the empty message", encode(SnapshotChangeRequest{"r", c, 0, ""}),
       unhex("0a 01 72") + cid + unhex("18 00 22 00")},
      {"CreateChange from one commit", encode(CreateChangeRequest{"r", {commit}, 0, {}, std::nullopt}),
       unhex("0a 01 72 22 16 0a 14") + raw(commit)},
      {"CreateChange with the empty message", encode(CreateChangeRequest{"r", {commit}, 0, {}, ""}),
       unhex("0a 01 72 22 16 0a 14") + raw(commit) + unhex("3a 00")},
      {"CreateChange writes 1, 4, 5, 6, 7", encode(CreateChangeRequest{"r", {commit}, 1, {MergeResolution{"p", {}}}, "m"}),
       unhex("0a 01 72 22 16 0a 14") + raw(commit) + unhex("28 01 32 03 0a 01 70 3a 01 6d")},
      {"negative int32 takes ten bytes", encode(CreateChangeRequest{"", {}, -1, {}, std::nullopt}),
       unhex("28 ff ff ff ff ff ff ff ff ff 01")},
      {"describe with empty text differs from absent", encode(UpdateChangeMetadataRequest{"r", c, ""}),
       unhex("0a 01 72") + cid + unhex("1a 00")},
      {"SetXattrEntry set to empty", encode(SetXattrEntry{"n", Bytes{}, 0}), unhex("0a 01 6e 12 00")},
      {"SetXattrEntry remove", encode(SetXattrEntry{"n", std::nullopt, 0}), unhex("0a 01 6e")},
      {"all-zero id is written whole", encode(GetCommitRequest{"", CommitOid{}}),
       unhex("12 16 0a 14") + std::string(20, '\0')},
      {"ListRefs optional text present and empty", encode(ListRefsRequest{"", "refs/heads/", PageRequest{}, ""}),
       unhex("12 0b") + "refs/heads/" + unhex("1a 00 22 00")},
      {"PageRequest writes size before token", encode(PageRequest{10, bytes_of("t")}), unhex("08 0a 12 01 74")},
      {"ListTree with a default page", encode(ListTreeRequest{"r", oid<oid_kind::Tree>(1), false, PageRequest{}, 2}),
       unhex("0a 01 72 12 16 0a 14") + raw(oid<oid_kind::Tree>(1)) + unhex("22 00 28 02")},
      {"GetBlob with its range", encode(GetBlobRequest{"r", oid<oid_kind::Blob>(1), ByteRange{0, 5}}),
       unhex("0a 01 72 12 16 0a 14") + raw(oid<oid_kind::Blob>(1)) + unhex("1a 02 10 05")},
      {"Watch request skips a zero position", encode(WatchChangeOpsRequest{"r", c, 0}), unhex("0a 01 72") + cid},
      {"the identifier message on its own", encode(c), unhex("0a 10") + raw(c)},
  };
  // The rows hold finished strings because every message has a different type. Only the bytes are
  // compared here, not encoded_len.
  for (const auto& c2 : cases) EXPECT_EQ(hex(c2.got), hex(c2.wire)) << c2.what;
}

// A view has two layers of presence, the view itself and the member chosen inside it, and the wire
// must keep them apart.
TEST(EncodeViews, PresentViewWithoutMemberIsKeyAndZeroLength) {
  const ChangeId c = change_id(0);
  struct Case {
    const char* what;
    std::string got;
    std::string wire;
  };
  // Each wrapper around the change id adds 2 bytes, so its lengths run 16, 14, 12 and 10 in hex,
  // or 22, 20, 18 and 16. A default CommitView still writes 0a 00, which tells it from a view with
  // no member.
  const Case cases[] = {
      {"ResolvePath as sent ends with field 4 true", encode(ResolvePathRequest{"r", ViewSpec{}, "p", true}),
       unhex("0a 01 72 12 00 1a 01 70 20 01")},
      {"absent view writes nothing", encode(ResolvePathRequest{"r", std::nullopt, "p", true}),
       unhex("0a 01 72 1a 01 70 20 01")},
      {"commit member without id", encode(ResolvePathRequest{"", ViewSpec{CommitView{}}, "", false}),
       unhex("12 02 0a 00")},
      {"change member with id", encode(BatchStatRequest{"", ViewSpec{ChangeView{c}}, {}, false}),
       unhex("12 16 12 14 0a 12 0a 10") + raw(c)},
      {"BatchStat never carries field 4", encode(BatchStatRequest{"r", ViewSpec{}, {"p", "q"}, false}),
       unhex("0a 01 72 12 00 1a 01 70 1a 01 71")},
  };
  for (const auto& c2 : cases) EXPECT_EQ(hex(c2.got), hex(c2.wire)) << c2.what;
}

// The repository is written first even when its field number is higher: an id is field 5 and still
// precedes the revision in field 3 or 4.
TEST(EncodeOpenRepo, RepositoryMemberPrecedesRevisionMember) {
  using namespace open_repo_request;
  // The text form has 32 characters, which is the length byte 20 in the first row.
  const std::string text = change_id(0).to_string();
  struct Case {
    const char* what;
    OpenRepoRequest request;
    std::string wire;
  };
  const Case cases[] = {
      {"by name at a change (text form, not an id message)", {"o", RepoName{"n"}, ChangeIdText{text}},
       unhex("0a 01 6f 12 01 6e 22 20") + text},
      {"by name at a bookmark", {"o", RepoName{"n"}, Bookmark{"main"}}, unhex("0a 01 6f 12 01 6e 1a 04") + "main"},
      {"without revision", {"o", RepoName{"n"}, std::nullopt}, unhex("0a 01 6f 12 01 6e")},
      {"by id: field 5 before field 3", {"o", RepoId{"i"}, Bookmark{"b"}}, unhex("0a 01 6f 2a 01 69 1a 01 62")},
      {"by id: field 5 before field 4", {"o", RepoId{"i"}, ChangeIdText{""}}, unhex("0a 01 6f 2a 01 69 22 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_wire(c.request, c.wire);
    // Decoding the expected bytes shows that the reader accepts this order and that an empty
    // ChangeIdText (22 00) comes back as a chosen member, not as no revision.
    auto back = decode<OpenRepoRequest>(c.wire);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.request);
  }
}

// The size is checked before the first byte is written, so a failed call leaves the buffer as it
// was.
TEST(EncodeInto, FailsWithoutWritingWhenTheBufferIsShort) {
  const Op op{OpDelete{"d", true}};
  std::array<std::uint8_t, 6> small{};
  // The fill value makes even a partial write visible. The operation needs 7 bytes, so this buffer
  // is short by exactly one.
  small.fill(0xEE);
  auto failed = encode_into(op, small);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (EncodeError{7, 6}));
  EXPECT_EQ(failed.error().to_string(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 7, remaining: 6)");
  for (auto b : small) EXPECT_EQ(b, 0xEE);

  std::array<std::uint8_t, 10> big{};
  auto written = encode_into(op, big);
  ASSERT_TRUE(written);
  // The result is the number of bytes written, not the size of the buffer. Callers must use it to
  // find the end of the message.
  EXPECT_EQ(*written, 7u);
  EXPECT_EQ(hex(std::string(big.begin(), big.begin() + 7)), "12 05 0a 01 64 10 01");
}

TEST(EncodeAppend, AppendsAfterExistingBytes) {
  std::string out = "xy";
  // OpDelete is encoded by itself here, so the 12 05 that wraps it inside an Op is missing.
  encode_append(OpDelete{"d", true}, out);
  EXPECT_EQ(hex(out), "78 79 0a 01 64 10 01");
}

}  // namespace
}  // namespace nolu::vcs
