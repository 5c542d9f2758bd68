// The shell's characters against the C library's C.UTF-8 over every
// character: what grep's classes, \w, \s and -w select, and what sed's \U
// and bash's ${x,,} make of each, line by line, against iswctype_l,
// towupper_l and towlower_l.
#include <gtest/gtest.h>
#include <locale.h>
#include <regex.h>
#include <wctype.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nolu/shell/escape.hpp"
#include "shell_test_util.hpp"

namespace nolu::shell::testing {
namespace {

constexpr std::array<const char*, 12> kClasses = {"alpha", "alnum", "upper", "lower", "punct",  "graph",
                                                  "print", "space", "blank", "cntrl", "digit", "xdigit"};
constexpr std::size_t kAlpha = 0, kAlnum = 1, kSpace = 7;

// Every character but the newline, one a line, up to U+10FFFF (surrogates
// are none), with the C library's answers for each.
struct EveryCharacter {
  locale_t utf8 = nullptr;
  std::vector<char32_t> chars;
  std::string text;
  std::vector<std::size_t> starts;      // where each line starts in `text`
  std::vector<std::uint16_t> classes;  // bit k: in kClasses[k]

  EveryCharacter() {
    utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return;
    std::array<wctype_t, kClasses.size()> types{};
    for (std::size_t k = 0; k < kClasses.size(); ++k) types[k] = wctype_l(kClasses[k], utf8);
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
      if (c == '\n' || (c >= 0xD800 && c <= 0xDFFF)) continue;
      chars.push_back(c);
      starts.push_back(text.size());
      append_utf8(text, static_cast<std::uint32_t>(c));
      text += '\n';
      std::uint16_t bits = 0;
      for (std::size_t k = 0; k < kClasses.size(); ++k)
        if (iswctype_l(static_cast<wint_t>(c), types[k], utf8) != 0) bits |= static_cast<std::uint16_t>(1u << k);
      classes.push_back(bits);
    }
    starts.push_back(text.size());
  }
  ~EveryCharacter() {
    if (utf8) freelocale(utf8);
  }

  // The lines of the members of kClasses[k].
  [[nodiscard]] std::string members(std::size_t k) const {
    return lines([&](std::size_t i) { return (classes[i] >> k) & 1; });
  }
  // The lines of the characters `keep` keeps (by index), after `prefix`.
  template <class Keep>
  [[nodiscard]] std::string lines(Keep keep, std::string_view prefix = {}) const {
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (!keep(i)) continue;
      out += prefix;
      out.append(text, starts[i], starts[i + 1] - starts[i]);
    }
    return out;
  }
  // Each character mapped by `map`, one a line.
  template <class Map>
  [[nodiscard]] std::string mapped(Map map) const {
    std::string out;
    for (char32_t c : chars) {
      append_utf8(out, static_cast<std::uint32_t>(map(c)));
      out += '\n';
    }
    return out;
  }
};

class Locale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { every_ = new EveryCharacter(); }
  static void TearDownTestSuite() {
    delete every_;
    every_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(every_->utf8, nullptr) << "C.UTF-8 ships with the C library on Debian 12"; }

  // Standard output of `script` in /w, which holds every character in
  // `all`; the script must succeed.
  static std::string run_over_all(const std::string& script) {
    auto fs = std::make_shared<MemoryFs>();
    fs->add_dir("/w");
    fs->add_file("/w/all", every_->text);
    auto interp = InterpreterBuilder().filesystem(fs).cwd("/w").build();
    Outcome o = run(interp, script);
    EXPECT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }

  static EveryCharacter* every_;
};

EveryCharacter* Locale::every_ = nullptr;

// Outputs are compared as a whole: a mismatch would print megabytes.
TEST_F(Locale, GrepSelectsTheMembersOfEachClass) {
  const EveryCharacter& e = *every_;
  for (std::size_t k = 0; k < kClasses.size(); ++k) {
    SCOPED_TRACE(kClasses[k]);
    EXPECT_TRUE(run_over_all(fmt::format("grep '[[:{}:]]' all", kClasses[k])) == e.members(k));
  }
  EXPECT_TRUE(run_over_all("grep -v '[^[:alpha:]]' all") == e.members(kAlpha));
  EXPECT_TRUE(run_over_all(R"(grep '\s' all)") == e.members(kSpace));
  const auto word = [&](std::size_t i) { return e.chars[i] == '_' || ((e.classes[i] >> kAlnum) & 1); };
  EXPECT_TRUE(run_over_all(R"(grep '\w' all)") == e.lines(word));
  // A whole word has no word character beside it.
  EXPECT_TRUE(run_over_all("sed 's/^/x/' all | grep -w x") == e.lines([&](std::size_t i) { return !word(i); }, "x"));
}

TEST_F(Locale, SedAndBashMapCaseAsTheCLibrary) {
  const EveryCharacter& e = *every_;
  EXPECT_TRUE(run_over_all(R"(sed 's/.*/\U&/' all)") == e.mapped([&](char32_t c) { return towupper_l(c, e.utf8); }));
  EXPECT_TRUE(run_over_all(R"(x=$(cat all); printf '%s\n' "${x,,}")") ==
              e.mapped([&](char32_t c) { return towlower_l(c, e.utf8); }));
}

// Run by the test below in a process of its own: a program that set glibc's
// process-wide regex syntax runs word boundaries over text beyond ASCII
// through grep, sed and [[ =~ ]], then reports the syntax it reads.
TEST(RegexStateChild, RunsBoundarySearches) {
  if (!std::getenv("NOLU_SHELL_REGEX_STATE_CHILD")) GTEST_SKIP() << "runs as the child of RegexState.*";
  re_syntax_options = 0x1234;
  auto interp = make_interpreter();
  Outcome o = run(interp,
                  "printf 'é x\\nxé\\n' > f; grep -c '\\bx' f; grep -o 'é\\>' f; sed 's/\\Bé/E/' f;"
                  " r='\\<x'; [[ 'é x' =~ $r ]]; echo $?");
  const bool answered = o.out == "2\né\né\né x\nxE\n0\n";
  std::printf("\nREPORT:%lx:%s\n", static_cast<unsigned long>(re_syntax_options), answered ? "ok" : o.out.c_str());
  std::fflush(stdout);
}

TEST(RegexState, BoundarySearchesLeaveTheProcessRegexSyntaxAsItWas) {
  const std::string out = run_test_child("RegexStateChild.RunsBoundarySearches", {"NOLU_SHELL_REGEX_STATE_CHILD=1"});
  EXPECT_NE(out.find("REPORT:1234:ok\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace nolu::shell::testing
