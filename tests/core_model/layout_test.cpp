/*
 * Covers a layout's way from JSON text to a flat list of pending mounts. parse_layout_json turns
 * text into a LayoutSpec and reports problems with a line and column; validate() then checks
 * paths, names, aliases and revisions and flattens nested mounts. The two stages are tested apart:
 * reader cases fail while parsing, whereas validation cases must parse first and go through the
 * read helper. Exact error texts are compared, so the tables also fix which of several problems
 * gets reported.
 */
#include "layout/layout.hpp"

#include <gtest/gtest.h>

namespace nolu::core {
namespace {

// A parse failure is recorded but does not stop the test, because EXPECT is non-fatal and a value
// must be returned; the caller then goes on with an empty spec.
LayoutSpec read(std::string_view json) {
  auto spec = parse_layout_json(json);
  EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().message);
  return spec ? *spec : LayoutSpec{};
}

// Returns "(valid)" when validation passes, so a case that wrongly succeeds shows up as a readable
// text mismatch instead of reading an error that is not there.
std::string validation_error(std::string_view json) {
  auto pending = read(json).validate();
  if (pending) return "(valid)";
  return pending.error().to_string();
}

using Strings = std::vector<std::string>;

TEST(LayoutReader, ReadsEveryKey) {
  // The sample mixes the three entry shapes: a single mount object, an array of mounts and an
  // empty array. An explicit null for changeId or alias must read the same as leaving the key out.
  const auto spec = read(R"({
    "/work/app": {"kind": "repo", "name": "app", "mode": "rw", "bookmark": "main", "changeId": null,
                  "alias": null, "subPaths": {"vendor/lib": {"kind": "repo", "name": "lib", "mode": "ro"}}},
    "/libs": [{"kind": "repo", "name": "a", "mode": "ro", "alias": "alpha"},
              {"kind": "repo", "name": "b", "mode": "rw", "changeId": "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}],
    "/empty": []
  })");
  ASSERT_EQ(spec.entries.size(), 3u);
  // single() gives the mount for an entry written as an object, and list() the mounts for one
  // written as an array; the pointers are checked for null before use here.
  const MountSpec* app = spec.entries.at("/work/app").single();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->name, "app");
  EXPECT_EQ(app->mode, MountMode::ReadWrite);
  EXPECT_EQ(app->bookmark, "main");
  EXPECT_FALSE(app->change_id.has_value());
  EXPECT_FALSE(app->alias.has_value());
  ASSERT_EQ(app->sub_paths.size(), 1u);
  EXPECT_EQ(app->sub_paths.at("vendor/lib").single()->name, "lib");

  const auto* libs = spec.entries.at("/libs").list();
  ASSERT_NE(libs, nullptr);
  ASSERT_EQ(libs->size(), 2u);
  EXPECT_EQ((*libs)[0].alias, "alpha");
  EXPECT_EQ((*libs)[1].change_id, std::string(32, 'z'));
  EXPECT_TRUE(spec.entries.at("/empty").list()->empty());
}

TEST(LayoutReader, ErrorsNameTheProblemAndThePlace) {
  // Columns count from 1 and mostly point at the last character the reader had consumed: the
  // closing quote of an offending key or string, or the closing brace when a field is missing. A
  // bad integer is reported one past its end, since a number ends only when the next character is
  // seen: in the bookmark case the 5 is at column 64 and the error says 65. Wrong shapes for an
  // entry give one general message, while a bad field inside a mount object gets its own.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "extra": 1}})",
       "unknown field `extra`, expected one of `kind`, `name`, `mode`, `bookmark`, `changeId`, `alias`, "
       "`subPaths` at line 1 column 58"},
      {R"({"/a": {"kind": "repo", "name": "x", "name": "y", "mode": "ro"}})",
       "duplicate field `name` at line 1 column 43"},
      {R"({"/a": {"kind": "repo", "name": "x"}})", "missing field `mode` at line 1 column 36"},
      {R"({"/a": {"name": "x", "mode": "ro"}})", "missing field `kind` at line 1 column 34"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "RO"}})",
       "unknown variant `RO`, expected `ro` or `rw` at line 1 column 49"},
      {R"({"/a": {"kind": "dir", "name": "x", "mode": "ro"}})",
       "unknown variant `dir`, expected `repo` at line 1 column 21"},
      {R"({"/a": "x"})", "data did not match any variant of untagged enum MountEntry at line 1 column 10"},
      {R"({"/a": [1]})", "data did not match any variant of untagged enum MountEntry at line 1 column 10"},
      {R"({"/a": [[]]})", "data did not match any variant of untagged enum MountEntry at line 1 column 9"},
      {R"({"/a": null})", "data did not match any variant of untagged enum MountEntry at line 1 column 11"},
      {R"({"/a": {"kind": "repo", "name": null, "mode": "ro"}})",
       "invalid type: null, expected a string at line 1 column 36"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "bookmark": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 65"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "subPaths": []}})",
       "invalid type: sequence, expected a map of relative paths to mounts at line 1 column 64"},
      {R"(["/a"])", "invalid type: sequence, expected a layout object mapping absolute paths to mounts at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected a layout object mapping absolute paths to mounts at line 1 column 3"},
      {"{\n  \"/a\": [],\n  \"/a\": []\n}", "duplicate layout path `/a` at line 3 column 6"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "subPaths": {"b": [], "b": []}}})",
       "duplicate layout path `b` at line 1 column 76"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    auto spec = parse_layout_json(json);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().message, text);
  }
}

TEST(LayoutReader, SyntaxErrorsKeepTheJsonReadersWording) {
  // In order: an unclosed object, text after the end, a missing value, empty input, and a trailing
  // comma on a second line. Just the prefix is fixed, leaving the rest of the wording to the JSON
  // reader.
  for (const char* json : {"{", "{} x", "{\"/a\": }", "", "{\"/a\": [] \n,}"}) {
    SCOPED_TRACE(json);
    auto spec = parse_layout_json(json);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().message.rfind("parse error at line ", 0), 0u) << spec.error().message;
  }
  auto second_line = parse_layout_json("{\"/a\": [] \n,}");
  ASSERT_FALSE(second_line.has_value());
  EXPECT_EQ(second_line.error().line, 2u);
  EXPECT_EQ(second_line.error().column, 2u);
  // A number too large for a double is no syntax error, but still says where.
  auto overflow = parse_layout_json("{\n\"/a\": 1e999}");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "number overflow parsing '1e999' at line 2 column 11");
  EXPECT_EQ(overflow.error().line, 2u);
  auto bad_utf8 = parse_layout_json("{\"/a\": \"\xFF\"}");
  // The byte 0xFF can't occur in well-formed UTF-8, so the string is refused even though the JSON
  // around it is correct.
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_NE(bad_utf8.error().message.find("ill-formed UTF-8"), std::string::npos);
}

TEST(LayoutReader, RefusesExcessiveNesting) {
  // A chain of nested "subPaths" deeper than the reader allows.
  std::string json;
  // Each round opens two objects, the enclosing map and the mount inside it, so the second loop
  // must close two braces per round to keep the text balanced. Depth is then the one thing left to
  // refuse.
  for (int i = 0; i < 70; ++i) json += R"({"x": {"kind": "repo", "name": "r", "mode": "ro", "subPaths": )";
  json += "{}";
  for (int i = 0; i < 70; ++i) json += "}}";
  // substr(6) drops the first six characters, the outermost {"x": prefix, and {"/a": takes its
  // place, so the braces still match and the top key is absolute.
  auto spec = parse_layout_json("{\"/a\": " + json.substr(6));
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().message.rfind("recursion limit exceeded", 0), 0u) << spec.error().message;

  // These brackets are never closed, so an error is due in any case; the point is that the reader
  // returns it instead of recursing 100000 levels deep and running out of stack.
  std::string arrays(100000, '[');
  EXPECT_FALSE(parse_layout_json("{\"/a\": " + arrays).has_value());
}

TEST(LayoutValidation, FlattensMountsInKeyOrder) {
  // The keys are deliberately out of order and carry extra slashes. Sorting uses the raw key, so
  // "//a//" comes before "/z", and under it "b" comes before "deep//er/"; slashes collapse when
  // the path is split into components.
  const auto spec = read(R"({
    "/z": {"kind": "repo", "name": "zed", "mode": "ro", "bookmark": "main",
           "subPaths": {"deep//er/": {"kind": "repo", "name": "deeper", "mode": "rw"},
                        "b": [{"kind": "repo", "name": "b1", "mode": "ro", "alias": "one"},
                              {"kind": "repo", "name": "b2", "mode": "ro"}]}},
    "//a//": {"kind": "repo", "name": "alpha", "mode": "rw", "changeId": "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"}
  })");
  auto pending = spec.validate();
  ASSERT_TRUE(pending.has_value()) << pending.error().to_string();
  // A mount comes before its own subPaths, and array elements keep their written order. Selectors
  // hold repository names, so "b1" appears here even though its alias names the directory.
  EXPECT_EQ(pending->selectors, (Strings{"alpha", "zed", "b1", "b2", "deeper"}));
  ASSERT_EQ(pending->mounts.size(), 5u);
  vcs::ChangeId ones;
  // Change IDs use reverse hex, where the letters z down to k stand for 0 to 15. Thirty-two "k"
  // digits therefore decode to 16 bytes of 0xFF.
  ones.bytes.fill(0xFF);
  EXPECT_EQ(pending->mounts[0], (PendingMount{{"a"}, vcs::Rev::change(ones), 0, MountMode::ReadWrite}));
  EXPECT_EQ(pending->mounts[1], (PendingMount{{"z"}, vcs::Rev::bookmark("main"), 1, MountMode::ReadOnly}));
  // The third field is the mount's index into selectors. An array element adds one component to
  // the path of its key: the alias if there is one, here "one", otherwise the repository name, as
  // with "b2" below. Without a bookmark or changeId the revision stays empty.
  EXPECT_EQ(pending->mounts[2], (PendingMount{{"z", "b", "one"}, std::nullopt, 2, MountMode::ReadOnly}));
  EXPECT_EQ(pending->mounts[3], (PendingMount{{"z", "b", "b2"}, std::nullopt, 3, MountMode::ReadOnly}));
  EXPECT_EQ(pending->mounts[4], (PendingMount{{"z", "deep", "er"}, std::nullopt, 4, MountMode::ReadWrite}));
}

TEST(LayoutValidation, ErrorTexts) {
  // Several rows fix the order of checks. An empty name in an array is first reported as a bad
  // child name, because it would become a path component; with alias "ok" the component is fine
  // and the name check reports it. A bookmark next to a changeId is refused as a pair before the
  // malformed ID "c" is looked at. "abc" fails on length: three digits make one whole byte, hence
  // "got 1". A repository name may appear once in the whole tree, whatever its alias, mode or
  // depth.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a/b": []})", "top-level path 'a/b' must be absolute"},
      {R"({"": []})", "top-level path '' must be absolute"},
      {R"({"/": []})", "layout path '/' cannot be a mount endpoint"},
      {R"({"//": []})", "layout path '/' cannot be a mount endpoint"},
      {R"({"/a/./b": []})", "path '/a/./b' contains invalid component '.'"},
      {R"({"/a/../b": []})", "path '/a/../b' contains invalid component '..'"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "subPaths": {"/y": []}}})",
       "subPath '/y' must be a non-empty relative path"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "subPaths": {"": []}}})",
       "subPath '' must be a non-empty relative path"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "subPaths": {"//": []}}})",
       "subPath '//' must be a non-empty relative path"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "subPaths": {"y/../z": []}}})",
       "path 'y/../z' contains invalid component '..'"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "alias": "y"}})",
       "'alias' is only valid on array elements; '/a' already names its mount"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro",
                  "subPaths": {"s": {"kind": "repo", "name": "y", "mode": "ro", "alias": "q"}}}})",
       "'alias' is only valid on array elements; 's' already names its mount"},
      {R"({"/a": {"kind": "repo", "name": "", "mode": "ro"}})", "repository name must not be empty"},
      {R"({"/a": [{"kind": "repo", "name": "", "mode": "ro"}]})",
       "expanded child name '' for repository '' is not a valid path component"},
      {R"({"/a": [{"kind": "repo", "name": "x", "mode": "ro", "alias": "a/b"}]})",
       "expanded child name 'a/b' for repository 'x' is not a valid path component"},
      {R"({"/a": [{"kind": "repo", "name": "..", "mode": "ro"}]})",
       "expanded child name '..' for repository '..' is not a valid path component"},
      {R"({"/a": [{"kind": "repo", "name": "", "mode": "ro", "alias": "ok"}]})", "repository name must not be empty"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "bookmark": "b", "changeId": "c"}})",
       "invalid revision for repository 'x': bookmark and change_id are mutually exclusive"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro", "changeId": "abc"}})",
       "invalid revision for repository 'x': invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro"}, "/b": {"kind": "repo", "name": "x", "mode": "rw"}})",
       "repository 'x' is declared more than once"},
      {R"({"/a": {"kind": "repo", "name": "x", "mode": "ro",
                  "subPaths": {"s": [{"kind": "repo", "name": "x", "mode": "ro", "alias": "other"}]}}})",
       "repository 'x' is declared more than once"},
      // The first offending entry in byte order of the keys decides.
      {R"({"/b": {"kind": "repo", "name": "x", "mode": "ro", "alias": "y"}, "/a": {"kind": "repo", "name": "", "mode": "ro"}})",
       "repository name must not be empty"},
      {R"({"/B": [], "/a": [], "b": []})", "top-level path 'b' must be absolute"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(validation_error(json), text);
  }
}

TEST(LayoutValidation, NulComponentsAreRefused) {
  LayoutSpec spec;
  // The length 6 is required, since a string built from the bare literal would end at the NUL
  // byte. The mount list is empty, which shows that a key's path is checked even when it mounts
  // nothing.
  spec.entries.emplace(std::string("/a/b\0c", 6), MountEntry{std::vector<MountSpec>{}});
  auto pending = spec.validate();
  ASSERT_FALSE(pending.has_value());
  const auto* e = pending.error().get<LayoutError::InvalidPathComponent>();
  ASSERT_NE(e, nullptr);
  // The offending component is kept with its NUL byte, so the expected string needs an explicit
  // length too.
  EXPECT_EQ(e->component, std::string("b\0c", 3));
}

TEST(CanonicalComponents, SplitsAndKeepsOddBytes) {
  // The first argument is just the path shown in errors; the second is what gets split. Empty
  // pieces between slashes vanish, but spaces and backslashes are ordinary bytes, so " " is a
  // component of its own.
  auto c = canonical_components("p", "//a b//c\\d/ /");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (Strings{"a b", "c\\d", " "}));
  auto e = canonical_components("shown", "x/./y");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "path 'shown' contains invalid component '.'");
  // A path of slashes alone succeeds with no components. Refusing such a path is up to validate(),
  // which treats "//" as the root.
  EXPECT_TRUE(canonical_components("", "///")->empty());
}

TEST(LayoutErrorTexts, ResolutionVariants) {
  using E = LayoutError;
  // The text prefers the repository's name and falls back to its id when no name is known.
  EXPECT_EQ(E(E::DuplicateRepository{"id-1", std::string("web")}).to_string(), "repository web is mounted more than once");
  EXPECT_EQ(E(E::DuplicateRepository{"id-1", std::nullopt}).to_string(), "repository id-1 is mounted more than once");
  EXPECT_EQ(E(E::ScaffoldEndpoint{"/a"}).to_string(), "path '/a' is namespace scaffolding for deeper mounts");
  EXPECT_EQ(E(E::DuplicateEndpoint{"/a/b"}).to_string(), "duplicate mount endpoint '/a/b'");
  EXPECT_EQ(E(E::UnresolvedSelector{"web"}).to_string(), "no resolution provided for repository 'web'");
  EXPECT_EQ(E(E::OrganizationMismatch{"web", "other", "acme"}).to_string(),
            "repository 'web' resolved to organization 'other', not mount organization 'acme'");
  // The debug form spells out the fields and shows a missing name as None, whereas a variant
  // without fields prints as its bare name.
  EXPECT_EQ(E(E::DuplicateRepository{"id-1", std::nullopt}).debug_string(),
            "DuplicateRepository { id: \"id-1\", name: None }");
  EXPECT_EQ(E(E::RootEndpoint{}).debug_string(), "RootEndpoint");
}

}  // namespace
}  // namespace nolu::core
