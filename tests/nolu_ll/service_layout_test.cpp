// A custom layout presented against the fake service: the breadth-first
// presentation at construction, layout directories checked against the
// repository they lie in, scaffolding that shows the outer repository's
// entries, and an endpoint whose repository changed identity.
#include <gtest/gtest.h>

#include <string>

#include "basic_repo_services.hpp"
#include "layout/layout.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_ll/namespace_slot.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

class LayoutServiceTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    auto site = fake_->create_repo("acme", "site", {{"docs/guide.md", "read me\n"}, {"c", "a file\n"}});
    ASSERT_TRUE(site) << site.error().to_string();
    site_ = *site;
  }
  void TearDown() override {
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  Result<NoluLL, LLError> build(const std::string& layout_json) {
    return test::build_layer(layout_config(layout_json), nullptr, std::make_shared<BasicRepoServices>());
  }
  void build_ok(const std::string& layout_json) {
    auto built = build(layout_json);
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
  }
  NoluLL& ll() { return *ll_; }
  FoundChild must(Ino parent, const std::string& name) {
    const ActiveInodeAddr held = ll().reference(parent);
    auto found = run(ll().lookup(held, name));
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    return found ? std::move(*found) : FoundChild{};
  }
  std::optional<InoEntry> entry(Ino ino) { return inodes(ll()).itable.get(ino); }

  nolu::testing::SeededRepo site_;
  std::optional<NoluLL> ll_;
};

TEST_F(LayoutServiceTest, DirectoriesAndMountsArePresentedBreadthFirstInNameOrder) {
  build_ok(R"({"/a/c/d": {"kind": "repo", "name": "site", "mode": "rw"},
               "/a/b": {"kind": "repo", "name": "widgets", "mode": "ro"}})");
  clear();
  const FoundChild a = must(NoluLL::kRoot, "a");
  const FoundChild b = must(a.attrs.ino, "b");
  const FoundChild c = must(a.attrs.ino, "c");
  const FoundChild d = must(c.attrs.ino, "d");
  EXPECT_LT(a.attrs.ino, b.attrs.ino);
  EXPECT_LT(b.attrs.ino, c.attrs.ino);
  EXPECT_LT(c.attrs.ino, d.attrs.ino);
  // Presented at construction: the lookups asked the service nothing.
  EXPECT_EQ(calls("").size(), 0u);

  for (const FoundChild* dir : {&a, &c}) {
    const InoEntry e = entry(dir->attrs.ino).value();
    EXPECT_EQ(e.backing, Backing::empty());
    EXPECT_TRUE(e.pinned);
    EXPECT_TRUE(e.read_only);  // outside any mount
  }
  const auto mount = owning_repo_mount(ll(), d.attrs.ino);
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(mount->repo, "site");
  EXPECT_EQ(mount->presentation_root, d.attrs.ino);
  EXPECT_TRUE(mount->writable);
  EXPECT_EQ(entry(d.attrs.ino)->backing.kind(), Backing::Kind::Stored);
  EXPECT_TRUE(entry(b.attrs.ino)->read_only);
  EXPECT_FALSE(entry(d.attrs.ino)->read_only);

  // A name the layout does not list under a pure layout directory.
  const ActiveInodeAddr held = ll().reference(a.attrs.ino);
  auto missing = run(ll().lookup(held, "zz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LLError(LLError::PathNotFound{a.attrs.ino, "zz"}));
}

TEST_F(LayoutServiceTest, ALayoutDirectoryWhereTheOuterRepositoryHasAFileFailsConstruction) {
  auto built = build(R"({"/a": {"kind": "repo", "name": "site", "mode": "rw"},
                         "/a/c/d": {"kind": "repo", "name": "widgets", "mode": "ro"}})");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), LLError(LLError::LayoutAncestorNotDirectory{"/a/c", INodeType::File}));
  EXPECT_EQ(built.error().to_string(), "custom layout path '/a/c' is not a directory (File)");
}

TEST_F(LayoutServiceTest, ScaffoldingInsideAMountShowsTheOuterRepositorysEntries) {
  build_ok(R"({"/a": {"kind": "repo", "name": "site", "mode": "rw"},
               "/a/docs/inner": {"kind": "repo", "name": "widgets", "mode": "ro"}})");
  const FoundChild a = must(NoluLL::kRoot, "a");
  const FoundChild docs = must(a.attrs.ino, "docs");
  const InoEntry scaffold = entry(docs.attrs.ino).value();
  EXPECT_EQ(scaffold.backing, Backing::empty());
  EXPECT_FALSE(scaffold.read_only);  // inside a read-write mount
  // The outer repository's own file beside the layout's endpoint.
  const FoundChild guide = must(docs.attrs.ino, "guide.md");
  EXPECT_EQ(guide.attrs.size, 8u);
  EXPECT_EQ(owning_repo_mount(ll(), guide.attrs.ino)->repo, "site");
  const FoundChild inner = must(docs.attrs.ino, "inner");
  EXPECT_EQ(owning_repo_mount(ll(), inner.attrs.ino)->repo, "widgets");

  auto effective = run(effective_dir_backing(ll(), docs.attrs.ino, scaffold.backing));
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->kind(), Backing::Kind::Stored);
  // An ordinary directory keeps its own backing.
  const Backing own = Backing::stored(StoredOid::tree(test::tree_id(3)));
  EXPECT_EQ(run(effective_dir_backing(ll(), guide.attrs.ino, own)).value(), own);
}

TEST_F(LayoutServiceTest, AnEndpointWhoseRepositoryChangedIdentityRepublishesTheLayout) {
  build_ok(R"({"/web": {"kind": "repo", "name": "site", "mode": "rw"}})");
  const FoundChild first = must(NoluLL::kRoot, "web");
  const Ino web = first.attrs.ino;
  const WallTime created = repo_create_time(ll(), "acme", "site");
  const std::uint64_t old_incarnation = entry(web)->incarnation_id;
  const std::uint64_t refs = entry(web)->refcount;

  // The layout as resolved before the repository was made again, and its
  // watchers gone, so the next lookup presents the endpoint again.
  namespace_slot(ll()).replace(
      std::make_shared<const NamespaceLayout>(ll().current_namespace()->with_repository_id(0, "repo_retired")));
  auto& basic = dynamic_cast<BasicRepoServices&>(*services(ll()));
  basic.stop_realtime_watchers("acme", "site");

  log::ScopedCapture capture;
  const FoundChild again = must(NoluLL::kRoot, "web");
  EXPECT_EQ(again.attrs.ino, web);
  const auto events = capture->find(log::Level::Info, kLLNamespaceTarget,
                                    "republishing recreated repository identity in the layout",
                                    {log::field("endpoint", "/web"), log::field("retired", "repo_retired"),
                                     log::field("live", site_.repo_id)});
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(ll().current_namespace()->mounts[0].repository.id, site_.repo_id);
  EXPECT_EQ(basic.recreated_resets().size(), 1u);

  // Presented again in place: count and pin kept, a fresh incarnation, and
  // the repository's first-seen time unchanged.
  const InoEntry now = entry(web).value();
  EXPECT_EQ(now.refcount, refs + 1);
  EXPECT_TRUE(now.pinned);
  EXPECT_NE(now.incarnation_id, old_incarnation);
  EXPECT_EQ(repo_create_time(ll(), "acme", "site"), created);

  // The same identity again: no event, no reset.
  basic.stop_realtime_watchers("acme", "site");
  capture->clear();
  must(NoluLL::kRoot, "web");
  EXPECT_TRUE(capture->find(log::Level::Info, kLLNamespaceTarget,
                            "republishing recreated repository identity in the layout")
                  .empty());
  EXPECT_EQ(basic.recreated_resets().size(), 1u);
}

}  // namespace
}  // namespace nolu::core
