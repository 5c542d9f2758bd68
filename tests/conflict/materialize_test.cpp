// The rendering of conflicted files, byte for byte: one table of term sets
// and the exact text each must give, then the count rule.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "conflict/conflict.hpp"

namespace nolu::core::conflict {
namespace {

// Each term is built from the string's iterator range, so a NUL or a byte above 0x7f goes through
// unchanged. An empty string gives an empty term, which still counts as a term.
std::vector<std::vector<std::uint8_t>> bytes_of(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const std::string& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

// Folds both outcomes into one string: a refused count becomes text starting with "error: ", so it
// shows up in a failed comparison and an error result is never dereferenced.
std::string render(const std::vector<std::string>& adds, const std::vector<std::string>& removes) {
  auto r = materialize_conflict(bytes_of(adds), bytes_of(removes));
  if (!r) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

// The adds are the sides and the removes the bases, in the order the output numbers them. In the
// expected texts a side and an equal base cancel out: sides X, b, X against bases b, b leave X, X
// over b and give X, while X, Y, q against q, q leave X, Y over q and conflict. A conflicting
// block still prints every term, the cancelled ones included.
struct Case {
  const char* name;
  std::vector<std::string> adds;
  std::vector<std::string> removes;
  std::string expected;
};

// A two-sided block around one conflicting line, with marker length L and
// line ending E.
std::string block2(const std::string& s1, const std::string& base, const std::string& s2, std::size_t L = 7,
                   const std::string& E = "\n") {
  // The three contents are inserted as given, so each must bring its own line ending, also when E
  // is CRLF. The titles are fixed at 1 of 1 without the missing-newline suffix, so cases with more
  // blocks, more sides or an unterminated term spell out their whole text.
  return std::string(L, '<') + " conflict 1 of 1" + E + std::string(L, '+') + " side #1" + E + s1 +
         std::string(L, '-') + " base" + E + base + std::string(L, '+') + " side #2" + E + s2 + std::string(L, '>') +
         " conflict 1 of 1 ends" + E;
}

// The marker lengths here all fit one rule: the longest counted run of marker characters in any
// term plus 4, but at least 7. Runs of 7, 9 and 10 give 11, 13 and 14; a run of 3 gives 7. A run
// in a line that resolves cleanly counts as well. Strings with a NUL pass an explicit length,
// because construction from a bare literal would stop at the NUL, and the \x00 before b is a
// literal of its own because b is a hex digit and would join the escape.
const std::vector<Case> kCases = {
    {"worked example: two sides",
     {"a\nX\nc\n", "a\nY\nc\n"},
     {"a\nb\nc\n"},
     "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base\nb\n+++++++ side #2\nY\n"
     ">>>>>>> conflict 1 of 1 ends\nc\n"},
    {"worked example: missing final newline",
     {"y", "z\n"},
     {"x\n"},
     "<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\ny\n------- base\nx\n\n+++++++ side #2\n"
     "z\n\n>>>>>>> conflict 1 of 1 ends"},
    {"one add, no removes: returned unchanged, markers and all",
     {"<<<<<<< a\n=======\nb\r\nno newline"},
     {},
     "<<<<<<< a\n=======\nb\r\nno newline"},
    {"one add, empty", {""}, {}, ""},
    {"sides identical, base different: that side", {"a\nX\nc\n", "a\nX\nc\n"}, {"a\nb\nc\n"}, "a\nX\nc\n"},
    {"side 1 equal to the base: side 2", {"a\nb\nc\n", "a\nY\nc\n"}, {"a\nb\nc\n"}, "a\nY\nc\n"},
    {"side 2 equal to the base: side 1", {"a\nX\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n"}, "a\nX\nc\n"},
    {"all regions resolve though the terms differ, no newline added",
     {"A\nb\nc\nd", "a\nb\nc\nD"},
     {"a\nb\nc\nd"},
     "A\nb\nc\nD"},
    {"both sides insert the same lines at one place", {"a\nN\nb\n", "a\nN\nb\nZ\n"}, {"a\nb\n"}, "a\nN\nb\nZ\n"},
    {"seven = outside the conflicting region: markers of 11",
     {"=======\na\nX\n", "=======\na\nY\n"},
     {"=======\na\nb\n"},
     "=======\na\n" + block2("X\n", "b\n", "Y\n", 11)},
    {"seven = in one term only, last line without newline: markers of 11",
     {"a\nX\n", "a\nY\n"},
     {"a\nb\n======="},
     "a\n" + std::string(11, '<') + " conflict 1 of 1\n" + std::string(11, '+') + " side #1\nX\n\n" +
         std::string(11, '-') + " base (no terminating newline)\nb\n=======\n" + std::string(11, '+') +
         " side #2\nY\n\n" + std::string(11, '>') + " conflict 1 of 1 ends"},
    {"--- a/x (run 3): markers stay 7",
     {"--- a/x\nX\n", "--- a/x\nY\n"},
     {"--- a/x\nb\n"},
     "--- a/x\n" + block2("X\n", "b\n", "Y\n")},
    {"ten = : markers of 14",
     {"a\nX\n", "a\nY\n"},
     {"==========\na\nb\n"},
     // The first line is deleted on both sides: resolved.
     "a\n" + block2("X\n", "b\n", "Y\n", 14)},
    {"run followed by a letter or by another marker character does not count",
     {"--------x\nX\n", "<<<<<<<<>\nY\n"},
     {"--------x\n<<<<<<<<>\nb\n"},
     block2("--------x\nX\n", "--------x\n<<<<<<<<>\nb\n", "<<<<<<<<>\nY\n")},
    {"runs ended by a tab, a form feed and \\r count",
     {"a\n+++++\tx\nX\n", "a\nY\n%%%%%%%%%\f\n"},
     {"a\n||||||\r\nb\n"},
     "a\n" + block2("+++++\tx\nX\n", "||||||\r\nb\n", "Y\n%%%%%%%%%\f\n", 13)},
    {"all terms CRLF: marker lines end with CRLF",
     {"a\r\nX\r\nc\r\n", "a\r\nY\r\nc\r\n"},
     {"a\r\nb\r\nc\r\n"},
     "a\r\n" + block2("X\r\n", "b\r\n", "Y\r\n", 7, "\r\n") + "c\r\n"},
    {"CRLF and LF first lines: marker lines end with LF",
     {"a\r\nX\r\nc\r\n", "a\nY\nc\n"},
     {"a\r\nb\nc\n"},
     block2("a\r\nX\r\nc\r\n", "a\r\nb\nc\n", "a\nY\nc\n")},
    {"a first line that is only \\n is not CRLF",
     {"\nX\r\n", "\r\nY\r\n"},
     {"\r\nb\r\n"},
     block2("\nX\r\n", "\r\nb\r\n", "\r\nY\r\n")},
    {"no term holds a \\n: E is \\n",
     {"y", "z"},
     {"x"},
     "<<<<<<< conflict 1 of 1\n+++++++ side #1 (no terminating newline)\ny\n"
     "------- base (no terminating newline)\nx\n+++++++ side #2 (no terminating newline)\nz\n"
     ">>>>>>> conflict 1 of 1 ends"},
    {"CRLF terms, one lacking a final newline: CRLF appended",
     {"a\r\nX", "a\r\nY\r\n"},
     {"a\r\nb\r\n"},
     "a\r\n<<<<<<< conflict 1 of 1\r\n+++++++ side #1 (no terminating newline)\r\nX\r\n------- base\r\nb\r\n\r\n"
     "+++++++ side #2\r\nY\r\n\r\n>>>>>>> conflict 1 of 1 ends"},
    {"three sides, two bases",
     {"a\nX\nc\n", "a\nY\nc\n", "a\nZ\nc\n"},
     {"a\nb\nc\n", "a\nB\nc\n"},
     "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base #1\nb\n+++++++ side #2\nY\n"
     "------- base #2\nB\n+++++++ side #3\nZ\n>>>>>>> conflict 1 of 1 ends\nc\n"},
    {"three sides: all sides made one change from equal bases, resolved",
     {"a\nX\n", "a\nX\n", "a\nX\n"},
     {"a\nb\n", "a\nb\n"},
     "a\nX\n"},
    {"three sides: one change from two different bases still conflicts (three contents left)",
     {"a\nX\n", "a\nX\n", "a\nX\n"},
     {"a\nb\n", "a\nB\n"},
     "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base #1\nb\n+++++++ side #2\nX\n"
     "------- base #2\nB\n+++++++ side #3\nX\n>>>>>>> conflict 1 of 1 ends\n"},
    {"three sides: a side and a base agree, the others' change wins",
     {"a\nX\n", "a\nb\n", "a\nX\n"},
     {"a\nb\n", "a\nb\n"},
     "a\nX\n"},
    {"three sides: two changes against two bases conflict",
     {"X\n", "Y\n", "q\n"},
     {"q\n", "q\n"},
     "<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base #1\nq\n+++++++ side #2\nY\n"
     "------- base #2\nq\n+++++++ side #3\nq\n>>>>>>> conflict 1 of 1 ends\n"},
    {"three conflicting regions",
     {"1\nA\n2\nB\n3\nC\n4\n", "1\nD\n2\nE\n3\nF\n4\n"},
     {"1\na\n2\nb\n3\nc\n4\n"},
     "1\n<<<<<<< conflict 1 of 3\n+++++++ side #1\nA\n------- base\na\n+++++++ side #2\nD\n"
     ">>>>>>> conflict 1 of 3 ends\n2\n"
     "<<<<<<< conflict 2 of 3\n+++++++ side #1\nB\n------- base\nb\n+++++++ side #2\nE\n"
     ">>>>>>> conflict 2 of 3 ends\n3\n"
     "<<<<<<< conflict 3 of 3\n+++++++ side #1\nC\n------- base\nc\n+++++++ side #2\nF\n"
     ">>>>>>> conflict 3 of 3 ends\n4\n"},
    {"empty side, other terms end with \\n: no suffix, content nothing, end line gets E",
     {"a\nc\n", "a\nY\nc\n"},
     {"a\nb\nc\n"},
     "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\n------- base\nb\n+++++++ side #2\nY\n"
     ">>>>>>> conflict 1 of 1 ends\nc\n"},
    {"empty side where another term lacks a final newline: written as one E",
     {"a\n", "a\nc"},
     {"a\nb"},
     "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\n\n------- base (no terminating newline)\nb\n"
     "+++++++ side #2 (no terminating newline)\nc\n>>>>>>> conflict 1 of 1 ends"},
    {"adjacent changes on the two sides form one region",
     {"a\nX\nc\nd\n", "a\nb\nY\nd\n"},
     {"a\nb\nc\nd\n"},
     "a\n" + block2("X\nc\n", "b\nc\n", "b\nY\n") + "d\n"},
    {"changes one unchanged line apart stay separate and resolve",
     {"X\nb\nc\n", "a\nb\nY\n"},
     {"a\nb\nc\n"},
     "X\nb\nY\n"},
    {"lines differing only in their ending are different lines",
     {"a\r\nb\n", "a\nb\n"},
     {"a\nb\n"},
     "a\r\nb\n"},
    {"bytes that are not UTF-8 pass through",
     {std::string("\xff\xfe\n\x00X\n", 6), std::string("\xff\xfe\n\x00Y\n", 6)},
     {std::string("\xff\xfe\n\x00" "b\n", 6)},
     "\xff\xfe\n" + block2(std::string("\x00X\n", 3), std::string("\x00" "b\n", 3), std::string("\x00Y\n", 3))},
};

TEST(MaterializeConflict, RendersEveryCaseByteForByte) {
  for (const Case& c : kCases) {
    EXPECT_EQ(render(c.adds, c.removes), c.expected) << c.name;
  }
}

// A source-like file of 3000 lines (every fifth a lone "}", every seventh
// blank), so the diff must anchor on rare lines among common ones. Side 1
// edits lines 7 mod 100, side 2 lines 60 mod 100: far apart, they merge
// cleanly. Lines 50 mod 500 are edited on both sides, differently: exactly
// those become conflicts, numbered in file order.
TEST(MaterializeConflict, LargeFileMergesSeparatedEditsAndNumbersConflicts) {
  std::vector<std::string> base;
  for (int i = 0; i < 3000; ++i) {
    base.push_back(i % 5 == 0 ? "}\n" : i % 7 == 0 ? "\n" : "  stmt(" + std::to_string(i) + ");\n");
  }
  std::vector<std::string> side1 = base, side2 = base, merged = base;
  for (int i = 0; i < 3000; ++i) {
    if (i % 100 == 7) side1[i] = merged[i] = "  one(" + std::to_string(i) + ");\n";
    if (i % 100 == 60) side2[i] = merged[i] = "  two(" + std::to_string(i) + ");\n";
  }
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  };
  // Has to run before the loop below, which overwrites lines of side1 and side2 with the
  // conflicting edits.
  EXPECT_EQ(render({join(side1), join(side2)}, {join(base)}), join(merged));

  std::string expected;
  int k = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 500 == 50) {
      side1[i] = "  left(" + std::to_string(i) + ");\n";
      side2[i] = "  right(" + std::to_string(i) + ");\n";
      const std::string title = "conflict " + std::to_string(++k) + " of 6";
      expected += "<<<<<<< " + title + "\n+++++++ side #1\n" + side1[i] + "------- base\n" + base[i] +
                  "+++++++ side #2\n" + side2[i] + ">>>>>>> " + title + " ends\n";
    } else {
      expected += merged[i];
    }
  }
  EXPECT_EQ(render({join(side1), join(side2)}, {join(base)}), expected);
}

// Terms of 8,000 lines drawn from three: far past one bounded Myers
// round, so the merge runs on the fallback's alignments. The identities
// hold whatever the alignment, as long as it is deterministic.
TEST(MaterializeConflict, RepetitiveTermsKeepTheMergeIdentities) {
  // The standard fixes the output of mt19937 for a given seed, and the plain modulo avoids the
  // distribution classes, whose results may differ between libraries. The three terms are the same
  // on every platform.
  std::mt19937 rng(11);
  const auto draw = [&] {
    static const char* const kLines[] = {"a\n", "b\n", "c\n"};
    std::string out;
    for (int i = 0; i < 8000; ++i) out += kLines[rng() % 3];
    return out;
  };
  const std::string b = draw(), x = draw(), y = draw();
  EXPECT_EQ(render({x, x}, {b}), x);
  EXPECT_EQ(render({b, y}, {b}), y);
  EXPECT_EQ(render({y, b}, {b}), y);
  // No expected text is known for two unrelated sides, so this asks only that the same input gives
  // the same bytes twice.
  EXPECT_EQ(render({x, y}, {b}), render({x, y}, {b}));
}

// Side y has no final newline, so every term in the last block gets one extra line ending and the
// closing marker goes without one. The output as a whole then ends without a newline too.
TEST(MaterializeConflict, WorkedExampleTwoEndsWithoutAByteAfterEnds) {
  const std::string out = render({"y", "z\n"}, {"x\n"});
  // Guards the substr below: with fewer than 4 bytes the unsigned subtraction would wrap round and
  // substr would throw.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(out.size() - 4), "ends");
}

// A valid conflict has one more add than removes: the table above renders 1 and 0, 2 and 1, 3 and
// 2. The pairs here break that in both directions, such as {2, 2} with one add too few and {3, 1}
// with one too many.
TEST(MaterializeConflict, CountsOutsideTheRuleAreTypedErrors) {
  const struct {
    std::size_t adds, removes;
  } bad[] = {{0, 0}, {0, 1}, {2, 0}, {2, 2}, {3, 1}, {1, 1}};
  for (const auto& b : bad) {
    // The terms hold ordinary text, so only their number can cause the refusal. A count of 0 gives
    // an empty list, not a list with one empty term.
    const std::vector<std::vector<std::uint8_t>> adds(b.adds, std::vector<std::uint8_t>{'a', '\n'});
    const std::vector<std::vector<std::uint8_t>> removes(b.removes, std::vector<std::uint8_t>{'b', '\n'});
    auto r = materialize_conflict(adds, removes);
    ASSERT_FALSE(r) << b.adds << " adds, " << b.removes << " removes";
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.error(), (ConflictCountError{b.adds, b.removes}));
  }
  EXPECT_EQ((ConflictCountError{2, 0}).message(), "malformed conflict: 2 adds, 0 removes");
}

}  // namespace
}  // namespace nolu::core::conflict
