#include "locale_regex.hpp"

#include <locale.h>
#include <regex.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "nolu/shell/locale.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec {

namespace {

// C.UTF-8 for the whole process, made once; null when it cannot be loaded.
locale_t c_utf8_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Makes C.UTF-8 this thread's locale for its lifetime: glibc's matcher
// reads the locale when it compiles (multibyte, collation) and when it
// matches (which characters are word characters). The process's global
// locale is untouched.
class CUtf8Scope {
 public:
  explicit CUtf8Scope(locale_t locale) : old_(uselocale(locale)) {}
  ~CUtf8Scope() { uselocale(old_); }
  CUtf8Scope(const CUtf8Scope&) = delete;
  CUtf8Scope& operator=(const CUtf8Scope&) = delete;

 private:
  locale_t old_;
};

// re_compile_pattern takes its syntax from a process-wide variable.
std::mutex& syntax_mutex() {
  static std::mutex mu;
  return mu;
}

reg_syntax_t syntax_for(const LocaleRegex::Options& o) {
  reg_syntax_t syntax = 0;
  if (o.tool == LocaleRegex::Tool::Grep) {
    syntax = o.extended ? RE_SYNTAX_EGREP : RE_SYNTAX_GREP;
  } else {
    // A record may hold NUL bytes, which '.' matches as any character.
    syntax = (o.extended ? RE_SYNTAX_POSIX_EXTENDED : RE_SYNTAX_POSIX_BASIC) & ~RE_DOT_NOT_NULL;
    if (o.multiline) {
      // A newline ends a line: '.' and negated brackets do not match it.
      syntax &= ~RE_DOT_NEWLINE;
      syntax |= RE_HAT_LISTS_NOT_NEWLINE;
    }
  }
  if (o.ignore_case) syntax |= RE_ICASE;
  return syntax;
}

}  // namespace

struct LocaleRegex::Impl {
  locale_t locale = nullptr;
  // The compiled pattern and the registers glibc fills (it allocates them
  // on the first search and grows them after). Both change on every
  // search, hence the mutex.
  mutable std::mutex mu;
  mutable re_pattern_buffer buffer{};
  mutable re_registers regs{};

  ~Impl() {
    regfree(&buffer);  // the fastmap and the translation table too
    std::free(regs.start);
    std::free(regs.end);
  }

  // Requires mu held.
  void fill(std::string_view text, std::size_t count, std::vector<std::string_view>& groups) const {
    groups.assign(count, std::string_view());
    for (std::size_t i = 0; i < count && i < regs.num_regs; ++i) {
      if (regs.start[i] < 0 || regs.end[i] < regs.start[i]) continue;
      groups[i] = text.substr(static_cast<std::size_t>(regs.start[i]),
                              static_cast<std::size_t>(regs.end[i] - regs.start[i]));
    }
  }
};

LocaleRegex::LocaleRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocaleRegex::~LocaleRegex() = default;

std::unique_ptr<LocaleRegex> LocaleRegex::compile(const std::vector<std::string>& patterns, const Options& options) {
  const locale_t locale = c_utf8_locale();
  if (locale == nullptr || patterns.empty()) return nullptr;
  if (options.tool == Tool::Sed && patterns.size() != 1) return nullptr;
  // GNU grep's syntax reads a newline as an alternation: its patterns are
  // alternatives.
  std::string joined;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += patterns[i];
  }
  auto impl = std::make_unique<Impl>();
  impl->locale = locale;
  impl->buffer.fastmap = static_cast<char*>(std::malloc(256));
  if (impl->buffer.fastmap == nullptr) return nullptr;
  const char* error = nullptr;
  {
    CUtf8Scope scope(locale);
    std::lock_guard lock(syntax_mutex());
    re_syntax_options = syntax_for(options);
    error = re_compile_pattern(joined.data(), joined.size(), &impl->buffer);
  }
  if (error != nullptr) return nullptr;
  // A line's start and end are anchors inside a record only with sed's M.
  impl->buffer.newline_anchor = options.tool == Tool::Sed && options.multiline ? 1 : 0;
  return std::unique_ptr<LocaleRegex>(new LocaleRegex(std::move(impl)));
}

std::optional<bool> LocaleRegex::search(std::string_view text, std::size_t from, std::size_t count,
                                        std::vector<std::string_view>& groups) const {
  if (text.size() > static_cast<std::size_t>(INT_MAX) || from > text.size()) return std::nullopt;
  const auto size = static_cast<regoff_t>(text.size());
  const auto start = static_cast<regoff_t>(from);
  std::lock_guard lock(impl_->mu);
  CUtf8Scope scope(impl_->locale);
  const regoff_t at = re_search(&impl_->buffer, text.data(), size, start, size - start, &impl_->regs);
  if (at == -1) return false;
  if (at < 0) return std::nullopt;
  impl_->fill(text, count, groups);
  return true;
}

std::optional<long> LocaleRegex::match_at(std::string_view text, std::size_t at, std::size_t end, bool end_is_cut,
                                          std::size_t count, std::vector<std::string_view>& groups) const {
  if (end > text.size() || end > static_cast<std::size_t>(INT_MAX) || at > end) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  CUtf8Scope scope(impl_->locale);
  impl_->buffer.not_eol = end_is_cut ? 1 : 0;
  const regoff_t length = re_match(&impl_->buffer, text.data(), static_cast<regoff_t>(end),
                                   static_cast<regoff_t>(at), &impl_->regs);
  impl_->buffer.not_eol = 0;
  if (length == -1) return -1L;
  if (length < 0) return std::nullopt;
  impl_->fill(text, count, groups);
  return static_cast<long>(length);
}

bool has_word_beyond_ascii(std::string_view text) noexcept { return first_word_beyond_ascii(text).has_value(); }

std::optional<char32_t> first_word_beyond_ascii(std::string_view text) noexcept {
  return first_beyond_ascii(text, [](char32_t c) { return !class_known(c) || in_class(c, CharClass::Alnum); });
}

}  // namespace nolu::shell::exec
