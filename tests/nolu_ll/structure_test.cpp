// Structural inodes: seeding, registration and the queries over them; the
// layout queries.
#include <gtest/gtest.h>

#include "layout/layout.hpp"
#include "ll_fixture.hpp"
#include "nolu_ll/namespace_slot.hpp"

namespace nolu::core {
namespace {

using test::LLTest;

// The arguments come as number, then parent, the reverse of the order INode holds them in: dir(2,
// 1) is inode 2 below inode 1. Swapping them still compiles, since both are Ino.
INode dir(Ino ino, Ino parent) { return INode{parent, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory}; }

TEST(SeedStructuralTest, DuplicatesFailAndLeaveTheTablesAsTheyWere) {
  InodeTable itable;
  StructuralTables tables;
  ASSERT_TRUE(seed_structural_node_into(
      itable, tables, InoEntry::create(2, "a", dir(2, 1), Backing::empty(), std::nullopt, false),
      StructuralNode::org_dir("a")));
  EXPECT_TRUE(itable.get(2)->pinned);

  // Number 3 is free, so only the taken name can cause the refusal. Inode 3 must then be absent
  // from the itable, or it would stay behind as an entry that no structural node describes.
  auto same_name = seed_structural_node_into(
      itable, tables, InoEntry::create(3, "a", dir(3, 1), Backing::empty(), std::nullopt, false),
      StructuralNode::org_dir("a"));
  ASSERT_FALSE(same_name);
  // rfind with position 0 is a starts-with test. The text after "(at " is left out of the
  // comparison.
  EXPECT_EQ(same_name.error().to_string().rfind("internal nolu bug: org directory a already registered (at ", 0), 0u);
  EXPECT_FALSE(itable.contains(3));

  // The reverse case: the name "b" is free and number 2 is taken. Both tables are checked
  // afterwards, because a name registered before the number was refused would lead to the inode of
  // "a".
  auto same_number = seed_structural_node_into(
      itable, tables, InoEntry::create(2, "b", dir(2, 1), Backing::empty(), std::nullopt, false),
      StructuralNode::org_dir("b"));
  ASSERT_FALSE(same_number);
  EXPECT_EQ(same_number.error().to_string().rfind("internal nolu bug: structural inode 2 already present in itable", 0),
            0u);
  EXPECT_FALSE(tables.org_dirs_by_name.contains("b"));
  EXPECT_EQ(itable.get(2)->name, "a");
}

class StructureTest : public LLTest {};

TEST_F(StructureTest, TheRootIsNotStructural) {
  EXPECT_FALSE(structural_node(ll(), NoluLL::kRoot));
  EXPECT_FALSE(is_structural_node(ll(), NoluLL::kRoot));
  EXPECT_FALSE(is_org_dir(ll(), NoluLL::kRoot));
  EXPECT_EQ(owning_repo_mount(ll(), NoluLL::kRoot), nullptr);
  // The result has two layers. The outer one says the lookup worked, the inner one that no
  // structural origin exists; an unknown number fails in the outer layer instead.
  auto origin = origin_structure_of(ll(), NoluLL::kRoot);
  ASSERT_TRUE(origin);
  EXPECT_FALSE(*origin);
  // The root is pinned without being structural, so the pinned flag cannot stand in for
  // is_structural_node.
  EXPECT_TRUE(entry(NoluLL::kRoot)->pinned);
}

TEST_F(StructureTest, OriginOfAnUnknownNumber) {
  auto origin = origin_structure_of(ll(), 999);
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().to_string().rfind("internal nolu bug: itable lookup failed on active inode (at ", 0), 0u);
  EXPECT_FALSE(origin_structure_of_sync(ll(), 999));
}

TEST_F(StructureTest, OrganisationDirectories) {
  const Ino acme = ll().org_dir_addr("acme").value();
  EXPECT_TRUE(is_org_dir(ll(), acme));
  EXPECT_TRUE(ll().is_configured_org("acme"));
  // Organisation names are matched byte for byte: "Acme" and "ACME" do not find "acme".
  EXPECT_FALSE(ll().is_configured_org("Acme"));
  EXPECT_FALSE(ll().org_dir_addr("ACME"));
  EXPECT_EQ(owning_repo_mount(ll(), acme), nullptr);
  EXPECT_EQ(entry(acme)->attrs.parent, NoluLL::kRoot);
}

TEST_F(StructureTest, RegisteringAMountPinsItAsItsOwnOrigin) {
  const Ino repo = mount("acme", "web");
  const auto mount_info = owning_repo_mount(ll(), repo);
  ASSERT_NE(mount_info, nullptr);
  EXPECT_EQ(mount_info->presentation_root, repo);
  EXPECT_EQ(entry(repo)->origin(), repo);
  EXPECT_TRUE(entry(repo)->pinned);
  EXPECT_TRUE(is_structural_node(ll(), repo));
  EXPECT_FALSE(is_org_dir(ll(), repo));

  // The file lies two levels below the mount, so looking at its direct parent would not find the
  // owner. The comparison is of pointers: the file must lead to the same mount record, not to an
  // equal copy.
  const Ino file = add(add(repo, "src", INodeType::Directory), "main.c", INodeType::File);
  EXPECT_EQ(owning_repo_mount(ll(), file), mount_info);
}

TEST_F(StructureTest, RegistrationKeepsAnExistingRecord) {
  const Ino repo = mount("acme", "web");
  // The directory starts with a stored tree, so that the change to an empty backing shows below.
  const Ino outer = add(repo, "team", INodeType::Directory, Backing::stored(StoredOid::tree(test::tree_id(7))));
  const auto before = entry(outer).value();

  // A layout directory taking over the outer repository's directory.
  const INode offered{NoluLL::kRoot, {}, {}, outer, 99, 1, 1, 0700, INodeType::Directory};
  // The offered entry differs from the existing one in name, parent and mode, yet the call returns
  // the attributes already in the table. Of the existing record, only the backing is seen to give
  // way to the offered one; name, incarnation and origin stay, so whoever holds the inode number
  // still refers to the same inode.
  const INode got =
      register_structural(ll(), InoEntry::create(outer, "other", offered, Backing::empty(), std::nullopt, true),
                          StructuralNode::namespace_dir(3));
  EXPECT_EQ(got, before.attrs);
  const auto after = entry(outer).value();
  EXPECT_TRUE(after.pinned);
  EXPECT_EQ(after.backing.kind(), Backing::Kind::Empty);
  EXPECT_EQ(after.name, "team");
  EXPECT_EQ(after.incarnation_id, before.incarnation_id);
  EXPECT_EQ(after.origin(), before.origin());

  // A second registration replaces the node.
  register_structural(ll(), InoEntry::create(outer, "x", offered, Backing::empty(), std::nullopt, false),
                           StructuralNode::namespace_dir(4));
  EXPECT_EQ(*structural_node(ll(), outer)->namespace_node(), 4u);
}

TEST(OrgDirsTest, ListedInByteOrder) {
  // Numbers follow the order of the configuration (beta 2, Zeta 3, alpha 4), while the listing is
  // sorted by bytes, where "Z" (0x5A) comes before "a" (0x61).
  auto built = test::build_layer(test::offline_config({"beta", "Zeta", "alpha"}));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto dirs = org_dirs(*built);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], (std::pair<std::string, Ino>{"Zeta", 3}));
  EXPECT_EQ(dirs[1], (std::pair<std::string, Ino>{"alpha", 4}));
  EXPECT_EQ(dirs[2], (std::pair<std::string, Ino>{"beta", 2}));
}

// ---- layout queries ----------------------------------------------------------

class LayoutQueriesTest : public LLTest {
 protected:
  // /team/web (a mount) and /team/docs/api (a mount below a directory).
  void install_layout() {
    NamespaceLayout layout;
    layout.org = "acme";
    layout.mounts = {MountRecord{"/team/web", {"team", "web"}, {"id-web", "acme", "web"}, std::nullopt, 0,
                                 MountMode::ReadWrite},
                     MountRecord{"/team/docs/api", {"team", "docs", "api"}, {"id-api", "acme", std::nullopt},
                                 std::nullopt, 1, MountMode::ReadOnly}};
    // Nodes refer to each other by index: children map a name to a position in nodes, the third
    // field is the parent's position, and the last one a position in mounts. The path
    // /team/docs/api runs through nodes 0, 1, 3 and 4 and ends at mount 1. A change to one index
    // must be matched in the parent, the child and the mount list.
    layout.nodes.resize(5);
    layout.nodes[0].children = {{"team", 1}};
    layout.nodes[1] = TrieNode{{{"docs", 3}, {"web", 2}}, "team", 0, std::nullopt};
    layout.nodes[2] = TrieNode{{}, "web", 1, 0};
    layout.nodes[3] = TrieNode{{{"api", 4}}, "docs", 1, std::nullopt};
    layout.nodes[4] = TrieNode{{}, "api", 3, 1};
    // No operation installs a layout without the service.
    namespace_slot(ll()).replace(std::make_shared<const NamespaceLayout>(std::move(layout)));
  }
};

TEST_F(LayoutQueriesTest, WithoutALayout) {
  EXPECT_EQ(ll().current_namespace(), nullptr);
  // The root stands for node 0 even when no layout is installed, so a node number alone does not
  // prove that there is a layout.
  EXPECT_EQ(namespace_node_of(ll(), NoluLL::kRoot), 0u);
  EXPECT_FALSE(ll().namespace_child_kind(NoluLL::kRoot, "acme"));
  EXPECT_TRUE(ensure_namespace_child_mutable(ll(), NoluLL::kRoot, "new"));
  // A live child that is structural (a repository mount) is busy; any
  // other live child is not.
  const Ino org = ll().org_dir_addr("acme").value();
  const Ino repo = mount("acme", "web");
  add(repo, "plain", INodeType::File);
  auto busy = ensure_namespace_child_mutable(ll(), org, "web");
  ASSERT_FALSE(busy);
  EXPECT_EQ(*busy.error().get<LLError::NamespaceBusy>(), (LLError::NamespaceBusy{org, "web"}));
  EXPECT_TRUE(ensure_namespace_child_mutable(ll(), repo, "plain"));
}

TEST_F(LayoutQueriesTest, ChildrenAndNodesOfTheLayout) {
  install_layout();
  EXPECT_EQ(ll().namespace_child_kind(NoluLL::kRoot, "team"),
            (NamespaceChildRef{1, NamespaceChildKind::directory()}));
  EXPECT_FALSE(ll().namespace_child_kind(NoluLL::kRoot, "Team"));

  // The number is allocated for the pair of parent and name first; registering it with node 1 is
  // what lets the lookups below go from the inode to the layout.
  const Ino team = allocate_or_reuse_ino(ll(), NoluLL::kRoot, "team");
  register_structural(ll(), InoEntry::create(team, "team", dir(team, 1), Backing::empty(), std::nullopt, true),
                           StructuralNode::namespace_dir(1));
  EXPECT_EQ(namespace_node_of(ll(), team), 1u);
  EXPECT_EQ(ll().namespace_child_kind(team, "web"), (NamespaceChildRef{2, NamespaceChildKind::mount(0)}));
  EXPECT_TRUE(is_pure_namespace_dir(ll(), team));

  // A mount of the layout presents its node, so children below it are found;
  // an organisation's mount presents none.
  const Ino docs = allocate_or_reuse_ino(ll(), team, "docs");
  // The 3 is the layout node that this mount presents. A lookup of "api" below it therefore starts
  // at node 3 and finds node 4, which is mount 1.
  auto info = std::make_shared<const RepoMountInfo>(
      RepoMountInfo{std::make_shared<const std::string>("id-docs"), "acme", "docs", 3, docs, true});
  register_structural(ll(), InoEntry::create(docs, "docs", dir(docs, team), Backing::empty(), std::nullopt, false),
                           StructuralNode::repo_mount(info));
  EXPECT_EQ(ll().namespace_child_kind(docs, "api"), (NamespaceChildRef{4, NamespaceChildKind::mount(1)}));
  EXPECT_FALSE(namespace_node_of(ll(), mount("acme", "web")));
  EXPECT_FALSE(namespace_node_of(ll(), ll().org_dir_addr("acme").value()));

  // By now "team" is both a child in the layout and a live structural directory.
  auto busy = ensure_namespace_child_mutable(ll(), NoluLL::kRoot, "team");
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().get<LLError::NamespaceBusy>(), nullptr);
}

TEST_F(LayoutQueriesTest, RepositoryIdentityOfPathComponents) {
  install_layout();
  mount("acme", "web");
  using V = std::vector<std::string>;
  auto id = [&](V c) { return repository_identity_for_components(ll(), c); };
  // The mount's own path leaves an empty rest; components beyond it are joined with slashes, so
  // "src", "a.c" becomes "src/a.c". The names and the id come from the mount's record, not from
  // the path.
  EXPECT_EQ(id(V{"team", "web"}), (RepoIdentity{"acme", "web", "id-web", ""}));
  EXPECT_EQ(id(V{"team", "web", "src", "a.c"}), (RepoIdentity{"acme", "web", "id-web", "src/a.c"}));
  // The mount's display name is not known yet: no answer, no fallback.
  EXPECT_FALSE(id(V{"team", "docs", "api", "x"}));
  // A path passing no mount falls back to organisation, repository, path.
  EXPECT_EQ(id(V{"acme", "web", "a"}), (RepoIdentity{"acme", "web", std::nullopt, "a"}));
  // "acme" alone names no repository, and "other", "web" shows that having two components is not
  // enough for the fallback.
  EXPECT_FALSE(id(V{"acme"}));
  EXPECT_FALSE(id(V{"other", "web"}));
  EXPECT_EQ(ll().repository_path_for_components(V{"team", "web", "x"}), (RepoLocation{"acme", "web", "x"}));
}

}  // namespace
}  // namespace nolu::core
