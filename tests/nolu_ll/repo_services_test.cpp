// The realtime/reset/conflict services as the layer reaches them: the
// mount-currency test, a scripted services object replacing the basic one,
// overlay adoption, and how a found child is given its backing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basic_repo_services.hpp"
#include "ll_fixture.hpp"

namespace nolu::core {
namespace {

using test::RepoTest;

// Healthy exactly for the repositories it is told.
class ScriptedServices final : public BasicRepoServices {
 public:
  // Each name is written as "org/repo", the form the lookup builds; any other spelling would never
  // match.
  explicit ScriptedServices(std::vector<std::string> healthy) : healthy_(std::move(healthy)) {}
  // Only the health answer is replaced; whatever else the layer asks still goes to the basic
  // services. The names are taken by value so that the coroutine's frame owns them however late it
  // runs.
  platform::Task<bool> realtime_watcher_is_healthy(std::string org, std::string repo) override {
    co_return std::find(healthy_.begin(), healthy_.end(), org + "/" + repo) != healthy_.end();
  }

 private:
  std::vector<std::string> healthy_;
};

// Only the organisation and repository vary between mounts, so a difference in the currency
// answers comes from those names.
std::shared_ptr<const RepoMountInfo> mount_of(std::string org, std::string repo) {
  return std::make_shared<const RepoMountInfo>(
      RepoMountInfo{std::make_shared<const std::string>("id"), std::move(org), std::move(repo), std::nullopt, 9, true});
}

TEST(RepoServices, ScriptedServicesAnswerForTheLayerAndMountCurrencyNeedsLoadedState) {
  auto services = std::make_shared<ScriptedServices>(std::vector<std::string>{"acme/web"});
  // The data layer is given one organisation, acme, which is what separates the two mounts tested
  // at the end.
  auto built = platform::block_on(NoluLL::new_with_runtime_options(test::offline_config({"acme"}),
                                                                   TaskSpawner::runtime(), nullptr, services));
  ASSERT_TRUE(built) << built.error().to_string();
  const NoluLL& ll = *built;
  // The qualification is needed because the local variable of the same name hides the function.
  EXPECT_EQ(core::services(ll), services);
  EXPECT_TRUE(platform::block_on(realtime_watcher_is_healthy(ll, "acme", "web")));
  EXPECT_FALSE(platform::block_on(realtime_watcher_is_healthy(ll, "acme", "api")));
  // An organisation the data layer does not hold has no state to be stale
  // against; a known one without loaded state is never current, whatever
  // the watchers say.
  EXPECT_TRUE(platform::block_on(repo_mount_state_is_current(ll, mount_of("other", "web"))));
  // The script calls acme/web healthy, so the refusal can only come from the state that was never
  // loaded.
  EXPECT_FALSE(platform::block_on(repo_mount_state_is_current(ll, mount_of("acme", "web"))));
}

class BasicServicesTest : public RepoTest {
 protected:
  void SetUp() override {
    // Set before the base fixture's SetUp so that the services object is already there when the
    // layer is set up.
    services_ = std::make_shared<BasicRepoServices>();
    RepoTest::SetUp();
  }
  // Reaches the object through the layer, which also shows which services the layer really uses.
  // The cast throws std::bad_cast if it holds another kind.
  BasicRepoServices& basic() { return dynamic_cast<BasicRepoServices&>(*services(ll())); }
};

TEST_F(BasicServicesTest, WatchersAreAStartedMarkAndResetsAreOnlyRecorded) {
  EXPECT_FALSE(run(realtime_watcher_is_healthy(ll(), "acme", "web")));
  // Starting only marks this one repository as watched; acme/api stays unhealthy below.
  ASSERT_TRUE(run(start_realtime_watchers_without_refresh(ll(), "acme", "web")));
  EXPECT_TRUE(run(realtime_watcher_is_healthy(ll(), "acme", "web")));
  EXPECT_FALSE(run(realtime_watcher_is_healthy(ll(), "acme", "api")));
  basic().stop_realtime_watchers("acme", "web");
  EXPECT_FALSE(run(realtime_watcher_is_healthy(ll(), "acme", "web")));

  // A copy, not a reference, so the checks below compare against the state from before the calls.
  const std::optional<InoEntry> before = entry(repo_);
  run(reset_recreated_repo_presentations(ll(), "acme", "web", "live", test::tree_id(7)));
  // The reset leaves a record of its arguments and nothing more, as the unchanged backing on the
  // next line shows.
  EXPECT_EQ(basic().recreated_resets(),
            (std::vector<RecreatedRepoReset>{{"acme", "web", "live", test::tree_id(7)}}));
  EXPECT_EQ(entry(repo_)->backing, before->backing);
  // A directory is never upgraded; terms outside the contract are refused
  // before anything is fetched or changed.
  EXPECT_TRUE(run(upgrade_conflict_backing(ll(), repo_)));
  // An empty list of terms gives 0 adds and 0 removes, which is refused as a fault with the counts
  // in its message.
  auto rendered = run(fetch_materialized_conflict(ll(), key(repo_), {}));
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().code(), LLError::Code::Fault);
  EXPECT_NE(rendered.error().to_string().find("malformed conflict: 0 adds, 0 removes"), std::string::npos);
  EXPECT_EQ(entry(repo_)->attrs, before->attrs);
  EXPECT_EQ(entry(repo_)->backing, before->backing);
}

TEST_F(BasicServicesTest, AdoptsTheHeapFileAtThePathOnlyIntoAnOverlayBackingWithoutOne) {
  const Ino dir = add(repo_, "cfg", INodeType::Directory);
  // Ignored files get a backing that can take a local overlay but has none yet. The size of 99
  // differs from the heap file's, so an adoption shows in the attributes.
  const Ino ignored = add(dir, "app.env", INodeType::File,
                          Backing::stored_with_overlay(StoredOid::blob(test::blob_id(1))), 99);
  const Ino tracked = add(dir, "main.c", INodeType::File, Backing::stored(StoredOid::blob(test::blob_id(2))), 99);
  const Ino no_local = add(dir, "other.env", INodeType::File,
                           Backing::stored_with_overlay(StoredOid::blob(test::blob_id(3))), 99);

  // Builds the matching cfg directory in the heap with app.env and main.c, leaving other.env out
  // so that one overlay backing finds nothing to adopt.
  ActiveEphemeralId heap_dir = EphemeralHeap::create_dir(0755);
  ASSERT_TRUE(EphemeralHeap::add_child(ephemeral(ll()).repo_root("acme", "web"), "cfg", heap_dir));
  for (const char* name : {"app.env", "main.c"}) {
    auto file = ephemeral(ll()).create_file(test::bytes_of("KEY=1\n"), 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(EphemeralHeap::add_child(heap_dir, name, *file));
  }

  std::optional<ActiveEphemeralId> adopted = run(adopt_shared_overlay(ll(), ignored));
  // Two separate checks: that the call found a heap file, and that the id it returned actually
  // refers to one.
  ASSERT_TRUE(adopted && *adopted);
  const InoEntry after = entry(ignored).value();
  ASSERT_NE(after.backing.overlay(), nullptr);
  EXPECT_EQ(*after.backing.overlay(), *adopted);
  // The size now follows the adopted content: "KEY=1" and its newline are 6 bytes, replacing the
  // stored 99.
  EXPECT_EQ(after.attrs.size, 6u);

  // A tracked file is told what the heap holds but keeps its backing.
  EXPECT_TRUE(run(adopt_shared_overlay(ll(), tracked)).has_value());
  EXPECT_EQ(entry(tracked)->backing, Backing::stored(StoredOid::blob(test::blob_id(2))));
  EXPECT_EQ(entry(tracked)->attrs.size, 99u);
  // The backing could take an overlay, but the heap has no file at this path, so nothing is
  // returned and nothing is attached.
  EXPECT_FALSE(run(adopt_shared_overlay(ll(), no_local)).has_value());
  EXPECT_EQ(entry(no_local)->backing.overlay(), nullptr);
}

TEST_F(BasicServicesTest, FoundChildrenAreClassifiedByTheIgnoreRules) {
  // Under ignore rules a pattern without a slash matches at any depth, so src/b.log is covered
  // too, while the trailing slash in the second limits it to directories.
  ll().data()->get_or_create_ignore_tracker("acme", "web")->set_rules("", "*.log\nbuild/\n");
  const StoredOid blob = StoredOid::blob(test::blob_id(4));
  const StoredOid tree = StoredOid::tree(test::tree_id(5));
  struct Case {
    const char* path;
    bool is_dir;
    StoredOid oid;
    // The kind expected for a stored child; the kind expected for a local one is derived from it
    // further down.
    Backing::Kind stored;
  };
  // The path build appears twice, as a directory and as a file: only the directory matches the
  // rule, so the caller's is_dir decides the backing.
  for (const Case& c : {Case{"a.log", false, blob, Backing::Kind::StoredWithOverlay},
                        Case{"src/b.log", false, blob, Backing::Kind::StoredWithOverlay},
                        Case{"a.txt", false, blob, Backing::Kind::Stored},
                        Case{"build", true, tree, Backing::Kind::StoredWithOverlay},
                        Case{"build", false, blob, Backing::Kind::Stored}}) {
    const Backing backing = stored_child_backing(ll(), "acme", "web", c.path, c.is_dir, c.oid);
    EXPECT_EQ(backing.kind(), c.stored) << c.path;
    EXPECT_EQ(*backing.stored_oid(), c.oid) << c.path;
    // Being ignored makes room for an overlay but does not attach one; that is left to adoption.
    EXPECT_EQ(backing.overlay(), nullptr) << c.path;

    const EphemeralEntry local{c.path, EphemeralHeap::create_dir(0755), 0, 0755,
                               c.is_dir ? EphemeralKind::Dir : EphemeralKind::File};
    const Backing local_backing = local_child_backing(ll(), "acme", "web", c.path, local);
    // A child found only in the heap follows the same rules: Local where the path is ignored, as
    // for a.log, and Empty where it is not, as for a.txt.
    EXPECT_EQ(local_backing.kind(),
              c.stored == Backing::Kind::StoredWithOverlay ? Backing::Kind::Local : Backing::Kind::Empty)
        << c.path;
  }
  // Another repository has no rules.
  EXPECT_EQ(stored_child_backing(ll(), "acme", "api", "a.log", false, blob).kind(), Backing::Kind::Stored);
  // At the repository root the name stands alone. Joining with a slash regardless would give "/a",
  // which is not a path relative to the repository.
  EXPECT_EQ(child_repo_path("", "a"), "a");
  EXPECT_EQ(child_repo_path("x/y", "a"), "x/y/a");
}

}  // namespace
}  // namespace nolu::core
