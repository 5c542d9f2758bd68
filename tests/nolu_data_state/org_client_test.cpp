/*
 * Checks how one registration call feeds three objects: the client registry, the mount list and
 * the read-only names in the key table. The tests register through a small bundle of the three,
 * then look results up with coroutines that are run to completion on the spot. The clients are
 * offline, so whether an entry is shared or replaced is judged by comparing pointers, not by
 * calling a service.
 */
#include "nolu_data/org_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/mount_list.hpp"
#include "nolu_data/repo_key.hpp"
#include "test_clients.hpp"

namespace nolu::core {
namespace {

using platform::Task;
using platform::testing::run;

struct Orgs {
  RepoKeys keys;
  MountList mounts;
  OrgClients orgs;

  void add(std::string name, sdk::NoluClient client, MountedRepos mode, OrgClients::ReadOnlyNames ro = {}) {
    orgs.add_org_sync(keys, mounts, std::move(name), std::move(client), std::move(mode), std::move(ro));
  }

  Result<std::shared_ptr<OrgClient>, DataError> handle(std::string name) {
    // A coroutine reads its captures through the closure, and this closure is a temporary. It
    // lasts until the end of the full expression, so run has to finish the task within this
    // statement.
    return *run([this, name]() -> Task<Result<std::shared_ptr<OrgClient>, DataError>> {
      std::string n = name;
      co_return co_await orgs.org_client_handle(n);
    }());
  }
  Result<sdk::NoluClient, DataError> client(std::string name) {
    return *run([this, name]() -> Task<Result<sdk::NoluClient, DataError>> {
      std::string n = name;
      co_return co_await orgs.org_client(n);
    }());
  }
};

TEST(OrgClients, RegisteringTwiceKeepsFirstClientAndGateButTakesNewReadOnlyNamesAndMode) {
  Orgs o;
  auto first = test::offline_client("http://first.invalid/v1");
  // Taken before the client is moved away. The raw pointer serves only for comparison.
  const auto* first_channel = first.channel().get();
  o.add("acme", std::move(first), MountedRepos::all(), {"web"});
  auto entry = o.handle("acme");
  ASSERT_TRUE(entry);

  // All arguments but the name differ from the first registration, so whatever is kept or replaced
  // shows up below.
  o.add("acme", test::offline_client("http://second.invalid/v1"), MountedRepos::only({"api"}), {"docs"});

  auto again = o.handle("acme");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), entry->get());  // same entry, so the same gate
  EXPECT_EQ((*again)->slot()->client.channel().get(), first_channel);
  EXPECT_EQ((*again)->slot()->client.base_url(), "http://first.invalid/v1");

  // Read-only names add up over registrations: "web" from the first and "docs" from the second
  // give 2. The mount mode is replaced instead, leaving just "api".
  EXPECT_TRUE(o.keys.is_repo_readonly("acme", "web"));
  EXPECT_TRUE(o.keys.is_repo_readonly("acme", "docs"));
  EXPECT_EQ(o.keys.read_only_set().size(), 2u);
  EXPECT_EQ(o.mounts.with_explicit("acme"), std::optional<std::vector<std::string>>({"api"}));
}

TEST(OrgClients, LookupIsByExactNameAndUnknownOrganisationsAreNotFound) {
  Orgs o;
  o.add("acme", test::offline_client(), MountedRepos::all());
  EXPECT_TRUE(o.orgs.has_org_sync("acme"));

  // A different case, a trailing space, the empty name and a plain unknown one: no folding or
  // trimming happens before the lookup.
  for (const std::string name : {"Acme", "acme ", "", "globex"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(o.orgs.has_org_sync(name));
    auto handle = o.handle(name);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), DataError(DataError::OrgNotFound{name}));
    EXPECT_EQ(handle.error().to_string(), "org '" + name + "' not found");
    auto client = o.client(name);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), handle.error());
  }
}

TEST(OrgClients, EmptyReadOnlySetMarksNothingButStillRecordsTheMountMode) {
  Orgs o;
  o.add("acme", test::offline_client(), MountedRepos::only({"web", "api"}));
  EXPECT_TRUE(o.keys.read_only_set().empty());
  // Given as web, api but returned as api, web: the order of registration is not kept.
  EXPECT_EQ(o.mounts.with_explicit("acme"), std::optional<std::vector<std::string>>({"api", "web"}));
  EXPECT_FALSE(o.mounts.contains("acme", "docs"));
}

TEST(OrgClients, ClientCopiesShareChannelAndConnectionPool) {
  Orgs o;
  o.add("acme", test::offline_client(), MountedRepos::all());
  auto a = o.client("acme");
  auto b = o.client("acme");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto entry = o.handle("acme");
  ASSERT_TRUE(entry);
  const auto slot = (*entry)->slot();
  // Without this check, two null channels would compare equal and the next lines would prove
  // nothing.
  EXPECT_NE(a->channel(), nullptr);
  EXPECT_EQ(a->channel(), b->channel());
  EXPECT_EQ(a->channel(), slot->client.channel());
  EXPECT_EQ(&a->api(), &b->api());
  EXPECT_EQ(&a->api(), &slot->client.api());
}

}  // namespace
}  // namespace nolu::core
