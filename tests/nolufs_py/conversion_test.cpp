// Conversion of the Python configuration records into the core
// configuration, and the helpers it shares with the module functions.
#include "config/conversion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nolu::py {
namespace {

// Parses as a reverse-hex change ID, so a record that holds it can only fail for another reason,
// such as a bookmark set beside it.
constexpr const char* kChangeText = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzk";

// The lookup owns the map, moved into its closure, so it stays usable after this function returns.
// A name not in the map gives nullopt, which is distinct from a variable set to an empty string.
// Conversions in these tests thus see only the variables a test passes in, not those of the
// process.
core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Holds just an organisation and a key, which is enough to convert. Tests start from it and change
// the fields they are about, so a refusal or a changed result can be traced to that edit.
NoluConfigRecord base_record() {
  NoluConfigRecord record;
  record.org = "acme";
  record.api_key = platform::SecretString("key-1");
  return record;
}

// For records that are meant to convert; tests of refusals call to_core_config themselves to read
// the error. The check is an EXPECT because a fatal ASSERT returns without a value, which a
// function returning a config cannot do.
core::NoluConfig convert(NoluConfigRecord record, std::map<std::string, std::string> env = {}) {
  auto config = to_core_config(std::move(record), env_of(std::move(env)));
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  return config ? std::move(*config) : core::NoluConfig{};
}

TEST(ConfigConversion, MinimalRecordIsTheDefaultsWithOneOrganisation) {
  const core::NoluConfig config = convert(base_record());
  ASSERT_EQ(config.orgs.size(), 1u);
  EXPECT_EQ(config.orgs[0].name, "acme");
  EXPECT_EQ(config.orgs[0].api_key.expose_secret(), "key-1");
  EXPECT_TRUE(config.orgs[0].repos.empty());
  EXPECT_TRUE(config.orgs[0].mounted_repos.is_all());
  // The organisation was checked field by field above, so it is copied into the defaults here. The
  // comparison then shows that conversion left the other compared settings at their defaults.
  core::NoluConfig expected = core::NoluConfig::defaults();
  expected.orgs = config.orgs;
  EXPECT_EQ(config, expected);
}

TEST(ConfigConversion, RepositoriesKeepOrderRevisionAndReadOnly) {
  NoluConfigRecord record = base_record();
  // The fields are name, bookmark, change ID and read-only flag. Repository c shows that no
  // revision stays absent and that an unset flag means writable. Repository d shows that an empty
  // bookmark is still a bookmark named "", not a missing one.
  record.repos = {{"a", "main", std::nullopt, true},
                  {"b", std::nullopt, kChangeText, false},
                  {"c", std::nullopt, std::nullopt, std::nullopt},
                  {"d", "", std::nullopt, std::nullopt}};
  const auto& repos = convert(std::move(record)).orgs[0].repos;
  // The parse result wraps an optional revision, hence the two dereferences in the expected list:
  // the first takes the successful result, the second the revision inside it.
  auto change = vcs::parse_rev(std::nullopt, kChangeText);
  ASSERT_TRUE(change.has_value());
  const std::vector<core::RepoOptions> expected = {
      {"a", vcs::Rev::bookmark("main"), true},
      {"b", **change, false},
      {"c", std::nullopt, false},
      {"d", vcs::Rev::bookmark(""), false},
  };
  EXPECT_EQ(repos, expected);
}

TEST(ConfigConversion, MountedRepositories) {
  struct Case {
    MountedReposInput input;
    std::optional<core::MountedRepos::Names> names;  // none: all
  };
  // No value, the explicit "all" marker and an empty list each mount every repository; an empty
  // list does not mean none. A list with names restricts the mount, and a repeated name counts
  // once: b, a, b becomes a, b.
  const std::vector<Case> cases = {
      {std::monostate{}, std::nullopt},
      {MountAll{}, std::nullopt},
      {std::vector<std::string>{}, std::nullopt},
      {std::vector<std::string>{"b", "a", "b"}, core::MountedRepos::Names{"a", "b"}},
  };
  for (const auto& c : cases) {
    NoluConfigRecord record = base_record();
    record.mounted_repos = c.input;
    // Taken by value because the config returned by convert is a temporary that is gone after this
    // statement; a reference into its organisations would dangle.
    const auto mounted = convert(std::move(record)).orgs[0].mounted_repos;
    if (!c.names) {
      EXPECT_TRUE(mounted.is_all());
    } else {
      // Explicit names come back through a non-null pointer. The fatal check ends the test before
      // the next line could dereference null.
      ASSERT_NE(mounted.names(), nullptr);
      EXPECT_EQ(*mounted.names(), *c.names);
    }
  }
}

TEST(ConfigConversion, DiskCacheChoicesAndBlockSize) {
  struct Case {
    DiskCacheConfigRecord disk;
    core::DiskCacheConfig expected;
    std::uint64_t block_size;
  };
  // Read from a default-constructed CacheConfig rather than written as a number, so the rows
  // without a block size follow the default if it changes.
  const std::uint64_t kDefaultBlock = core::CacheConfig{}.block_size_bytes;
  // The record fields are path, size and block size. A missing size selects automatic sizing,
  // while a given size is kept as it is, even 0, which is not read as missing. A block size of 512
  // is raised to 4096; 4096 itself and 1 << 20 (1048576) pass unchanged.
  const std::vector<Case> cases = {
      {{"/c", std::nullopt, std::nullopt}, core::DiskCacheConfig::automatic("/c"), kDefaultBlock},
      {{"/c", 1000, std::nullopt}, core::DiskCacheConfig::enabled("/c", 1000), kDefaultBlock},
      {{"/c", 0, 512}, core::DiskCacheConfig::enabled("/c", 0), 4096},
      {{"/c", std::nullopt, 4096}, core::DiskCacheConfig::automatic("/c"), 4096},
      {{"/c", std::nullopt, 1 << 20}, core::DiskCacheConfig::automatic("/c"), 1 << 20},
  };
  for (const auto& c : cases) {
    NoluConfigRecord record = base_record();
    record.disk_cache = c.disk;
    const auto config = convert(std::move(record));
    EXPECT_EQ(config.cache.disk, c.expected);
    EXPECT_EQ(config.cache.block_size_bytes, c.block_size);
  }
  // Without a disk_cache record there is no disk cache at all, which differs from a record that
  // gives only a path and gets automatic sizing.
  EXPECT_TRUE(convert(base_record()).cache.disk.is_disabled());
}

TEST(ConfigConversion, ApiBaseUrlLosesOneTrailingV1) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://h/v1/", "http://h/v1/"},
      {"http://h/v1/v1", "http://h/v1"},
  };
  for (const auto& [given, expected] : cases) {
    NoluConfigRecord record = base_record();
    record.api_base_url = given;
    EXPECT_EQ(convert(std::move(record)).api_base_url, expected) << given;
  }
  EXPECT_EQ(convert(base_record()).api_base_url, core::kDefaultApiBaseUrl);
}

TEST(ConfigConversion, VcsUrlAndLayoutAreApplied) {
  NoluConfigRecord record = base_record();
  record.vcs_url = "http://127.0.0.1:9000";
  record.layout = R"({"/work": {"kind": "repo", "name": "app", "mode": "rw"}})";
  const auto config = convert(std::move(record));
  EXPECT_EQ(config.vcs_url(), "http://127.0.0.1:9000");
  // Fatal, since the next line dereferences the optional layout.
  ASSERT_TRUE(config.layout.has_value());
  EXPECT_EQ(config.layout->entries.size(), 1u);
}

TEST(ConfigConversion, EnvironmentSwitchesAreReadAtConversion) {
  // " Off " shows that letter case and surrounding blanks do not matter for the cache switch, and
  // "0" turns prefetching off. The cache switch acts on the memory cache, which becomes none.
  const auto off = convert(base_record(), {{"NOLU_CACHE_ENABLED", " Off "}, {"NOLU_PREFETCH_ENABLED", "0"}});
  EXPECT_EQ(off.cache.memory, core::CacheMemory::none());
  EXPECT_FALSE(off.prefetch_enabled);
  // NOLU_PREFETCH_ENABLED is left unset here, so this also shows that prefetching is on by
  // default.
  const auto on = convert(base_record(), {{"NOLU_CACHE_ENABLED", "1"}});
  EXPECT_EQ(on.cache.memory, core::CacheMemory::automatic());
  EXPECT_TRUE(on.prefetch_enabled);
}

TEST(ConfigConversion, FirstFailureIsTheValueErrorMessage) {
  struct Case {
    std::optional<std::string> layout;
    std::vector<RepoConfigRecord> repos;
    std::string message;  // a prefix when it ends with ": "
  };
  // In the second row both repositories are faulty: a has a malformed change ID and b has a
  // bookmark beside a change ID. The error is a's, so repositories are checked in list order and
  // the first failure ends the conversion.
  const std::vector<Case> cases = {
      {std::nullopt, {{"a", "main", kChangeText, std::nullopt}}, "bookmark and change_id are mutually exclusive"},
      {std::nullopt,
       {{"a", std::nullopt, "nothex", std::nullopt}, {"b", "x", "y", std::nullopt}},
       "invalid reverse-hex change ID 'nothex': "},
      // The layout is checked before any repository.
      {"[", {{"a", "main", kChangeText, std::nullopt}}, "layout must be a valid LayoutSpec JSON document: "},
      {R"({"rel": {"kind": "repo", "name": "a", "mode": "ro"}})", {}, "top-level path 'rel' must be absolute"},
  };
  for (const auto& c : cases) {
    NoluConfigRecord record = base_record();
    record.layout = c.layout;
    record.repos = c.repos;
    auto config = to_core_config(std::move(record), env_of({}));
    ASSERT_FALSE(config.has_value()) << c.message;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(config.error().starts_with(c.message)) << config.error();
      // A prefix row leaves the parser's own detail open, but some detail must follow the colon.
      EXPECT_GT(config.error().size(), c.message.size());
    } else {
      EXPECT_EQ(config.error(), c.message);
    }
  }
}

// Settings that cannot work are refused at the conversion, naming the
// field; those that may work somewhere pass.
TEST(ConfigConversion, SettingsThatCannotWorkAreRefusedNamingTheField) {
  using Edit = std::function<void(NoluConfigRecord&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string message;  // a prefix when it ends with ": "
  };
  // Strings with an embedded NUL are built with an explicit length, such as 6 for "key\0-1";
  // without it the text would end at the NUL and the row would test plain "key". The "/v1" row
  // fails because removing the suffix leaves nothing. Names are quoted with escapes, and list
  // positions count from 0, so the second repository is repos[1]. The api_key message gives the
  // reason without the key.
  const std::vector<Case> refused = {
      {"NUL in the key", [](auto& r) { r.api_key = platform::SecretString(std::string("key\0-1", 6)); },
       "api_key cannot be used: it holds a character a request header cannot carry (only visible ASCII characters "
       "and blanks)"},
      {"CR LF in the key", [](auto& r) { r.api_key = platform::SecretString("key-1\r\n"); }, "api_key cannot be used: "},
      {"non-ASCII key", [](auto& r) { r.api_key = platform::SecretString("k\xC3\xA9y"); }, "api_key cannot be used: "},
      {"bad scheme", [](auto& r) { r.api_base_url = "ht!tp://x"; },
       "api_base_url is not a usable URL (such as https://host): relative URL without a base"},
      {"no URL", [](auto& r) { r.api_base_url = "nonsense"; }, "api_base_url is not a usable URL (such as https://host): "},
      {"only /v1", [](auto& r) { r.api_base_url = "/v1"; }, "api_base_url is not a usable URL (such as https://host): "},
      {"ftp", [](auto& r) { r.api_base_url = "ftp://h"; },
       "api_base_url is not a usable URL (such as https://host): its scheme is ftp, not http or https"},
      {"endpoint no URL", [](auto& r) { r.vcs_url = "nonsense"; },
       "vcs_url is not a usable gRPC endpoint (a URL such as https://host:port): relative URL without a base"},
      {"endpoint without scheme", [](auto& r) { r.vcs_url = "127.0.0.1:50051"; },
       "vcs_url is not a usable gRPC endpoint (a URL such as https://host:port): relative URL without a base"},
      {"endpoint without port", [](auto& r) { r.vcs_url = "grpc://h"; },
       "vcs_url is not a usable gRPC endpoint (a URL such as https://host:port): it names no port, and scheme grpc "
       "has none by default"},
      {"endpoint without host", [](auto& r) { r.vcs_url = "unix:/run/x.sock"; },
       "vcs_url is not a usable gRPC endpoint (a URL such as https://host:port): it names no host"},
      {"empty org", [](auto& r) { r.org = ""; }, "org \"\" cannot be a name: it is empty"},
      {"org with NUL", [](auto& r) { r.org = std::string("ac\0me", 5); },
       "org \"ac\\u{0}me\" cannot be a name: it holds a control character"},
      {"org ..", [](auto& r) { r.org = ".."; }, "org \"..\" cannot be a name: it is a dot segment"},
      {"org with /", [](auto& r) { r.org = "ac/me"; }, "org \"ac/me\" cannot be a name: it holds '/'"},
      {"repo name", [](auto& r) { r.repos = {{"a", {}, {}, {}}, {"no\ntes", {}, {}, {}}}; },
       "repos[1].name \"no\\ntes\" cannot be a name: it holds a control character"},
      {"bookmark", [](auto& r) { r.repos = {{"a", "ma\rin", {}, {}}}; },
       "repos[0].bookmark \"ma\\rin\" cannot be a bookmark: it holds a control character"},
      {"mounted name", [](auto& r) { r.mounted_repos = std::vector<std::string>{"a", "."}; },
       "mounted_repos[1] \".\" cannot be a name: it is a dot segment"},
      {"NUL in the cache path", [](auto& r) { r.disk_cache = DiskCacheConfigRecord{std::string("/c\0d", 4), {}, {}}; },
       "disk_cache.path \"/c\\u{0}d\" cannot be a path: it holds a NUL character"},
      {"empty cache path", [](auto& r) { r.disk_cache = DiskCacheConfigRecord{"", {}, {}}; },
       "disk_cache.path \"\" cannot be a path: it is empty"},
  };
  for (const Case& c : refused) {
    NoluConfigRecord record = base_record();
    c.edit(record);
    auto config = to_core_config(std::move(record), env_of({}));
    // Fatal, because error() may only be read when the conversion failed.
    ASSERT_FALSE(config.has_value()) << c.what;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(config.error().starts_with(c.message)) << c.what << ": " << config.error();
    } else {
      EXPECT_EQ(config.error(), c.message) << c.what;
    }
  }

  const std::vector<Case> accepted = {
      {"empty key", [](auto& r) { r.api_key = platform::SecretString(""); }, ""},
      {"key with blanks", [](auto& r) { r.api_key = platform::SecretString(" key 1 "); }, ""},
      {"plain http elsewhere", [](auto& r) { r.api_base_url = "http://gateway.internal:8080/v1"; }, ""},
      {"endpoint of any scheme with a port", [](auto& r) { r.vcs_url = "grpc://h:50051"; }, ""},
      {"endpoint with a default port", [](auto& r) { r.vcs_url = "https://h"; }, ""},
      {"odd but printable names", [](auto& r) { r.org = "Acme Corp"; r.repos = {{"r.e-p_o", "feature/x y", {}, {}}}; },
       ""},
      {"relative cache path", [](auto& r) { r.disk_cache = DiskCacheConfigRecord{"cache", {}, {}}; }, ""},
  };
  for (const Case& c : accepted) {
    NoluConfigRecord record = base_record();
    c.edit(record);
    auto config = to_core_config(std::move(record), env_of({}));
    EXPECT_TRUE(config.has_value()) << c.what << ": " << (config ? "" : config.error());
  }

  // The layout's and the revisions' errors come first.
  NoluConfigRecord both = base_record();
  // This key would be refused on its own, as would the repository's revision, so the message
  // returned shows which check runs first.
  both.api_key = platform::SecretString("key\n");
  both.repos = {{"a", "main", kChangeText, std::nullopt}};
  EXPECT_EQ(to_core_config(std::move(both), env_of({})).error(), "bookmark and change_id are mutually exclusive");
}

TEST(ConfigConversion, MountedReposTextMustBeAll) {
  EXPECT_TRUE(parse_mounted_repos_text("all").has_value());
  // The match is exact: neither case nor blanks are forgiven, unlike in the environment switches.
  // The message repeats the text twice, so "repo1" ends with the advice to pass ['repo1'], the
  // list form that does select single repositories.
  for (const std::string text : {"All", "repo1", "", "all "}) {
    auto parsed = parse_mounted_repos_text(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "mounted_repos string must be 'all'; got '" + text +
                                  "'. To mount a single named repo, pass ['" + text + "'] instead.");
  }
}

}  // namespace
}  // namespace nolu::py
