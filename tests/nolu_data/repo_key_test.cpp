/*
 * Tests how a repository is keyed: by organisation and name until its id is known, and by id from
 * then on. Registering an identity stores its record, binds the name to the id and deals with what
 * was filed under the name, such as a read-only mark or a transition lock entry. Further names can
 * be bound to the same id without touching the record. A name already bound to one id is refused
 * to another, also when two threads race for it, and the refused id leaves no record behind.
 */
#include "nolu_data/repo_key.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

namespace nolu::core {
namespace {

// Builds a record that has a name; tests of nameless records construct ResolvedRepository
// directly.
ResolvedRepository named(std::string id, std::string org, std::string name) {
  return ResolvedRepository{std::move(id), std::move(org), std::move(name)};
}

TEST(RepositoryRef, FormAndTextsDecideEqualityAndHash) {
  // Chosen to be easily confused: the first three would read much the same if their texts were
  // joined with a slash, and the others differ from them in letter case alone.
  const RepositoryRef keys[] = {
      RepositoryRef::by_id("acme/web"),
      RepositoryRef::by_name("acme", "web"),
      RepositoryRef::by_name("acme/web", ""),
      RepositoryRef::by_name("acme", "Web"),
      RepositoryRef::by_id("Acme/web"),
  };
  std::unordered_set<RepositoryRef, RepositoryRefHash> set;
  // insert reports false when an equal key is already present, so five successes show that the
  // keys are pairwise unequal, even if some hashes were to collide.
  for (const auto& k : keys) EXPECT_TRUE(set.insert(k).second) << k.debug_string();
  EXPECT_TRUE(set.contains(RepositoryRef::by_name("acme", "web")));
  EXPECT_EQ(RepositoryRef::by_id("r1"), RepositoryRef::by_id("r1"));
  // Both hold the text "r1" and nothing else, so only the form tells them apart.
  EXPECT_NE(RepositoryRef::by_id("r1"), RepositoryRef::by_name("", "r1"));
}

TEST(RepositoryRef, DebugForm) {
  EXPECT_EQ(RepositoryRef::by_id("r-1").debug_string(), "Id(\"r-1\")");
  EXPECT_EQ(RepositoryRef::by_name("acme", "web").debug_string(), "Name { org: \"acme\", name: \"web\" }");
}

TEST(RepoKeys, KeyMovesFromNameToIdOnRegistration) {
  RepoKeys keys;
  EXPECT_EQ(keys.repository_id("acme", "web"), std::nullopt);
  EXPECT_EQ(keys.repository_key("acme", "web"), RepositoryRef::by_name("acme", "web"));

  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  EXPECT_EQ(keys.repository_id("acme", "web"), "r1");
  EXPECT_EQ(keys.repository_key("acme", "web"), RepositoryRef::by_id("r1"));
  // The unresolved form stays available, and other names are unaffected.
  EXPECT_EQ(RepoKeys::unresolved_repository_key("acme", "web"), RepositoryRef::by_name("acme", "web"));
  EXPECT_EQ(keys.repository_key("acme", "api"), RepositoryRef::by_name("acme", "api"));
  EXPECT_EQ(keys.repository_key("other", "web"), RepositoryRef::by_name("other", "web"));
  EXPECT_EQ(keys.resolved_repository("r1"), named("r1", "acme", "web"));
}

TEST(RepoKeys, RecordWithoutNameOnlyStoresTheRecord) {
  RepoKeys keys;
  keys.mark_configured_readonly("acme", "web");
  const auto name_key = RepositoryRef::by_name("acme", "web");
  // An empty weak pointer will do here, since only the presence of the entry under its key is
  // checked.
  keys.transition_locks().insert(name_key, std::weak_ptr<platform::KeyedMutex>());

  // Without a name there is no pair to bind, so the mark and the lock entry filed under acme/web
  // stay where they are.
  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"r1", "acme", std::nullopt}).has_value());
  EXPECT_EQ(keys.resolved_repository("r1"), (ResolvedRepository{"r1", "acme", std::nullopt}));
  EXPECT_EQ(keys.repository_key("acme", "web"), name_key);
  EXPECT_TRUE(keys.read_only_set().contains(name_key));
  EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_id("r1")));
  EXPECT_TRUE(keys.transition_locks().contains(name_key));
  EXPECT_EQ(keys.transition_locks().size(), 1u);
}

TEST(RepoKeys, RepeatedRegistrationReplacesOnlyTheRecord) {
  RepoKeys keys;
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  EXPECT_EQ(keys.repository_id("acme", "web"), "r1");
  // The record is replaced on every success, here by one without a name.
  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"r1", "acme", std::nullopt}).has_value());
  EXPECT_EQ(keys.resolved_repository("r1"), (ResolvedRepository{"r1", "acme", std::nullopt}));
  // The binding made by the first registration outlives the name in the record: acme/web still
  // leads to r1.
  EXPECT_EQ(keys.repository_id("acme", "web"), "r1");
}

TEST(RepoKeys, PairBoundToAnotherIdIsRefused) {
  RepoKeys keys;
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  keys.mark_configured_readonly("acme", "web");  // a mark that a refused call must not move

  auto refused = keys.register_repository_identity(named("r2", "acme", "web"));
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().to_string();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It stops at "(at " because a source location follows, of which only the file name is
  // checked below.
  EXPECT_EQ(text.rfind("internal nolu bug: repository r2 named acme/web already exists with id r1 (at ", 0), 0u)
      << text;
  EXPECT_NE(text.find("repo_key.cpp:"), std::string::npos) << text;
  ASSERT_NE(refused.error().get<DataError::Fault>(), nullptr);

  EXPECT_EQ(keys.repository_id("acme", "web"), "r1");
  // The refused record is not stored, so r2 stays unknown.
  EXPECT_EQ(keys.resolved_repository("r2"), std::nullopt);
  EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_id("r2")));
}

TEST(RepoKeys, SecondNameIsBoundWithItsMarkButLeavesTheRecord) {
  RepoKeys keys;
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  // Names are compared with case, so "Web" is still unbound here and its mark is filed under that
  // name.
  keys.mark_configured_readonly("acme", "Web");
  // Binding the second name brings its mark along, which makes r1 itself read-only.
  ASSERT_TRUE(keys.bind_repository_name("r1", "acme", "Web").has_value());
  EXPECT_EQ(keys.repository_key("acme", "Web"), RepositoryRef::by_id("r1"));
  EXPECT_TRUE(keys.is_repository_readonly("r1"));
  EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_name("acme", "Web")));
  // The record goes on giving "web", the name it was registered with.
  EXPECT_EQ(keys.resolved_repository("r1"), named("r1", "acme", "web"));

  // "Web" now belongs to r1, so another id is turned away with the same message that registration
  // gives.
  auto refused = keys.bind_repository_name("r2", "acme", "Web");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind(
                "internal nolu bug: repository r2 named acme/Web already exists with id r1 (at ", 0),
            0u)
      << refused.error().to_string();
}

// Two registrations of one pair with different ids, racing: whichever binds
// first wins and the other is refused, whether it notices before it starts
// re-filing or only when it comes to bind.
TEST(RepoKeys, RacingRegistrationsOfOnePairBindExactlyOneId) {
  // One round may well run the two calls one after the other; many rounds give the different
  // interleavings a chance to occur.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    RepoKeys keys;
    keys.mark_configured_readonly("acme", "web");
    // Holds each thread until both have arrived, so that the two registrations start as close
    // together as possible.
    std::latch start(2);
    Result<void, DataError> outcome[2];
    auto register_as = [&](int i) {
      start.arrive_and_wait();
      // Each thread writes its own element and the test reads them after both joins, so the array
      // needs no lock.
      outcome[i] = keys.register_repository_identity(named(i == 0 ? "r0" : "r1", "acme", "web"));
    };
    std::thread a(register_as, 0);
    std::thread b(register_as, 1);
    a.join();
    b.join();

    // Unequal flags mean exactly one success; two successes or two refusals would compare equal.
    ASSERT_NE(outcome[0].has_value(), outcome[1].has_value());
    const int winner = outcome[0].has_value() ? 0 : 1;
    const std::string won = winner == 0 ? "r0" : "r1";
    const std::string lost = winner == 0 ? "r1" : "r0";
    EXPECT_EQ(keys.repository_id("acme", "web"), won);
    // The prefix ends at the winner's id, before the source location, which need not be the same
    // for an early and a late refusal.
    EXPECT_EQ(outcome[1 - winner].error().to_string().rfind(
                  "internal nolu bug: repository " + lost + " named acme/web already exists with id " + won, 0),
              0u)
        << outcome[1 - winner].error().to_string();
    // Whichever thread began moving the mark, it must end up under the id that was bound and no
    // longer under the name.
    EXPECT_TRUE(keys.is_repository_readonly(won));
    EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_name("acme", "web")));
    EXPECT_EQ(keys.resolved_repository(lost), std::nullopt);
  }
}

TEST(RepoKeys, DeadNameKeyedLockEntryIsDroppedWithoutAnIdEntry) {
  RepoKeys keys;
  // A weak reference with no owner stands for a mutex nobody holds any more.
  keys.transition_locks().insert(RepositoryRef::by_name("acme", "web"), std::weak_ptr<platform::KeyedMutex>());
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  // The dead entry is not carried over to r1 either: the map ends up empty, not with one entry
  // under the id.
  EXPECT_TRUE(keys.transition_locks().empty());
}

}  // namespace
}  // namespace nolu::core
