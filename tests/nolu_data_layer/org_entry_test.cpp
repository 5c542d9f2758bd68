// Organisation entries: registration, lookup, client copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data_fixture.hpp"

namespace nolu::core {
namespace {

// Checks that each organisation name owns one client entry, and what a second registration under
// that name may change. Each test builds its own data layer and registers offline clients with
// add_org_sync. It then reads back through org_client_handle, which leads to the shared entry, or
// org_client, which gives a client copy. Read-only names and the mount mode are kept beside the
// entry and read through keys() and mount_list().
TEST(OrgEntries, RegisteringTwiceKeepsFirstClientAndGateButTakesNewReadOnlyNamesAndMode) {
  auto data = test::new_data();
  auto first = test::offline_client("http://first.invalid/v1");
  // The address is taken before the move below, because first can no longer be asked for its
  // channel afterwards.
  const auto* first_channel = first.channel().get();
  data->add_org_sync("acme", std::move(first), MountedRepos::all(), {"web"});
  auto entry = data->org_client_handle("acme");
  ASSERT_TRUE(entry);

  data->add_org_sync("acme", test::offline_client("http://second.invalid/v1"), MountedRepos::only({"api"}), {"docs"});

  auto again = data->org_client_handle("acme");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), entry->get());  // same entry, so the same gate
  EXPECT_EQ((*again)->slot()->client.channel().get(), first_channel);
  EXPECT_EQ((*again)->slot()->client.base_url(), "http://first.invalid/v1");

  // Read-only names add up, so web survives and docs joins it. The mount mode is replaced instead,
  // from all to only api, and being mounted does not make api read-only.
  EXPECT_TRUE(data->keys().is_repo_readonly("acme", "web"));
  EXPECT_TRUE(data->keys().is_repo_readonly("acme", "docs"));
  EXPECT_FALSE(data->keys().is_repo_readonly("acme", "api"));
  EXPECT_EQ(data->mount_list().with_explicit("acme"), std::optional<std::vector<std::string>>({"api"}));
}

TEST(OrgEntries, LookupIsByExactNameAndUnknownOrganisationsAreNotFound) {
  auto data = test::new_data();
  data->add_org_sync("acme", test::offline_client(), MountedRepos::all(), {});
  EXPECT_TRUE(data->has_org_sync("acme"));

  // Names are neither case-folded nor trimmed, and an empty name is an ordinary miss.
  for (const std::string name : {"Acme", "acme ", "", "globex"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(data->has_org_sync(name));
    auto handle = data->org_client_handle(name);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), DataError(DataError::OrgNotFound{name}));
    EXPECT_EQ(handle.error().to_string(), "org '" + name + "' not found");
    auto client = data->org_client(name);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), handle.error());
  }
}

TEST(OrgEntries, EmptyReadOnlySetMarksNothingButStillRecordsTheMountMode) {
  auto data = test::new_data();
  data->add_org_sync("acme", test::offline_client(), MountedRepos::only({"web", "api"}), {});
  EXPECT_FALSE(data->keys().is_repo_readonly("acme", "web"));
  // Registered as web, api but read back as api, web, so the order of registration is not kept.
  EXPECT_EQ(data->mount_list().with_explicit("acme"), std::optional<std::vector<std::string>>({"api", "web"}));
  EXPECT_FALSE(data->mount_list().contains("acme", "docs"));
}

TEST(OrgEntries, ClientCopiesShareChannelAndConnectionPool) {
  auto data = test::new_data();
  data->add_org_sync("acme", test::offline_client(), MountedRepos::all(), {});
  auto a = data->org_client("acme");
  auto b = data->org_client("acme");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto entry = data->org_client_handle("acme");
  ASSERT_TRUE(entry);
  const auto slot = (*entry)->slot();
  EXPECT_NE(a->channel(), nullptr);
  EXPECT_EQ(a->channel(), b->channel());
  EXPECT_EQ(a->channel(), slot->client.channel());
  // Addresses are compared, not values: both copies must reach the very same API object.
  EXPECT_EQ(&a->api(), &b->api());
  EXPECT_EQ(&a->api(), &slot->client.api());
}

}  // namespace
}  // namespace nolu::core
