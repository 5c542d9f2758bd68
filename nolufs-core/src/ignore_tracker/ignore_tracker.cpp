#include "ignore_tracker/ignore_tracker.hpp"

#include <algorithm>
#include <utility>

#include "nolu/platform/log.hpp"

namespace nolu::core {

namespace {

constexpr std::string_view kGlobalSource = "noluignore";
constexpr std::string_view kGuardText = "!.noluignore\n";
constexpr std::string_view kGuardSource = "noluignore-guard";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::uint64_t depth_bit(std::size_t depth) noexcept { return std::uint64_t{1} << std::min<std::size_t>(depth, 63); }

}  // namespace

std::vector<std::string_view> split_ignore_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Editors on some systems start UTF-8 text with a byte-order mark; git
  // skips it, so it must not become part of the first pattern.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  return lines;
}

void add_noluignore_lines(GitignoreBuilder& builder, std::string_view text, std::string_view source) {
  for (const std::string_view line : split_ignore_lines(text)) {
    if (auto added = builder.add_line(line); !added) {
      NOLU_WARN(kIgnoreLogTarget, "skipping malformed .noluignore rule", log::field("source", source),
                log::field("line", line), log::field("err", added.error().debug_string()));
    }
  }
}

std::shared_ptr<const Gitignore> build_global_ignore(std::string_view text) {
  GitignoreBuilder builder{std::string()};
  add_noluignore_lines(builder, text, kGlobalSource);
  add_noluignore_lines(builder, kGuardText, kGuardSource);
  return std::make_shared<const Gitignore>(std::move(builder).build());
}

std::shared_ptr<const Gitignore> load_global_ignore(const std::optional<std::string>& text) {
  std::shared_ptr<const Gitignore> global;
  if (text) global = build_global_ignore(*text);
  NOLU_INFO(kIgnoreLogTarget, "compiled global noluignore matcher", log::field("rule_count", rule_count(global.get())),
            log::field("enabled", global != nullptr));
  return global;
}

std::size_t rule_count(const Gitignore* rules) noexcept {
  return rules == nullptr ? 0 : rules->num_ignores() + rules->num_whitelists();
}

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  // One level at a time, the path first and then each parent (as a
  // directory), nearest first: at a level the rule sets of the directories
  // above it answer deepest first, then the global rules; the first level
  // any of them matches decides. So a whitelist for a parent directory
  // only keeps that directory from ignoring what is below it: the path's
  // own matches, in any rule set, still come first.
  const std::uint64_t depths = rule_depths_.load(std::memory_order_acquire);
  // One buffer per thread for the ancestor keys: no allocation per call
  // once it has grown to the deepest path seen.
  thread_local std::string key;
  std::string_view level = path;
  bool level_is_dir = is_dir;
  while (!level.empty()) {
    IgnoreMatch m = IgnoreMatch::None;
    if (depths != 0) {
      std::string_view dir = level;
      auto depth = static_cast<std::size_t>(std::count(level.begin(), level.end(), '/'));
      while (m == IgnoreMatch::None) {
        const auto slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
        if ((depths & depth_bit(depth)) != 0) {
          key.assign(dir);
          const std::string_view relative = dir.empty() ? level : level.substr(dir.size() + 1);
          m = rules_.read(key, [&](const Gitignore* rules) {
            return rules == nullptr ? IgnoreMatch::None : rules->matched(relative, level_is_dir);
          });
        }
        if (slash == std::string_view::npos) break;
        --depth;
      }
    }
    if (m == IgnoreMatch::None && global_ != nullptr) m = global_->matched(level, level_is_dir);
    if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    const auto slash = level.rfind('/');
    level = slash == std::string_view::npos ? std::string_view() : level.substr(0, slash);
    level_is_dir = true;
  }
  return false;
}

bool IgnoreTracker::is_probed(std::string_view dir) const { return probed_.contains(std::string(dir)); }

void IgnoreTracker::mark_probed(std::string_view dir) { probed_.insert(std::string(dir)); }

void IgnoreTracker::set_rules(std::string_view dir, std::string_view text) {
  GitignoreBuilder builder{std::string(dir)};
  for (const std::string_view line : split_ignore_lines(text)) (void)builder.add_line(line);
  const std::size_t depth = dir.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(dir.begin(), dir.end(), '/'));
  rule_depths_.fetch_or(depth_bit(depth), std::memory_order_release);
  rules_.insert(std::string(dir), std::move(builder).build());
  mark_probed(dir);
}

}  // namespace nolu::core
