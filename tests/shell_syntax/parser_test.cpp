// The parser, checked through a compact dump of the tree it builds: one
// table of scripts and their trees, one of scripts and their errors.
#include <gtest/gtest.h>

#include <string>

#include "nolu/shell/parse.hpp"

namespace nolu::shell {
namespace {

// The tree printer is a set of overloads that call each other: a list prints its commands, a
// command its words, a word its parts, and a part can hold a list again when it is a command
// substitution, hence these declarations ahead of the bodies. The tree table goes through
// parse_dump, which parses and prints in one step. Tests of errors and limits call parse_script
// directly, because they need the error's kind, position or message, or the size of the tree.
// Operators and kinds print as enumerator numbers, so reordering those enums changes the expected
// strings.
std::string dump(const Word& w);
std::string dump(const List& l);
std::string dump(const Command& c);

// A quoted part is marked by a single leading apostrophe, not a pair: `"c $d"` prints as `'c +${'d
// op0}`. Only literals and parameters carry the mark; for command substitutions and arithmetic the
// dump does not tell quoted from unquoted.
std::string dump(const WordPart& p) {
  std::string q = p.quoted ? "'" : "";
  switch (p.kind) {
    case WordPart::Kind::Literal: return q + std::string(p.text);
    case WordPart::Kind::Tilde: return "~" + std::string(p.text);
    case WordPart::Kind::CommandSub: return "$(" + dump(*p.body) + ")";
    case WordPart::Kind::Arith: return "$((" + dump(*p.arg) + "))";
    case WordPart::Kind::Param: {
      // The colon flag prints apart from the operator number, so `${x:-a b}` becomes `${x op2: a
      // b}`. Arguments follow only when present; the substring form `${x:1:2}` fills both and ends
      // in `'1 '2`.
      std::string s = "${" + q + std::string(p.text) + " op" + std::to_string(static_cast<int>(p.op)) + (p.colon ? ":" : "");
      if (p.arg) s += " " + dump(*p.arg);
      if (p.arg2) s += " " + dump(*p.arg2);
      return s + "}";
    }
  }
  return "?";
}

std::string dump(const Word& w) {
  std::string s;
  // The plus sign makes part boundaries visible: `~/d` is two parts, `~+/d`, while `a`, an escaped
  // newline and `b` come out as the one part `ab`.
  for (const auto& p : w.parts) s += (s.empty() ? "" : "+") + dump(p);
  return s;
}

std::string dump(const List& l) {
  std::string s;
  for (const auto& ao : l.items) {
    // Semicolons and newlines between commands leave the same tree, so `a; b` and the same
    // commands on two lines dump alike.
    if (!s.empty()) s += "; ";
    for (std::size_t i = 0; i < ao.pipelines.size(); ++i) {
      // The connector is stored on the pipeline to its right, so the flag of pipeline 0 has no
      // meaning and is not read.
      if (i > 0) s += ao.pipelines[i].after_and ? " && " : " || ";
      const auto& p = ao.pipelines[i];
      if (p.negated) s += "! ";
      for (std::size_t k = 0; k < p.commands.size(); ++k) s += (k ? " | " : "") + dump(p.commands[k]);
    }
  }
  return s;
}

// Each redirection starts with its own space, so the result can be appended straight to a command.
// The descriptor is printed even when the script left it out: `>>f` gives ` 1r2:f` and `<g` gives
// ` 0r0:g`. For a here-document the target is the delimiter and the body follows in `<<[...]`.
std::string dump_redirects(const AstVector<Redirect>& rs) {
  std::string s;
  for (const auto& r : rs) {
    s += " " + std::to_string(r.fd) + "r" + std::to_string(static_cast<int>(r.op)) + ":" + dump(r.target);
    if (r.heredoc) s += "<<[" + dump(*r.heredoc) + "]";
  }
  return s;
}

std::string dump(const Command& c) {
  std::string s;
  // The visitor picks a branch by the node's static type. A node type added to the variant without
  // a branch here still compiles and dumps as an empty string, so extend this chain along with the
  // variant.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SimpleCommand>) {
          s = "(";
          for (const auto& a : n.assignments) s += std::string(a.name) + (a.append ? "+=" : "=") + dump(a.value) + " ";
          for (const auto& w : n.words) s += dump(w) + " ";
          // Every assignment and word leaves a trailing space and the last one is dropped here.
          // With neither, the string is still "(" and the result is "()".
          if (!s.empty() && s.back() == ' ') s.pop_back();
          s += ")";
        } else if constexpr (std::is_same_v<T, GroupCommand>) {
          s = "{" + dump(n.body) + "}";
        } else if constexpr (std::is_same_v<T, SubshellCommand>) {
          s = "sub(" + dump(n.body) + ")";
        } else if constexpr (std::is_same_v<T, IfCommand>) {
          s = "if";
          // An `elif` is simply a further clause, so `if a; then b; elif c; then d; fi` prints two
          // bracket and brace pairs. Inside this loop `c` names the clause and hides the command
          // being dumped.
          for (const auto& c : n.clauses) s += "[" + dump(c.condition) + "]{" + dump(c.body) + "}";
          if (n.else_body) s += "else{" + dump(*n.else_body) + "}";
        } else if constexpr (std::is_same_v<T, LoopCommand>) {
          s = std::string(n.until ? "until" : "while") + "[" + dump(n.condition) + "]{" + dump(n.body) + "}";
        } else if constexpr (std::is_same_v<T, AstPtr<ForCommand>>) {
          // The ` in` keeps a loop without a word list apart from one whose list is empty; both
          // would otherwise print the same. This node and the arithmetic loop sit behind an
          // AstPtr, so the type test names the pointer.
          s = "for " + std::string(n->name) + (n->has_in ? " in" : "");
          for (const auto& w : n->words) s += " " + dump(w);
          s += "{" + dump(n->body) + "}";
        } else if constexpr (std::is_same_v<T, AstPtr<ArithForCommand>>) {
          s = "for((" + dump(n->init) + ";" + dump(n->condition) + ";" + dump(n->step) + ")){" + dump(n->body) + "}";
        } else if constexpr (std::is_same_v<T, CaseCommand>) {
          s = "case " + dump(n.subject);
          for (const auto& i : n.items) {
            s += " [";
            // Each pattern is followed by a bar, the last one too: `a|b` prints as `[a|b|]`. The
            // number after the body is the terminator, 0 for `;;` and 1 for `;&` in the table
            // below.
            for (const auto& p : i.patterns) s += dump(p) + "|";
            s += "]{" + dump(i.body) + "}" + std::to_string(static_cast<int>(i.end));
          }
        } else if constexpr (std::is_same_v<T, FunctionDef>) {
          s = "fn " + std::string(n.name) + " " + dump(*n.body);
        } else if constexpr (std::is_same_v<T, ArithCommand>) {
          s = "((" + dump(n.expression) + "))";
        } else if constexpr (std::is_same_v<T, CondCommand>) {
          // Only the kind and operator of the topmost expression are printed; operands are not
          // followed. `[[ -f a && b == c* ]]` therefore gives just `[[0]]`, and a change in its
          // operands would not show.
          s = "[[" + std::to_string(static_cast<int>(n.expr->kind)) + std::string(n.expr->op) + "]]";
        }
      },
      c.node);
  // Redirections belong to the command wrapper and not to the node, so groups, loops and subshells
  // print them too: `(a; b) > f` ends in ` 1r1:f`.
  return s + dump_redirects(c.redirects);
}

// The dump is a string of its own, so the parsed tree may be destroyed on return. A parse error is
// passed on unchanged.
Result<std::string, ShellError> parse_dump(std::string_view src, Limits limits = {}) {
  auto r = parse_script(src, limits);
  if (!r) return make_unexpected(r.error());
  return dump(r->body);
}

struct TreeCase {
  const char* script;
  const char* tree;
};

class ParseTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ParseTree, BuildsTheTree) {
  auto r = parse_dump(GetParam().script);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, GetParam().tree);
}

// Some rows pin easily lost details. `a |& b` adds a 2r4 redirection to the left command with a
// quoted target, whereas a written `2>&1` has an unquoted one. `X=3` after the command word stays
// an argument. A `#` inside a word starts no comment. `<<-` strips leading tabs, a quoted
// delimiter keeps `$y` literal, and a here-document cut off by the end of input is accepted with
// the text it has.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseTree,
    ::testing::Values(
        TreeCase{"", ""},
        TreeCase{"# only a comment\n\n", ""},
        TreeCase{"echo a#b # comment", "(echo a#b)"},
        TreeCase{"a; b\nc", "(a); (b); (c)"},
        TreeCase{"a && b || ! c", "(a) && (b) || ! (c)"},
        TreeCase{"a | b |\n c", "(a) | (b) | (c)"},
        TreeCase{"a |& b", "(a) 2r4:'1 | (b)"},
        TreeCase{"{ a; b; }", "{(a); (b)}"},
        TreeCase{"(a; b) > f", "sub((a); (b)) 1r1:f"},
        TreeCase{"if a; then b; elif c; then d; else e; fi", "if[(a)]{(b)}[(c)]{(d)}else{(e)}"},
        TreeCase{"while a; do b; done; until c; do d; done", "while[(a)]{(b)}; until[(c)]{(d)}"},
        TreeCase{"for x in a b; do c; done", "for x in a b{(c)}"},
        TreeCase{"for x\ndo c; done", "for x{(c)}"},
        TreeCase{"for ((i=0; i<3; i++)); do c; done", "for(('i=0;' i<3;' i++)){(c)}"},
        TreeCase{"case $x in a|b) c;; (d) e;& *) ;; esac",
                 "case ${x op0} [a|b|]{(c)}0 [d|]{(e)}1 [*|]{}0"},
        TreeCase{"f() { a; }", "fn f {(a)}"},
        TreeCase{"function g { a; } ", "fn g {(a)}"},
        TreeCase{"((x += 2))", "(('x += 2))"},
        TreeCase{"[[ -f a && b == c* ]]", "[[0]]"},
        TreeCase{"X=1 Y+=2 cmd X=3", "(X=1 Y+=2 cmd X=3)"},
        TreeCase{"X=~/d", "(X=~+/d)"},
        TreeCase{"echo ~ ~/a ~x a~", "(echo ~ ~+/a ~x a~)"},
        TreeCase{"echo 'a b' \"c $d\" e\\ f", "(echo 'a b 'c +${'d op0} e+' +f)"},
        TreeCase{"echo \"\" ''", "(echo ' ')"},
        TreeCase{"echo $'a\\tb\\x41\\u00e9'", "(echo 'a\tbA\xc3\xa9)"},
        TreeCase{"echo ${#x} ${x:-a b} ${x%%.*} ${x/a/b} ${x:1:2} ${x^^}",
                 "(echo ${x op1} ${x op2: a b} ${x op9 .*} ${x op10 a b} ${x op14: '1 '2} ${x op16})"},
        TreeCase{"echo \"${x:-'q'}\"", "(echo ${'x op2: ''q'})"},
        TreeCase{"echo $(a; b) `c` $((1 + $x))", "(echo $((a); (b)) $((c)) $(('1 + +${'x op0})))"},
        TreeCase{"echo $( (a) )", "(echo $(sub((a))))"},
        TreeCase{"echo $(case x in x) y;; esac)", "(echo $(case x [x|]{(y)}0))"},
        TreeCase{"echo a\\\nb", "(echo ab)"},
        TreeCase{"a 2>&1 >>f <g 3<&- <<<w &>h", "(a) 2r4:1 1r2:f 0r0:g 3r3:- 0r7:w 1r8:h"},
        TreeCase{"cat <<E1 <<-E2\nx $y\nE1\n\tz\n\tE2\nnext", "(cat) 0r6:E1<<['x +${'y op0}+'\n] 0r6:E2<<['z\n]; (next)"},
        TreeCase{"cat <<'E'\n$y `z`\nE", "(cat) 0r6:'E<<['$y `z`\n]"},
        TreeCase{"cat <<E\nno end", "(cat) 0r6:E<<['no end]"}));

struct ErrorCase {
  const char* script;
  const char* message;
  std::uint32_t line, column;
};

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, ReportsWhereAndWhat) {
  auto r = parse_script(GetParam().script, Limits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ShellError::Kind::Parse);
  EXPECT_EQ(r.error().message(), GetParam().message);
  EXPECT_EQ(r.error().line(), GetParam().line);
  EXPECT_EQ(r.error().column(), GetParam().column);
}

// The position depends on the kind of error. An unclosed quote or substitution is reported where
// it opens, so `echo 'abc` gives column 6. Input that ends inside a grammar construct is reported
// at its last character, as with `echo >`, also column 6. An error within backquotes is placed at
// the opening backquote.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseError,
    ::testing::Values(ErrorCase{"if then", "syntax error near unexpected token `then'", 1, 4},
                      ErrorCase{"echo a\nfi", "syntax error near unexpected token `fi'", 2, 1},
                      ErrorCase{"if true; then\n  echo", "syntax error: unexpected end of file", 2, 6},
                      ErrorCase{"echo 'abc", "unexpected EOF while looking for matching `''", 1, 6},
                      ErrorCase{"x=\"a\nb", "unexpected EOF while looking for matching `\"'", 1, 3},
                      ErrorCase{"echo $(ls", "unexpected EOF while looking for matching `)'", 1, 6},
                      ErrorCase{"echo ${x", "unexpected EOF while looking for matching `}'", 1, 6},
                      ErrorCase{"echo ${x@}", "bad substitution", 1, 6},
                      ErrorCase{"a | | b", "syntax error near unexpected token `|'", 1, 5},
                      ErrorCase{"echo >", "syntax error: unexpected end of file", 1, 6},
                      ErrorCase{"{ }", "syntax error near unexpected token `}'", 1, 3},
                      ErrorCase{"sleep 1 &", "background jobs ('&') are not supported", 1, 9},
                      ErrorCase{"a=(1 2)", "arrays are not supported", 1, 1},
                      ErrorCase{"x `if`", "syntax error: unexpected end of file", 1, 3},
                      ErrorCase{"case x in a) b;; c", "syntax error: unexpected end of file", 1, 18}));

TEST(Parser, NestingLimitIsAResourceLimit) {
  Limits limits;
  limits.max_nesting = 100;
  auto nested = [](int n) {
    std::string s;
    // The space after each parenthesis matters: `((` would start an arithmetic command instead of
    // two subshells.
    for (int i = 0; i < n; ++i) s += "( ";
    s += "a";
    for (int i = 0; i < n; ++i) s += " )";
    return s;
  };
  // The limit is inclusive: 100 levels pass and 101 fail.
  EXPECT_TRUE(parse_script(nested(100), limits));
  auto r = parse_script(nested(101), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ShellError::Kind::ResourceLimit);
  EXPECT_EQ(r.error().message(), "AST nesting too deep (101 levels, max 100)");
  // Substitutions and parameter words nest too; a deep input must not
  // exhaust the stack before the limit speaks.
  std::string subs;
  // None of these substitutions is closed, so a parser that got to the end would report a syntax
  // error. The ResourceLimit kind below proves that the depth check spoke first.
  for (int i = 0; i < 100000; ++i) subs += "$(";
  r = parse_script(subs, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ShellError::Kind::ResourceLimit);
  std::string params;
  for (int i = 0; i < 100000; ++i) params += "${x:-";
  EXPECT_FALSE(parse_script(params, limits));
}

TEST(Parser, InputLargerThanTheMemoryLimitIsRefused) {
  Limits limits;
  // The script is 21 bytes long, five for `echo ` and sixteen digits, so the source text alone is
  // over this limit.
  limits.max_memory = 16;
  auto r = parse_script("echo 0123456789abcdef", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ShellError::Kind::ResourceLimit);
  EXPECT_EQ(r.error().message(), "input too large (21 bytes, max 16 bytes)");
}

TEST(Parser, TheTreeStaysWithinItsBudget) {
  // Shapes whose trees grow fastest per byte: many words, many commands,
  // nested substitutions and here-documents. Each fails as soon as its tree
  // would pass the budget, wherever in the parse that happens.
  const std::pair<std::string, std::string> shapes[] = {
      {"echo", " a"}, {"", "x=1\n"}, {"", "f() { g | h && i; }\n"}, {"echo", " \"$(a $(b) ${c:-$d})\""},
      {"", "cat <<E\n$x\nE\n"}, {"", "case a in a) b;; esac; for i in 1; do :; done\n"}};
  Limits limits;
  limits.max_memory = 1 << 20;
  for (const auto& [head, unit] : shapes) {
    // The script grows to just over 256 KiB, well under the 1 MiB limit. The check on input size
    // therefore cannot be what refuses it; the growing tree has to be.
    std::string script = head;
    while (script.size() < (256u << 10)) script += unit;
    SCOPED_TRACE(unit);
    auto r = parse_script(script, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ShellError::Kind::ResourceLimit);
    // The exact text tells this failure from the "input too large" one, which has the same kind.
    EXPECT_EQ(r.error().message(), "memory limit exceeded: syntax tree exceeds 1048576 bytes");
    // Within the budget, the same shape parses and says what it took.
    std::string part = head;
    while (part.size() < (4u << 10)) part += unit;
    auto small = parse_script(part, limits);
    ASSERT_TRUE(small) << small.error().to_string();
    EXPECT_GT(small->tree_bytes, 0u);
    EXPECT_LE(small->tree_bytes, limits.max_memory);
  }
}

TEST(Parser, FunctionBodiesOutliveTheScript) {
  std::shared_ptr<const Command> body;
  {
    auto r = parse_script("f() { echo \"$1\"; }", Limits{});
    ASSERT_TRUE(r);
    // Copying the pointer takes a share in the function body before the parse result goes away at
    // the end of this block. The dump afterwards walks its nodes and text, so both must be kept
    // alive by that share.
    body = std::get<FunctionDef>(r->body.items[0].pipelines[0].commands[0].node).body;
  }
  EXPECT_EQ(dump(*body), "{(echo ${'1 op0})}");
}

TEST(Parser, TenThousandLinesParse) {
  std::string script;
  for (int i = 0; i < 10000; ++i) script += "echo line " + std::to_string(i) + " | grep -c x > /dev/null\n";
  auto r = parse_script(script, Limits{});
  ASSERT_TRUE(r);
  // Each line is one item holding a pipeline of two commands, so the count is 10000 and not 20000.
  EXPECT_EQ(r->body.items.size(), 10000u);
}

}  // namespace
}  // namespace nolu::shell
