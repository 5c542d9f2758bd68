/*
 * Tests which repositories count as read-only and how that answer follows a repository from its
 * name to its id. Marks set from configuration go by name and mount modes go by id; both end up in
 * one set held by RepoKeys, and registering an identity moves a mark from the name to the id.
 * Writers ask ensure_writable, which turns a mark into an error. The last test ties changes in
 * these answers to a version number that caches can compare.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nolu_data/repo_key.hpp"

namespace nolu::core {
namespace {

// Each record carries the same name, whatever its id. The layout test registers "web-id" as "web"
// and still sees its mode change, so modes are applied by id and not by the name in the record.
MountRecord mount(std::string id, MountMode mode) {
  MountRecord record;
  record.repository = ResolvedRepository{std::move(id), "acme", std::string("repo")};
  record.mode = mode;
  return record;
}

TEST(ReadOnly, ConfiguredMarkHoldsBeforeAndAfterIdentityRegistration) {
  RepoKeys keys;
  keys.mark_configured_readonly("acme", "web");
  EXPECT_TRUE(keys.is_repo_readonly("acme", "web"));
  auto refused = keys.ensure_writable("acme", "web");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DataError(DataError::ReadOnly{}));
  EXPECT_EQ(refused.error().to_string(), "repo is read-only");
  // The id form does not see a mark still filed under the name.
  EXPECT_FALSE(keys.is_repository_readonly("r1"));

  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"r1", "acme", std::string("web")}).has_value());
  EXPECT_TRUE(keys.is_repo_readonly("acme", "web"));
  EXPECT_FALSE(keys.ensure_writable("acme", "web").has_value());
  EXPECT_TRUE(keys.is_repository_readonly("r1"));
  // The mark is moved, not copied: the name key is gone and the one entry left is the id's.
  EXPECT_FALSE(keys.read_only_set().contains(RepositoryRef::by_name("acme", "web")));
  EXPECT_EQ(keys.read_only_set().size(), 1u);

  EXPECT_TRUE(keys.ensure_writable("acme", "api").has_value());
  EXPECT_FALSE(keys.is_repo_readonly("acme", "api"));
}

TEST(ReadOnly, RepositoryModeInsertsAndRemovesIdempotently) {
  RepoKeys keys;
  keys.set_repository_mode("r1", MountMode::ReadWrite);  // removing what is absent
  EXPECT_FALSE(keys.is_repository_readonly("r1"));
  keys.set_repository_mode("r1", MountMode::ReadOnly);
  // Setting the same mode twice leaves one entry, so a single ReadWrite is enough to clear it.
  keys.set_repository_mode("r1", MountMode::ReadOnly);
  EXPECT_TRUE(keys.is_repository_readonly("r1"));
  EXPECT_EQ(keys.read_only_set().size(), 1u);
  keys.set_repository_mode("r1", MountMode::ReadWrite);
  EXPECT_FALSE(keys.is_repository_readonly("r1"));
  EXPECT_TRUE(keys.read_only_set().empty());
}

TEST(ReadOnly, LayoutModesOverrideConfigurationInRecordOrder) {
  RepoKeys keys;
  keys.mark_configured_readonly("acme", "web");
  // Registration carries the configured mark over to "web-id", which gives the layout's ReadWrite
  // something to remove.
  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"web-id", "acme", std::string("web")}).has_value());
  ASSERT_TRUE(keys.register_repository_identity(ResolvedRepository{"api-id", "acme", std::string("api")}).has_value());
  ASSERT_TRUE(keys.is_repo_readonly("acme", "web"));
  ASSERT_FALSE(keys.is_repo_readonly("acme", "api"));

  NamespaceLayout layout;
  layout.mounts = {mount("web-id", MountMode::ReadWrite), mount("api-id", MountMode::ReadOnly),
                   mount("twice", MountMode::ReadOnly), mount("twice", MountMode::ReadWrite)};
  keys.apply_layout_modes(layout);

  EXPECT_TRUE(keys.ensure_writable("acme", "web").has_value());
  EXPECT_FALSE(keys.ensure_writable("acme", "api").has_value());
  EXPECT_FALSE(keys.is_repository_readonly("twice"));  // the later record wins
}

// An answer cached against modes_version() is only right if every change
// that changes an answer moves the version: each step here changes one.
TEST(ReadOnly, ModesVersionMovesWithEveryChangeOfAnAnswer) {
  RepoKeys keys;
  NamespaceLayout layout;
  layout.mounts = {mount("web-id", MountMode::ReadWrite)};
  // Steps run in order on one RepoKeys and build on each other: unmarking "api-id" changes an
  // answer only because the step before bound a name to it.
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Changes no answer yet: nothing is bound to the id.
  keys.set_repository_mode("api-id", MountMode::ReadOnly);
  // The answers for web and api start as false, false and go through true, false; true, true;
  // true, false; and back to false, false.
  const std::vector<Step> steps{
      {"configured mark", [&] { keys.mark_configured_readonly("acme", "web"); }},
      {"name bound to a marked id",
       [&] {
         // A failed ASSERT returns from this lambda alone, not from the test, and needs the lambda
         // to return void.
         ASSERT_TRUE(
             keys.register_repository_identity(ResolvedRepository{"api-id", "acme", std::string("api")}).has_value());
       }},
      {"id unmarked", [&] { keys.set_repository_mode("api-id", MountMode::ReadWrite); }},
      {"bound, then layout modes",
       [&] {
         ASSERT_TRUE(
             keys.register_repository_identity(ResolvedRepository{"web-id", "acme", std::string("web")}).has_value());
         // Binding by itself moves the mark to "web-id" and leaves the answer at true; the
         // ReadWrite mode then turns it to false.
         keys.apply_layout_modes(layout);
       }},
  };
  auto answers = [&] { return std::pair(keys.is_repo_readonly("acme", "web"), keys.is_repo_readonly("acme", "api")); };
  for (const Step& step : steps) {
    const auto before = answers();
    const std::uint64_t version = keys.modes_version();
    step.change();
    // Guards the step list itself: a step that altered no answer would make the version check
    // below it prove nothing.
    EXPECT_NE(answers(), before) << step.what << ": the step changes no answer";
    EXPECT_NE(keys.modes_version(), version) << step.what;
  }
}

}  // namespace
}  // namespace nolu::core
