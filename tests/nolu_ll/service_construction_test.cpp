// Construction against the fake service over loopback: nothing is asked of
// the service without a layout; a layout's repositories are resolved, or
// their failure fails the construction.
#include <gtest/gtest.h>

#include <string>

#include "layout/layout.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

class ServiceConstructionTest : public test::ServiceLayerTest {
 protected:
  static LayoutSpec layout(const std::string& json) {
    auto parsed = parse_layout_json(json);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? std::move(*parsed) : LayoutSpec{};
  }
};

TEST_F(ServiceConstructionTest, NothingIsAskedOfTheServiceWithoutALayout) {
  auto built = test::build_layer(config());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_TRUE(built->org_dir_addr("acme"));
  EXPECT_TRUE(built->data()->keys().is_repo_readonly("acme", "widgets"));
  EXPECT_EQ(calls("").size(), 0u);
}

TEST_F(ServiceConstructionTest, ALayoutIsResolvedAndOrganisationsGetNoDirectories) {
  auto gadgets = fake_->create_repo("acme", "gadgets", {{"a.txt", "a\n"}});
  ASSERT_TRUE(gadgets) << gadgets.error().to_string();
  NoluConfig c = config();
  c.layout = layout(R"({"/team/web": {"kind": "repo", "name": "widgets", "mode": "rw"},
                        "/docs": {"kind": "repo", "name": "gadgets", "mode": "ro"}})");
  auto built = test::build_layer(std::move(c));
  ASSERT_TRUE(built) << built.error().to_string();

  EXPECT_FALSE(built->org_dir_addr("acme"));
  // The organisation still took number 2; the layout's directory and its
  // two mounts were presented after it.
  EXPECT_EQ(names(*built).next_ino(), 6u);
  const auto ns = built->current_namespace();
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(ns->mounts.size(), 2u);
  EXPECT_EQ(built->namespace_child_kind(NoluLL::kRoot, "team")->kind, NamespaceChildKind::directory());
  EXPECT_TRUE(built->namespace_child_kind(NoluLL::kRoot, "docs")->kind.is_mount());
  EXPECT_TRUE(built->data()->keys().is_repository_readonly(gadgets->repo_id));
  EXPECT_FALSE(built->data()->keys().is_repository_readonly(repo_.repo_id));
  // Each repository once to resolve its identity, once to present it.
  EXPECT_EQ(calls("OpenRepo").size(), 4u);
}

TEST_F(ServiceConstructionTest, ALayoutRepositoryThatCannotBeOpenedFailsTheConstruction) {
  NoluConfig c = config();
  c.layout = layout(R"({"/web": {"kind": "repo", "name": "widgets", "mode": "rw"},
                        "/gone": {"kind": "repo", "name": "missing", "mode": "ro"}})");
  auto built = test::build_layer(std::move(c));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().get<LLError::Data>(), nullptr) << built.error().debug_string();
}

}  // namespace
}  // namespace nolu::core
