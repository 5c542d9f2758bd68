#pragma once
// Regular expressions of grep, sed and [[ =~ ]] on RE2, which matches in
// linear time, so no pattern can hang a run. POSIX basic and extended
// syntax are translated to RE2's; what RE2 cannot do (back-references)
// fails to compile. Compile errors are ShellError::regex.
//
// Word boundaries (\b \B \< \>) are C.UTF-8's, which RE2's are not (they
// know ASCII's word characters, look at bytes, and read \< and \> as \b):
// a pattern with one is matched by LocaleNfa, a linear-time automaton over
// characters, on every text. RE2 still goes first, with the boundaries
// left out: where that finds no match there is none, and where it finds
// one the automaton starts there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locale_nfa.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/shell/error.hpp"

namespace re2 {
class RE2;
}

namespace nolu::shell::exec {

// Perl is RE2's own syntax (grep -P), without look-around or back-references.
enum class RegexSyntax : std::uint8_t { Basic, Extended, Fixed, Perl };

// Why a pattern did not compile: a fault GNU's tools find in it too
// (POSIX's words, "Unmatched [, [^, [:, [., or [="), or a pattern glibc
// takes that this implementation cannot run: a back-reference, an interval
// RE2 cannot hold, a pattern too large for the automaton of word
// boundaries. bash says nothing of the first kind; a refusal of the second
// must say why.
enum class RegexFault : std::uint8_t { Invalid, Unsupported };

struct RegexOptions {
  bool ignore_case = false;
  // ^ and $ match at line boundaries inside the text.
  bool multiline = false;
  // The whole text (-x) or whole words (-w) only.
  bool whole_line = false;
  // A whole word, as GNU grep takes it: the match has no word character
  // (alnum or '_') right before or after it, whatever it starts or ends with.
  bool whole_word = false;
  // The text is one record in which a newline is an ordinary character, as
  // in sed's pattern space: '.' and negated brackets match it, and only the
  // multiline option makes it a line boundary (then, as with glibc's
  // REG_NEWLINE, '.' and negated brackets do not match it; \n, \W and
  // [[:space:]] still do). Otherwise no match crosses a newline.
  bool newline_in_text = false;
  // Each byte is one character (Latin-1), as in the C locale: '.' matches
  // a byte, classes and case are ASCII's.
  bool bytes = false;
  // In UTF-8, the classes ([:alpha:], \w, \s, ...) take the characters
  // beyond ASCII the UTF-8 locale puts in them, and a range in brackets may
  // not end at such a character ("Invalid collation character"), as GNU
  // sed reads a pattern in C.UTF-8. Otherwise RE2's classes are ASCII's.
  bool utf8_classes = false;
  // Extended syntax, as GNU grep reads it: a '{' that starts no valid
  // interval is a literal character (sed and [[ =~ ]] reject it), and so is
  // a ')' that closes no group (sed rejects it).
  bool literal_brace = false;
  bool literal_close_paren = false;
  // As GNU grep reads a repetition where an expression starts (or after an
  // anchor that starts one): left out, with a warning; and a repetition of
  // an anchor makes it optional when it may match nothing. Otherwise (sed,
  // [[ =~ ]]) these are "Invalid preceding regular expression", except what
  // basic syntax reads literally where an expression starts.
  bool leading_repetition_ignored = false;
  // A repetition of a repetition repeats it ("a**", "a+?"), as GNU grep and
  // bash's regcomp read it; otherwise it is "Invalid preceding regular
  // expression".
  bool stacked_repetition = false;
  // GNU grep: a bracket expression that reads like a class without its
  // outer brackets ("[:space:]": a ':' first and last, something else
  // between, no class, range or equivalence inside) is an error, and \`
  // and \' anchor at the start and the end of each line (grep matches a
  // line at a time).
  bool confusing_brackets_error = false;
  bool line_text_anchors = false;
  // With ignore_case, in UTF-8 (POSIX and fixed syntax): case folds as GNU
  // grep and sed fold it in C.UTF-8 (a character matches those with its
  // towupper: dotless i with i, but not the Kelvin sign with k; a range
  // runs between the uppercases of its ends) rather than by RE2's Unicode
  // orbits. The translation writes each cased character with its
  // counterparts and RE2 matches case-sensitively.
  bool locale_case = false;
};

class Regex {
 public:
  // `context` prefixes the error text ("grep", "sed"); `fault`, when
  // given, hears which kind of error it is.
  [[nodiscard]] static Result<Regex, ShellError> compile(std::string_view pattern, RegexSyntax syntax,
                                                         RegexOptions options = {}, std::string_view context = {},
                                                         RegexFault* fault = nullptr);
  // Several alternatives (grep -e A -e B). What the translation warns of
  // goes to `warnings` when given ("* at start of expression").
  [[nodiscard]] static Result<Regex, ShellError> compile_any(const std::vector<std::string>& patterns,
                                                             RegexSyntax syntax, RegexOptions options,
                                                             std::string_view context,
                                                             std::vector<std::string>* warnings = nullptr,
                                                             RegexFault* fault = nullptr);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Whether `text` holds a match. `work` hears of the work of a search
  // that may be long (LocaleNfa's): its error (the deadline) ends the
  // search with that error. `utf8`: whether every byte of the text is
  // UTF-8, which matters where bytes_beside_words() says so.
  [[nodiscard]] Result<bool, ShellError> search(std::string_view text, const SearchWork& work,
                                                bool utf8 = true) const;
  // The first match starting at or after `from`: groups[0] is the match,
  // groups[i] the i-th group (empty view with null data when it did not
  // take part). False when there is none.
  [[nodiscard]] Result<bool, ShellError> find(std::string_view text, std::size_t from,
                                              std::vector<std::string_view>& groups, const SearchWork& work,
                                              bool utf8 = true) const;
  // Whether a search must be told if its text is all UTF-8: a whole word
  // (grep -w) in UTF-8, beside which a byte that is no UTF-8 is no word
  // character, as GNU grep reads it; RE2 matches no such byte, so a text
  // holding one is searched by the automaton.
  [[nodiscard]] bool bytes_beside_words() const noexcept { return nfa_for_bytes_; }
  [[nodiscard]] int group_count() const;
  // Whether a search of `text` may take long (LocaleNfa's, over much text
  // with a large pattern: tens of milliseconds or more), so that it is
  // better run on the blocking pool (Executor::run_blocking).
  [[nodiscard]] bool may_be_long(std::string_view text) const noexcept;

  // With utf8_classes, a character of `text` this pattern cannot match as
  // the UTF-8 locale would, because C.UTF-8 could not be loaded (see
  // class_known): one where a class or \w meets it or case is folded, or a
  // character beyond ASCII next to a word boundary. `boundary` says which.
  // nullopt when every character is decided (always without
  // utf8_classes, and wherever C.UTF-8 is there).
  struct Undecided {
    char32_t c;
    bool boundary;
  };
  [[nodiscard]] std::optional<Undecided> undecided(std::string_view text) const;
  // What a tool says when it refuses a text for `u` (without the tool's
  // name).
  [[nodiscard]] static std::string undecided_message(const Undecided& u);

  // Where a search goes on after an empty match at text[at]: the next
  // byte, or with utf8_classes, as glibc in UTF-8, the next character when
  // the pattern has what glibc matches only character by character.
  [[nodiscard]] std::size_t step_after_empty(std::string_view text, std::size_t at) const;

 private:
  explicit Regex(std::unique_ptr<re2::RE2> re);
  // RE2's search (see find).
  [[nodiscard]] bool find_re2(std::string_view text, std::size_t from, std::vector<std::string_view>& groups) const;
  // Where a match of a pattern with word boundaries may start, at or after
  // `from`: where RE2 finds one of the pattern without them (none starts
  // before), and where that one ends; nullopt when RE2 finds none, so
  // neither does the pattern. What RE2 read is reported to `work`.
  [[nodiscard]] Result<std::optional<NextStart>, ShellError> first_candidate(std::string_view text, std::size_t from,
                                                                            const SearchWork& work) const;
  // LocaleNfa's search over grep's lines, one candidate line at a time.
  [[nodiscard]] Result<bool, ShellError> find_in_lines(std::string_view text, std::size_t from,
                                                       std::vector<std::string_view>& groups,
                                                       const SearchWork& work) const;
  // The same within the line of `candidate` (whole-line and whole-word
  // rules included), from the candidate's start; when it holds no match,
  // `line_end` is where that line ends.
  [[nodiscard]] Result<bool, ShellError> find_in_line(std::string_view text, NextStart candidate,
                                                      std::vector<std::string_view>& groups, const SearchWork& work,
                                                      std::size_t& line_end) const;
  std::unique_ptr<re2::RE2> re_;
  // With utf8_classes and word boundaries (POSIX syntax): the automaton
  // that decides every match, and RE2's pattern without the boundaries,
  // which finds where one may start.
  std::unique_ptr<LocaleNfa> nfa_;
  std::unique_ptr<re2::RE2> candidates_;
  // The automaton is there for texts with a byte that is no UTF-8 only
  // (see bytes_beside_words); RE2 searches the others.
  bool nfa_for_bytes_ = false;
  // The text is one record (sed, [[ =~ ]]) rather than lines (grep).
  bool record_ = false;
  bool whole_line_ = false;
  bool locale_classes_ = false;
  bool folds_case_ = false;
  bool word_boundaries_ = false;
  bool steps_by_char_ = false;
  // The pattern is wrapped in what stands before and after a whole word
  // (grep -w): its own match is group 1, and a search from inside a text
  // starts a character early so that character may stand before it.
  bool word_wrapped_ = false;
  // The wrapped pattern with a non-word character always before it, tried
  // where that character is the one before the search's start: a match
  // right after the last one ("-" twice in "--").
  std::unique_ptr<re2::RE2> after_non_word_;
};

// What a translation found beside the pattern: warnings, and the parts whose
// meaning rests on the classes of the text's characters.
struct TranslationNotes {
  std::vector<std::string> warnings;
  bool locale_classes = false;   // [:alpha:] and the other classes, \w \W \s \S
  bool word_boundaries = false;  // \b \B \< \>
  // What glibc cannot match byte by byte in UTF-8: a bracket with a class,
  // a range, a negation or a character beyond ASCII, \w \W \s \S, word
  // boundaries (and case folding). Other patterns it runs over bytes, so
  // a search after an empty match goes on at the next byte.
  bool char_steps = false;
  // The largest count of an interval ({n}, {m,n}).
  int largest_count = 0;
};

// How a translation writes the word boundaries: as RE2 reads them (\< and
// \> as \b), as LocaleNfa reads them (\< and \> kept), or left out (RE2
// then matches wherever the pattern could, and elsewhere too).
enum class Boundaries : std::uint8_t { Re2, Kept, Dropped };

// The RE2 text of a POSIX pattern, or what is wrong with it, as GNU grep
// words it ("Unmatched [, [^, [:, [., or [="). `text_anchors`: GNU's \` and
// \' anchor at the start and the end of the whole text. What else it finds
// goes to `notes` when given.
[[nodiscard]] Result<std::string, std::string_view> posix_to_re2(std::string_view pattern, RegexSyntax syntax,
                                                                 const RegexOptions& options = {},
                                                                 bool text_anchors = false,
                                                                 TranslationNotes* notes = nullptr,
                                                                 Boundaries boundaries = Boundaries::Re2);

}  // namespace nolu::shell::exec
