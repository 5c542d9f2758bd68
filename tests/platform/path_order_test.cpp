// The order of calls by path: its conflicts against what each claim reads
// and changes on a small tree, the soundness of its covers, and the order
// itself against a reference model over random programs (the same model as
// the fuzz target's).
#include "nolu/platform/path_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "path_order_model.hpp"

namespace nolu::platform {
namespace {

using testing::kAccesses;
using testing::path_order_universe;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool lexically_below(const std::string& path, const std::string& top) {
  return top == "/" || path == top || path.starts_with(top + "/");
}

// What a claim reads and what it writes, as "node:<path>" (content and
// attributes) and "entry:<path>" (its name in its parent).
struct Touches {
  std::set<std::string> reads, writes;
};

Touches touches(const PathClaim& c) {
  Touches t;
  for (const std::string& p : path_order_universe()) {
    const bool at = p == c.path;
    const bool below = lexically_below(p, c.path);
    switch (c.access) {
      case PathAccess::read:
        if (at) t.reads.insert({"node:" + p, "entry:" + p});
        break;
      case PathAccess::read_tree:
        if (below) t.reads.insert({"node:" + p, "entry:" + p});
        break;
      case PathAccess::list:
        if (at) t.reads.insert({"node:" + p, "entry:" + p});
        if (p != "/" && parent_of(p) == c.path) t.reads.insert("entry:" + p);
        break;
      case PathAccess::modify:
        if (at) t.writes.insert("node:" + p);
        break;
      case PathAccess::change:
        if (below) t.writes.insert({"node:" + p, "entry:" + p});
        break;
    }
  }
  return t;
}

bool meets(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

std::vector<PathClaim> every_claim() {
  std::vector<PathClaim> out;
  for (const std::string& p : path_order_universe()) {
    for (PathAccess a : kAccesses) out.push_back(PathClaim{p, a});
  }
  return out;
}

TEST(PathClaims, ConflictWhenOneChangesWhatTheOtherReadsOrChanges) {
  for (const PathClaim& a : every_claim()) {
    for (const PathClaim& b : every_claim()) {
      const Touches ta = touches(a), tb = touches(b);
      const bool want = meets(ta.writes, tb.reads) || meets(ta.writes, tb.writes) || meets(tb.writes, ta.reads);
      EXPECT_EQ(path_claims_conflict(a, b), want)
          << a.path << " " << int(a.access) << " / " << b.path << " " << int(b.access);
    }
  }
}

TEST(PathClaims, ACoveredClaimConflictsWithNothingTheHeldOneDoesNot) {
  const std::vector<PathClaim> all = every_claim();
  for (const PathClaim& held : all) {
    for (const PathClaim& wanted : all) {
      if (!path_claim_covers(held, wanted)) continue;
      for (const PathClaim& other : all) {
        EXPECT_FALSE(path_claims_conflict(wanted, other) && !path_claims_conflict(held, other))
            << held.path << " " << int(held.access) << " covers " << wanted.path << " " << int(wanted.access)
            << " but not its conflict with " << other.path << " " << int(other.access);
      }
    }
  }
  // What the facade relies on: a change covers what lies below it, a
  // recursive copy's source the reads below it, a listing a read of itself.
  EXPECT_TRUE(path_claim_covers({"/a", PathAccess::change}, {"/a/b/a", PathAccess::modify}));
  EXPECT_TRUE(path_claim_covers({"/a", PathAccess::read_tree}, {"/a/b", PathAccess::list}));
  EXPECT_TRUE(path_claim_covers({"/a", PathAccess::list}, {"/a", PathAccess::read}));
  EXPECT_FALSE(path_claim_covers({"/a", PathAccess::change}, {"/ab", PathAccess::read}));
}

TEST(PathOrder, AgreesWithTheModelOverRandomPrograms) {
  std::mt19937 rng(78);
  for (int program = 0; program < 1500; ++program) {
    std::vector<std::uint8_t> bytes(40 + rng() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    testing::PathOrderModel model;
    const auto failed = model.run(bytes);
    ASSERT_FALSE(failed) << "program " << program << ": " << *failed;
  }
}

// The case the rules against cycles are for: two changes of the same node
// by different spellings, each learning the other's name only once under way.
TEST(PathOrder, ChangersMeetingThroughLaterClaimsNeverWaitForEachOther) {
  PathOrder order;
  PathOrder::Place first = order.enter({{"/p/f", PathAccess::change}});
  PathOrder::Place second = order.enter({{"/q/f", PathAccess::change}});
  ASSERT_TRUE(first.ready() && second.ready());
  // The first learns it changes /q/f too: the second is already running.
  EXPECT_EQ(first.add({"/q/f", PathAccess::change}), PathOrder::Added::kept);
  // The second learns it changes /p/f: it waits for the first.
  EXPECT_EQ(second.add({"/p/f", PathAccess::change}), PathOrder::Added::waits);
  EXPECT_FALSE(second.ready());
  // A reader of either spelling now comes after both.
  PathOrder::Place reader = order.enter({{"/q/f", PathAccess::read}});
  EXPECT_FALSE(reader.ready());
  first.release();
  EXPECT_TRUE(second.ready());
  EXPECT_FALSE(reader.ready());
  second.release();
  EXPECT_TRUE(reader.ready());
}

TEST(PathOrder, AReaderMeetingAChangeUnderWayGoesBehindIt) {
  PathOrder order;
  PathOrder::Place write = order.enter({{"/d/f", PathAccess::change}});
  PathOrder::Place read = order.enter({{"/l", PathAccess::read}});
  ASSERT_TRUE(read.ready());
  // A change of what /l leads to, asked for after the read began, waits for it...
  PathOrder::Place later = order.enter({{"/d/f", PathAccess::change}, {"/l", PathAccess::change}});
  EXPECT_FALSE(later.ready());
  // ...and the read, learning that /l leads to /d/f, goes behind both changes.
  EXPECT_EQ(read.add({"/d/f", PathAccess::read}), PathOrder::Added::requeued);
  EXPECT_FALSE(read.ready());
  write.release();
  EXPECT_TRUE(later.ready());
  EXPECT_FALSE(read.ready());
  later.release();
  EXPECT_TRUE(read.ready());
  EXPECT_EQ(order.live(), 1u);
}

}  // namespace
}  // namespace nolu::platform
