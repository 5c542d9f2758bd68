/*
 * Checks how a tree entry message becomes a core entry, or which error it gives when its target
 * id, kind or mode does not fit. Both conversion tests use one message builder, which fixes the
 * name, size and link target so that only the kind, mode and presence of a target id vary. The
 * other tests cover the two number forms of a Git mode, the length and inline storage of conflict
 * lists, and the debug text of open flags.
 */
#include "types/tree_entry.hpp"

#include <gtest/gtest.h>

#include "types/open_flags.hpp"

namespace nolu::core {
namespace {

using vcs::TreeEntryKind;

vcs::AnyOid oid_of(std::uint8_t fill) {
  vcs::AnyOid oid;
  oid.value.fill(fill);
  return oid;
}

// The link target is set whatever the kind, so the accepted blob and tree cases also show that it
// does not get in the way of their conversion.
vcs::TreeEntry message(TreeEntryKind kind, std::uint32_t mode, bool with_target = true) {
  vcs::TreeEntry m;
  m.name = "entry";
  m.mode = mode;
  m.kind = kind;
  if (with_target) m.target_oid = oid_of(7);
  m.size_bytes = 42;
  m.symlink_target = "../target";
  return m;
}

TEST(TreeEntryConversion, RefusesWithTheFirstFailingCheck) {
  struct Case {
    vcs::TreeEntry input;
    const char* text;
    const char* debug;
  };
  // The first case has two faults, no target id and an unsupported kind, and must report the
  // missing id. Kind 9 matches no named kind and is reported as Unspecified. Submodule mode is
  // given once in decimal digits and once as octal 0160000, and both are recognised before the
  // mismatch is reported.
  const Case cases[] = {
      {message(TreeEntryKind::Commit, 160000, false), "tree entry is missing target_oid", "MissingTargetOid"},
      {message(TreeEntryKind::Commit, 160000), "unsupported tree entry kind: Commit", "UnsupportedKind(Commit)"},
      {message(TreeEntryKind::Unspecified, 100644), "unsupported tree entry kind: Unspecified",
       "UnsupportedKind(Unspecified)"},
      {message(static_cast<TreeEntryKind>(9), 100644), "unsupported tree entry kind: Unspecified",
       "UnsupportedKind(Unspecified)"},
      {message(TreeEntryKind::Blob, 420), "unsupported Git tree entry mode: 420", "UnsupportedMode(420)"},
      {message(TreeEntryKind::Blob, 40000), "tree entry kind Blob does not match Git mode Tree",
       "ModeKindMismatch { kind: Blob, mode: Tree }"},
      {message(TreeEntryKind::Tree, 100644), "tree entry kind Tree does not match Git mode File(Regular)",
       "ModeKindMismatch { kind: Tree, mode: File(Regular) }"},
      {message(TreeEntryKind::Tree, 160000), "tree entry kind Tree does not match Git mode GitSubmodule",
       "ModeKindMismatch { kind: Tree, mode: GitSubmodule }"},
      {message(TreeEntryKind::Blob, 0160000), "tree entry kind Blob does not match Git mode GitSubmodule",
       "ModeKindMismatch { kind: Blob, mode: GitSubmodule }"},
      {message(TreeEntryKind::Symlink, 100755), "tree entry kind Symlink does not match Git mode File(Executable)",
       "ModeKindMismatch { kind: Symlink, mode: File(Executable) }"},
  };
  // The cases are const, so each is copied here to give try_from an input it can move from.
  for (auto c : cases) {
    SCOPED_TRACE(c.text);
    auto result = TreeEntry::try_from(std::move(c.input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_EQ(result.error().debug_string(), c.debug);
  }
}

TEST(TreeEntryConversion, MapsKindsAndAcceptsBothModeForms) {
  struct Case {
    TreeEntryKind kind;
    std::uint32_t mode;
    INodeType type;
    GitMode git_mode;
    StoredOid::Kind oid_kind;
  };
  // Modes come in pairs: the decimal digits 100644 and the real number 33188, which is octal
  // 0100644, must give the same result. A symlink gets a blob id because Git stores the link's
  // target text as a blob.
  const Case cases[] = {
      {TreeEntryKind::Blob, 100644, INodeType::File, GitMode::regular(), StoredOid::Kind::Blob},
      {TreeEntryKind::Blob, 33188, INodeType::File, GitMode::regular(), StoredOid::Kind::Blob},
      {TreeEntryKind::Blob, 100755, INodeType::File, GitMode::executable(), StoredOid::Kind::Blob},
      {TreeEntryKind::Blob, 33261, INodeType::File, GitMode::executable(), StoredOid::Kind::Blob},
      {TreeEntryKind::Tree, 40000, INodeType::Directory, GitMode::tree(), StoredOid::Kind::Tree},
      {TreeEntryKind::Tree, 16384, INodeType::Directory, GitMode::tree(), StoredOid::Kind::Tree},
      {TreeEntryKind::Symlink, 120000, INodeType::Symlink, GitMode::symlink(), StoredOid::Kind::Blob},
      {TreeEntryKind::Symlink, 40960, INodeType::Symlink, GitMode::symlink(), StoredOid::Kind::Blob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto entry = TreeEntry::try_from(message(c.kind, c.mode));
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_EQ(entry->name, "entry");
    EXPECT_EQ(entry->size, 42u);
    EXPECT_EQ(entry->entry_type, c.type);
    EXPECT_EQ(entry->mode, c.git_mode);
    EXPECT_EQ(entry->oid.kind(), c.oid_kind);
    // The message's id does not say what it names, so its bytes are read back through the accessor
    // for the expected kind.
    const auto& bytes = c.oid_kind == StoredOid::Kind::Tree ? entry->oid.as_tree()->value : entry->oid.as_blob()->value;
    EXPECT_EQ(bytes, oid_of(7).value);
  }
}

TEST(GitModeTest, ConvertsBackInDecimalDigitForm) {
  // Whichever form came in, to_u32 gives the decimal digits, while octal_value gives the real
  // number. So 33261 (octal 0100755) reads as 100755.
  EXPECT_EQ(GitMode::from_u32(33261)->to_u32(), 100755u);
  EXPECT_EQ(GitMode::from_u32(16384)->to_u32(), 40000u);
  EXPECT_EQ(GitMode::from_u32(0120000)->to_u32(), 120000u);
  EXPECT_EQ(GitMode::from_u32(57344)->to_u32(), 160000u);
  EXPECT_EQ(GitMode::executable().octal_value(), 0100755u);
  // Near misses must fail as well: 100664 is refused in both forms, and 40755 is refused although
  // 40000 is a valid tree mode. 0644u is octal, the same number as the 420u before it.
  for (std::uint32_t bad : {0u, 420u, 0644u, 100600u, 100664u, 0100664u, 40755u}) {
    EXPECT_FALSE(GitMode::from_u32(bad).has_value()) << bad;
  }
}

TEST(StoredOidTest, ByteLenAndInlineConflictLists) {
  vcs::BlobOid a;
  a.value.fill(1);
  EXPECT_EQ(StoredOid::blob(a).byte_len(), 20u);
  EXPECT_EQ(StoredOid::tree({}).byte_len(), 20u);

  // The length is 20 bytes for each id on either side, so two adds and one remove give 60, as do
  // the three adds with no removes below.
  auto two_sided = StoredOid::conflicted({a, a}, {a});
  EXPECT_EQ(two_sided.byte_len(), 60u);
  EXPECT_TRUE(two_sided.as_conflicted()->adds.is_inline());
  EXPECT_TRUE(two_sided.as_conflicted()->removes.is_inline());

  StoredOid::Adds many{a, a};
  vcs::BlobOid b;
  b.value.fill(2);
  // Two adds fit inline and the third does not, so the ids already held must survive the move to
  // other storage.
  many.push_back(b);
  EXPECT_FALSE(many.is_inline());
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0], a);
  EXPECT_EQ(many[2], b);
  // Copies are deep and compare equal.
  auto three = StoredOid::conflicted(many, {});
  auto copy = three;
  EXPECT_EQ(copy, three);
  EXPECT_EQ(copy.byte_len(), 60u);
}

TEST(OpenFlagsTest, DebugNamesFlagsThenRemainingBits) {
  EXPECT_EQ(OpenFlags{0}.debug_string(), "OpenFlags(0x0)");
  // The names print in a fixed order, not the order in which the flags were combined. Bits without
  // a name follow as one hex number, and a value of zero prints as 0x0.
  EXPECT_EQ((OpenFlags{OpenFlags::WRONLY | OpenFlags::CREAT | OpenFlags::TRUNC}).debug_string(),
            "OpenFlags(WRONLY | TRUNC | CREAT)");
  EXPECT_EQ((OpenFlags{OpenFlags::RDWR | 0x40000000u}).debug_string(), "OpenFlags(RDWR | 0x40000000)");
  EXPECT_EQ((OpenFlags{OpenFlags::DSYNC}).debug_string(), "OpenFlags(DSYNC)");
}

}  // namespace
}  // namespace nolu::core
