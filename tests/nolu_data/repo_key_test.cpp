#include "nolu_data/repo_key.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>

namespace nolu::core {
namespace {

ResolvedRepository named(std::string id, std::string org, std::string name) {
  return ResolvedRepository{std::move(id), std::move(org), std::move(name)};
}

TEST(RepositoryRef, FormAndTextsDecideEqualityAndHash) {
  const RepositoryRef keys[] = {
      RepositoryRef::by_id("acme/web"),
      RepositoryRef::by_name("acme", "web"),
      RepositoryRef::by_name("acme/web", ""),
      RepositoryRef::by_name("acme", "Web"),
      RepositoryRef::by_id("Acme/web"),
  };
  std::unordered_set<RepositoryRef, RepositoryRefHash> set;
  for (const auto& k : keys) EXPECT_TRUE(set.insert(k).second) << k.debug_string();
  EXPECT_TRUE(set.contains(RepositoryRef::by_name("acme", "web")));
  EXPECT_EQ(RepositoryRef::by_id("r1"), RepositoryRef::by_id("r1"));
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
  keys.transition_locks().insert(name_key, std::weak_ptr<KeyedMutex>());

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
  EXPECT_EQ(keys.repository_id("acme", "web"), "r1");
}

TEST(RepoKeys, PairBoundToAnotherIdIsRefused) {
  RepoKeys keys;
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  keys.mark_configured_readonly("acme", "web");  // a mark that a refused call must not move

  auto refused = keys.register_repository_identity(named("r2", "acme", "web"));
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().to_string();
  EXPECT_EQ(text.rfind("internal nolu bug: repository r2 named acme/web already exists with id r1 (at ", 0), 0u)
      << text;
  EXPECT_NE(text.find("repo_key.cpp:"), std::string::npos) << text;
  ASSERT_NE(refused.error().get<DataError::Fault>(), nullptr);

  EXPECT_EQ(keys.repository_id("acme", "web"), "r1");
  EXPECT_EQ(keys.resolved_repository("r2"), std::nullopt);
  EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_id("r2")));
}

TEST(RepoKeys, DeadNameKeyedLockEntryIsDroppedWithoutAnIdEntry) {
  RepoKeys keys;
  // A weak reference with no owner stands for a mutex nobody holds any more.
  keys.transition_locks().insert(RepositoryRef::by_name("acme", "web"), std::weak_ptr<KeyedMutex>());
  ASSERT_TRUE(keys.register_repository_identity(named("r1", "acme", "web")).has_value());
  EXPECT_TRUE(keys.transition_locks().empty());
}

}  // namespace
}  // namespace nolu::core
