// LLError's messages, debug forms and conversions; FileWalKey's text and
// disk forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "ephemeral_heap/ephemeral_heap.hpp"
#include "mmap_heap/io_error.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/wal_key.hpp"

namespace nolu::core {
namespace {

// Pins down the exact texts, codes and byte layouts of LLError and FileWalKey. Tables run error
// values through to_string and code, and further tests cover debug forms and the conversion of
// heap errors. Faults made by LLError::internal and its relatives print the place of the call, so
// those tests match a prefix instead of the whole text. The key tests encode, decode and compare,
// and try buffers that are too short.
TEST(LLErrorTest, MessagesOfEveryVariant) {
  vcs::ChangeId change{};
  // One set byte tells this id from a default one. The expected message goes through
  // change.to_string(), so the table does not fix how an id is written.
  change.bytes[15] = 1;
  struct Case {
    LLError error;
    std::string message;
  };
  // Posix prints the bare number, which keeps the text the same on every platform. The layout
  // configuration and data rows wrap another error and show its message with nothing put in front.
  const std::vector<Case> cases = {
      {LLError::NotRepoInterior{4}, "inode 4 is not a repo child"},
      {LLError::OutsideRepoInterior{4}, "inode 4 is outside any repo interior"},
      {LLError::PathNotFound{1, "docs"}, "'docs' not found in inode 1"},
      {LLError::NotEmpty{3, "d"}, "'d' in inode 3 is not empty"},
      {LLError::SymlinkLoop{}, "symlink loop"},
      {LLError::IsDirectory{9}, "inode 9 is a directory"},
      {LLError::NotDirectory{9}, "inode 9 is not a directory"},
      {LLError::Unsupported{"mknod"}, "'mknod' is not supported"},
      {LLError::Posix{17}, "posix errno 17"},
      {LLError::NotMounted{"acme", "web"},
       "repo 'acme/web' is not mounted; run `nolu repo open web --org acme` to mount"},
      {LLError::Stale{12}, "inode 12 is stale (detached)"},
      {LLError::StaleWrite{}, "write is stale because the change was updated by another writer"},
      {LLError::InvalidArgument{"empty name"}, "invalid argument: empty name"},
      {LLError(LayoutConfigError(LayoutConfigError::NoOrganization{})),
       "a layout mount requires a configured organization; set NOLU_ORG"},
      {LLError::LayoutAncestorNotDirectory{"/a/b", INodeType::File},
       "custom layout path '/a/b' is not a directory (File)"},
      {LLError::LayoutAncestorNotDirectory{"/x", INodeType::Symlink},
       "custom layout path '/x' is not a directory (Symlink)"},
      {LLError::CrossDevice{7, 9}, "operation crosses filesystem presentation roots 7 and 9"},
      {LLError::NamespaceBusy{1, "team"}, "namespace node 'team' in inode 1 is busy"},
      {LLError::NotOnBookmark{}, "checkpoint requires the current checkout to be on a bookmark"},
      {LLError::CheckpointConflict{"x"}, "checkpoint conflict: x"},
      {LLError::CheckpointCheckoutFailed{"main, dev", "main", change, "boom"},
       "checkpoint advanced bookmark(s) [main, dev] onto change " + change.to_string() +
           " but failed to switch the working copy (boom). Recover with: nolu edit main"},
      {LLError(DataError::ReadOnly{}), "repo is read-only"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the loop's expectation is the same source line for all of them.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.to_string(), c.message);
  }
}

TEST(LLErrorTest, CodeNamesTheVariantWhateverItsPosition) {
  using Code = LLError::Code;
  // Codes go by variant, not by position, so adding or moving a variant must not shift them. Two
  // rows have a code named unlike the wrapped type: LayoutConfigError gives InvalidConfig and
  // DataError gives Data.
  const std::vector<std::pair<LLError, Code>> cases = {
      {LLError::NotRepoInterior{1}, Code::NotRepoInterior},
      {LLError::OutsideRepoInterior{1}, Code::OutsideRepoInterior},
      {LLError::PathNotFound{1, "a"}, Code::PathNotFound},
      {LLError::NotEmpty{1, "a"}, Code::NotEmpty},
      {LLError::SymlinkLoop{}, Code::SymlinkLoop},
      {LLError::IsDirectory{1}, Code::IsDirectory},
      {LLError::NotDirectory{1}, Code::NotDirectory},
      {LLError::Unsupported{"x"}, Code::Unsupported},
      {LLError::Posix{1}, Code::Posix},
      {LLError::NotMounted{"o", "r"}, Code::NotMounted},
      {LLError::Stale{1}, Code::Stale},
      {LLError::StaleWrite{}, Code::StaleWrite},
      {LLError::OutcomeUnknown{}, Code::OutcomeUnknown},
      {LLError::InvalidArgument{"x"}, Code::InvalidArgument},
      {LayoutConfigError(LayoutConfigError::NoOrganization{}), Code::InvalidConfig},
      {LLError::LayoutAncestorNotDirectory{"/a", INodeType::File}, Code::LayoutAncestorNotDirectory},
      {LLError::CrossDevice{1, 2}, Code::CrossDevice},
      {LLError::NamespaceBusy{1, "a"}, Code::NamespaceBusy},
      {LLError::NotOnBookmark{}, Code::NotOnBookmark},
      {LLError::CheckpointConflict{"x"}, Code::CheckpointConflict},
      {LLError::CheckpointCheckoutFailed{}, Code::CheckpointCheckoutFailed},
      {DataError::ReadOnly{}, Code::Data},
      {LLError::internal("x"), Code::Fault},
  };
  for (const auto& [error, code] : cases) {
    SCOPED_TRACE(error.debug_string());
    EXPECT_EQ(error.code(), code);
  }
}

TEST(LLErrorTest, MissingActiveInodeIsAnInternalFaultAtTheCaller) {
  // Has to stay directly above the call: a line put between the two makes the expected number
  // wrong.
  const auto line = __LINE__ + 1;
  const LLError error = LLError::missing_active_inode();
  ASSERT_EQ(error.code(), LLError::Code::Fault);
  EXPECT_EQ(error.get<LLError::Fault>()->location().line, line);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // file and line after "(at " are left out of the comparison.
  EXPECT_EQ(error.to_string().rfind("internal nolu bug: itable lookup failed on active inode (at ", 0), 0u);
}

TEST(LLErrorTest, DebugFormsNameTheVariantAndItsFields) {
  // The form follows the fields: a lone unnamed value goes in parentheses, named fields go in
  // braces, and a variant without fields is just its name.
  EXPECT_EQ(LLError(LLError::Posix{17}).debug_string(), "Posix(17)");
  EXPECT_EQ(LLError(LLError::Stale{5}).debug_string(), "Stale { addr: 5 }");
  // A quote inside a name is escaped, so a"b cannot be mistaken for the end of the quoted field.
  EXPECT_EQ(LLError(LLError::PathNotFound{1, "a\"b"}).debug_string(), R"(PathNotFound { parent: 1, name: "a\"b" })");
  EXPECT_EQ(LLError(LLError::LayoutAncestorNotDirectory{"/a", INodeType::File}).debug_string(),
            R"(LayoutAncestorNotDirectory { path: "/a", kind: File })");
  EXPECT_EQ(LLError(LLError::SymlinkLoop{}).debug_string(), "SymlinkLoop");
  EXPECT_EQ(LLError(DataError::ReadOnly{}).debug_string(), "Data(ReadOnly)");
}

TEST(LLErrorTest, InternalFaultsPrintTheirCallSiteWhateverTheTextsOwnership) {
  const std::string owned = "broken";
  const LLError a = LLError::internal("broken");
  // The same text as above, once from a literal and once from a std::string; both overloads must
  // record the caller's place and print alike.
  const LLError b = LLError::internal(owned);
  const std::string prefix = "internal nolu bug: broken (at ";
  for (const LLError* e : {&a, &b}) {
    const std::string text = e->to_string();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The caller's file must appear here. A location taken inside internal() itself would name the
    // wrong source file.
    EXPECT_NE(text.find("error_test.cpp:"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
  }
}

TEST(LLErrorTest, EphemeralHeapErrorsConvertByKind) {
  // A wrong node kind means the program misused the heap, so it becomes an internal fault; the I/O
  // failure below comes from the system and is reported as such.
  const LLError wrong = LLError::from_ephemeral_heap(EphemeralHeapError::wrong_node_kind());
  ASSERT_NE(wrong.get<LLError::Fault>(), nullptr);
  EXPECT_EQ(wrong.get<LLError::Fault>()->kind(), platform::Fault::Kind::Internal);
  EXPECT_EQ(wrong.to_string().rfind("internal nolu bug: ephemeral heap: wrong node kind for operation (at ", 0), 0u);

  const IoError io = IoError::os(ENOSPC, "growing chunk_0.bin");
  const LLError heap = LLError::from_ephemeral_heap(EphemeralHeapError::heap(io));
  ASSERT_NE(heap.get<LLError::Fault>(), nullptr);
  EXPECT_EQ(heap.get<LLError::Fault>()->kind(), platform::Fault::Kind::System);
  // Built from io.to_string() because the system's wording for ENOSPC can differ between
  // platforms.
  EXPECT_EQ(heap.to_string(), "system error: " + io.to_string());
}

TEST(FileWalKeyTest, DebugTextAndDiskForm) {
  const FileWalKey key{5, 7, RepoId{2}};
  EXPECT_EQ(key.debug_string(), "FileWalKey { addr: 5, incarnation: 7, repo_id: RepoId(2) }");
  // Three 8-byte fields, lowest byte first and without padding: 5 at byte 0, 7 at byte 8 and 2 at
  // byte 16, 24 bytes together.
  const std::array<std::uint8_t, 24> expected = {5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
                                                 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(key.encode(), expected);
  // The serializer must produce the same bytes as encode, or records written one way could not be
  // read the other way.
  EXPECT_EQ(FileWalKeySerializer::serialize(key), expected);
  auto back = FileWalKey::decode(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);

  // One byte short of 24. Decoding has to refuse it rather than fill in the missing top byte of
  // the repository id.
  auto short_read = FileWalKey::decode(std::span<const std::uint8_t>(expected.data(), 23));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");
  // Room for two of the three fields; encode_into must report failure and not pass off a partial
  // key as written.
  std::array<std::uint8_t, 16> small{};
  auto short_write = key.encode_into(small);
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().to_string(), "failed to write whole buffer");
}

TEST(FileWalKeyTest, LargeFieldsAreLittleEndian) {
  // Values whose byte order shows: 0x0102030405060708 puts 08 first and 01 in byte 7, and bit 63
  // of the repository id lands in the last byte as 0x80.
  const FileWalKey key{0x0102030405060708ULL, ~0ULL, RepoId{1ULL << 63}};
  const auto bytes = key.encode();
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(bytes[15], 0xff);
  EXPECT_EQ(bytes[23], 0x80);
  // All 64 bits of a field must survive the round trip, including the top one, which a signed
  // conversion could spoil.
  EXPECT_EQ(*FileWalKey::decode(bytes), key);
}

}  // namespace
}  // namespace nolu::core
