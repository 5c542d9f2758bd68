/*
 * Tests how a validated layout becomes a NamespaceLayout and how paths are then looked up in it.
 * resolve() on the pending layout combines its mounts with a map from selector to repository,
 * producing mount records and a trie of nodes linked by index. Lookups walk that trie and return
 * the deepest mount plus the components left over. Most tests share one nested sample, so its node
 * and mount numbers recur throughout and change if the sample does.
 */
#include "layout/namespace.hpp"

#include <gtest/gtest.h>

namespace nolu::core {
namespace {

using Strings = std::vector<std::string>;
using Resolutions = std::map<std::string, ResolvedRepository, std::less<>>;

// Meant for JSON that parses and validates: both results are dereferenced after non-fatal checks,
// so error cases of those stages don't belong here.
PendingLayout pending(std::string_view json) {
  auto spec = parse_layout_json(json);
  EXPECT_TRUE(spec.has_value());
  auto p = spec->validate();
  EXPECT_TRUE(p.has_value()) << p.error().to_string();
  return *p;
}

// Names are left empty on purpose, which lets a test see what resolve() fills in. Ids follow the
// pattern "id-" plus the selector.
Resolutions in_acme(std::initializer_list<const char*> names) {
  Resolutions r;
  for (const char* n : names) r.emplace(n, ResolvedRepository{std::string("id-") + n, "acme", std::nullopt});
  return r;
}

// "/a/b" is a mount inside another mount, while "/x" exists just because "/x/y" needs a parent
// directory; the lookups below rely on both situations.
constexpr std::string_view kNested = R"({
  "/a": {"kind": "repo", "name": "outer", "mode": "rw", "bookmark": "main",
         "subPaths": {"b": {"kind": "repo", "name": "inner", "mode": "ro"}}},
  "/x/y": {"kind": "repo", "name": "deep", "mode": "ro"}
})";

NamespaceLayout nested() {
  auto layout = pending(kNested).resolve("acme", in_acme({"outer", "inner", "deep"}));
  EXPECT_TRUE(layout.has_value()) << layout.error().to_string();
  return *layout;
}

TEST(NamespaceResolve, BuildsTrieAndRecords) {
  const auto layout = nested();
  EXPECT_EQ(layout.org, "acme");
  ASSERT_EQ(layout.mounts.size(), 3u);
  EXPECT_EQ(layout.mounts[0].path, "/a");
  // The resolution had no name, so the selector "outer" was taken as the repository's name.
  EXPECT_EQ(layout.mounts[0].repository, (ResolvedRepository{"id-outer", "acme", std::string("outer")}));
  EXPECT_EQ(layout.mounts[0].rev, vcs::Rev::bookmark("main"));
  EXPECT_EQ(layout.mounts[0].mode, MountMode::ReadWrite);
  EXPECT_EQ(layout.mounts[1].path, "/a/b");
  EXPECT_EQ(layout.mounts[1].components, (Strings{"a", "b"}));
  EXPECT_EQ(layout.mounts[1].index, 1u);
  EXPECT_EQ(layout.mounts[2].path, "/x/y");
  // Comparing addresses shows that mount() returns a reference to the stored record, not a copy.
  EXPECT_EQ(&layout.mount(2), &layout.mounts[2]);

  // root, a, b, x, y
  ASSERT_EQ(layout.nodes.size(), 5u);
  // Nodes are numbered as the mounts add them: 0 root, 1 "a", 2 "b", 3 "x", 4 "y". The root has no
  // parent.
  EXPECT_FALSE(layout.nodes[0].parent.has_value());
  EXPECT_FALSE(layout.nodes[0].mount.has_value());
  const auto root_children = layout.children(NamespaceLayout::kRoot);
  ASSERT_EQ(root_children.size(), 2u);
  // A child holds its name, its node index and its kind. "a" is node 1 and carries mount 0; "x" is
  // node 3 and a plain directory, so node and mount numbers must not be mixed up.
  EXPECT_EQ(root_children[0], (NamespaceChild{"a", 1, NamespaceChildKind::mount(0)}));
  EXPECT_EQ(root_children[1], (NamespaceChild{"x", 3, NamespaceChildKind::directory()}));
  EXPECT_EQ(layout.children(1), (std::vector<NamespaceChild>{{"b", 2, NamespaceChildKind::mount(1)}}));
  EXPECT_TRUE(layout.children(2).empty());
  // An index past the last node yields an empty list, the same as a leaf.
  EXPECT_TRUE(layout.children(99).empty());
}

TEST(NamespaceResolve, DeepestMountWins) {
  const auto layout = nested();
  struct Case {
    Strings path;
    std::optional<MountMatch> expected;
  };
  // A match is the mount's index plus the rest of the path. "a/x/b" stays with mount 0 although a
  // "b" mount exists, because the walk leaves the trie at "x" and "b" counts only directly below
  // "a". Directories above a mount, such as "x", match nothing, and names are case-sensitive.
  const Case cases[] = {
      {{"a", "b", "c"}, MountMatch{1, {"c"}}},
      {{"a", "b"}, MountMatch{1, {}}},
      {{"a", "x"}, MountMatch{0, {"x"}}},
      {{"a"}, MountMatch{0, {}}},
      {{"a", "x", "b"}, MountMatch{0, {"x", "b"}}},
      {{"x"}, std::nullopt},
      {{"x", "y", "z", "w"}, MountMatch{2, {"z", "w"}}},
      {{"x", "q"}, std::nullopt},
      {{"A"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(render_path(c.path));
    EXPECT_EQ(layout.resolve(std::span<const std::string>(c.path)), c.expected);
    // The views point into c.path, which outlives them here; both overloads must agree on the
    // result.
    std::vector<std::string_view> views(c.path.begin(), c.path.end());
    EXPECT_EQ(layout.resolve(std::span<const std::string_view>(views)), c.expected);
  }
}

TEST(NamespaceResolve, NodePaths) {
  const auto layout = nested();
  EXPECT_EQ(layout.node_path(0), "/");
  EXPECT_EQ(layout.node_path(2), "/a/b");
  EXPECT_EQ(layout.node_path(4), "/x/y");
  // An unknown node index renders like the root, so "/" alone does not prove that the index was
  // valid.
  EXPECT_EQ(layout.node_path(1000), "/");
  EXPECT_EQ(render_path({}), "/");
  EXPECT_EQ(render_path(Strings{"a", "b"}), "/a/b");
}

TEST(NamespaceResolve, WithRepositoryIdCopies) {
  const auto layout = nested();
  const auto updated = layout.with_repository_id(1, "real-id");
  EXPECT_EQ(updated.mounts[1].repository.id, "real-id");
  EXPECT_EQ(layout.mounts[1].repository.id, "id-inner");
  // Comparing whole layouts shows that the id is the one thing that differs, beyond the two fields
  // checked above.
  auto expected = layout;
  expected.mounts[1].repository.id = "real-id";
  EXPECT_EQ(updated, expected);
}

TEST(NamespaceResolve, Failures) {
  const std::string two = R"({"/a": {"kind": "repo", "name": "web", "mode": "ro"},
                              "/b": {"kind": "repo", "name": "api", "mode": "ro"}})";
  struct Case {
    std::string json;
    Resolutions resolutions;
    const char* text;
  };
  Resolutions same_id = in_acme({"web", "api"});
  // "api" now shares the id of "web" under another selector. It is mounted second, so the
  // duplicate is noticed there and reported by its resolved name "API", not by its selector.
  same_id["api"].id = "id-web";
  same_id["api"].name = "API";
  Resolutions other_org_and_dup = same_id;
  other_org_and_dup["web"].org = "other";
  // The last two rows reach one endpoint by different routes. "//a//b/" and "/a//b" are distinct
  // JSON keys that both split into a and b, while "/a/b": [] adds no mount and so does not clash.
  // In the other row, alias "b" under "/a" lands on the path that "/a/b" names directly.
  const Case cases[] = {
      {two, in_acme({"web"}), "no resolution provided for repository 'api'"},
      {two, same_id, "repository API is mounted more than once"},
      {two, other_org_and_dup, "repository 'web' resolved to organization 'other', not mount organization 'acme'"},
      {R"({"/a/b": [], "//a//b/": {"kind": "repo", "name": "web", "mode": "ro"},
           "/a//b": {"kind": "repo", "name": "api", "mode": "ro"}})",
       in_acme({"web", "api"}), "duplicate mount endpoint '/a/b'"},
      {R"({"/a": [{"kind": "repo", "name": "web", "mode": "ro", "alias": "b"}],
           "/a/b": {"kind": "repo", "name": "api", "mode": "ro"}})",
       in_acme({"web", "api"}), "duplicate mount endpoint '/a/b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto layout = pending(c.json).resolve("acme", c.resolutions);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().to_string(), c.text);
  }
}

TEST(NamespaceResolve, OrganizationMismatchIsCheckedBeforeDuplicates) {
  // "api" (met first in key order) resolves elsewhere and duplicates "web".
  Resolutions r = in_acme({"web", "api"});
  r["web"].id = "same";
  r["api"].id = "same";
  // "web" is mounted at "/b", after "api" has already taken the id "same". It therefore has both
  // faults at once, a foreign organization and a repeated id, and the mismatch must be the one
  // reported.
  r["web"].org = "other";
  auto layout = pending(R"({"/a": {"kind": "repo", "name": "api", "mode": "ro"},
                            "/b": {"kind": "repo", "name": "web", "mode": "ro"}})")
                    .resolve("acme", r);
  ASSERT_FALSE(layout.has_value());
  EXPECT_NE(layout.error().get<LayoutError::OrganizationMismatch>(), nullptr) << layout.error().to_string();
}

}  // namespace
}  // namespace nolu::core
