/*
 * Turns the lines of an ignore text into rules and decides which rule governs a path. Lines pass
 * one by one through the builder, which strips the gitignore markers into flags and compiles what
 * remains as a glob. Building then sorts the rule indices into two hash indexes for literal globs
 * and one list for the others, each in descending order. A lookup takes the highest matching index
 * from the three, and the path decision repeats that lookup for parent directories until one
 * answers.
 */
#include "ignore_tracker/gitignore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace nolu::core {

namespace {

// Drops trailing spaces unless the first of them is escaped; a line ending
// in a lone "\" is left as it is (it is then rejected as unpaired).
std::string_view trim_trailing_spaces(std::string_view line) {
  // Start of the current run of unescaped spaces, or npos after any other character; only a run
  // reaching the end is cut.
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
      continue;
    }
    // Skips the escaped character, so an escaped space never starts a run: in "a\" followed by two
    // spaces, the first stays and the second is cut.
    if (line[i] == '\\' && ++i == line.size()) return line;
    cut = std::string_view::npos;
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

void append_escaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative, and UTF-8
        // text would come out as escapes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string PatternError::debug_string() const {
  std::string out = "PatternError { line: \"";
  append_escaped(out, line);
  out += "\", reason: \"";
  append_escaped(out, reason);
  out += "\" }";
  return out;
}

Result<void, PatternError> GitignoreBuilder::add_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  if (std::memchr(line.data(), '\0', line.size()) != nullptr)
    return make_unexpected(PatternError{std::string(line), "pattern contains a NUL byte"});
  std::string_view pattern = trim_trailing_spaces(line);
  // The markers come off in a fixed order. Trailing spaces went first, so a "/" before them still
  // counts as the last character.
  const bool whitelist = !pattern.empty() && pattern.front() == '!';
  if (whitelist) pattern.remove_prefix(1);
  const bool dir_only = !pattern.empty() && pattern.back() == '/';
  if (dir_only) pattern.remove_suffix(1);
  // "", "!", "/" and "!/" name nothing.
  if (pattern.empty()) return {};
  // Tested after the trailing "/" is gone and before the leading one is: "build/" matches by name
  // at any depth, while "/build" stays tied to the root.
  const bool base_name = pattern.find('/') == std::string_view::npos;
  if (!base_name && pattern.front() == '/') pattern.remove_prefix(1);

  auto glob = Glob::compile(pattern);
  if (!glob) return make_unexpected(PatternError{std::string(line), std::move(glob).error()});
  auto& rules = set_.rules_;
  rules.push_back(Gitignore::Rule{std::move(*glob), whitelist, dir_only, base_name});
  ++(whitelist ? set_.num_whitelists_ : set_.num_ignores_);
  return {};
}

Gitignore GitignoreBuilder::build() && {
  Gitignore set = std::move(set_);
  // Walks from the last rule down so that each index list comes out descending, which both lookups
  // rely on to stop at their first hit.
  for (std::size_t i = set.rules_.size(); i-- > 0;) {
    const auto& rule = set.rules_[i];
    const auto index = static_cast<std::uint32_t>(i);
    if (!rule.glob.is_literal()) {
      set.others_.push_back(index);
    } else {
      (rule.base_name ? set.literal_names_ : set.literal_paths_).add(rule.glob.literal(), index);
    }
  }
  return set;
}

namespace {

// The filter bit of a text: its length and end bytes, mixed.
std::size_t filter_bit(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto front = static_cast<unsigned char>(text.front());
  const auto back = static_cast<unsigned char>(text.back());
  const std::uint32_t mixed = (static_cast<std::uint32_t>(text.size()) * 0x9e3779b1u) ^ (front * 0x85ebca6bu) ^
                              (back * 0xc2b2ae35u);
  // The top 10 bits of the mix, 0 to 1023, one for each bit of the 16 filter words.
  return (mixed >> 22) & 1023;
}

}  // namespace

void Gitignore::LiteralIndex::add(const std::string& text, std::uint32_t index) {
  rules[text].push_back(index);
  const std::size_t bit = filter_bit(text);
  filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

std::int64_t Gitignore::LiteralIndex::best(std::string_view text, const std::vector<Rule>& all, bool is_dir) const {
  const std::size_t bit = filter_bit(text);
  // A clear bit proves the text absent; a set one may come from another text, so the map still
  // decides.
  if (((filter[bit / 64] >> (bit % 64)) & 1) == 0) return -1;
  const auto it = rules.find(text);
  if (it == rules.end()) return -1;
  for (const std::uint32_t i : it->second)
    if (is_dir || !all[i].dir_only) return i;
  return -1;
}

IgnoreMatch Gitignore::matched(std::string_view relative, bool is_dir) const {
  const std::string_view name = last_component(relative);
  std::int64_t best =
      std::max(literal_names_.best(name, rules_, is_dir), literal_paths_.best(relative, rules_, is_dir));
  for (const std::uint32_t i : others_) {
    // Indices only fall from here, so no remaining rule can beat the literal match. With best at
    // 5, a glob at 7 is tried and one at 3 ends the loop.
    if (static_cast<std::int64_t>(i) <= best) break;
    const Rule& rule = rules_[i];
    if (rule.dir_only && !is_dir) continue;
    if (rule.glob.matches(rule.base_name ? name : relative)) {
      best = i;
      break;
    }
  }
  if (best < 0) return IgnoreMatch::None;
  return rules_[static_cast<std::size_t>(best)].whitelist ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

IgnoreMatch Gitignore::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  if (!root_.empty()) {
    // The size test comes first, keeping the index in range. The "/" test keeps "srcs/a" out of
    // root "src".
    if (path.size() <= root_.size() || path[root_.size()] != '/' || path.substr(0, root_.size()) != root_)
      return IgnoreMatch::None;
    path.remove_prefix(root_.size() + 1);
  }
  if (path.empty()) return IgnoreMatch::None;
  if (const auto m = matched(path, is_dir); m != IgnoreMatch::None) return m;
  for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
    path = path.substr(0, slash);
    // Parents are tested as directories, so the rule "build/" covers "build/a.o" through "build".
    if (const auto m = matched(path, true); m != IgnoreMatch::None) return m;
  }
  return IgnoreMatch::None;
}

}  // namespace nolu::core
