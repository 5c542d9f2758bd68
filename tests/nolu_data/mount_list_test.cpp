/*
 * Tests the record of which repositories each organisation mounts. A mode is stored for an
 * organisation, then read back as a yes or no for one repository and as the explicit list of
 * names, if there is one. An organisation without a stored mode counts as mounting everything.
 */
#include "nolu_data/mount_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nolu::core {
namespace {

using Names = std::vector<std::string>;

TEST(MountList, ModesDecideMembershipAndExplicitList) {
  struct Case {
    const char* label;
    std::optional<MountedRepos> mode;  // none: organisation never recorded
    const char* repo;
    bool contains;
    // No list and an empty list differ: nullopt goes with mounting everything, while an empty list
    // mounts nothing.
    std::optional<Names> explicit_list;
  };
  const Case cases[] = {
      {"never recorded", std::nullopt, "web", true, std::nullopt},
      {"mount all", MountedRepos::all(), "anything", true, std::nullopt},
      {"explicit, listed", MountedRepos::only({"web"}), "web", true, Names{"web"}},
      {"explicit, not listed", MountedRepos::only({"web"}), "api", false, Names{"web"}},
      {"explicit, other case", MountedRepos::only({"web"}), "Web", false, Names{"web"}},
      {"explicit, empty", MountedRepos::only({}), "web", false, Names{}},
  };
  for (const Case& c : cases) {
    // A new list for each case, so that a skipped set_mode_sync really leaves "acme" unrecorded.
    MountList list;
    if (c.mode) list.set_mode_sync("acme", *c.mode);
    EXPECT_EQ(list.contains("acme", c.repo), c.contains) << c.label;
    EXPECT_EQ(list.with_explicit("acme"), c.explicit_list) << c.label;
    // Another organisation is unaffected.
    EXPECT_TRUE(list.contains("other", c.repo)) << c.label;
    EXPECT_EQ(list.with_explicit("other"), std::nullopt) << c.label;
  }
}

TEST(MountList, LaterModeReplacesTheEarlierOneEntirely) {
  MountList list;
  list.set_mode_sync("acme", MountedRepos::only({"web", "api"}));
  // Storing a second list does not add to the first: "web" and "api" are gone.
  list.set_mode_sync("acme", MountedRepos::only({"docs"}));
  EXPECT_FALSE(list.contains("acme", "web"));
  EXPECT_EQ(list.with_explicit("acme"), Names{"docs"});
  list.set_mode_sync("acme", MountedRepos::all());
  EXPECT_TRUE(list.contains("acme", "web"));
  EXPECT_EQ(list.with_explicit("acme"), std::nullopt);
}

}  // namespace
}  // namespace nolu::core
