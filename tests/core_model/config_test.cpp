/*
 * Pins the default configuration down to the bytes of its ignore rules, then checks what builders,
 * environment overrides, URL derivation, organisation choice, layout validation and directory
 * checks make of it. Most tests start from a default NoluConfig, change a few fields and read the
 * result; refusals come back as error values whose kind or text is compared. Small helpers supply
 * organisations, parsed layouts and a map that stands in for the process environment. Two tests
 * touch real system state: one sets environment variables and puts them back, the other creates
 * directories with chosen modes and owners.
 */
#include "config/config.hpp"
#include "nolu/platform/sys.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace nolu::core {
namespace {

OrgConfig org(std::string name) { return OrgConfig{std::move(name), platform::SecretString("key"), {}, MountedRepos::all()}; }

// The map moves into the closure, so the lookup does not depend on the caller's map staying alive.
// A name not in the map gives nullopt, which differs from a variable set to the empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Only parsing has to succeed here: a layout with the relative path "rel" parses and is refused
// later by validate_layout. A parse failure marks the test as failed and returns an empty spec, so
// the caller runs on without reading a missing value.
LayoutSpec layout_of(std::string_view json) {
  auto spec = parse_layout_json(json);
  EXPECT_TRUE(spec.has_value());
  return spec ? *spec : LayoutSpec{};
}

TEST(NoluConfigDefaults, Values) {
  const NoluConfig c;
  EXPECT_TRUE(c.orgs.empty());
  EXPECT_FALSE(c.selected_org.has_value());
  EXPECT_FALSE(c.layout.has_value());
  EXPECT_EQ(c.cache.memory, CacheMemory::automatic());
  EXPECT_TRUE(c.cache.disk.is_disabled());
  EXPECT_EQ(c.cache.block_size_bytes, 16777216u);
  EXPECT_EQ(c.wal.dir, platform::sys::system_temp_dir() / "nolufs-wal");
  EXPECT_EQ(c.wal.idle_threshold, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.max_dirty_age, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.sweep_tick, std::chrono::milliseconds(100));
  EXPECT_EQ(c.wal.chunk_size, 67108864u);
  EXPECT_EQ(c.api_base_url, "https://api.nolu.dev");
  EXPECT_FALSE(c.vcs_url_override.has_value());
  EXPECT_TRUE(c.prefetch_enabled);
  EXPECT_FALSE(c.prefetch_depth.has_value());
  EXPECT_EQ(c.prefetch_concurrency, 8u);
  EXPECT_DOUBLE_EQ(c.prefetch_fill_ratio, 0.8);
  EXPECT_EQ(c.uid, ::getuid());
  EXPECT_EQ(c.gid, ::getgid());
  EXPECT_EQ(NoluConfig::defaults(), c);
}

TEST(NoluConfigDefaults, IgnoreRules) {
  const NoluConfig c;
  ASSERT_TRUE(c.ignore_rules.has_value());
  const std::string& text = *c.ignore_rules;
  EXPECT_EQ(text.size(), 1148u);
  EXPECT_EQ(text.rfind("# Nolu ignore rules. Files matching these patterns are kept in local\n", 0), 0u);
  EXPECT_NE(text.find("\n\n# .noluignore files are configuration, never themselves ignored.\n!.noluignore\n\n"),
            std::string::npos);
  // In the first of these patterns the backslash keeps the leading # from making the line a
  // comment. The count below takes it as a rule because the line starts with the backslash.
  EXPECT_NE(text.find("\n\\#*#\n.\\#*\n"), std::string::npos);
  EXPECT_NE(text.find("# JetBrains \xE2\x80\x94 per-user workspace files only"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n# Core dumps\ncore\ncore.[0-9]*\n"));
  // 37 rules: every non-empty line that is not a comment.
  int rules = 0;
  std::size_t start = 0;
  // Each pass cuts one line at its newline. The final newline, checked above, puts start at
  // text.size() and ends the loop.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.front() != '#') ++rules;
    start = end + 1;
  }
  // By group, in file order: 1 + 5 + 5 + 5 + 3 + 1 + 1 + 7 + 4 + 1 + 1 + 1 + 2. The negated
  // .noluignore line counts as a rule too.
  EXPECT_EQ(rules, 37);
}

TEST(NoluConfigDefaults, IgnoreRulesByteForByte) {
  // The text rebuilt from its groups: a header, then each group after one
  // empty line, a comment line followed by its patterns.
  const std::vector<std::vector<std::string_view>> groups = {
      {"# Nolu ignore rules. Files matching these patterns are kept in local",
       "# ephemeral storage: no blob upload, no tree mutation, no ref update.",
       "# Edit this file to customize. Regenerate defaults with:",
       "#   nolu dump-default-noluignore > ~/.config/nolu/.noluignore"},
      {"# .noluignore files are configuration, never themselves ignored.", "!.noluignore"},
      {"# Vim swap, backup, undo", "*.swp", "*.swo", "*.swn", "*~", ".*.sw[a-p]"},
      {"# Emacs auto-save, lock, backup", "\\#*#", ".\\#*", "*.elc", ".emacs.desktop", ".emacs.desktop.lock"},
      {"# JetBrains \u2014 per-user workspace files only (project .idea/ is often committed)", "*.iws",
       ".idea/workspace.xml", ".idea/tasks.xml", ".idea/shelf/", ".idea/httpRequests/"},
      {"# VS Code \u2014 crash reports and ephemeral state", "*.vsix", ".vscode/.ropeproject/", ".vscode-server/"},
      {"# Sublime Text workspace files (project files are often committed)", "*.sublime-workspace"},
      {"# Zed editor", ".zed/settings.local.json"},
      {"# macOS metadata", ".DS_Store", ".AppleDouble", ".LSOverride", "._*", ".Spotlight-V100", ".Trashes",
       ".fseventsd"},
      {"# Windows metadata", "Thumbs.db", "ehthumbs.db", "Desktop.ini", "$RECYCLE.BIN/"},
      {"# Linux", ".Trash-*"},
      {"# Direnv, nix-direnv", ".direnv/"},
      {"# Version control internals (nested repos)", ".hg/"},
      {"# Core dumps", "core", "core.[0-9]*"},
  };
  std::string expected;
  for (const auto& group : groups) {
    if (!expected.empty()) expected += '\n';
    for (const auto line : group) {
      expected += line;
      expected += '\n';
    }
  }
  // Stops here if the rebuilt text has the wrong length, so a slip in the table is not mistaken
  // for a change in the defaults. The length is in bytes: each of the two em dashes takes three.
  ASSERT_EQ(expected.size(), 1148u);
  EXPECT_EQ(NoluConfig{}.ignore_rules, expected);
  EXPECT_EQ(default_ignore_rules(), expected);
}

TEST(NoluConfigBuilders, ReplaceOneField) {
  auto c = NoluConfig{}
               .with_orgs({org("acme")})
               .with_layout(layout_of(R"({"/a": []})"))
               .with_disk_cache(DiskCacheConfig::automatic("/var/cache/nolu"))
               .with_api_base_url("http://localhost:8080")
               .with_vcs_url("http://localhost:9090");
  ASSERT_EQ(c.orgs.size(), 1u);
  EXPECT_EQ(c.orgs[0].name, "acme");
  EXPECT_TRUE(c.layout.has_value());
  EXPECT_EQ(c.cache.disk, DiskCacheConfig::automatic("/var/cache/nolu"));
  EXPECT_EQ(c.cache.memory, CacheMemory::automatic());
  EXPECT_EQ(c.api_base_url, "http://localhost:8080");
  EXPECT_EQ(c.vcs_url(), "http://localhost:9090");
  // Formatting must hide the key, so that a config written to a log does not reveal it.
  EXPECT_EQ(fmt::format("{}", c.orgs[0].api_key), "[REDACTED]");
}

TEST(NoluConfigEnv, OverridesOnlySwitchOff) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool cache_on;
    bool prefetch_on;
  };
  // The words that switch a feature off are off, false, no and 0, in any letter case and with
  // white space trimmed from both ends. Anything else, including an empty value, the short form n
  // or a word with white space inside, leaves the setting alone.
  const Case cases[] = {
      {{}, true, true},
      {{{"NOLU_PREFETCH_ENABLED", "  OFF \t"}}, true, false},
      {{{"NOLU_PREFETCH_ENABLED", "disabled"}}, true, true},
      {{{"NOLU_PREFETCH_ENABLED", "n"}}, true, true},
      {{{"NOLU_PREFETCH_ENABLED", ""}}, true, true},
      {{{"NOLU_PREFETCH_ENABLED", "1"}}, true, true},
      {{{"NOLU_CACHE_ENABLED", "False"}}, false, true},
      {{{"NOLU_CACHE_ENABLED", "0"}, {"NOLU_PREFETCH_ENABLED", "No"}}, false, false},
      {{{"NOLU_CACHE_ENABLED", "of f"}}, true, true},
      // Unicode white space (no-break space, ideographic space) trims too.
      {{{"NOLU_CACHE_ENABLED", "\xC2\xA0oFf\xE3\x80\x80\n"}}, false, true},
      {{{"NOLU_PREFETCH_ENABLED", "\xE2\x80\x83"}}, true, true},
      {{{"NOLU_PREFETCH_ENABLED", "\xC2\xA0n\xC2\xA0o"}}, true, true},
  };
  for (const auto& c : cases) {
    auto config = NoluConfig{}.with_disk_cache(DiskCacheConfig::enabled("/c", 100));
    // A limit other than the default shows that an ignored variable keeps the configured value and
    // does not reset it to automatic.
    config.cache.memory = CacheMemory::bytes(1234);
    config = std::move(config).with_cache_prefetch_env_overrides(env_of(c.vars));
    EXPECT_EQ(config.cache.memory, c.cache_on ? CacheMemory::bytes(1234) : CacheMemory::none());
    // NOLU_CACHE_ENABLED acts on the memory cache alone; the disk cache stays configured even when
    // the variable says off.
    EXPECT_EQ(config.cache.disk, DiskCacheConfig::enabled("/c", 100));
    EXPECT_EQ(config.prefetch_enabled, c.prefetch_on);
  }
  // Nothing switches a feature back on.
  auto off = NoluConfig{};
  off.prefetch_enabled = false;
  off = std::move(off).with_cache_prefetch_env_overrides(env_of({{"NOLU_PREFETCH_ENABLED", "true"}}));
  EXPECT_FALSE(off.prefetch_enabled);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. A variable that was unset leaves old_ empty.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // Unset and empty are different states, so a variable that did not exist before is removed,
    // not set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Holds the pointer and not a copy, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NoluConfigEnv, ReadsTheProcessEnvironment) {
  {
    // The inner scope puts both variables back before the second half sets them again.
    const ScopedEnv cache("NOLU_CACHE_ENABLED", " off ");
    const ScopedEnv prefetch("NOLU_PREFETCH_ENABLED", "FALSE");
    const auto c = NoluConfig{}.with_cache_prefetch_env_overrides();
    EXPECT_EQ(c.cache.memory, CacheMemory::none());
    EXPECT_FALSE(c.prefetch_enabled);
  }
  const ScopedEnv cache("NOLU_CACHE_ENABLED", "yes");
  const ScopedEnv prefetch("NOLU_PREFETCH_ENABLED", "");
  const auto c = NoluConfig{}.with_cache_prefetch_env_overrides();
  EXPECT_EQ(c.cache.memory, CacheMemory::automatic());
  EXPECT_TRUE(c.prefetch_enabled);
}

TEST(NoluConfigVcsUrl, DerivedFromTheApiBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://API.example.com:443/x", "https://api.example.com"},
      {"https://api.example.com:8443/", "https://api.example.com:8443"},
      {"http://localhost:8080/v1", "http://localhost:8080"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"localhost//", "localhost"},
      {"///", ""},
      {"localhost:8080", "null"},
      {"grpc://h:1", "null"},
      {"https://", "https:"},
  };
  for (const auto& [base, endpoint] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(NoluConfig{}.with_api_base_url(base).vcs_url(), endpoint);
  }
  EXPECT_EQ(NoluConfig{}.vcs_url(), "https://api.nolu.dev");
  EXPECT_EQ(NoluConfig{}.with_vcs_url("anything//").vcs_url(), "anything//");
}

TEST(NoluConfigLayout, OrganisationChoice) {
  NoluConfig c;
  auto none = c.layout_org();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "a layout mount requires a configured organization; set NOLU_ORG");

  c.orgs = {org("acme")};
  EXPECT_EQ(c.layout_org(), "acme");

  // With two organisations neither is taken by position: the choice fails until selected_org names
  // one, and the error lists the candidates.
  c.orgs = {org("acme"), org("beta")};
  auto ambiguous = c.layout_org();
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().to_string(),
            "a layout mount resolves within one organization, but 2 are configured (acme, beta); select one with "
            "NOLU_ORG=<org>");
  EXPECT_EQ(ambiguous.error().debug_string(), "OrganizationAmbiguous { orgs: [\"acme\", \"beta\"] }");

  c.selected_org = "beta";
  EXPECT_EQ(c.layout_org(), "beta");
  // The match is case-sensitive, so Beta does not find beta.
  c.selected_org = "Beta";
  auto missing = c.layout_org();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "the selected organization 'Beta' is not among the configured organizations (acme, beta); select a "
            "configured organization or configure 'Beta'");
}

TEST(NoluConfigLayout, ValidateLayout) {
  NoluConfig c;
  EXPECT_TRUE(c.validate_layout().has_value());  // no layout, no organisation needed

  // An invalid layout is reported even though the organisation choice fails too.
  c.layout = layout_of(R"({"rel": []})");
  auto invalid = c.validate_layout();
  ASSERT_FALSE(invalid.has_value());
  ASSERT_NE(invalid.error().get<LayoutConfigError::InvalidLayout>(), nullptr);
  EXPECT_EQ(invalid.error().to_string(), "top-level path 'rel' must be absolute");

  // The layout is valid now, so the check goes on to the organisation choice, which fails because
  // none is configured.
  c.layout = layout_of(R"({"/a": {"kind": "repo", "name": "web", "mode": "ro"}})");
  auto no_org = c.validate_layout();
  ASSERT_FALSE(no_org.has_value());
  EXPECT_NE(no_org.error().get<LayoutConfigError::NoOrganization>(), nullptr);

  c.orgs = {org("acme")};
  EXPECT_TRUE(c.validate_layout().has_value());
}

// Automatic and fixed-size disk caches both keep the ephemeral directory under their own path; a
// disabled one has none.
TEST(CacheConfigTest, EphemeralDirAndBlockSize) {
  CacheConfig cache;
  EXPECT_FALSE(cache.ephemeral_dir().has_value());
  cache.disk = DiskCacheConfig::automatic("/var/cache/nolu");
  EXPECT_EQ(cache.ephemeral_dir(), std::filesystem::path("/var/cache/nolu/ephemeral"));
  cache.disk = DiskCacheConfig::enabled("/c", 10);
  EXPECT_EQ(cache.ephemeral_dir(), std::filesystem::path("/c/ephemeral"));
  cache.block_size_bytes = 512;
  // 4096 is the lower limit: 512 is raised to it, and 8192 below passes unchanged.
  EXPECT_EQ(cache.effective_block_size(), 4096u);
  cache.block_size_bytes = 8192;
  EXPECT_EQ(cache.effective_block_size(), 8192u);
}

TEST(MountedReposTest, AllOrNamed) {
  EXPECT_TRUE(MountedRepos::all().contains("anything"));
  const auto some = MountedRepos::only({"web"});
  EXPECT_FALSE(some.is_all());
  EXPECT_TRUE(some.contains("web"));
  EXPECT_FALSE(some.contains("Web"));
}

TEST(NoluConfigDirectories, ADirectoryOtherUsersCouldWriteToIsRefused) {
  // Another user able to write into the cache or buffer directory could
  // plant its databases in advance: refused, as ssh refuses such files.
  struct Case {
    std::string name;
    mode_t mode;
    std::optional<uid_t> owner;
    std::string refusal;  // empty: accepted
  };
  // The sticky bit does not help: it stops users from removing each other's files, not from
  // creating new ones. The refusal texts leave the bracket open because only part of the message
  // is compared.
  const std::vector<Case> cases = {
      {"owner-only", 0700, std::nullopt, ""},
      {"readable by all", 0755, std::nullopt, ""},
      {"world-writable", 0777, std::nullopt, "writable by group or others (mode 0777"},
      {"group-writable", 0770, std::nullopt, "writable by group or others (mode 0770"},
      {"sticky and world-writable", 01777, std::nullopt, "(mode 1777"},
      {"another user's", 0700, 4242, "owned by another user (mode 0700, owner uid 4242"},
  };
  for (const auto& c : cases) {
    for (bool as_wal : {false, true}) {
      SCOPED_TRACE(c.name + (as_wal ? " (write-back buffer)" : " (disk cache)"));
      nolu::testing::TempDir root;
      const std::filesystem::path dir = root / "configured";
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // The mode given to mkdir is cut by the umask (0777 under 022 becomes 0755), so chmod sets
      // the exact bits.
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
      if (c.owner) {
        // Giving a directory to another user takes root or the matching capability; without it the
        // test stops here. A group of -1 leaves the group unchanged.
        ASSERT_EQ(::chown(dir.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
      }
      NoluConfig config;
      if (as_wal) {
        config.wal.dir = dir;
      } else {
        config.cache.disk = DiskCacheConfig::enabled(dir, 1 << 20);
      }
      auto checked = config.validate_directories();
      if (c.refusal.empty()) {
        EXPECT_TRUE(checked) << checked.error().to_string();
      } else {
        ASSERT_FALSE(checked);
        const std::string text = checked.error().to_string();
        EXPECT_NE(text.find(dir.string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
      }
    }
  }
  // Not there yet: made owner-only later, so nothing to refuse.
  NoluConfig missing;
  missing.cache.disk = DiskCacheConfig::enabled("/nonexistent/nolu-cache", 1 << 20);
  EXPECT_TRUE(missing.validate_directories());

  // The buffer's "wal" inside the cache directory is the cache's own, not a
  // directory the user named: whatever stands there is replaced later.
  nolu::testing::TempDir root;
  ASSERT_EQ(::mkdir((root / "cache").c_str(), 0700), 0);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the check runs.
  std::ofstream(root / "cache" / "wal") << "not a directory";
  NoluConfig in_cache;
  in_cache.cache.disk = DiskCacheConfig::enabled(root / "cache", 1 << 20);
  auto checked = in_cache.validate_directories();
  EXPECT_TRUE(checked) << checked.error().to_string();
}

}  // namespace
}  // namespace nolu::core
