/*
 * Supplies the configuration's defaults and turns its raw fields into the values the filesystem
 * works with: the service endpoint, the ephemeral directory and the organisation for layout
 * mounts. Builders and environment overrides consume a configuration and return it changed, so
 * they chain and the last write to a field wins. The validation functions only read: the layout
 * check runs the layout's own validation and then the organisation choice, whose errors carry
 * organisation names for the two text renderings. Environment access goes through a lookup
 * function, so the override rules work on any source of variables.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/ranges.h>

#include "nolu/platform/sys.hpp"
#include "nolu/platform/url.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/vcs/wire.hpp"

namespace nolu::core {

namespace {

// In gitignore syntax the last matching pattern wins, so the leading `!.noluignore` holds only
// while no later pattern matches that name. The doubled backslash yields `\#` in the text; without
// it a line starting with `#` would be read as a comment.
constexpr std::string_view kDefaultIgnoreRules =
    "# Nolu ignore rules. Files matching these patterns are kept in local\n"
    "# ephemeral storage: no blob upload, no tree mutation, no ref update.\n"
    "# Edit this file to customize. Regenerate defaults with:\n"
    "#   nolu dump-default-noluignore > ~/.config/nolu/.noluignore\n"
    "\n"
    "# .noluignore files are configuration, never themselves ignored.\n"
    "!.noluignore\n"
    "\n"
    "# Vim swap, backup, undo\n"
    "*.swp\n"
    "*.swo\n"
    "*.swn\n"
    "*~\n"
    ".*.sw[a-p]\n"
    "\n"
    "# Emacs auto-save, lock, backup\n"
    "\\#*#\n"
    ".\\#*\n"
    "*.elc\n"
    ".emacs.desktop\n"
    ".emacs.desktop.lock\n"
    "\n"
    "# JetBrains \u2014 per-user workspace files only (project .idea/ is often committed)\n"
    "*.iws\n"
    ".idea/workspace.xml\n"
    ".idea/tasks.xml\n"
    ".idea/shelf/\n"
    ".idea/httpRequests/\n"
    "\n"
    "# VS Code \u2014 crash reports and ephemeral state\n"
    "*.vsix\n"
    ".vscode/.ropeproject/\n"
    ".vscode-server/\n"
    "\n"
    "# Sublime Text workspace files (project files are often committed)\n"
    "*.sublime-workspace\n"
    "\n"
    "# Zed editor\n"
    ".zed/settings.local.json\n"
    "\n"
    "# macOS metadata\n"
    ".DS_Store\n"
    ".AppleDouble\n"
    ".LSOverride\n"
    "._*\n"
    ".Spotlight-V100\n"
    ".Trashes\n"
    ".fseventsd\n"
    "\n"
    "# Windows metadata\n"
    "Thumbs.db\n"
    "ehthumbs.db\n"
    "Desktop.ini\n"
    "$RECYCLE.BIN/\n"
    "\n"
    "# Linux\n"
    ".Trash-*\n"
    "\n"
    "# Direnv, nix-direnv\n"
    ".direnv/\n"
    "\n"
    "# Version control internals (nested repos)\n"
    ".hg/\n"
    "\n"
    "# Core dumps\n"
    "core\n"
    "core.[0-9]*\n";

std::string joined_names(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// Renders a list such as `["a", "b"]`, or `[]` when empty. Quoting each name keeps one that
// contains a comma from looking like two.
std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += sdk::debug_quote(names[i]);
  }
  return out + "]";
}

// Copies the names alone, so errors built from them hold no API key.
std::vector<std::string> org_names(const std::vector<OrgConfig>& orgs) {
  std::vector<std::string> names;
  names.reserve(orgs.size());
  for (const auto& org : orgs) names.push_back(org.name);
  return names;
}

// The UTF-8 forms of the Unicode White_Space characters, so that a value
// padded with, say, a no-break space trims like one padded with blanks.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Strips leading and trailing white space from valid UTF-8 text. UTF-8 is
// self-synchronising, so a matching suffix is always a whole character.
std::string_view trim_white_space(std::string_view text) {
  // One pass tries each character once at either end, so mixed padding can need several. For
  // blank, tab, `0`, the first pass strips the blank, the second the tab, and the third finds
  // nothing and ends the loop. Text that is all white space shrinks to empty, which matches no
  // entry. The result is a view into the caller's text and must not outlive it.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Whether an override variable's value switches its feature off.
bool switches_off(const std::string& value) {
  // A copy is needed because lower-casing writes to it. Only ASCII letters are changed,
  // independent of the locale: ` OFF ` becomes `off` and matches. A value that trims to nothing
  // matches no word and leaves the feature as it was.
  std::string v(trim_white_space(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "0" || v == "no" || v == "off" || v == "false";
}

// Treating invalid UTF-8 as unset keeps the precondition of `trim_white_space`, which assumes
// whole characters.
std::optional<std::string> read_var(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !vcs::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::string_view default_ignore_rules() noexcept { return kDefaultIgnoreRules; }

// The test matters because `DiskCacheConfig::disabled()` leaves the path empty: joining that would
// give a relative `ephemeral` in the working directory.
std::optional<std::filesystem::path> CacheConfig::ephemeral_dir() const {
  if (disk.is_disabled()) return std::nullopt;
  return disk.path / "ephemeral";
}

// The visitor has one overload per alternative and no catch-all, so a new error kind fails to
// compile until it is handled here and in `debug_string`.
std::string LayoutConfigError::to_string() const {
  struct Visitor {
    std::string operator()(const InvalidLayout& e) const { return e.error.to_string(); }
    std::string operator()(const NoOrganization&) const {
      return "a layout mount requires a configured organization; set NOLU_ORG";
    }
    std::string operator()(const OrganizationAmbiguous& e) const {
      return fmt::format(
          "a layout mount resolves within one organization, but {} are configured ({}); select one with "
          "NOLU_ORG=<org>",
          e.orgs.size(), joined_names(e.orgs));
    }
    // Also reached with no organisation configured at all, in which case the parentheses are
    // empty.
    std::string operator()(const SelectedOrgNotConfigured& e) const {
      return fmt::format(
          "the selected organization '{}' is not among the configured organizations ({}); select a configured "
          "organization or configure '{}'",
          e.selected, joined_names(e.orgs), e.selected);
    }
  };
  return std::visit(Visitor{}, value_);
}

// Unlike `to_string`, names the alternative and its fields and quotes the strings.
std::string LayoutConfigError::debug_string() const {
  struct Visitor {
    std::string operator()(const InvalidLayout& e) const {
      return fmt::format("InvalidLayout({})", e.error.debug_string());
    }
    std::string operator()(const NoOrganization&) const { return "NoOrganization"; }
    std::string operator()(const OrganizationAmbiguous& e) const {
      return fmt::format("OrganizationAmbiguous {{ orgs: {} }}", debug_names(e.orgs));
    }
    std::string operator()(const SelectedOrgNotConfigured& e) const {
      return fmt::format("SelectedOrgNotConfigured {{ selected: {}, orgs: {} }}", sdk::debug_quote(e.selected),
                         debug_names(e.orgs));
    }
  };
  return std::visit(Visitor{}, value_);
}

// A variable that is set but empty gives an empty string, not nullopt. The value is copied because
// getenv's storage belongs to the environment and a later change to it may overwrite the text.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// These are the real ids, not the effective ones; the two differ in a set-user-ID process.
std::uint32_t NoluConfig::default_uid() noexcept { return static_cast<std::uint32_t>(::getuid()); }
std::uint32_t NoluConfig::default_gid() noexcept { return static_cast<std::uint32_t>(::getgid()); }

// Callable only on an expiring object, as in `NoluConfig::defaults().with_orgs(...)`; a named
// configuration must be moved in and is then left moved-from. The list is replaced, not extended.
// Inside the function `*this` is an lvalue, so without the `std::move` the return would copy the
// whole configuration.
NoluConfig NoluConfig::with_orgs(std::vector<OrgConfig> value) && {
  orgs = std::move(value);
  return std::move(*this);
}

NoluConfig NoluConfig::with_layout(LayoutSpec value) && {
  layout = std::move(value);
  return std::move(*this);
}

// Touches the disk tier alone; the memory budget and block size keep their values.
NoluConfig NoluConfig::with_disk_cache(DiskCacheConfig value) && {
  cache.disk = std::move(value);
  return std::move(*this);
}

NoluConfig NoluConfig::with_api_base_url(std::string value) && {
  api_base_url = std::move(value);
  return std::move(*this);
}

// Takes precedence in `vcs_url()` whichever order this and `with_api_base_url` are called in.
NoluConfig NoluConfig::with_vcs_url(std::string value) && {
  vcs_url_override = std::move(value);
  return std::move(*this);
}

NoluConfig NoluConfig::with_cache_prefetch_env_overrides() && {
  return std::move(*this).with_cache_prefetch_env_overrides(EnvLookup(process_env));
}

// Apply this after code that sets the same fields, since a later assignment would undo the
// override. The two variables are independent, so either can switch off its feature alone.
NoluConfig NoluConfig::with_cache_prefetch_env_overrides(const EnvLookup& env) && {
  if (auto v = read_var(env, "NOLU_CACHE_ENABLED"); v && switches_off(*v)) cache.memory = CacheMemory::none();
  if (auto v = read_var(env, "NOLU_PREFETCH_ENABLED"); v && switches_off(*v)) prefetch_enabled = false;
  return std::move(*this);
}

std::string NoluConfig::vcs_url() const {
  if (vcs_url_override) return *vcs_url_override;
  // Taking the origin drops any path, so a base URL that ends in `/v1` still yields a bare scheme
  // and host.
  if (auto url = platform::Url::parse(api_base_url)) return url->origin().ascii_serialization();
  // The fallback turns `host//` into `host`. Text made only of slashes becomes empty, which is why
  // the loop tests for emptiness before calling `back()`.
  std::string_view text = api_base_url;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<std::string, LayoutConfigError> NoluConfig::layout_org() const {
  // Without a selection the count decides: none is an error, one is taken, two or more are
  // ambiguous, even if their names are equal.
  if (!selected_org) {
    if (orgs.empty()) return make_unexpected(LayoutConfigError(LayoutConfigError::NoOrganization{}));
    if (orgs.size() == 1) return orgs.front().name;
    return make_unexpected(LayoutConfigError(LayoutConfigError::OrganizationAmbiguous{org_names(orgs)}));
  }
  // An explicit selection must match a configured name exactly; a sole organisation with another
  // name is not used in its place.
  for (const auto& org : orgs) {
    if (org.name == *selected_org) return org.name;
  }
  return make_unexpected(
      LayoutConfigError(LayoutConfigError::SelectedOrgNotConfigured{*selected_org, org_names(orgs)}));
}

// The cache path is checked first, and the first failure ends the function, so one call reports at
// most one directory.
Result<void, platform::Fault> NoluConfig::validate_directories() const {
  if (!cache.disk.is_disabled()) NOLU_TRY_VOID(platform::sys::check_private_directory(cache.disk.path));
  // Only a buffer directory the user named: "wal" inside the cache
  // directory is ours, whatever stands there now.
  if (wal.dir != WalConfig::default_dir()) NOLU_TRY_VOID(platform::sys::check_private_directory(wal.dir));
  return {};
}

Result<void, LayoutConfigError> NoluConfig::validate_layout() const {
  // Without a layout the organisations are not examined: two of them with none selected pass here,
  // though `layout_org()` would fail.
  if (!layout) return {};
  if (auto pending = layout->validate(); !pending) {
    return make_unexpected(LayoutConfigError(LayoutConfigError::InvalidLayout{pending.error()}));
  }
  // Only success or failure matters here; the resolved name is dropped, and callers that need it
  // ask `layout_org()` again.
  if (auto org = layout_org(); !org) return make_unexpected(std::move(org).error());
  return {};
}

}  // namespace nolu::core
