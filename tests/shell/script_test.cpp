// Scripts and what they print, grouped by feature, each run on a fresh
// interpreter over the sample tree (shell_test_util.cpp).
#include <gtest/gtest.h>

#include "nolu/platform/runtime.hpp"
#include "shell_test_util.hpp"

namespace nolu::shell::testing {
namespace {

// Runs whole shell scripts and compares their standard output, standard error and exit status with
// literal text. The bulk of the checks are table rows: an INSTANTIATE block hands its ScriptCase
// rows to the Script fixture, case_name labels them, and one TEST_P body runs each script and
// compares the three results, so a new check usually needs only a new row. The plain TEST bodies
// cover what a row cannot express: state kept between runs, builder settings, the order of
// streamed output, and parse errors. Many expected strings depend on what sample_tree holds, so a
// change to that tree can break rows here.
struct ScriptCase {
  // Becomes the last part of the gtest name, so it may hold only letters, digits and underscores
  // and must be unique within its INSTANTIATE block.
  const char* name;
  // C++ unescapes this literal before the shell sees it: "\\n" reaches the script as a backslash
  // and an n, for printf or $'...' to interpret, while "\n" is a real line break that separates
  // commands.
  const char* script;
  // Compared in full, with no trimming, so the last newline counts. It is missing only where the
  // script does not print one, as when tr has turned the newlines into spaces.
  const char* out;
  // A row that leaves this out still checks it: the script must then write nothing to standard
  // error. Fields are filled by position, so a row that needs only an exit code must pass "" here
  // first.
  const char* err = "";
  // The status of the script as a whole, normally that of its last command. Rows that probe a
  // failure in the middle print it with `echo $?`, and since that echo succeeds, they keep the
  // default 0 here.
  int code = 0;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ScriptCase. Without it gtest would dump the struct's raw bytes, which are mostly pointer values
// and tell the reader nothing.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// Holds no state on purpose: the interpreter is built inside the test body, so there is nothing to
// reset between rows. The class exists to tie the parameter type to the suite name, giving full
// names such as Acceptance/Script.PrintsAndExits/OutErrExit.
class Script : public ::testing::TestWithParam<ScriptCase> {};

// Rows may run alone, in any order or filtered, because each run builds its own tree and
// interpreter. The three EXPECT checks are independent, so one failing row reports its output,
// error text and status together.
TEST_P(Script, PrintsAndExits) {
  const ScriptCase& c = GetParam();
  // The tree is made anew as well as the interpreter, since rows write to it: Noclobber overwrites
  // /d/a, which other rows expect to hold "a".
  auto interp = make_interpreter(sample_tree());
  Outcome o = run(interp, c.script);
  // This error is separate from a script that fails. `exit 3`, an unbound variable or a division
  // by zero still leaves it empty and shows up in err and code below. It is an ASSERT because the
  // other results mean nothing once it is set.
  ASSERT_FALSE(o.error) << o.error->to_string();
  EXPECT_EQ(o.out, c.out);
  // Messages of the shell itself, such as "bash: nope: unbound variable", arrive here along with
  // those of the commands, in the order they were written. How they interleave with standard
  // output is not visible in these two strings; StreamsOutputInOrder checks that.
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.code, c.code);
}

// gtest calls this once per row when it registers the tests. Without it the rows would be
// numbered, and inserting one would rename those after it.
std::string case_name(const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

// One row for each basic ability the later groups build on. Names sort by byte value, so "B"
// (0x42) comes before "a" (0x61) whatever the locale. In SortUniqCount the input b, a, b is sorted
// to a, b, b before uniq sees it, because uniq merges only neighbouring lines; the counts 1 and 2
// are padded to seven columns. OutErrExit fills all five fields and shows that the two streams and
// the status are kept apart.
INSTANTIATE_TEST_SUITE_P(
    Acceptance, Script,
    ::testing::Values(
        ScriptCase{"OutErrExit", "echo hi; echo err >&2; exit 3", "hi\n", "err\n", 3},
        ScriptCase{"LsSortsByBytes", "cd /d; ls", "B\na\na.txt\nb\n"},
        ScriptCase{"LsGlob", "cd /d; ls *.txt", "a.txt\n"},
        ScriptCase{"SortUniqCount", "printf 'b\\na\\nb\\n' | sort | uniq -c", "      1 a\n      2 b\n"},
        ScriptCase{"GrepRecursiveCount", "grep -rn TODO /src | wc -l", "4\n"}),
    case_name);

// Bracketed output makes word boundaries visible. With x=' a b ', the unquoted x${x}y splits at
// the outer blanks too, so the literal x and y become words of their own: [x][a][b][y]. Blanks
// collapse, but with IFS=: the value 'a::b' keeps an empty middle field. Lengths and offsets count
// characters, not bytes: ${x:1:3} of héllo is "éll". For "$@" an operator applies to each
// parameter, so "${@%.txt}" turns cmd, 'x y.txt', a.txt into three words, cmd, 'x y' and a. Rows
// that end the script early print "after" to prove it was not reached.
INSTANTIATE_TEST_SUITE_P(
    Expansion, Script,
    ::testing::Values(
        ScriptCase{"SplitsUnquoted", "x='a  b'; printf '[%s]' $x \"$x\"; echo", "[a][b][a  b]\n"},
        ScriptCase{"SplitsOnIfs", "IFS=:; x='a::b'; printf '[%s]' $x; echo", "[a][][b]\n"},
        ScriptCase{"AdjacentSplitText", "x=' a b '; printf '[%s]' x${x}y; echo", "[x][a][b][y]\n"},
        ScriptCase{"EmptyUnquotedVanishes", "e=; printf '[%s]' a $e \"$e\" b; echo", "[a][][b]\n"},
        ScriptCase{"Positional", "set -- a 'b c' d; echo $# $1 \"$2\"; printf '<%s>' \"$@\"; echo", "3 a b c\n<a><b c><d>\n"},
        ScriptCase{"OperatorsApplyPerParameter",
                   "f(){ printf '<%s>' \"${@:2}\" \"${@%.txt}\" \"${@/a/b}\"; echo; }; f cmd 'x y.txt' a.txt",
                   "<x y.txt><a.txt><cmd><x y><a><cmd><x y.txt><b.txt>\n"},
        ScriptCase{"QuotedAtWithNoArgs", "set --; printf '<%s>' x \"$@\" y; echo", "<x><y>\n"},
        ScriptCase{"Defaults", "u=; echo ${u:-d1} ${u-d2} ${v-d3} ${w:=set} $w", "d1 d3 set set\n"},
        ScriptCase{"AlternativeAndLength", "x=abc; echo ${x:+alt} ${#x} ${#nothing}", "alt 3 0\n"},
        ScriptCase{"PatternOps", "f=dir/name.tar.gz; echo ${f%.*} ${f%%.*} ${f#*/} ${f##*.}",
                   "dir/name.tar dir/name name.tar.gz gz\n"},
        ScriptCase{"ReplaceOps", "x=abcabc; echo ${x/b/X} ${x//b/X} ${x/#a/X} ${x/%c/X}", "aXcabc aXcaXc Xbcabc abcabX\n"},
        ScriptCase{"PatternOpsStepByCharacter", "x=héé.txt; echo ${x%é*} ${x#h?} ${x//[é]/E} ${x/#h?/X} ${x/%?.txt/Y} ${x##*é}",
                   "hé é.txt hEE.txt Xé.txt héY .txt\n"},
        ScriptCase{"SubstringAndCase", "x=héllo; echo ${x:1:3} ${x: -2} ${x^^}", "éll lo HÉLLO\n"},
        ScriptCase{"SubstringClampsHugeOffsets",
                   "x=hello; echo ${x:1:9223372036854775807} [${x:9223372036854775807}] [${x: -9223372036854775807-1}] "
                   "[${x: -10:-1}] [${x:7:-1}] ${x: -3:9223372036854775807}; echo ${x:2:-9223372036854775807}; echo after",
                   "ello [] [] [] [] llo\n", "bash: -9223372036854775807: substring expression < 0\n", 1},
        ScriptCase{"DollarDollarIsFixed", "echo $$", "1\n"},
        ScriptCase{"StatusVariable", "false; echo $?; true; echo $?", "1\n0\n"},
        ScriptCase{"CommandSubstitution", "x=$(printf 'a\\nb\\n\\n'); echo \"[$x]\" `echo bq`", "[a\nb] bq\n"},
        ScriptCase{"SubstitutionStatus", "x=$(exit 4); echo $?", "4\n"},
        ScriptCase{"Arithmetic", "i=5; echo $((i * 2 + 1)) $(( (i += 1) )) $i $((2**10)) $((7 / 2))", "11 6 6 1024 3\n"},
        ScriptCase{"GlobNoMatchStays", "echo /d/*.zip /d/?.txt", "/d/*.zip /d/a.txt\n"},
        ScriptCase{"GlobBracketAndDirs", "echo /d/[ab] /s*/", "/d/a /d/b /src/\n"},
        ScriptCase{"GlobQuotedIsLiteral", "echo '/d/*' \"/d/*\" /d/\\*", "/d/* /d/* /d/*\n"},
        ScriptCase{"GlobFromVariable", "p='/d/a*'; echo $p \"$p\"", "/d/a /d/a.txt /d/a*\n"},
        ScriptCase{"HiddenFilesNeedADot", "touch /d/.h; echo /d/*h* /d/.h*", "/d/*h* /d/.h\n"},
        ScriptCase{"TildeIsHome", "echo ~ ~/x; HOME=/data; echo ~", "/ //x\n/data\n"},
        ScriptCase{"Braces", "echo {a,b}{1,2} x{1..3} {c..a} {01..3} {a}", "a1 a2 b1 b2 x1 x2 x3 c b a 01 02 03 {a}\n"},
        ScriptCase{"AnsiC", "echo $'a\\tb' \"$'no'\"", "a\tb $'no'\n"},
        // A non-interactive bash exits with 127; a subshell of it with 1.
        ScriptCase{"UnboundWithNounset", "set -u; echo $nope; echo after", "", "bash: nope: unbound variable\n", 127},
        ScriptCase{"ErrorOperatorEndsScript", "(echo ${x:?}); echo $?; echo ${x:?is required}; echo after", "1\n",
                   "bash: x: parameter null or not set\nbash: x: is required\n", 127},
        ScriptCase{"ReadFileSubstitution",
                   "x=$(< /data/words.txt); echo \"$x\" | wc -l; y=$(</d/a); echo \"[$y]\"; z=$(< /nope); echo $? \"[$z]\"",
                   "5\n[a]\n1 []\n", "bash: /nope: No such file or directory\n"},
        ScriptCase{"LineNumberAndFunctionName",
                   "echo $LINENO\nf() {\n  echo $FUNCNAME $LINENO\n}\ng() { f; echo $FUNCNAME; }\necho ${FUNCNAME-none}\ng; f",
                   "1\nnone\nf 3\ng\nf 3\n"},
        ScriptCase{"RandomSeedsAndRange",
                   "RANDOM=7; a=$RANDOM$RANDOM; RANDOM=7; b=$RANDOM$RANDOM; [ $a = $b ] && echo same; "
                   "for i in 1 2 3; do (( RANDOM >= 0 && RANDOM < 32768 )) || echo out; done",
                   "same\n"},
        ScriptCase{"ArithErrorEndsScript", "echo $((1/0)); echo after", "",
                   "bash: 1/0: division by 0 (error token is \"0\")\n", 1}),
    case_name);

// In BreakContinueLevels, i=1 and i=2 print only their "a", since j=b continues the outer loop;
// i=3 breaks out of both loops before its echo, leaving 1a and 2a. `;&` runs the next body
// untested, while `;;&` goes on testing patterns. With pipefail the rightmost failing stage
// decides: in `seq 100000 | (exit 7) | wc -l` that is 7, whatever seq returns.
// HeadKeepsTheRestOfAFile tells two inputs apart: after head -1 on a here-string, cat still prints
// "b", but on a pipe head has already consumed what it read, so cat prints nothing.
INSTANTIATE_TEST_SUITE_P(
    ControlFlow, Script,
    ::testing::Values(
        ScriptCase{"AndOrNot", "true && echo a || echo b; false && echo c || echo d; ! false && echo e", "a\nd\ne\n"},
        ScriptCase{"IfElif", "for x in 1 2 3; do if [ $x = 1 ]; then echo one; elif [ $x = 2 ]; then echo two; else echo many; fi; done",
                   "one\ntwo\nmany\n"},
        ScriptCase{"WhileUntil", "i=0; while [ $i -lt 3 ]; do i=$((i+1)); done; until [ $i -eq 0 ]; do i=$((i-1)); done; echo $i", "0\n"},
        ScriptCase{"BreakContinueLevels",
                   "for i in 1 2 3; do for j in a b c; do [ $j = b ] && continue 2; [ $i = 3 ] && break 2; echo $i$j; done; done",
                   "1a\n2a\n"},
        ScriptCase{"CaseFallThrough", "case x in y) echo y;; x) echo x;& z) echo z;; *) echo star;; esac", "x\nz\n"},
        ScriptCase{"CaseContinueTesting", "case ab in a*) echo a;;& *b) echo b;; esac", "a\nb\n"},
        ScriptCase{"ArithCommandAndFor", "for ((i = 0; i < 3; i++)); do ((i % 2)) && echo odd $i; done; echo end", "odd 1\nend\n"},
        ScriptCase{"DoubleBracket", "f=x.txt; [[ $f == *.txt && -d /d && ! -e /nope ]] && echo yes; [[ ab =~ ^a(b|c)$ ]] && echo re",
                   "yes\nre\n"},
        ScriptCase{"GroupSharesState", "{ x=1; cd /d; }; echo $x; pwd", "1\n/d\n"},
        ScriptCase{"SubshellIsolates", "x=1; (x=2; cd /d; echo $x $PWD); echo $x; pwd", "2 /d\n1\n/\n"},
        ScriptCase{"PipelineStagesAreSubshells", "x=1; echo 2 | read x; echo $x", "1\n"},
        ScriptCase{"PipeStatus", "false | true; echo $?; true | false; echo $?; set -o pipefail; false | true; echo $?", "0\n1\n1\n"},
        // Stages run together over bounded pipes: the reader stopping stops
        // the writer (141, as SIGPIPE); a failing stage ends only itself.
        ScriptCase{"ReaderStopsWriter", "set -o pipefail; yes | head -2; echo $?; seq 1 100000000 | head -1 | cat; echo $?",
                   "y\ny\n141\n1\n141\n"},
        ScriptCase{"StageStatesAreTheirOwn", "cd /d; x=0; { cd /; x=1; echo $x; } | { read v; echo $v $x $PWD; cd /src; }; pwd",
                   "1 0 /d\n/d\n"},
        ScriptCase{"MiddleStageFails", "seq 100000 | (exit 7) | wc -l; echo $?; set -o pipefail; seq 100000 | (exit 7) | wc -l; echo $?",
                   "0\n0\n0\n7\n"},
        ScriptCase{"StageExitAndReturn", "f() { seq 5 | { read a; return 4; }; echo $?; }; f; seq 5 | exit 3; echo $?", "4\n3\n"},
        ScriptCase{"StderrOfAStage", "{ echo a; nope; echo b >&2; } 2>&1 | cat -n; seq 3 | missing | wc -l",
                   "     1\ta\n     2\tnope: command not found\n     3\tb\n0\n", "missing: command not found\n"},
        ScriptCase{"ReadersOfAllInput", "seq 1 50000 | sort -rn | head -1; seq 1 50000 | tac | tail -1; yes | head -100000 | wc -l",
                   "50000\n1\n100000\n"},
        ScriptCase{"HeadKeepsTheRestOfAFile", "{ head -1; cat; } <<< $'a\nb'; seq 3 | { head -1; cat; }", "a\nb\n1\n"},
        ScriptCase{"Errexit", "set -e; false || true; if false; then :; fi; echo still; false; echo never", "still\n", "", 1},
        ScriptCase{"ExitInSubshell", "(exit 7); echo $?", "7\n"},
        ScriptCase{"ExitStatusWraps", "exit 300", "", "", 44}),
    case_name);

// Variables follow the call chain, not the place of definition: g called from f sees f's local v
// and prints "f", then the outer v prints "g" again. Positional parameters are swapped for the
// call, so the shift inside f turns a, b into b, and $1 is "top" once it returns. The redirect
// after a function body belongs to the definition and takes effect at the call, which is why the
// file is read only after `f`. Recursion nests a command substitution per level: 5*4*3*2*1 gives
// 120. A return outside a function reports an error, yet the script goes on.
INSTANTIATE_TEST_SUITE_P(
    Functions, Script,
    ::testing::Values(
        ScriptCase{"ArgsAndReturn", "f() { echo \"$# $1 $2\"; return 3; }; f a 'b c'; echo $?", "2 a b c\n3\n"},
        ScriptCase{"LocalIsDynamic", "v=g; f() { local v=f; g; }; g() { echo $v; }; f; echo $v", "f\ng\n"},
        ScriptCase{"PositionalRestored", "set -- top; f() { shift; echo \"$1\"; }; f a b; echo $1", "b\ntop\n"},
        ScriptCase{"Recursion", "fact() { if [ $1 -le 1 ]; then echo 1; else echo $(( $1 * $(fact $(( $1 - 1 ))) )); fi; }; fact 5",
                   "120\n"},
        ScriptCase{"PrefixAssignmentIsTemporary", "x=1; f() { echo $x; }; x=2 f; echo $x", "2\n1\n"},
        ScriptCase{"FunctionRedirect", "f() { echo in f; } > /out; f; cat /out", "in f\n"},
        ScriptCase{"ReturnOutsideFunction", "return 2; echo on", "on\n", "return: can only `return' from a function or sourced script\n"},
        ScriptCase{"EvalAndSource", "echo 'echo sourced $1' > /s.sh; . /s.sh arg; eval 'y=5; echo $y'; bash /s.sh b",
                   "sourced arg\n5\nsourced b\n"}),
    case_name);

// Options the real tools have: built ones do what they say, the others
// are refused before anything is done.
INSTANTIATE_TEST_SUITE_P(
    Options, Script,
    ::testing::Values(
        ScriptCase{"LsHumanSizes",
                   "printf '%1500s' x > /h1; printf '%12000s' x > /h2; printf '%1100000s' x > /h3; "
                   "ls -lh /d/a /h1 /h2 /h3 | tr -s ' ' | cut -d' ' -f5",
                   "2\n1.5K\n12K\n1.1M\n"},
        ScriptCase{"CpNoClobber", "echo new > /n; cp -n /n /d/a; cat /d/a; cp -n /n /d/fresh; cat /d/fresh", "a\nnew\n"},
        ScriptCase{"Noclobber", "set -C; echo x > /d/a; echo $?; cat /d/a; echo y >| /d/a; echo z >> /d/a; cat /d/a",
                   "1\na\ny\nz\n", "bash: /d/a: cannot overwrite existing file\n"},
        ScriptCase{"Readonly", "readonly r=1; unset r; f() { local r=3; }; f; declare r=4; echo $? $r; r=5; echo never",
                   "1 1\n",
                   "unset: r: cannot unset: readonly variable\nlocal: r: readonly variable\ndeclare: r: readonly variable\n"
                   "bash: r: readonly variable\n", 1},
        ScriptCase{"IntegerVariables", "declare -i n=5; n+=2; echo $n; n=n*2; echo $n; f() { local -i k; k=1+2; echo $k; }; f",
                   "7\n14\n3\n"},
        ScriptCase{"UnsupportedOptionsAreRefused",
                   "rm -i /d/a; echo $?; cat -A /d/a; sort -d /d/a; mkdir -m 700 /x; touch -d now /d/a; tac -s, /d/a; "
                   "mv -v /d/a /d/z; declare -l v=X; echo $?; chmod -v 600 /d/a; type -a ls; read -u 3 v; ls /d",
                   "2\n2\nB\na\na.txt\nb\n",
                   "rm: unsupported option '-i'\ncat: unsupported option '-A'\nsort: unsupported option '-d'\n"
                   "mkdir: unsupported option '-m'\ntouch: unsupported option '-d'\ntac: unsupported option '-s'\n"
                   "mv: unsupported option '-v'\ndeclare: unsupported option '-l'\nchmod: unsupported option '-v'\n"
                   "type: unsupported option '-a'\nread: unsupported option '-u'\n"}),
    case_name);

// Long options read as their short forms; any other option of the real
// tool, long or short, refused with the one decided text, status 2, before
// anything is done; one the real tool lacks worded as GNU words it.
INSTANTIATE_TEST_SUITE_P(
    LongOptions, Script,
    ::testing::Values(
        ScriptCase{"ReadAsTheirShortForms",
                   "mkdir --parents /m/n; cp --recursive /d /m/n; ls --all /m/n/d | head -3; rm --recursive --force /m /x; "
                   "ls /; sort --reverse --unique /data/words.txt | head --lines=2; grep --count --ignore-case APPLE "
                   "/data/words.txt; head --bytes=3 /d/a.txt; tail --lines 1 /data/words.txt",
                   ".\n..\nB\nd\ndata\nsrc\npear\nfig\n2\na.tbanana\n"},
        ScriptCase{"OthersRefusedWithTheDecidedText",
                   "sort --foo /d/a; echo $?; ls -Q /; grep -f x /d/a; env -C / pwd; seq -f %g 1 2; "
                   "tail -s 1 /d/a; cp -i /d/a /d/z; mkdir --mode=700 /x; rm --interactive /d/a; "
                   "grep --color=always a /d/a; sort -m /d/a; xargs -a f; cut -z -f1 /d/a; echo $?; ls /d /x",
                   "2\n2\n/d:\nB\na\na.txt\nb\n",
                   "sort: unsupported option '--foo'\nls: unsupported option '-Q'\ngrep: unsupported option '-f'\n"
                   "env: unsupported option '-C'\nseq: unsupported option '-f'\n"
                   "tail: unsupported option '-s'\ncp: unsupported option '-i'\nmkdir: unsupported option '--mode'\n"
                   "rm: unsupported option '--interactive'\ngrep: unsupported option '--color=always'\n"
                   "sort: unsupported option '-m'\nxargs: unsupported option '-a'\ncut: unsupported option '-z'\n"
                   "ls: cannot access '/x': No such file or directory\n",
                   2},
        ScriptCase{"FaultsOfTheCommandLine",
                   "ls -j; echo $?; head -j /d/a; echo $?; head --lines; echo $?; grep --count=3 a /d/a; echo $?; "
                   "cut -f; echo $?; sort --check=maybe /d/a; echo $?; pwd -x; echo $?; cd -Lx /; echo $?",
                   "2\n1\n2\n2\n2\n2\n2\n2\n",
                   "ls: invalid option -- 'j'\nhead: invalid option -- 'j'\nhead: option '--lines' requires an argument\n"
                   "grep: option '--count' doesn't allow an argument\ncut: option requires an argument -- 'f'\n"
                   "sort: invalid argument 'maybe' for '--check'\npwd: -x: invalid option\ncd: -x: invalid option\n"}),
    case_name);

// Errors as bash and GNU word them: an arithmetic error fails its command
// and the script goes on (an expansion's ends the script); an invalid
// pattern fails grep with status 2; numbers out of range are clamped.
INSTANTIATE_TEST_SUITE_P(
    Faults, Script,
    ::testing::Values(
        ScriptCase{"ArithmeticCommandsFailAndTheScriptGoesOn",
                   "y=0; (( 10 / y )); echo $?; let 'a = 1' '1/0' 'b = 2'; echo $? $a ${b-unset}; [[ 1/0 -eq 1 ]]; "
                   "echo $?; echo $((1/0)); echo never",
                   "1\n1 1 unset\n1\n",
                   "bash: ((: 10 / y : division by 0 (error token is \"y \")\n"
                   "bash: let: 1/0: division by 0 (error token is \"0\")\n"
                   "bash: [[: 1/0: division by 0 (error token is \"0\")\nbash: 1/0: division by 0 (error token is \"0\")\n",
                   1},
        ScriptCase{"InvalidPatternsAreStatusTwo",
                   "grep '[' /d/a; grep 'a\\{2' /d/a; grep 'a\\{2,1\\}' /d/a; grep '\\(' /d/a; grep '[[:foo:]]' /d/a; "
                   "grep 'a\\' /d/a; grep '[z-a]' /d/a; grep -E 'a{2,1}' /d/a; echo $?; echo 'a{2' | grep -E 'a{2'",
                   "2\na{2\n",
                   "grep: Invalid regular expression\ngrep: Unmatched \\{\ngrep: Invalid content of \\{\\}\n"
                   "grep: Unmatched ( or \\(\ngrep: Invalid character class name\ngrep: Trailing backslash\n"
                   "grep: Invalid range end\ngrep: Invalid content of \\{\\}\n"},
        ScriptCase{"GrepWarnsOfARepetitionWhereAnExpressionStarts",
                   "echo xa | grep -E '*a|+b'; echo $?; echo xa | grep -E -e 'x' -e '{2}b'; grep 'a*' /d/a",
                   "xa\n0\nxa\na\n",
                   "grep: warning: * at start of expression\ngrep: warning: + at start of expression\n"
                   "grep: warning: {...} at start of expression\n"},
        ScriptCase{"OptionsThisShellDoesNotCarryOut",
                   "set -k; echo $?; set -o posix; echo $?; set -tv; set +B; set +o interactive-comments; set -j; echo $?;"
                   " set -o nosuch; echo $?; [ -N /d/a ]; echo $?; export -f; echo $?; printf '%(%Y' 0; echo \" $?\";"
                   " bash -k -c :; echo $?; set -o | grep -c 'on$'",
                   "2\n2\n2\n2\n2\n2\n 1\n2\n3\n",
                   "set: unsupported option '-k'\nset: unsupported option '-o posix'\nset: unsupported option '-t'\n"
                   "set: unsupported option '+B'\nset: unsupported option '+o interactive-comments'\n"
                   "set: -j: invalid option\nset: nosuch: invalid option name\n[: unsupported option '-N'\n"
                   "export: unsupported option '-f'\nprintf: `(': invalid time format specification\n"
                   "bash: unsupported option '-k'\n"},
        ScriptCase{"FormsOfFindAndGrepNotBuilt",
                   "find /d -regex '.*a'; echo $?; find /d -newermt x; echo $?; find /d -quit; echo $?; find /d -fooo;"
                   " echo $?; printf 'a\\nb\\n' | grep -v -m -1 -A1 a; echo $?",
                   "2\n2\n2\n1\n2\n",
                   "find: unsupported option '-regex'\nfind: unsupported option '-newermt'\n"
                   "find: unsupported option '-quit'\nfind: unknown predicate `-fooo'\ngrep: unsupported option '-m -1'\n"},
        // A word boundary inside a group that + or an interval repeats
        // stands where each copy stands: no \b between the two x of "xx",
        // a \< before the first. GNU answers otherwise here (it finds
        // "\(\bx\)\{2\}" in "xx" and no "(\<x)+"), though not for the
        // same patterns with the copies written out.
        ScriptCase{"BoundariesInRepeatedGroupsStandWhereEachCopyStands",
                   "echo xx | grep '\\(\\bx\\)\\{2\\}'; echo $?; echo xx | sed -E 's/(x\\B)+/y/';"
                   " re='(\\<x)+'; [[ xx =~ $re ]]; echo $?; echo xx | grep -oE '(\\<x)+|(\\bx){2}'",
                   "1\nyx\n0\nx\n"},
        // A pattern bash compiles and this shell cannot run fails its
        // [[ =~ ]] test with status 2 and says why; one bash cannot compile
        // either fails it silently, as in bash.
        ScriptCase{"RegexRefusalsOfTheTestSayWhy",
                   "r='(a)\\1'; [[ aa =~ $r ]]; echo $?; [[ aaa =~ a{1001} ]]; echo $?; [[ a =~ a{40000} ]]; echo $?;"
                   " [[ x =~ [ ]]; echo $?; p=$(printf 'a{1000}%.0s' $(seq 300)); r=\"\\<$p\"; [[ a =~ $r ]]; echo $?",
                   "2\n2\n2\n2\n2\n",
                   "bash: [[: back-references are not supported: \\1\nbash: [[: Regular expression too big\n"
                   "bash: [[: the pattern is too large for word boundaries\n"},
        // A pattern with a boundary whose automaton would pass 2^18
        // instructions (RE2 takes it): refused, where the same without the
        // boundary runs.
        ScriptCase{"BoundaryPatternsTooLargeAreRefused",
                   "p=$(printf 'a\\\\{1000\\\\}%.0s' $(seq 300)); echo a | grep \"\\<$p\"; echo $?; echo a | grep -c \"$p\"; echo $?",
                   "2\n0\n1\n", "grep: the pattern is too large for word boundaries\n"},
        ScriptCase{"RefusalsNameWhatIsRefused",
                   "find -D stat /d; echo $?; find /d -name a , -name b; sort -k1d /d/a; sort -k 2,2M /d/a; sort -bk1R /d/a; sort --key=1i /d/a;"
                   " echo $?; sort -k1x /d/a; echo $?",
                   "2\n2\n2\n",
                   "find: unsupported option '-D'\nfind: unsupported option ','\nsort: unsupported option '-k 1d'\nsort: unsupported option '-k 2,2M'\n"
                   "sort: unsupported option '-k 1R'\nsort: unsupported option '-k 1i'\nsort: invalid key '1x'\n"},
        ScriptCase{"PrintfClampsAndRefuses", "printf '%d|' 99999999999999999999; printf '%'; echo \" $?\"; printf '%q\\n' 'a b'",
                   "9223372036854775807| 1\na\\ b\n",
                   "printf: warning: 99999999999999999999: Numerical result out of range\n"
                   "printf: `%': missing format character\n"}),
    case_name);

// Redirections are applied from left to right. In `2>&1 > /dev/null` descriptor 2 copies standard
// output before that is sent away, so "err" comes out on standard output; in `> /f 2>&1` both end
// in the same file, and the second write lands after the first. A redirect that cannot be opened
// keeps its command from running and gives status 1, and the script continues. In HereDocs the
// plain delimiter expands $v and $((v+1)) to "1 2", the quoted one keeps "$v" as text, and `<<-`
// strips leading tabs from the body and from the closing delimiter.
INSTANTIATE_TEST_SUITE_P(
    Redirection, Script,
    ::testing::Values(
        ScriptCase{"OutAndAppend", "echo a > /f; echo b >> /f; cat /f", "a\nb\n"},
        ScriptCase{"Input", "cat < /data/words.txt | head -2", "pear\napple\n"},
        ScriptCase{"StderrToFile", "ls /nope 2> /e; echo $?; cat /e", "2\nls: cannot access '/nope': No such file or directory\n"},
        ScriptCase{"BothToFileInOrder", "{ echo out; echo err >&2; } > /f 2>&1; cat /f", "out\nerr\n"},
        ScriptCase{"DupOrderMatters", "{ echo err >&2; } 2>&1 > /dev/null", "err\n"},
        ScriptCase{"DevNullAndStreams", "echo gone > /dev/null; echo x > /dev/stderr; cat /dev/null", "", "x\n"},
        ScriptCase{"HereDocs", "v=1; cat <<EOF\n$v $((v+1))\nEOF\ncat <<'EOF'\n$v\nEOF\ncat <<-EOF\n\ttabs\n\tEOF", "1 2\n$v\ntabs\n"},
        ScriptCase{"HereString", "read a b <<< 'x y z'; echo \"$b\"", "y z\n"},
        ScriptCase{"LoopReadsRedirectedInput", "while read w; do echo \"<$w>\"; done < /data/words.txt | head -3",
                   "<pear>\n<apple>\n<fig>\n"},
        ScriptCase{"MissingInputFile", "cat < /nope; echo $?", "1\n", "bash: /nope: No such file or directory\n"},
        ScriptCase{"RedirectIntoMissingDir", "echo x > /no/such; echo $?", "1\n", "bash: /no/such: No such file or directory\n"}),
    case_name);

// Several rows rest on the five lines of /data/words.txt: pear, apple, fig, apple, banana. That is
// why `tail -n +4` prints apple and banana, `uniq -d` after a sort prints apple once, and wc
// counts 28 bytes. In PrintfTextFields `*` takes its width from the arguments: 4 and x give "
// x", while -3 and z give "z  ", as a negative width aligns left. `printf '%s\n' 1 2` reuses its
// format until the arguments run out. NoHostEnvironment keeps the results independent of the
// machine: PATH and USER are empty, HOME and PWD are "/".
INSTANTIATE_TEST_SUITE_P(
    Builtins, Script,
    ::testing::Values(
        ScriptCase{"Echo", "echo -n a; echo -e 'b\\tc\\c ignored'; echo -e; echo -x", "ab\tc\n-x\n"},
        ScriptCase{"PrintfTextFields", "printf '[%s|%5s|%-5s|%.2s|%*s|%-*s|%5.1s|%*s]\\n' abc ab ab abc 4 x -4 y abc -3 z",
                   "[abc|   ab|ab   |ab|   x|y   |    a|z  ]\n"},
        ScriptCase{"Printf", "printf '%s|%5s|%-3d|%05.1f|%x|%c|%%\\n' a b 7 3.14159 255 xyz; printf '%s\\n' 1 2",
                   "a|    b|7  |003.1|ff|x|%\n1\n2\n"},
        ScriptCase{"PrintfToVariable", "printf -v out '%03d' 7; echo $out", "007\n"},
        ScriptCase{"CdPwd", "cd /src/lib; pwd; cd ..; pwd; cd -; cd /nope; echo $?",
                   "/src/lib\n/src\n/src/lib\n1\n", "cd: /nope: No such file or directory\n"},
        ScriptCase{"ExportUnsetEnv", "export A=1 B; unset A; env | grep -c '^A='; export C=2; env | grep '^C='", "0\nC=2\n"},
        ScriptCase{"ReadSplitsOnIfs", "echo 'a b c' | { read x y; echo \"$y\"; }; echo ' lead ' | { IFS= read -r l; echo \"[$l]\"; }",
                   "b c\n[ lead ]\n"},
        ScriptCase{"ReadBackslash", "printf 'a\\\\ b c\\n' | { read x y; echo \"$x|$y\"; }; printf 'a\\\\b\\n' | { read -r x; echo $x; }",
                   "a b|c\na\\b\n"},
        ScriptCase{"TestOperators", "[ -f /d/a ] && [ -d /d ] && [ ! -e /x ] && [ -s /d/a ] && [ 3 -gt 2 ] && [ abc != abd ] && echo ok",
                   "ok\n"},
        ScriptCase{"TestErrors", "[ 1 -eq x ]; echo $?; [ a; echo $?", "2\n2\n",
                   "[: x: integer expression expected\n[: missing `]'\n"},
        ScriptCase{"Cat", "cat -n /d/a /d/b; cat /nope /d/B", "     1\ta\n     2\tb\nB\n", "cat: /nope: No such file or directory\n", 1},
        ScriptCase{"HeadTail", "head -n 2 /data/words.txt; tail -1 /data/words.txt; tail -n +4 /data/words.txt",
                   "pear\napple\nbanana\napple\nbanana\n"},
        ScriptCase{"Wc", "wc -l /data/words.txt; wc /data/words.txt /d/a; echo hi | wc -c",
                   "5 /data/words.txt\n 5  5 28 /data/words.txt\n 1  1  2 /d/a\n 6  6 30 total\n3\n"},
        ScriptCase{"Sort", "sort /data/words.txt | tr '\\n' ' '; sort -ru /data/words.txt | head -1; printf '10\\n9\\n-1\\n' | sort -n | tr '\\n' ' '",
                   "apple apple banana fig pear pear\n-1 9 10 "},
        ScriptCase{"SortKeys", "printf 'b 2\\na 10\\nc 1\\n' | sort -k2 -n; printf 'x:b\\ny:a\\n' | sort -t: -k2", "c 1\nb 2\na 10\ny:a\nx:b\n"},
        ScriptCase{"Uniq", "sort /data/words.txt | uniq -d; printf 'a\\nA\\n' | uniq -i", "apple\na\n"},
        ScriptCase{"CutTr", "echo 'a:b:c' | cut -d: -f2-; echo hello | tr a-y b-z; echo 'a  b' | tr -s ' '; echo abc | tr -d b",
                   "b:c\nifmmp\na b\nac\n"},
        ScriptCase{"GrepFlags", "grep -c apple /data/words.txt; grep -in 'FIG' /data/words.txt; grep -v -e a -e i /data/words.txt; grep -l TODO -r /src",
                   "2\n3:fig\n/src/lib/deep/x.h\n/src/lib/util.c\n/src/main.c\n"},
        ScriptCase{"GrepNoMatchIsOne", "grep zzz /data/words.txt; echo $?", "1\n"},
        ScriptCase{"GrepRegexFlavours", "printf 'ab\\na+b\\nb\\n' | grep 'a+b'; printf 'ab\\naab\\n' | grep -E '^a+b$'; printf 'a.b\\naxb\\n' | grep -F a.b",
                   "a+b\nab\naab\na.b\n"},
        ScriptCase{"GrepOnlyAndWords", "echo 'cat concat cat' | grep -o cat | wc -l; echo 'cat concat' | grep -ow cat", "3\ncat\n"},
        ScriptCase{"Sed", "printf 'one\\ntwo\\nthree\\n' | sed -n '2p;$p'; echo aaa | sed 's/a/b/2'; echo abc | sed -E 's/(a)(b)/\\2\\1/'",
                   "two\nthree\naba\nbac\n"},
        ScriptCase{"SedAddressesAndInPlace", "printf '1\\n2\\n3\\n4\\n' > /n; sed -i '2,3d' /n; cat /n; sed '/4/s/4/four/' /n",
                   "1\n4\n1\nfour\n"},
        ScriptCase{"Seq", "seq 3; seq -s, 2 2 8; seq 3 -1 1 | tr '\\n' ' '", "1\n2\n3\n2,4,6,8\n3 2 1 "},
        ScriptCase{"BasenameDirname", "basename /a/b.txt .txt; basename /a/b/; dirname /a/b; dirname b", "b\nb\n/a\n.\n"},
        ScriptCase{"Xargs", "printf 'a b\\nc\\n' | xargs echo x; printf '1\\n2\\n' | xargs -n1 echo n; echo /d/a | xargs cat; printf 'p\\n' | xargs -I{} echo '<{}>'",
                   "x a b c\nn 1\nn 2\na\n<p>\n"},
        ScriptCase{"XargsReplaceWithNoInputRunsNothing",
                   "printf '' | xargs -I{} echo {}; echo $?; find /d -name '*.none' | xargs -I{} rm {}; echo $?; ls /d | wc -l",
                   "0\n0\n4\n"},
        ScriptCase{"XargsRunsFunctions", "f() { echo \"f:$1\"; }; echo 1 2 | xargs -n1 f", "f:1\nf:2\n"},
        ScriptCase{"EnvRunsCommands", "env X=5 printenv X; echo \"[${X-unset}]\"", "5\n[unset]\n"},
        ScriptCase{"TypeAndCommand", "f() { :; }; type f cd; command -v echo; command -v nope; echo $?",
                   "f is a function\ncd is a shell builtin\necho\n1\n"},
        ScriptCase{"Sleep", "sleep 0.01; sleep 0; echo done", "done\n"},
        ScriptCase{"LetDeclareTacRev",
                   "let 'a = 2 + 3' 'b = a * 2'; echo $a $b; f() { declare v=in; echo $v; }; f; echo \"[${v-}]\"; "
                   "printf 'héllo\\nab\\n' | rev | tac",
                   "5 10\nin\n[]\nba\nolléh\n"},
        ScriptCase{"UnknownCommand", "nope arg; echo $?", "127\n", "nope: command not found\n"},
        ScriptCase{"UsageErrorIsTwo", "ls -j; echo $?", "2\n", "ls: invalid option -- 'j'\n"},
        ScriptCase{"NoHostEnvironment", "echo \"[$PATH][$USER]\" $HOME $PWD", "[][] / /\n"}),
    case_name);

// Uses one interpreter for two runs, where the table rows get a new one each time. A variable, the
// working directory, a function and the positional parameters each set by the first script must be
// visible to the second.
TEST(Interpreter, StateCarriesOverBetweenRuns) {
  auto interp = make_interpreter(sample_tree());
  Outcome first = run(interp, "X=1; cd /d; f() { echo f$1; }; set -- p");
  // An ASSERT, since the second script only makes sense if the first one took effect.
  ASSERT_FALSE(first.error);
  Outcome second = run(interp, "echo $X; pwd; f 2; echo \"$1\"");
  ASSERT_FALSE(second.error);
  // One line for each thing carried over: X gives 1, pwd gives /d, `f 2` gives f2, and $1 gives p.
  // The last also shows that the call's own $1, which was 2, did not replace the one set before.
  EXPECT_EQ(second.out, "1\n/d\nf2\np\n");
}

TEST(Interpreter, NoexecEndsWithItsRun) {
  // `set -n` silences the rest of its own run only; the options set beside
  // it stay.
  auto interp = make_interpreter();
  // The order matters, because the three scripts share one interpreter: the f set by the second
  // must survive the third and the runs between, up to the check after the loop. In the third,
  // `set +n` stands on a line that noexec already skips, so it cannot be what turns the option off
  // again.
  for (const char* first : {"set -n; echo never", "set -nf; echo never", "set -o noexec\nset +n; echo never"}) {
    // Adds the script to any failure message below, which would otherwise not say which of the
    // three turns failed.
    SCOPED_TRACE(first);
    (void)run(interp, first);
    // If noexec had leaked into this run, neither echo would execute and the output would be
    // empty.
    Outcome next = run(interp, "echo ok; echo $-");
    ASSERT_FALSE(next.error) << next.error->to_string();
    // Only the first three characters are compared, because the flag letters printed after them
    // are not fixed: f appears from the second turn on.
    EXPECT_EQ(next.out.substr(0, 3), "ok\n");
    // Starting at index 3 skips "ok\n" and searches only the letters of `$-`. An n there would
    // mean that the option is still recorded as set, even though commands run.
    EXPECT_EQ(next.out.find('n', 3), std::string::npos) << next.out;
  }
  // Only the second script set f, so finding it here proves that ending noexec removes that one
  // option and does not reset the others.
  Outcome flags = run(interp, "echo $-");
  EXPECT_NE(flags.out.find('f'), std::string::npos) << flags.out;
}

// A pattern that does not compile, or a back-reference (no linear-time
// form), fails that command only; the script goes on.
INSTANTIATE_TEST_SUITE_P(
    RegexErrors, Script,
    ::testing::Values(
        ScriptCase{"GrepBadPatternIsStatusTwo", "echo a; grep -E '(' /data/words.txt; echo $?; echo b", "a\n2\nb\n",
                   "grep: Unmatched ( or \\(\n"},
        ScriptCase{"GrepBackReferenceRefused", "echo aa | grep '\\(a\\)\\1'; echo $?", "2\n",
                   "grep: back-references are not supported: \\1\n"},
        ScriptCase{"SedBadPatternIsStatusOne", "echo x | sed 's/\\(/y/'; echo $?; echo on", "1\non\n",
                   "sed: -e expression #1, char 7: Unmatched ( or \\(\n"},
        ScriptCase{"CondBadPatternIsStatusTwo", "re='('; [[ a =~ $re ]]; echo $?; [[ a =~ $re || a = a ]]; echo $?",
                   "2\n0\n"}),
    case_name);

// Settings given to the builder must look to a script like those of an ordinary parent process:
// variables are there from the start and the first command already runs in the chosen directory.
TEST(Interpreter, BuilderSetsEnvironmentAndDirectory) {
  auto fs = sample_tree();
  // The directory is given with a trailing slash on purpose; $PWD and pwd must both show it
  // without. The HOME given here takes the place of the "/" that NoHostEnvironment sees.
  auto interp = InterpreterBuilder().filesystem(fs).env("TOKEN", "t1").env("HOME", "/data").cwd("/src/lib/").build();
  Outcome o = run(interp, "echo $TOKEN $HOME $PWD; pwd; env | grep TOKEN; ls");
  ASSERT_FALSE(o.error);
  // The line TOKEN=t1 comes from env, so variables from the builder are exported to commands and
  // not just visible to expansion. The final ls has no argument and lists /src/lib, which shows
  // that relative lookups use the directory too, not only the PWD variable.
  EXPECT_EQ(o.out, "t1 /data /src/lib\n/src/lib\nTOKEN=t1\ndeep\nutil.c\n");
}

// Without an assignment to RANDOM, running the same text again must not give the same numbers.
// RandomSeedsAndRange covers the opposite case, where `RANDOM=7` makes the sequence repeat.
TEST(Interpreter, RandomIsSeededPerRun) {
  auto interp = make_interpreter();
  // Four draws keep a chance match out of the way. Each is between 0 and 32767, so for evenly
  // spread, independent draws two runs agree once in 32768^4, or 2^60; with a single draw it would
  // be once in 32768.
  const std::string script = "echo $RANDOM $RANDOM $RANDOM $RANDOM";
  Outcome a = run(interp, script);
  Outcome b = run(interp, script);
  ASSERT_FALSE(a.error || b.error);
  EXPECT_NE(a.out, b.out);
}

// Passes a callback to the interpreter instead of collecting two finished strings, since those
// cannot show whether "b" on standard error came between "a" and "c" on standard output.
TEST(Interpreter, StreamsOutputInOrder) {
  auto interp = make_interpreter();
  std::vector<std::pair<std::string, std::string>> chunks;
  // The views are copied into strings owned by the vector, so the comparison at the end does not
  // depend on the interpreter's buffers. The vector is captured by reference and must outlive the
  // run.
  OutputCallback collect = [&](std::string_view o, std::string_view e) { chunks.emplace_back(o, e); };
  // block_on returns only when the run has finished, so chunks is complete and no longer written
  // to when it is read below. The script ends with a redirect to a file, which must produce no
  // callback.
  auto r = platform::block_on(interp.run("echo a; echo b >&2; echo c | cat; echo d > /f", std::move(collect)));
  // Checked with ASSERT because the next line dereferences the result; on success it holds the
  // exit status.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  // Each pair is one callback, with the unused stream empty. The comparison is strict about the
  // split: merging a and c, or delivering an extra empty chunk for the redirected echo, would
  // fail. The "c" passes through cat, so it must show up once, from the last stage only.
  std::vector<std::pair<std::string, std::string>> expected{{"a\n", ""}, {"", "b\n"}, {"c\n", ""}};
  EXPECT_EQ(chunks, expected);
}

// The whole script is parsed before its first command runs, so a mistake on a later line must
// leave no side effects from the earlier ones.
TEST(Interpreter, ParseErrorsRunNothing) {
  // Held in a variable so that the test can look into the same tree after the run.
  auto fs = sample_tree();
  auto interp = make_interpreter(fs);
  // The first line is valid and would create /made if it ran; the error sits on the second line,
  // where `then` follows `if` with no condition.
  Outcome o = run(interp, "echo x > /made\nif then");
  // Must stop the test when there is no error, as the checks below dereference it.
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), ShellError::Kind::Parse);
  // Lines and columns both count from 1. In "if then" the word `then` starts after two letters and
  // a blank, at column 4, so the position is that of the unexpected token and not of the `if`.
  EXPECT_EQ(o.error->line(), 2u);
  EXPECT_EQ(o.error->column(), 4u);
  // Pins the complete text, position included, so a change of wording has to be made here as well.
  EXPECT_EQ(o.error->to_string(), "parse error at line 2, column 4: syntax error near unexpected token `then'");
  // An empty result means that the file does not exist: had the redirect run, /made would hold
  // "x\n". This is the check that proves nothing was executed.
  EXPECT_FALSE(fs->file_content("/made"));
}

}  // namespace
}  // namespace nolu::shell::testing
