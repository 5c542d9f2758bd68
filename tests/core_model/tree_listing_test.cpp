/*
 * Checks the compact form of a directory listing against plain vectors of entries, with a linear
 * scan as the reference for lookups. The first tests pin Git's entry order and tree ids, since
 * that order decides how a listing is searched. Later tests compare listings made at once with
 * ones built entry by entry, including the builder's limits. The last forks a child for each case
 * and compares the heap a listing reports with what the allocator holds.
 */
#include "types/tree_listing.hpp"

#include "sanitizers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/record.hpp"

namespace nolu::core {
namespace {

struct ListedName {
  const char* name;
  bool dir;
};

// The fill byte goes into both the size and the id, so two entries of the same name can still be
// told apart. A file keeps the default type and mode of TreeEntry.
TreeEntry listed_entry(std::string name, bool dir, std::uint8_t fill) {
  TreeEntry e;
  e.name = std::move(name);
  e.size = fill;
  if (dir) {
    vcs::TreeOid tree;
    tree.value.fill(fill);
    e.entry_type = INodeType::Directory;
    e.oid = StoredOid::tree(tree);
    e.mode = GitMode::tree();
  } else {
    vcs::BlobOid blob;
    blob.value.fill(fill);
    e.oid = StoredOid::blob(blob);
  }
  return e;
}

// Fills count up from 1 by position. In a listing of file "a", "a-" and directory "a", the two
// entries named "a" carry 1 and 3, which shows which of them a lookup returned.
std::vector<TreeEntry> listing_of(std::initializer_list<ListedName> names) {
  std::vector<TreeEntry> out;
  std::uint8_t fill = 1;
  for (const ListedName& n : names) out.push_back(listed_entry(n.name, n.dir, fill++));
  return out;
}

// What a lookup must answer: the first entry of the name, as a scan finds it.
std::optional<TreeEntry> scanned_entry(const std::vector<TreeEntry>& entries, std::string_view name) {
  for (const TreeEntry& e : entries) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

TEST(TreeListingOrder, ComparesADirectoryAsIfItsNameEndedInASlash) {
  struct Case {
    const char* a;
    bool a_dir;
    const char* b;
    bool b_dir;
    int order;
  };
  // The bytes '-' and '.' sort just below '/' and '0' just above it, so directory "a" comes after
  // "a-" and "a.b" but before "a0". The 0xC3 case needs bytes compared as unsigned, because a
  // signed char would put it before "z". Directory "a" and a file entry "a/" have equal keys and
  // give 0.
  for (const Case& c : {Case{"a", false, "a", true, -1}, Case{"a", true, "a-", false, 1},
                        Case{"a", true, "a0", false, -1}, Case{"a.b", false, "a", true, -1},
                        Case{"a", true, "a/", false, 0}, Case{"ab", false, "a", false, 1},
                        Case{"\xc3\xa9", false, "z", false, 1}, Case{"", false, "", true, -1},
                        Case{"x", true, "x", true, 0}}) {
    EXPECT_EQ(git_tree_order(c.a, c.a_dir, c.b, c.b_dir), c.order) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign, as a sort needs for a consistent order.
    EXPECT_EQ(git_tree_order(c.b, c.b_dir, c.a, c.a_dir), -c.order) << c.b << " " << c.a;
  }
}

// The ids a derived listing is checked against: Git's own, of the entries
// in Git's order (ids computed with Git's object format for "hello\n", the
// empty tree and "a").
TEST(TreeListingGitId, IsGitsIdOfTheEntriesSortedInGitOrder) {
  const auto blob = [](std::string_view text) { return vcs::git_blob_id(text); };
  const vcs::TreeOid empty_tree = vcs::git_tree_id({});
  EXPECT_EQ(empty_tree.to_string(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  std::vector<TreeEntry> entries = {
      {"a", INodeType::File, 6, StoredOid::blob(blob("hello\n")), GitMode::regular()},
      {"b", INodeType::Directory, 0, StoredOid::tree(empty_tree), GitMode::tree()},
      {"b.txt", INodeType::File, 6, StoredOid::blob(blob("hello\n")), GitMode::executable()},
      {"l", INodeType::Symlink, 1, StoredOid::blob(blob("a")), GitMode::symlink()},
  };
  // The sort has to come before the id, because a Git tree id is a hash over the entries in their
  // order.
  sort_in_git_order(entries);
  std::vector<std::string> names;
  for (const TreeEntry& e : entries) names.push_back(e.name);
  // Directory "b" compares as "b/", and '.' is below '/', so "b.txt" moves ahead of it.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "b", "l"}));
  const std::optional<vcs::TreeOid> id = git_tree_id_of(entries);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "eab19400d74e93dc5303a9213a35f7d6d7f1f9f9");
  // An empty list has a real id, that of the empty tree. The empty optional is kept for entries
  // that have no Git id.
  EXPECT_EQ(git_tree_id_of({}), empty_tree);
  // A conflict has no id of its own in a tree.
  entries[0].oid = StoredOid::conflicted({blob("x"), blob("y")}, {blob("z")});
  EXPECT_EQ(git_tree_id_of(entries), std::nullopt);
}

// Every listing shape answers every name as a scan of it would: listings in
// Git order are searched in place, the others through their index.
TEST(TreeListingFind, AnswersTheFirstEntryOfANameInEveryOrder) {
  struct Case {
    const char* what;
    std::vector<TreeEntry> entries;
    bool git_order;
  };
  // In the second case file "a" and directory "a" are both in Git order with "a-" between them, so
  // a search has to consider both keys and prefer the file, which comes first. Plain name order
  // puts directory "a" before "a-" and therefore does not count as Git order.
  const Case cases[] = {
      {"git order", listing_of({{"a-", false}, {"a.b", false}, {"a", true}, {"a0", false}, {"ab", true}, {"b", false}}),
       true},
      {"a file and a directory of one name",
       listing_of({{"a", false}, {"a-", false}, {"a", true}, {"b", false}}), true},
      {"plain name order",
       listing_of({{"a", true}, {"a-", false}, {"a.b", false}, {"a0", false}, {"ab", true}, {"b", false}}), false},
      {"reversed", listing_of({{"b", false}, {"ab", true}, {"a0", false}, {"a", true}, {"a.b", false}, {"a-", false}}),
       false},
      {"repeated names", listing_of({{"x", false}, {"a", false}, {"x", true}, {"a", false}, {"b", false}}), false},
      {"one entry", listing_of({{"only", false}}), true},
      {"empty", {}, true},
  };
  // "a/" and "ab/" equal the sort keys of directories but are not names, so they must not be
  // found. The empty name and 0xFF probe the two ends of the order.
  const char* queries[] = {"a", "a-", "a.b", "a0", "ab", "b", "x", "only", "a/", "a.", "A", "", "ab/", "c", "\xff"};
  for (const Case& c : cases) {
    const TreeListing listing(c.entries);
    EXPECT_EQ(listing.in_git_order(), c.git_order) << c.what;
    ASSERT_EQ(listing.size(), c.entries.size());
    for (std::string_view q : queries) {
      const std::optional<TreeEntryRef> found = listing.find(q);
      const std::optional<TreeEntry> expected = scanned_entry(c.entries, q);
      ASSERT_EQ(found.has_value(), expected.has_value()) << c.what << ": " << q;
      if (found) {
        // The whole entry is compared, since the name alone would not show which of two equal
        // names was returned.
        EXPECT_EQ(found->to_entry(), *expected) << c.what << ": " << q;
      }
    }
  }
}

TEST(TreeListingFind, FindsEveryNameOfALargeListingInEitherOrder) {
  std::mt19937 rng(7);
  std::vector<TreeEntry> entries;
  for (int i = 0; i < 20'000; ++i) {
    std::string name(1 + rng() % 12, 'a');
    // The characters lie close around '/', where Git order and plain order disagree, and 0xC3 adds
    // a high byte. Names are 1 to 12 characters long, so the short ones repeat and also turn up as
    // both file and directory.
    for (char& ch : name) ch = static_cast<char>("-./0aAbz_\xc3"[rng() % 10]);
    if (name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    entries.push_back(listed_entry(std::move(name), rng() % 3 == 0, static_cast<std::uint8_t>(i)));
  }
  // Git order, without repeated names (as the service delivers a tree).
  std::stable_sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    return git_tree_order(a.name, a.entry_type == INodeType::Directory, b.name, b.entry_type == INodeType::Directory) <
           0;
  });
  // unique drops only neighbours of equal name. File "a" and directory "a" both stay when a name
  // such as "a-" sorts between them, and the lookups below must cope with that.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const TreeEntry& a, const TreeEntry& b) { return a.name == b.name; }),
                entries.end());
  const TreeListing sorted(entries);
  EXPECT_TRUE(sorted.in_git_order());
  std::vector<TreeEntry> shuffled = entries;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const TreeListing unsorted(shuffled);
  EXPECT_FALSE(unsorted.in_git_order());
  // A file and a directory may share a name (their keys differ): the
  // first of them is the answer. The first entry of each name is indexed
  // once (scanning the whole listing for every name took seconds).
  const auto first_of_each = [](const std::vector<TreeEntry>& listed) {
    // try_emplace keeps the first entry of a name and ignores later ones. The map holds views and
    // pointers into the vector, so the vector must not change while the map is in use.
    std::unordered_map<std::string_view, const TreeEntry*> first;
    for (const TreeEntry& e : listed) first.try_emplace(e.name, &e);
    return first;
  };
  const auto in_sorted = first_of_each(entries);
  const auto in_shuffled = first_of_each(shuffled);
  for (const TreeEntry& e : entries) {
    ASSERT_EQ(sorted.find(e.name).value().to_entry(), *in_sorted.at(e.name)) << e.name;
    ASSERT_EQ(unsorted.find(e.name).value().to_entry(), *in_shuffled.at(e.name)) << e.name;
    // Byte 0x01 is not among the characters names are made from, so these names are absent. It
    // sorts below all of them, which puts the missing name right beside a real one.
    const std::string missing = e.name + "\x01";
    ASSERT_EQ(sorted.find(missing).has_value(), in_sorted.contains(missing));
  }
}

// Everything an entry can carry comes back out of the compact form, in
// order, and the record form written from it is the one of the entries.
TEST(TreeListing, KeepsEveryFieldOfEveryEntry) {
  std::vector<TreeEntry> entries = listing_of({{"dir", true}, {"plain", false}, {"tool", false}, {"link", false}});
  entries[2].mode = GitMode::executable();
  entries[3].entry_type = INodeType::Symlink;
  entries[3].mode = GitMode::symlink();
  // This size needs more than 32 bits, so a narrowed size field would show.
  entries[3].size = 1ULL << 40;
  vcs::BlobOid a, b, c, d;
  a.value.fill(0xa1);
  b.value.fill(0xb2);
  c.value.fill(0xc3);
  d.value.fill(0xd4);
  TreeEntry two_sided = listed_entry("merged", false, 9);
  two_sided.oid = StoredOid::conflicted({a, b}, {c});
  TreeEntry many_sided = listed_entry("wide", false, 10);
  // Four adds are more than fit inline in a stored id, so this entry covers the longer lists
  // beside the two-sided conflict above.
  many_sided.oid = StoredOid::conflicted({a, b, c, d}, {d, c});
  entries.push_back(two_sided);
  entries.push_back(many_sided);
  TreeEntry submodule = listed_entry("sub", false, 11);
  submodule.mode = GitMode::submodule();
  entries.push_back(submodule);

  const TreeListing listing(entries);
  EXPECT_EQ(listing.to_vector(), entries);
  std::vector<TreeEntry> iterated;
  for (const TreeEntryRef e : listing) iterated.push_back(e.to_entry());
  EXPECT_EQ(iterated, entries);
  EXPECT_EQ(tree_listing_record(listing), tree_entries_record(entries));
  // Two listings made separately must be equal by content, not by where their data lies.
  EXPECT_EQ(listing, TreeListing(entries));
  std::vector<TreeEntry> changed = entries;
  // Only the removed id differs, c against d, so equality has to look inside the conflict lists.
  changed[4].oid = StoredOid::conflicted({a, b}, {d});
  EXPECT_FALSE(listing == TreeListing(changed));
}

// A listing built entry by entry is the listing of the same entries, in
// every order, and the names it answers stay where they are while it grows.
TEST(TreeListingBuilder, BuildsTheListingOfTheEntriesAdded) {
  std::vector<TreeEntry> entries = listing_of({{"a", false}, {"a", true}, {"b.txt", false}, {"c", true}});
  vcs::BlobOid x;
  x.value.fill(0x5a);
  entries.push_back(listed_entry("merged", false, 7));
  entries.back().oid = StoredOid::conflicted({x, x}, {x});
  std::vector<TreeEntry> reversed(entries.rbegin(), entries.rend());
  for (const std::vector<TreeEntry>* order : {&entries, &reversed}) {
    // The builder is told the exact number of entries and name bytes up front, and gets no room
    // beyond that.
    std::size_t name_bytes = 0;
    for (const TreeEntry& e : *order) name_bytes += e.name.size();
    TreeListing::Builder builder(order->size(), name_bytes);
    std::vector<std::string_view> answered;
    for (const TreeEntry& e : *order) answered.push_back(builder.add(e));
    // The views are compared only after the last add, so one left dangling by an earlier add would
    // be noticed.
    for (std::size_t i = 0; i < order->size(); ++i) EXPECT_EQ(answered[i], (*order)[i].name);
    // finish is called on an rvalue, so the builder is used up and takes no more entries.
    const std::shared_ptr<const TreeListing> built = std::move(builder).finish();
    EXPECT_EQ(*built, TreeListing(*order));
    EXPECT_EQ(built->in_git_order(), order == &entries);
    // In the reversed order directory "a" comes before file "a", so the same query has a different
    // right answer in each round.
    for (const TreeEntry& e : *order) EXPECT_EQ(built->find(e.name).value().to_entry(), scanned_entry(*order, e.name));
  }
}

TEST(TreeListingBuilder, RefusesToGrowPastItsRoom) {
  const std::vector<TreeEntry> entries = listing_of({{"one", false}, {"two", false}});
  // Six bytes hold both names, so only the limit of one entry can cause the throw.
  TreeListing::Builder few_entries(1, 6);
  (void)few_entries.add(entries[0]);
  EXPECT_THROW((void)few_entries.add(entries[1]), std::length_error);
  // Here two entries fit, but "one" and "two" need six bytes and there are five. The refused add
  // must leave the size at 1.
  TreeListing::Builder few_bytes(2, 5);
  (void)few_bytes.add(entries[0]);
  EXPECT_THROW((void)few_bytes.add(entries[1]), std::length_error);
  EXPECT_EQ(few_bytes.size(), 1u);
}

// The heap a listing holds, measured by the allocator in a child process,
// against what the listing says it holds (what the tree cache charges).
struct ListingHeapCase {
  const char* what;
  std::size_t listings;
  std::size_t entries;
  bool shuffled;
  bool conflicts;
  bool built = false;  // entry by entry (TreeListing::Builder), room for every entry
};

// Zero padding makes number order equal to byte order, so the names start out in Git order. With
// conflicts, index 0 gets two adds and one remove, index 2 gets three adds and two removes, and
// odd indexes stay plain blobs.
std::vector<TreeEntry> entries_named_19(std::size_t n, bool shuffled, bool conflicts) {
  std::vector<TreeEntry> out;
  out.reserve(n);
  char name[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "file-%014zu", i);  // 19 characters
    out.push_back(listed_entry(name, false, static_cast<std::uint8_t>(i)));
    if (conflicts && i % 2 == 0) {
      vcs::BlobOid x;
      x.value.fill(static_cast<std::uint8_t>(i));
      out.back().oid = i % 4 == 0 ? StoredOid::conflicted({x, x}, {x}) : StoredOid::conflicted({x, x, x}, {x, x});
    }
  }
  // Reversing is enough to lose Git order once there are two names.
  if (shuffled) std::reverse(out.begin(), out.end());
  return out;
}

// glibc counts blocks it maps separately, as it does for large requests, in hblkhd and not in
// uordblks. Both are needed to see small and very large listings.
std::size_t listing_heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(TreeListingHeap, ChargesWithinATenthOfWhatTheAllocatorHolds) {
  // The charge follows glibc's allocator, which AddressSanitizer replaces.
  if (nolu::testing::kAddressSanitizer) GTEST_SKIP() << "the allocator is AddressSanitizer's";
  for (const ListingHeapCase& c : {ListingHeapCase{"1,000 listings of 100", 1000, 100, false, false},
                            ListingHeapCase{"one listing of 100,000", 1, 100'000, false, false},
                            ListingHeapCase{"one unsorted listing of 100,000", 1, 100'000, true, false},
                            ListingHeapCase{"2,000 listings of 2", 2000, 2, false, false},
                            ListingHeapCase{"500 listings of 40 with conflicts", 500, 40, false, true},
                            ListingHeapCase{"one listing of 100,000 built entry by entry", 1, 100'000, false, false, true},
                            ListingHeapCase{"500 built listings of 40 with conflicts", 500, 40, false, true, true}}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Each case runs in its own child, so memory freed by one case cannot be reused in the next
    // and distort its figures.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::vector<TreeEntry> entries = entries_named_19(c.entries, c.shuffled, c.conflicts);
      std::vector<std::shared_ptr<const TreeListing>> kept;
      kept.reserve(c.listings);
      // The entries and the vector's slots are allocated before this reading, so the difference
      // taken later covers the listings alone.
      const std::size_t before = listing_heap_in_use();
      std::size_t charged = 0;
      std::size_t name_bytes = 0;
      for (const TreeEntry& e : entries) name_bytes += e.name.size();
      for (std::size_t i = 0; i < c.listings; ++i) {
        if (c.built) {
          TreeListing::Builder builder(entries.size(), name_bytes);
          for (const TreeEntry& e : entries) (void)builder.add(e);
          kept.push_back(std::move(builder).finish());
        } else {
          kept.push_back(TreeListing::make(entries));
        }
        charged += kept.back()->heap_bytes();
      }
      // Read while `kept` still owns the listings, since freeing any of them would lower the
      // figure.
      const std::size_t held = listing_heap_in_use() - before;
      const std::size_t answer[2] = {held, charged};
      // Sixteen bytes fit a pipe without blocking. The child then leaves through _exit, which
      // skips the exit handlers and buffered output it inherited from the test process.
      const bool written = ::write(out[1], answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
      ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    std::size_t answer[2] = {0, 0};
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // and not an endless wait.
    const ssize_t got = ::read(out[0], answer, sizeof answer);
    ::close(out[0]);
    int status = 0;
    // The child is reaped before its answer is checked, so a short answer does not leave a zombie
    // behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof answer)) << c.what;
    const double held = static_cast<double>(answer[0]);
    const double charged = static_cast<double>(answer[1]);
    // For 1,000,000 bytes held, a charge from 900,000 to 1,100,000 passes.
    EXPECT_NEAR(charged / held, 1.0, 0.1) << c.what << ": held " << answer[0] << ", charged " << answer[1];
    // With 100,000 entries the fixed cost of a listing all but vanishes per entry. The bound is 64
    // bytes against 40 + 19 = 59, leaving 5 to spare. The unsorted case is left out because its
    // lookup index takes extra room.
    if (c.listings == 1 && !c.shuffled) {
      // 40 bytes of slot per entry beside its 19 name bytes.
      EXPECT_LE(held / static_cast<double>(c.entries), 19 + 45) << c.what;
    }
  }
}

}  // namespace
}  // namespace nolu::core
