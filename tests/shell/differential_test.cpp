// The same scripts through /bin/bash (empty environment, GNU coreutils for
// the text tools) and through the interpreter: same standard output, same
// exit code. Hand-written scripts cover the language; file scripts run
// over the same small tree (a MemoryFs, a temporary directory for bash);
// generated ones combine text pipelines, arithmetic and expansions at
// random.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <span>

#include <fmt/format.h>

#include "shell_test_util.hpp"

namespace nolu::shell::testing {
namespace {

void expect_same(const std::vector<std::string>& scripts) {
  std::vector<BashResult> expected = run_bash_all(scripts);
  ASSERT_EQ(expected.size(), scripts.size()) << "bash did not run every script";
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(scripts[i]);
    auto interp = make_interpreter();
    Outcome o = run(interp, scripts[i]);
    ASSERT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.out, expected[i].out);
    EXPECT_EQ(o.code, expected[i].code);
  }
}

const char* const kHandWritten[] = {
    "echo a b   c; x='a  b'; echo $x \"$x\"",
    "set -- 1 '2 3' 4; echo $#; for a in \"$@\"; do echo \"[$a]\"; done; for a in $@; do echo \"<$a>\"; done; echo \"$*\"",
    "IFS=:; x='a::b:'; for f in $x; do echo \"[$f]\"; done; IFS=' :'; y=' a : b '; for f in $y; do echo \"{$f}\"; done",
    "x=' a b '; printf '[%s]' x${x}y; echo; e=; printf '[%s]' $e \"$e\"; echo",
    "echo $((1+2*3)) $((7/2)) $((-7%3)) $((2**10)) $((1<<4)) $((5>3?1:0)) $((0x10)) $((010)) $((2#101)) $(( 2 ** 3 ** 2 ))",
    "i=0; while [ $i -lt 5 ]; do i=$((i+1)); done; echo $i; until [ $i -le 0 ]; do i=$((i-2)); done; echo $i",
    "for i in 1 2 3; do for j in a b c; do [ $j = b ] && continue 2; [ $i = 3 ] && break 2; echo $i$j; done; done",
    "f() { echo \"args: $# $1 $2\"; return 3; }; f x 'y z'; echo $?",
    "f() { local a=1; g; }; g() { echo $a; }; a=0; f; echo $a",
    "case foo.txt in *.c) echo c;; *.txt) echo txt;; esac; case x in a|x) echo one;& b) echo two;; c) echo three;; esac",
    "x=; echo ${x:-def} ${x-unset} ${y-unset} ${y:=set}; echo $y ${y:+alt} ${#y}",
    "x=hello.tar.gz; echo ${x%.*} ${x%%.*} ${x#*.} ${x##*.} ${#x}; y=abcabc; echo ${y/b/X} ${y//b/X} ${y/#a/X} ${y/%c/X}",
    "x=hello; echo ${x:1:3} ${x: -2} ${x^^} ${x^} ${x:0:-1}",
    "v=a.b.c; echo \"${v%.*}\" \"${v#'a'}\" \"${v/b/'x'}\" \"${u:-'q'}\" ${v/./\"x y\"} \"${v//[ac]/-}\"",
    "echo $(echo a; echo b) \"$(echo c; echo d)\" `echo back`; a=$(printf 'x\\n\\n\\n'); echo \"[$a]\"",
    "echo 'single $x' \"double $((1+1))\" \\$esc a\\ b '\"q\"' \"it's\"",
    "cat <<EOF\nline $((1+1))\n  indented \\$x\nEOF\ncat <<'EOF'\nraw $x\nEOF\ncat <<-EOF\n\ttabbed\n\tEOF",
    "echo a && echo b || echo c; false && echo no || echo yes; ! true; echo $?; ! false; echo $?",
    "(x=inner; echo $x); echo ${x-outer}; { echo g1; echo g2; } | wc -l",
    "x=1; echo 2 | read x; echo $x; echo 'a b c' | { read p q; echo \"$q\"; }",
    "printf '%s-%d-%5.2f-%x-%o-%c|%-5s|%5s|%05d|%+d\\n' s 42 3.14159 255 8 xyz ab cd 42 5; printf '%s\\n' a b c; printf '%s %s\\n' a b c",
    "echo -e 'a\\tb\\nc'; echo -n x; echo; echo -e 'a\\\\b'; echo 'a\\nb'",
    "printf '---\\n'; echo $?; printf '-x'; echo $?; printf -- '-x\\n'; printf '-\\n'; printf -v; echo $?; printf -vx 'a%s' b; echo \"$x\"; printf -v y -- '-%s' c; echo \"$y\"",
    "seq 3; seq 2 4; seq 1 2 7; seq -s, 5; seq 10 | head -3; seq 10 | tail -2; seq 10 | tail -n +8; seq 5 -2 1",
    "printf 'b\\na\\nc\\na\\n' | sort; printf 'b\\na\\nc\\na\\n' | sort -u; printf '10\\n9\\n100\\n-5\\n' | sort -n; printf 'a\\nb\\n' | sort -r",
    "printf '3 b\\n1 a\\n2 c\\n' | sort -k2; printf 'x:3\\ny:1\\nz:2\\n' | sort -t: -k2 -n; printf 'B\\na\\nA\\nb\\n' | sort -f",
    "printf 'a\\na\\nb\\na\\n' | uniq; printf 'a\\na\\nb\\n' | uniq -c; printf 'a\\na\\nb\\n' | uniq -d; printf 'a\\na\\nb\\n' | uniq -u",
    "echo 'a,b,c' | cut -d, -f2; echo 'a,b,c' | cut -d, -f1,3; echo abcdef | cut -c2-4; printf 'x\\ty\\n' | cut -f2",
    "printf 'one two\\nthree\\n' | wc; printf 'one two\\nthree\\n' | wc -l; printf 'x' | wc -c; echo hello | wc -w; printf 'ab\\n' | wc -lc",
    "echo hello world | grep -o o; printf 'a\\nb\\na\\n' | grep -c a; printf 'A\\nb\\n' | grep -i a; printf 'a\\nb\\n' | grep -v a; echo x | grep y; echo $?",
    "printf 'foo1\\nbar\\nfoo2\\n' | grep -n foo; printf 'ab\\ncd\\n' | grep -E 'a|c'; printf 'a.c\\nabc\\n' | grep -F a.c; printf 'xa\\nay\\n' | grep '^a'",
    "echo hello | sed 's/l/L/'; echo hello | sed 's/l/L/g'; printf '1\\n2\\n3\\n' | sed -n 2p; printf '1\\n2\\n3\\n' | sed 2d; echo aaa | sed 's/a/b/2'",
    "printf '1\\n2\\n3\\n4\\n' | sed -n '2,3p'; echo abc | sed 's/\\(b\\)/[\\1]/'; echo abc | sed -E 's/(a)(b)/\\2\\1/'; printf 'a\\nb\\n' | sed '$d'; echo ab | sed 's/b*/X/g'",
    "echo abc | tr a-z A-Z; echo 'a  b' | tr -s ' '; echo hello | tr -d l; echo abc | tr -c 'a\\n' x; echo 'Hi There' | tr '[:upper:]' '[:lower:]'",
    "basename /a/b/c.txt; basename /a/b/c.txt .txt; dirname /a/b/c; dirname a; dirname /; basename /a/b/",
    "echo $((x=5, x*2)); echo $x; x=5; ((x++)); echo $x; ((x > 3)) && echo big; for ((i=0; i<3; i++)); do echo $i; done",
    "[[ abc == a* ]] && echo match; [[ abc =~ ^a(b)c$ ]] && echo re; [[ -n x && -z '' ]] && echo ok; [[ b > a ]] && echo gt",
    "test 1 -eq 1 && echo eq; [ a = b ] || echo ne; [ ! -z x ] && echo nz; [ 2 -gt 1 -a 3 -gt 2 ] && echo and; [ -n '' -o 1 = 1 ] && echo or",
    "echo {a,b,c}; echo x{1..3}y; echo {3..1}; echo {a..c}{1,2}; echo {01..03} {1..10..3} {a}",
    "read a b <<< 'one two three'; echo \"$a|$b\"; printf 'l1\\nl2\\n' | while read line; do echo \"got $line\"; done",
    "f() { echo $1; shift; echo $1; }; f a b; echo $(( $(echo 3) + 4 ))",
    "echo a; exit 4; echo b",
    "x=$(exit 5); echo $?; true | false; echo $?; false | true; echo $?",
    "set -e; echo one; false; echo notreached",
    // Shell options: listed and set again as bash does, kept where there
    // is nothing for them to do, carried out otherwise.
    "set -o; set +o | head -3; set -o pipefail -o vi; set -o | grep -E '^(pipefail|vi|emacs)'; set -o emacs;"
    " set +o | grep -E 'emacs|vi$'; set -bEHmTP; set -o | grep -c 'on$'; set +bEHmTP -o pipefail; set -o | grep -c 'on$'",
    "set -a; x=1; y=2 declare z=3; f() { local l=4; env | grep -E '^(x|l)=' | sort; }; f; env | grep -E '^(x|z)=' | sort;"
    " set +a; w=5; env | grep -c '^w='; bash -n -c 'echo no'; echo $?; bash -c 'set -n\necho no'; echo $?;"
    " set -n; echo never; set +n; echo still never",
    "x=1; [ -R x ]; echo $?; [ -o errexit ]; echo $?; set -e; [ -o errexit ]; echo $?; [ -o nosuch ]; echo $?; [ -o ];"
    " echo $?; [ ! -o pipefail ]; echo $?; [ -o noglob -o -o errexit ]; echo $?; test -o hashall; echo $?;"
    " f() { :; }; export -f f; echo $?; export -fn f; echo $?; export -f nosuch; echo $?",
    "export TZ=UTC; printf '%(%Y-%m-%d %H:%M:%S)T\\n' 0 86399 1700000000; printf '[%20(%Y)T][%-6(%m)T][%.2(%Y)T]\\n' 0 0 0;"
    " printf '%(%Y)T|' ''; echo; printf '%(%Y)T' abc; echo \" $?\"; printf '%()T|%(%%)T|%(x)T|%(%a %b %j %s)T\\n' 0 0 0 86400;"
    " printf '%(%Y)T %(%Y)T\\n' -1 -2 | tr -d 0-9; printf '%(%Y)T\\n' 1e3; echo $?; printf '%(%Y)T\\n' 0x10 -100000000000",
    // set -x traces to the shell's standard error, before the command's
    // own redirections apply.
    "set -x; echo hi 2>&1; { echo grouped; } 2>&1; f() { echo in; }; f 2>&1; echo x 2>/dev/null; echo a >&2 2>&1 | cat;"
    " (echo sub) 2>&1; set +x; { set -x; echo inner 2>/dev/null; set +x; } 2>&1",
    "set -o pipefail; false | true; echo $?",
    "x=a; case $x in [abc]) echo yes;; esac; case '' in '') echo empty;; esac",
    "echo a > /dev/null; echo b; f() { echo in; }; f | cat",
    "n=0; until [ $n -ge 3 ]; do n=$((n+1)); done; echo $n; for x in a b; do :; done; echo $x",
    "echo a | sed -e 's/a/b/' -e 's/b/c/'; printf 'k1 v1\\nk2 v2\\n' | while read k v; do echo \"$v=$k\"; done",
    "x='*'; echo \"$x\"; y='a  b'; echo $y\"$y\"",
    "printf 'x y\\n' | xargs echo pre; printf '1 2 3\\n' | xargs -n 2 echo; printf 'a\\nb\\n' | xargs -I{} echo '<{}>'",
    "echo 'a b' | { IFS= read -r l; echo \"[$l]\"; }; printf ' sp \\n' | { read v; echo \"[$v]\"; }",
    "for w in one two three; do echo $w; done | sort | head -2 | tr '\\n' ','; echo",
    "s=''; for i in $(seq 5); do s=\"$s$i\"; done; echo $s ${#s}; echo $(( ${#s} * 2 ))",
    "f() { return $(( $1 % 3 )); }; for i in 1 2 3; do f $i; echo $?; done",
    "v=abc; while [ -n \"$v\" ]; do echo $v; v=${v#?}; done",
    "printf '%s\\n' b10 a2 a10 | sort; printf '%s\\n' 1.5 1.25 -0 0 | sort -n; printf 'x\\n\\ny\\n' | sort",
    "printf 'a b c\\n' | { read -r x rest; echo \"$rest\"; }; printf '%5s|%-5s|\\n' abcdefg hi",
    // read -n counts characters of the UTF-8 locale and never splits one.
    "export LC_ALL=C.UTF-8; printf 'éa\\nb' | { read -n 1 x; echo \"$x\"; cat; }; echo;"
    " printf 'éèa' | { read -n 2 x; echo \"$x\"; read -N 1 y; echo \"$y\"; }",
    "echo $(( -2 ** 2 )) $(( 10 / -3 )) $(( ~5 )) $(( !0 )) $(( 3 & 5 )) $(( 3 | 5 )) $(( 3 ^ 5 ))",
    "printf 'aXbXc\\n' | cut -dX -f2-; printf 'abc\\n' | cut -c1,3; printf 'a:b\\nc\\n' | cut -d: -f2 -s",
    "printf 'line1\\nline2\\nline3\\n' | head -n -1; printf 'line1\\nline2\\nline3\\n' | tail -c 6",
    "printf '1\\n2\\n3\\n' | sed -n '$p'; printf 'a\\nb\\nc\\n' | sed '2i X'; printf 'a\\nb\\n' | sed '$a Y'; printf 'a\\nb\\n' | sed '1c Z'",
    "echo 'hello world' | sed 's/\\([a-z]*\\) \\([a-z]*\\)/\\2 \\1/'; echo aaa | sed 's/a*/&&/'; echo baaac | sed 's/a*/X/g'",
    "printf 'A1\\nb2\\nC3\\n' | grep '[[:upper:]]'; printf 'ab\\na\\n' | grep -x a; printf 'a.b\\n' | grep 'a\\.b'",
    "echo $(( 9223372036854775807 + 1 )); echo $(( 1 << 63 ))",
    "printf 'b\\na\\nb\\n' | sort | uniq -c",
    "f(){ printf '<%s>' \"${@:2}\"; echo; printf '<%s>' \"${@: -1}\" \"${@:1:2}\" \"${*:2}\" ${@:2:1}; echo; }; f cmd 'x y' z",
    "f(){ printf '<%s>' \"${@%.txt}\" \"${@#?}\" \"${@/a/b}\" \"${@//a}\" \"${@^^}\"; echo; printf '<%s>' \"${*%.txt}\" ${@%.txt}; echo; }; f a.txt 'b a.txt' ca",
    "f(){ printf '<%s>' \"${@:-d e}\" \"${@:+alt}\" x\"${@:5}\"y; echo; }; f; f '' ; f 'p q' r",
    "printf 'a\\nb\\nc\\nd\\ne\\nf\\ng\\nh\\n' | grep -n -C1 'b\\|e'; printf 'a\\nb\\nc\\n' | grep -A1 -m1 b; printf '%s\\n' 1 2 3 4 5 6 7 | grep -B2 -A0 '[47]'; printf 'ab\\ncd\\nab\\n' | grep -o -A1 a; printf '%s\\n' 1 2 3 | grep -v -A1 2",
    // -w: no word character on either side, whatever the match starts or
    // ends with; classes and word characters beyond ASCII; \\n and \\t
    // are the letters.
    "export LC_ALL=C.UTF-8; printf 'run --verbose now\\nfoo-bar -x\\n-xy\\n\\nhello\\n' | grep -nw -e '--verbose' -e '-x'; printf 'a a aa a\\n' | grep -ow a;"
    " printf 'é-x y\\néx\\n' | grep -w x; printf 'café naïve\\nÀ1\\n' | grep -o '[[:alpha:]]*\\|\\w\\+'; printf 'again\\na\\tb\\natb\\n' | grep -e 'n$' -e 'a\\tb'",
    "printf 'a\\n\\n\\n\\nb\\n\\nc\\n' | cat -s; printf 'a\\n\\nb\\n' | cat -b; printf 'a\\n\\n\\nb\\n' | cat -sn",
    "printf '%s\\n' v1.10 v1.2 v1.9 1.0~rc1 1.0 a10 a9 a 1.0a | sort -V; printf 'x 1.10\\ny 1.9\\nz 1.9.1\\n' | sort -k2V",
    "declare -i n=5; n+=2; echo $n; n='3*4'; echo $n; declare -i m; m=2**3; echo $m; declare -p n; f() { local -i k=1+1; echo $k; }; f; readonly r=1; r=2; echo never",
    "set -f; echo /*; set +f; x='/*'; set -o noglob; echo $x",
    "bash -e -c 'false; echo no'; echo $?; bash -u -c 'echo $nope; echo no'; echo done; bash -ec 'false; echo no'; echo $?; sh -x -c 'echo hi' 2>/dev/null; bash -o pipefail -c 'false | true'; echo $?",
    "x='3 b\\n1 a\\n2 b\\n10 a\\n1 b\\n-4 a\\n007 b\\n'; printf \"$x\" | sort -k2,2 -k1,1n; printf \"$x\" | sort -k2,2r -k1,1nr; printf \"$x\" | sort -u -k2,2; printf \"$x\" | sort -n -s",
    "printf '%s\\n' abcdefghiX abcdefgh abcdefghiA abcdefgh abc ab '' abcdefghi | sort; printf '%s\\n' abcdefghiX abcdefgh abcdefghiA abc | sort -r; printf '%s\\n' 'b 1' 'a 1' 'b 2' | sort -k2,2 -u",
    "set -- a b c; IFS=:; echo \"${*:1:2}\" \"${@:1:2}\"; x=\"${@/b/B}\"; echo \"$x\"",
    // Pipelines stream: a reader that stops early stops its writer, which
    // ends as SIGPIPE ends a process (141, seen through pipefail).
    "yes | head -3; seq 1 100000000 | head -1; echo $?; set -o pipefail; yes | head -1; echo $?; seq 1 100000000 | head -1; echo $?",
    "seq 1 10 | tail -2; seq 1 100000 | cat | head -2; set -o pipefail; seq 1 100000 | cat | head -2; echo $?; yes ab c | head -2",
    "seq 1 1000 | sort -rn | head -3; seq 1000 | wc -l; seq 100 | tac | head -2; yes | head -5000 | sort -u; seq 20000 | tail -1",
    "x=$(yes abc | head -2 | tr a-z A-Z); echo \"$x\"; echo \"$(seq 1 1000000 | head -1) $(seq 3 | tail -1)\"",
    "for i in 1 2 3; do seq 1 $i | tail -1; yes $i | head -1; done; seq 3 | while read l; do echo $l | sed 's/^/x/'; done",
    "seq 5 | (read a; echo got $a; exit 3) | cat; echo $?; set -o pipefail; seq 5 | (read a; exit 3) | cat; echo $?; seq 5 | false | cat; echo $?",
    "seq 3 | { head -1; cat; }; printf 'a\\nb\\nc\\n' | { read x; cat; }; printf 'p\\nq\\n' | { read x; read y; echo \"$y$x\"; }",
    "{ echo out; echo err >&2; } 2>&1 | sort; f() { seq 1 1000000; }; f | head -2; f | { read a; echo $a; } ; echo $?",
    "seq -w 8 11; seq -w -3 2; seq 5 -2 -3; seq -s: 3; seq 1 0; seq 0; seq 2 0.5 3; seq -1 -1 -3; seq -w 1 1.5 4; seq 1 3000000 | wc",
    "i=0; while :; do echo line $i; i=$((i+1)); done | head -3; set -o pipefail; while :; do echo y; done | head -1 | cat; echo $?",
};

// Text tools stream: a reader that stops early (head, grep -m, -q) stops
// the tools before it, whose input never ends.
const char* const kStreaming[] = {
    R"sh(yes | grep -m1 y; yes | grep -m2 -n y; yes | grep -q y; echo $?; yes abc | grep -c -m3 b; yes | head -c 1000000 | wc -c)sh",
    R"sh(yes | tr y n | head -2; yes abc | cut -c2 | head -2; yes ab | rev | head -1; yes | cat -n | head -2; yes | tee /dev/null | head -1; yes | grep -v n | head -1)sh",
    R"sh(yes | xargs -n2 | head -2; yes | tail -n +3 | head -1; yes 1 | head -n 100000 | tail -1; yes | head -n -1 | head -2; seq 100000 | grep -c 5; seq 1000 | uniq -c | tail -1)sh",
    R"sh(yes | tr -d '\n' | head -c 5; echo; seq 5 | { grep -m1 .; cat; }; yes | grep -n y | head -2; seq 20 | sort -rn | head -3)sh",
    R"sh(set -o pipefail; yes | grep y | head -1; echo $?; seq 100000 | cut -c1 | uniq -c | sort -rn | head -2; seq 3 | tac; printf 'a\nb' | tac; echo)sh",
};

// Long options as their short forms, and the other forms of options and
// syntax the tools and the shell read.
const char* const kOptionForms[] = {
    R"sh(seq 10 | head --lines=3; seq 10 | head --lines 2; seq 10 | tail --lines=2; seq 10 | head --bytes=4; echo; seq 10 | tail --bytes=3; seq 5 | head -n -2; printf 'a\nb' | tail -n 1; seq 3 | tail -n +2; seq 20 | head -2k | wc -l)sh",
    R"sh(printf 'b\na\nc\n' | sort --reverse; printf '10\n9\n' | sort --numeric-sort; printf 'b\na\nb\n' | sort --unique; printf 'B\na\n' | sort --ignore-case; printf 'x:2\ny:1\n' | sort --field-separator=: --key=2; printf 'b\na\n' | sort -C; echo $?; printf 'a\nb\n' | sort --check; echo $?)sh",
    R"sh(printf 'a\nA\nb\n' | grep --ignore-case --count a; printf 'a\nb\n' | grep --invert-match a; printf 'x\na\n' | grep --line-number a; printf 'a\n' | grep --quiet a; echo $?; printf 'ab\n' | grep --only-matching b; seq 20 | grep --max-count=2 1; seq 20 | grep -2 10; seq 9 | grep --context=1 5)sh",
    R"sh(printf 'a\na\nb\n' | uniq --count; printf 'a\na\nb\n' | uniq --repeated; printf 'a\na\nb\n' | uniq --unique; printf 'a b\na c\n' | uniq --skip-fields=1; seq 10 | wc --lines; printf 'a b\n' | wc --words --bytes)sh",
    R"sh(printf 'a,b,c\n' | cut --delimiter=, --fields=2; printf 'a,b,c\n' | cut -d, -f2 --complement; printf 'a,b,c\n' | cut -d, -f1,3 --output-delimiter=' | '; printf 'abcde\n' | cut -c1,3 --output-delimiter=:; printf 'abc\n' | cut --characters=2-)sh",
    R"sh(echo hello | tr --delete l; echo 'a  b' | tr --squeeze-repeats ' '; echo abc | tr --complement 'a\n' x; printf 'a b\nc d\n' | xargs -L1 echo; printf 'a b \nc\nd\n' | xargs -L 1 echo; printf '1\n2\n3\n' | xargs --max-args=2 echo)sh",
    R"sh(dirname -z /a/b c/d | tr '\0' :; echo; basename -z /x/y.txt | tr '\0' :; echo; basename -s .txt -a a.txt b.txt; seq -s, 3; seq --separator=: 3; seq --equal-width 8 10 | tr '\n' ' '; echo)sh",
    R"sh(printf '%q|%q|%q|%q\n' 'a b' "it's" '' $'tab\there'; printf '[%6q]\n' ab; printf '%q\n'; x=3; echo $[x*2] $[ (x+1) % 3 ] "$[x-1]"; printf 'abc%'; echo " $?"; printf '%5%\n'; echo $?)sh",
    R"sh(printf 'a\0b\na\n' | grep -I a; echo $?; printf 'a\nb\n' | grep -I a; printf 'a\0\n' | grep -cI a; printf 'a\0\n' | grep -LI a; printf 'x\0a\n' | grep --binary-files=without-match a; echo $?; printf 'a\0b\n' | grep -Ia -c a; printf 'a\0b\n' | grep --binary-files=text -c a)sh",
};

// Faults: what the script prints and its status after an arithmetic
// error, an invalid regular expression, an unset parameter, numbers out
// of range (bash -c where bash's own top level matters: each script here
// runs in a subshell of one bash).
const char* const kFaults[] = {
    R"sh(y=0; (( 10 / y )); echo after $?; let 'z = 1/0'; echo after $?; [[ 1/0 -eq 1 ]]; echo after $?; [[ 1/0 -eq 1 || 1 -eq 1 ]]; echo $?; for ((i=1/0; i<2; i++)); do :; done; echo after $?)sh",
    R"sh((( 1 + )); echo $?; let 'a=1' '1/0' 'b=2'; echo $? $a ${b-unset}; f() { (( 1/0 )); echo in f $?; }; f; echo $((1/0)); echo never)sh",
    R"sh(echo a-z | grep '[[:alpha:]-z]'; echo $?; echo a-z | grep -o '[[:digit:]-]'; [[ a-z =~ [[:alpha:]-z] ]]; echo $?)sh",
    R"sh(grep '[' /dev/null; echo $?; echo aa | grep 'a\{2'; echo $?; echo aa | grep '\(a'; echo $?; echo 'a)' | grep -E ')'; echo 'a{2' | grep -E 'a{2'; echo aa | grep -E 'a{2,1}'; echo $?; [[ x =~ [ ]]; echo $?; re='a{2'; [[ a =~ $re ]]; echo $?)sh",
    R"sh(bash -c 'set -u; echo $nope; echo after'; echo $?; bash -c 'echo ${x:?}'; echo $?; (set -u; echo $nope); echo $?; (echo ${x:?}); echo $?; echo ${y:?} | cat; echo $?)sh",
    R"sh(return; echo $?; bash -c 'echo $0 $1' x y; sh -c 'echo $0' name; printf '%d %d\n' 99999999999999999999 -99999999999999999999; echo $?; printf '%x %u\n' 99999999999999999999 -1)sh",
    // A repetition where an expression starts: grep -E ignores it (with a
    // warning), POSIX brackets take it literally, [[ =~ ]] refuses it;
    // repetitions of repetitions stack in grep.
    R"sh(t='a\n*a\nb\nxaa\n**\n+a\n'; for p in '*a' '(*a)' 'a|*b' '^*a' '+a' '?a' '{1}a' '^+a' '(+a)' '**a' 'a**' 'a+*' 'a*+' 'a{2}*' 'x*?' 'a??' '(a|*)b' '^?a' '^{2}a' '^*$' 'a$*' '(^)*a'; do printf "$t" | grep -E -- "$p" | tr '\n' ' '; echo "$?"; done)sh",
    R"sh(t='a\n*a\nb\nxaa\n**\n+a\n'; for p in 'a**' 'a*\{2\}' 'a\{2\}*' '\(*a\)' '*a' 'a\+*' '\+a' '\?a' '\(^*a\)' 'a\|*b'; do printf "$t" | grep -- "$p" | tr '\n' ' '; echo "$?"; done; echo xxxy | grep -oE 'x*?y|x+?'; echo aab | grep -oE '(a*)+b|a**b'; for p in '*a' '(*a)' 'a|*b' '+a' 'a**'; do [[ xaab =~ $p ]]; echo "$?"; done)sh",
    R"sh(seq 9223372036854775806 9223372036854775807; seq 18446744073709551614 18446744073709551616; seq -2 -1 -4; echo abc | grep -ov b; echo $?; printf 'abc\nxyz\n' | grep -ov b; echo $?; printf 'abc\nxyz\n' | grep -ovc b)sh",
};

// ---- the GNU tools in the UTF-8 locale ----

// By tool, what GNU grep 3.8, coreutils 9.1 (tr, sort, wc), findutils 4.9
// (xargs, find) and bash 5.2 (printf, echo) print in C.UTF-8, each script
// in an empty directory of its own.

const char* const kGrep[] = {
    // "--" between groups of lines, of one input or of two, also with 0
    // lines of context; with -o -v, the context lines show their matches.
    R"sh(printf 'a\nb\na\na\nc\na\n' > f; printf 'a\nzz\n' > g; grep -A0 a f; grep -B0 a f g; grep -C1 a g f; grep -A1 a g nosuch f; grep -c -A1 a f g; grep -v -o -A1 a f; grep -vo -C1 a g f)sh",
    // -r names the files of a directory it searches, not a single file;
    // without an operand, without "./".
    R"sh(mkdir d; printf 'TODO x\n' > d/f.py; cd d; grep -rn TODO f.py; grep -rn TODO; grep -r TODO . f.py; grep -rc TODO f.py; cd ..; grep -r TODO d; grep -rh TODO d)sh",
    // A class without its outer brackets is an error; \` and \' anchor at
    // the line's ends.
    R"sh(printf 'a b\nab\nba\n`a\n' > f; grep '[:alpha:]' f; echo $?; grep -E '[^:b:]' f; echo $?; grep -c '[:a-c:]' f; grep -e '[:x:]' -e a f; echo $?; grep -F '[:x:]' f; echo $?; grep '\`a' f; grep -o "a\\'" f; grep -x '\`a' f; echo $?; grep 'a\`' f; echo $?)sh",
    // -q over -l and -L over -c, the last of -l and -L; -m 0 reads nothing,
    // and neither does -v of empty patterns alone.
    R"sh(printf 'a\nb\na\n' > f; printf 'x\n' > n; for o in '-c -l' '-c -L' '-c -q' '-q -l' '-l -L' '-L -l' '-c -m0' '-L -m0' '-vc -m -1' '-vl -m -1' '-vq -m -1' '-c -m -1' '-E -F'; do grep $o a f n; echo "$o: $?"; done; grep -m0 '[' nosuch; echo $?; grep -vc '' f; echo $?; grep -vc -e '' -e '' f; echo $?; grep -vcx '' f; grep -L -v '' f; echo $?)sh",
    // Patterns: one per line of -e, an empty fixed string beside others,
    // one pattern only for -P; a directory without -r is an empty input; a
    // whole word right after the last one.
    R"sh(printf 'x\na\nb\nbb b\n' > f; grep -e $'a\nb' f; grep -c $'a\n' f; grep -oF -e '' -e b -e bb f; grep -P -e a -e b f; echo $?; mkdir d; grep -c x d f; echo $?; grep -L x d; echo $?; printf -- '--\n-x-x -x\n' | grep -ow -- '-'; printf -- '-x-x -x\n' | grep -ow -- '-x')sh",
    // --exclude-dir, --exclude and --include apply to the names given too,
    // and to any part of one after a '/'; the last that matches decides.
    R"sh(mkdir -p t/sub/x t/sub2; echo hit > t/sub/f; echo hit > t/sub/x/g; echo hit > t/sub2/f; echo hit > t/top; echo hit > t/ab; cd t; grep -r --exclude-dir=sub hit sub ./sub sub/ | sort; grep -r --exclude-dir='s*' hit sub/x top; grep -r --exclude-dir=. hit | sort; grep -r --exclude-dir=. hit .; echo $?; grep --exclude='*f' hit sub/f top; grep -r --exclude='a*' --include='*b' hit . | sort; grep -r --include='a*' --exclude='*b' hit . | sort; grep --exclude-dir=sub hit sub; echo $?)sh",
    // -R follows every link it meets, -r those given only; a dangling
    // link is an error (status 2), a link back to a directory above is a
    // loop passed over with a warning (no status).
    R"sh(mkdir -p t/d t/a; cd t; echo TODO > d/f; echo TODO > a/g; ln -s d ld; ln -s d/f lf; ln -s nope dang; ln -s .. a/up; ln -s a la; for o in -R -r -Rl -Rc '-R --exclude-dir=ld' '-R --include=l*'; do grep $o TODO . > ../out; echo "$o: $?"; sort ../out; done; grep -R TODO ld lf la | sort; grep -r TODO ld lf dang; echo $?; rm dang; grep -R TODO a/up > ../out; echo $?; sort ../out; grep -Rq TODO; echo $?)sh",
    // -i folds as C.UTF-8's towupper: dotless i with i, long s with s, not
    // the Kelvin sign with k (nor a capital sharp s with ß), in brackets
    // and ranges too.
    R"sh(printf '%s\n' Ilk ılk ilk İlk kelvin Kelvin Kelvin ſun Sun sun Straße STRAẞE > f; for p in ı ılk k K K ſ S ß '[ı]' '[h-j]lk' '[^k]elvin' '[[=s=]]un' 'ı*lk'; do printf '%s:' "$p"; grep -i -- "$p" f | tr '\n' ' '; echo; done; grep -ciF 'ılk' f; grep -ci 'K.LVIN' f; grep -oiE 'straSSe|stra(ß|s)e' f)sh",
    // The classes hold every letter C.UTF-8 has (Armenian, Hebrew, Latin
    // Extended-C and -D, ligatures, Cherokee), for -w too; -i takes upper
    // and lower as alpha.
    R"sh(printf 'բարև\nשלום\nⱥ\nꞵ\nﬃ\nᏸ\n' > f; grep -c '[[:alpha:]]' f; grep -c '[[:lower:]]' f; grep -o '[[:upper:]]' f; printf 'բարև աշխարհ\n' | grep -o '\w\+'; printf 'Ⱥⱥ\n' | grep -io '[[:lower:]]'; printf 'xשלום y\nשלום\n' | grep -cw 'שלום'; printf 'աշխ-ա\n' | grep -oE '\W|[[:alnum:]]+')sh",
    // -i: a '-' after a letter ends no range; a range runs between the
    // uppercases of its ends ([A-z] is [A-Z], [Z-a] runs backwards, [a-ı]
    // is [A-I]); a range's end starts no other.
    // Word boundaries beside letters beyond ASCII, as C.UTF-8 has them;
    // \< and \> only where a word starts or ends.
    R"sh(printf 'բարև աշխարհ\nécole ok\na-é b\nxx_é\nab-c d_e\n' > f; for p in '\<աշ' 'ր\>' 'բ\b' '\Bա' '\<.' '.\>' '\bo' '\<é' 'x\B' '\<\w\+\>' '\<[[:alpha:]]\{2\}\>' '\<.\{1,3\}\b'; do printf '%s:' "$p"; grep -o -- "$p" f | tr '\n' ' '; grep -c -- "$p" f; grep -cw -- "$p" f; grep -ciE -- "$p" f; done; grep -oE '\<(ok|é)\>' f; grep -x 'é\>.*' f; grep -n -C1 '\<եց\|\<աշ' f; printf 'Kelvin kelvin ılk İlk ſun\n' | grep -io '\<k\w*\|\<i\w*\|\bs\w*')sh",
    // Word boundaries are C.UTF-8's on every line: one over the length the
    // C library's matcher was once given, one of ASCII words only (where \<
    // and \> are no \b), intervals repeating many times; \B never inside a
    // character.
    R"sh(printf 'ok\nécole ok\n' > t; grep -c '\<é\{1,100\}' t; { printf '%40000s' '' | tr ' ' a; printf ' é\n'; } > l; grep -c '\<a' l; grep -o '\<é' l; grep -c '\Bé' l; printf 'foo-bar %.0s' $(seq 5000) > f; echo >> f; grep -o '\<.' f | sort | uniq -c; grep -o '.\>' f | sort | uniq -c; echo foo-bar | grep -o '\>.\{1,100\}'; printf 'it’s d” x\n' | grep -o '\B.\|.\B' | tr '\n' ' '; echo)sh",
    R"sh(printf '%s\n' x-y A é É ı İ '[' _ b > f; for p in '[a-]' '[^é-]' '[é-]' '[A-z]' '[Z-a]' '[a-ı]' '[ı-k]' '[a-é]' '[a-c-e]' '[%--c]' '[[.a.]-c]'; do printf '%s:' "$p"; grep -i -- "$p" f | tr '\n' ' '; grep -ciE -- "$p" f; grep -c -- "$p" f; done 2>&1)sh",
};

const char* const kTr[] = {
    // -ds squeezes set2; -c maps the other bytes in order, the newline
    // too; [c*] and [c*n] repeat; the case classes pair up.
    R"sh(echo 'xa  bbc' | tr -ds a b; echo a1b2 | tr -c a-z A-Z; echo; echo abcdef | tr abcdef 'x[y*2]z'; echo abcdef | tr abcdef '[y*010]z'; echo abc | tr abc '[x*]'; echo 'hi there' | tr -c '[:alpha:]' '[\n*]'; echo aBc | tr '[:lower:][:upper:]' '[:upper:][:lower:]'; echo ABCxyz | tr '[:upper:]a' '[:lower:]b'; echo 'a-b' | tr 'a\-b' 'xyz')sh",
    // What GNU rejects, with its status.
    R"sh(t() { printf '%s' "$1" | tr "${@:2}"; echo " $?"; }; t abc a '[:digit:]'; t abc a-z '[:upper:]'; t xyz '[:lower:]x' '[:upper:]'; t abc a '[=b=]'; t abc 'a[b*]' x; t abc -d a '[b*]'; t abc a '[b*][c*]'; t abc -c '[:alpha:]' ab; t abc a ''; t abc z-a x; t abc '[:foo:]' x; t abc a '[b*09]'; t x; t x a; t x -d a b; t x -j; t abc -ds a '[=b=]')sh",
};

const char* const kSort[] = {
    // -h: a unit only right after a number that is not zero; -f folds
    // before; -g: what is no number first.
    R"sh(printf 'x\n10\ny\n2\n' | sort -h; printf '1k\n2\n1K\n0K\n-1K\n1,5K\n1.5K\n 3M\n1e3\n' | sort -h; printf '1e3\n2k\n' | sort -fh; printf 'abc\n\n10\n-3\n1e2\ninf\nnan\n-inf\n0x10\n x\n 5\n+4\n' | sort -g)sh",
    // b where a key starts, or before the character position of its end;
    // -b alone skips the blanks that start a line.
    R"sh(printf 'b  x\na y\nc  a\n' | sort -k2,2b; printf 'b  x\na y\nc  a\n' | sort -k2b,2; printf ' b\n-3\n0x1A\nc  3\n' | sort -b; printf 'a  2.5\nb 1.10\nc   1.9\nd 1.10x\n' | sort -k2,2.3b)sh",
    // Orderings and checks that exclude each other; -V as filevercmp.
    R"sh(for o in '-n -V' '-g -V' '-h -n' '-bfgn' '-k1,1nV' '-n -k1,1V' '-c -C' '-c -o x'; do sort $o < /dev/null; echo "$o: $?"; done; printf 'b\na\n' > f; sort -c f f; echo $?; printf '%s\n' .b a.tar.gz a.tar '' .. . 1.01 1.1 x~ x | sort -V; printf '%s\n' 1.01 1.1 | sort -uV)sh",
};

const char* const kPrintf[] = {
    // A negative * precision is none; 'c is the character's code; a *
    // argument that is no number fails (its leading digits taken); the
    // precision of a long double; a precision cuts what %s prints, however
    // large.
    R"sh(printf '%.*d|%.*f|%.*s|%0*d|%-*s|\n' -1 5 -2 2.5 -3 abc -4 7 -3 x; printf '%d %x %o %.1f %c|' "'é" "'日" "'😀" "'é" é; printf '%d|' "'$(printf '\377')" "'" '"a'; echo; printf '%*s|\n' abc x; echo $?; printf '[%.*s]' x1 abc; echo " $?"; printf '%*d|\n' 3x 5; echo $?; printf '%.20f %.0f %a %.3e %g\n' 0.1 18446744073709551615 1 1e-4950 1e4000; printf '%.*s|%.*b|\n' 9223372036854775807 abc 99999999999 'a\tb')sh",
    // \u and \U as bash writes them (surrogates and values past U+10FFFF
    // too); the ' flag; %b keeps a NUL; %q leaves printable characters.
    R"sh(printf '\u00e9|\U0001F600|\u41|\uD800|\U110000|\U7FFFFFFF|\U80000000|\uzz|\u12345\n' | sed -n l; echo -e 'x\u41\U42y\uq'; printf '%b|' '\u00e9' '\U1F600' '\u' 'a\0b' | sed -n l; printf "%'d|%'.2f|%'s\n" 1234567 1234.5 abc; printf '%q\n' é "é$(printf '\t')" "$(printf '\377')" "$(printf '\302\205')" '~é' | sed -n l)sh",
    // A precision beyond what %g and %G can show, or for what is not
    // finite, changes nothing (however large; bash's own printf needs
    // memory by the precision for a finite %g, so those here stay small).
    R"sh(printf '%.*g|%.*G|%.999999g|%#.*g|\n' 999999 1.5 999999 1e300 0.1 20 2.5; printf '%.*f|%.*e|%.*a|%.*g|%20.*f|\n' 2147483647 nan 2147483647 -inf 2147483647 inf 2147483647 -nan 2147483647 inf; printf '%.*g' 999999 1e-4950 | wc -c)sh",
};

const char* const kXargs[] = {
    // -d reads escapes (anything after a letter's is ignored, digits up to
    // the value's end) and refuses what GNU refuses, status 1; a byte no
    // UTF-8 character is never ends an item; for -L, a line ending in a
    // blank (escaped or not) goes on past lines that hold none.
    R"sh(printf 'a b\nc d\n' | xargs -d '\n' -I{} echo '[{}]'; printf 'xAy\tz\nw\\v1Se' > in; for d in '\t' '\012' '\x0a' '\x41' '\101' '\0123' '\x 41' '\x+0x41' '\\' '\' '\nab' '\xff' ab '' '\q' '\777' '\x100' '\08' '\x4g' é; do xargs -d "$d" -n1 printf '<%s>' < in | sed -n l; echo "$?"; done; printf 'a  \n\nb\nc\n' | xargs -L1; printf 'a\\ \nb\n \nc\nd\n' | xargs -L1; printf 'a "b "\nc\n' | xargs -L1; printf 'a\377b\200c' | xargs -d '\xff' | sed -n l; printf 'a\377b' | xargs -d $'\377' | sed -n l)sh",
    // -n, -L and -I in the order given (-n 1 keeps -I); -I reads quotes
    // and keeps blanks but leading ones; with -d each item is a command (and
    // a line for -L); an argument ends at a NUL; the last of -0 and -d.
    R"sh(printf 'a b\nc d\ne\n' > in; for o in '-I{} -n1' '-n1 -I{}' '-I{} -L2' '-L2 -I{}' '-I{} -n2' '-n2 -L1' '-L1 -n2' '-I{} -n1 -I[]'; do xargs $o echo '<{}>' '[]' x < in; done; printf '  a b  \n\tc\\ d\n"x  y" z\n\n  \nlast' | xargs -I{} echo '<{}>'; printf 'x,y\n' | xargs -d, -I{} echo '[{}]'; printf 'one\0two\0' | xargs -i echo '<{}>'; printf 'one\0two\0' | xargs -0 -d, echo; printf 'x,y,z\n' | xargs -d, -L1 echo; printf 'one\0two\0' | xargs -0 -L1 echo)sh",
};

const char* const kWc[] = {
    // The width of the columns: by the regular files' size (standard input
    // from a file, or a here-string too long for a pipe, included), at
    // least 7 for anything else; a directory is a row of zeros.
    R"sh(printf 'hello\nworld wide\nx\n' > w; wc -lc < w; cat w | wc -lc; wc -lc w; wc -lc - < w; wc -l w w; wc -c w - < w; wc < /dev/null; wc -lc /dev/null; mkdir d; wc -lc d w; wc -l nosuch w; { read l; wc -lc; } < w; x=$(printf '%70000s' a); wc -lc <<< "$x"; wc -lc <<< short)sh",
    // Words of printable characters, lengths in display columns.
    R"sh(printf '\001 a\001b \377 x\377y \303\251 \346\227\245 e\314\201 \302\240z\nabc\rd\fe\n\t\001\n' | wc -lwmcL; printf '\346\227\245\346\234\254 \343\203\206\n' | wc -L; printf 'a\tb\tc\n12345678\tx\n' | wc -L; printf '\360\237\230' | wc -m)sh",
};

const char* const kFind[] = {
    // -L follows every link (a dangling one stays a link, a loop is left
    // out with status 1), -H those given, -P none, the last one given; -O
    // levels change nothing; a -newer reference is followed with -H or -L.
    R"sh(mkdir -p s/d s/a; cd s; echo x > d/f; ln -s d ld; ln -s d/f lf; ln -s nope dang; ln -s .. a/up; for o in -L -H -P '-L -P' '-P -L' '-O3 -L' '-L --' -O '-O2x'; do find $o . ld lf -name 'f*' -o -type l > ../out; echo "$o: $?"; sort ../out; done; find -L . -type d > ../out; echo $?; sort ../out; find -L . -maxdepth 1 -type l; find -H ld -type d; find -L a -prune; mkdir t; cd t; touch o; sleep 0.05; touch m; sleep 0.05; ln -s o lo; find -P . -type f -newer lo; find -L . -type f -newer lo; find -H . -type f -newer lo)sh",
    // -type takes a list; ',' evaluates both sides and the right one
    // decides (after a side with an effect, where GNU keeps the order); a
    // binary operator with nothing before it is an error.
    R"sh(mkdir -p t/d; cd t; touch d/f; ln -s d ld; for t in f,l l,d d p 'b,c,p,s' '' x f, ,f f,f ff D 'f,x'; do find . -type "$t" > ../out; echo "[$t] $?"; sort ../out; done; find . -name f -print , -name d; find . -type d -print , -name f -print | sort; find . \( -name f -print , -type d \) -o -print | sort; find . -name d -prune , -type d | sort; for e in '-name d ,' '! , -name d' '-name d -a , -true' '-o -name d'; do find . $e; echo "$e: $?"; done)sh",
    // -size in units rounded up, -prune, -depth, -ipath, -mtime and -mmin.
    R"sh(mkdir -p ft/a/b ft/c; printf '%600s' x > ft/a/big; : > ft/a/empty; echo hi > ft/a/b/small; echo 3 > ft/c/h; cd ft; for s in 1 -2 +1 1c +1c -3c 601c 1k -1M +0 0 300w x ''; do find . -type f -size "$s" | sort | tr '\n' ' '; echo "$?"; done; find . -name a -prune -o -print | sort; find . -path ./a -prune -o -type f -print | sort; find . -mindepth 1 -name a -prune -o -name '*' -print | sort; find . -depth -type f | sort; find . -ipath './A/*' | sort; find . -type f -mtime 0 | sort; find . -type f -mtime +0; find . -type f -mmin -5 | sort; find . -mtime x; echo $?)sh",
    R"sh(touch a; sleep 0.05; touch b; sleep 0.05; touch c; find . -type f -newer a | sort; find . ! -newer b -type f | sort; find . -type f -newer c; find . -newer nosuch; echo $?)sh",
    // A trailing slash, or a last "." or "..", goes through a link (with
    // -P too) and asks for a directory (status 1 for a dangling link or a
    // file); with -H or -L a dangling -newer reference is the link itself.
    R"sh(mkdir -p d/s; echo x > d/f; ln -s d ld; ln -s nope dang; ln -s d/f lf; find ld/ | sort; find ld/. -type f; find -P ld/ -maxdepth 0 -type d; find ld/s/.. -maxdepth 1 | sort; find ld// ld -maxdepth 1 | sort; for p in dang/ lf/ d/f/ d/f/. dang; do find $p; echo "$p: $?"; done; touch o; sleep 0.05; ln -s nope late; sleep 0.05; touch p; find -H o p -newer late; echo $?; find -L o p -newer late; echo $?)sh",
};

const char* const kHead[] = {
    // The old form -N[bkmcl][qv] as the first argument only (a digit option
    // later is refused, status 1): b, k and m multiply and count bytes, c
    // counts bytes one by one, l lines by the multiplier so far.
    R"sh(seq 1 2000 > big; printf 'a\nb\n' > y; for a in -2 -2c -1b -1bc -1cb -1bk -1kl -1bl -2vq -2qv -02 -0 '-0 -n1' '-n0 -0' '-v -2' -v2 -2x -2c3 -2K; do head $a big y > out; echo "$a: $? $(wc -lc < out) $(head -c 30 out | tr '\n' '|')"; done)sh",
    // The last of -q and -v; a directory opens, shows its header and fails
    // when read (status 1).
    R"sh(printf '1\n2\n' > x; printf 'a\n' > y; mkdir d; head -n1 -v -q x y; head -n1 -q -v x y; head -n1 --quiet --verbose x y; head -vn1 --silent x y; head d x 2>&1; echo $?; head -c1 x d y 2>&1; echo $?; head -n -1 -q d x 2>&1; echo $?)sh",
    // The first 0 lines or bytes need no read: a directory is no error
    // then (its header still shows), though the last 0 lines of all is.
    R"sh(printf '1\n' > x; mkdir d; head -n 0 d; echo $?; head -c 0 d; echo $?; head -0 d; echo $?; head -n 0 x d; echo $?; head -v -c 0 d 2>&1; echo $?; head -n -0 d 2>&1; echo $?)sh",
    // -z: lines end at NUL bytes (a newline is a character), for head's old
    // form too but not tail's; the last line may lack its NUL.
    R"sh(printf 'a\0b\nc\0d' > z; for a in -2z '-z -n 1' '-z -n -1' --zero-terminated '-zc 3'; do head $a z | tr '\0\n' '|/'; echo " $?"; done; for a in '-z -n 1' '-zn 2' '-z -n +2' '--zero-terminated -n1'; do tail $a z | tr '\0\n' '|/'; echo " $?"; done; tail -1z z; echo " $?")sh",
};

// Case mappings and classes beyond the text tools: ${x^^} and ${x,,},
// the classes of case patterns, find -iname.
const char* const kCase[] = {
    // [[ =~ ]]: the string is one text ('.' and negated brackets match a
    // newline, ^ and $ only its ends); the classes, \w and word boundaries
    // are C.UTF-8's; a range may not end beyond ASCII (status 2).
    R"sh(x=$(printf 'a\nb'); for r in 'a.b' '^b' 'a$' 'a[^x]b' '^[[:alpha:]]$' '^\w+$' '^[[:upper:]]' '^[à-ê]$' 'x\b' '\<é' 'é\>' '\Bé' '^\W'; do for s in "$x" é ա É xé 'é b' 'ǅ'; do [[ $s =~ $r ]]; printf '%s' $?; done; echo " $r"; done)sh",
    // Over a string of any length, with intervals of any size.
    R"sh(l=$(printf 'мир %.0s' $(seq 9000)); for r in '\<мир\>' '\<мир.{0,80}' 'р\>.\{1,100\}' '\Bи' 'x\b'; do [[ $l =~ $r ]]; printf '%s' $?; [[ 'мир да' =~ $r ]]; printf '%s ' $?; done; echo)sh",
    R"sh(x='éßǅıⱥ Straße'; echo "${x^^}|${x,,}|${x^}"; y=ÉÀ; echo "${y,}"; z=$(printf 'a\377é'); printf '%s' "${z^^}" | sed -n l; for c in é É ⱥ ա ש 1 '·' ǅ _ Ⅻ ª; do case $c in [[:upper:]]) echo "$c U";; [[:lower:]]) echo "$c L";; [[:alpha:]]) echo "$c A";; [[:punct:]]) echo "$c P";; *) echo "$c -";; esac; done; touch École ärger; find . -iname 'é*' -o -iname 'Ä*' | sort)sh",
};

const char* const kTail[] = {
    // The last 0 lines or bytes: no header, no file opened; the old form
    // -N[bcl] only alone before one file, +N a file otherwise.
    R"sh(printf '1\n2\n' > x; printf 'a\n' > y; tail -n 0 x y; tail -c 0 -v x nosuch; echo $?; tail -n -0 x; tail -0 y; { tail -n 0; cat; } < x; tail -n +0 x y; tail -1 x y; echo $?; tail -1 -v x; echo $?; tail -1 -- x; tail +2 x; tail +2 x y; echo $?; tail -3c x; tail +2c x; tail -1b x; tail -2l x; tail -3x x; echo $?)sh",
    // The last of -q and -v; a directory opens, shows its header and fails
    // when read (status 1).
    R"sh(printf '1\n2\n' > x; printf 'a\n' > y; mkdir d; tail -n1 -v -q x y; tail -n1 -q -v x y; tail -n1 --verbose -q x y; tail -qv -n1 x y; tail d x 2>&1; echo $?; tail -c1 -q x d 2>&1; echo $?; tail -n +1 d 2>&1; echo $?)sh",
};

// Word boundaries through grep, sed and [[ =~ ]].
const char* const kBoundaries[] = {
    // Boundaries inside a group that + or an interval repeats.
    R"sh(printf '%s\n' 'I met John Smith in New York City today' 'one two  three four five six' 'one two  three, four' > f; grep -oE '(\b[A-Z][a-z]+\b ?)+' f; grep -oE '(\<[A-Z]\w*\> ?){2,}' f; grep -oE '(\b\w+\b\s*){3}' f; grep -oE '(\<\w+\> *)+' f; echo 'keep this  and drop these words' | sed -E 's/( \<\w+\>)+$//'; r='^(\w+\b ?)+$'; for l in 'abc de f' 'abc de f ' 'abc  de' 'abc,de' a; do [[ $l =~ $r ]]; printf %s $?; done; echo)sh",
    // A byte that is no UTF-8 beside a boundary is the character of its
    // value (0xE9 é and 0xAA ª are letters, 0xA2 ¢ and 0xB2 ² are not);
    // beside a whole word (grep -w), no word character.
    R"sh(for t in 'caf\xe9 x' 'x\xe9caf x' 'x\xaacaf x' 'x\xa2caf x' 'x\xc3caf x' 'x\xb2caf x' '\xc3\xa9\xa9caf\xff'; do printf "$t\n" | grep -ao 'caf\b'; printf "$t\n" | grep -ao '\bcaf'; printf "$t\n" | grep -ac '\Bcaf\|caf\B'; printf "$t\n" | sed 's/\bcaf\b/CAF/; s/\<x/X/'; printf "$t\n" | grep -aow caf; printf "$t\n" | grep -acw 'c\w*'; printf "$t\n" | grep -acwF caf; l=$(printf "$t"); r='\<caf\>'; [[ $l =~ $r ]]; echo $?; done)sh",
    // In a [[ ]] word, a backslash quotes the character after it: \< is
    // the letter <, \b the letter b.
    R"sh(for s in data 'a<data' 'data>' bdata "a'b" 'a`b'; do [[ $s =~ \<data ]]; printf %s $?; [[ $s =~ data\> ]]; printf %s $?; [[ $s =~ \bdata ]]; printf %s $?; [[ $s =~ a\'b ]]; printf %s $?; [[ $s =~ a\`b ]]; printf %s $?; [[ $s =~ '\<'data ]]; printf '%s ' $?; done; r='\<data'; [[ data =~ $r ]]; echo $?)sh",
};

// Each script in an empty directory of its own (a MemoryFs on this side, a
// temporary directory for bash), with LC_ALL=C.UTF-8 for the GNU tools:
// what `scripts` print here is what `gnu_scripts` (the same scripts when
// empty) print there.
void expect_as_gnu_in_utf8_dirs(std::span<const char* const> scripts, std::span<const char* const> gnu_scripts = {}) {
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  if (gnu_scripts.empty()) gnu_scripts = scripts;
  ASSERT_EQ(gnu_scripts.size(), scripts.size());
  std::vector<std::string> wrapped;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const std::filesystem::path d = dir.path() / fmt::format("w{}", i);
    std::filesystem::create_directories(d);
    wrapped.push_back(fmt::format("cd '{}'\nexport LC_ALL=C.UTF-8\n{}", d.string(), gnu_scripts[i]));
  }
  std::vector<BashResult> expected = run_bash_all(wrapped);
  ASSERT_EQ(expected.size(), scripts.size()) << "bash did not run every script";
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(scripts[i]);
    auto fs = std::make_shared<MemoryFs>();
    fs->add_dir("/w");
    auto interp = InterpreterBuilder().filesystem(fs).cwd("/w").build();
    Outcome o = run(interp, std::string("export LC_ALL=C.UTF-8\n") + scripts[i]);
    ASSERT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.out, expected[i].out);
    EXPECT_EQ(o.code, expected[i].code);
  }
}

void expect_same_in_utf8_dirs(std::span<const char* const> scripts) { expect_as_gnu_in_utf8_dirs(scripts); }

TEST(GnuDifferential, Grep) { expect_same_in_utf8_dirs(kGrep); }
TEST(GnuDifferential, Tr) { expect_same_in_utf8_dirs(kTr); }
TEST(GnuDifferential, Sort) { expect_same_in_utf8_dirs(kSort); }
TEST(GnuDifferential, PrintfAndEcho) { expect_same_in_utf8_dirs(kPrintf); }
TEST(GnuDifferential, Xargs) { expect_same_in_utf8_dirs(kXargs); }
TEST(GnuDifferential, Wc) { expect_same_in_utf8_dirs(kWc); }
TEST(GnuDifferential, Find) { expect_same_in_utf8_dirs(kFind); }
TEST(GnuDifferential, Tail) { expect_same_in_utf8_dirs(kTail); }
TEST(GnuDifferential, Head) { expect_same_in_utf8_dirs(kHead); }
TEST(GnuDifferential, CaseAndClasses) { expect_same_in_utf8_dirs(kCase); }
TEST(GnuDifferential, WordBoundaries) { expect_same_in_utf8_dirs(kBoundaries); }

// ---- scripts over files ----

// The tree both sides start from, fresh for every script: in a MemoryFs
// under /w, and in a temporary directory on disk for bash.
struct TreeFile {
  const char* path;  // relative; a trailing '/' makes an empty directory
  const char* content;
};
const TreeFile kTree[] = {
    {"d/a.txt", "alpha\nbeta\n"},       {"d/b.txt", "gamma\n"},         {"d/B.md", "# title\nTODO one\n"},
    {"d/sub/c.log", "x=1\nTODO two\n"}, {"d/sub/deep/e.txt", "deep\n"}, {"notes", "n1\n\n\n\nn2\n"},
    {"empty/", ""},                      {".hidden", "h\n"},
};

const char* const kFileScripts[] = {
    "ls; ls d; ls -a | head -4; ls d/*.txt; echo d/*; echo */; echo d/[ab]*; echo d/sub/*/*; echo *.none",
    "cat d/a.txt d/b.txt; cat -n notes; cat -s notes; cat -b notes; cat nope 2>&1; echo $?",
    "echo one > f; echo two >> f; cat f; wc -l < f; printf 'x\\n' > d/new.txt; ls d; cat d/new.txt",
    "{ echo out; echo err >&2; } > both 2>&1; cat both; echo hi 2>/dev/null >> both; cat both",
    "mkdir -p m/n/o; touch m/n/o/p; ls -R m; rmdir empty; ls; rm -r m; ls; mkdir d 2>&1; echo $?",
    "cp d/a.txt copy; cat copy; cp -r d d2; ls d2 d2/sub; mv copy moved; ls; cp -n d/b.txt moved; cat moved",
    "rm d/a.txt; ls d; rm nope 2>&1; echo $?; rm -f nope; echo $?; rm d 2>&1; echo $?; rm -rf d; ls",
    "find d | sort; find . -name '*.txt' | sort; find d -type d | sort; find d -name '*.log' -exec cat {} \\;",
    "grep -r TODO . | sort; grep -rl TODO d | sort; grep -c a d/a.txt; grep -n -A1 alpha d/a.txt; grep -h x d/*.txt d/sub/*; echo $?",
    "x=$(< d/a.txt); echo \"$x\"; while read l; do echo \"<$l>\"; done < d/b.txt; sort -r d/a.txt > s; cat s; head -1 notes; tail -1 notes",
    "set -C; echo new > d/a.txt 2>/dev/null; echo $?; cat d/a.txt; echo forced >| d/a.txt; cat d/a.txt; set +C; set -f; echo d/*",
    "for f in d/*.txt; do echo \"$f: $(wc -l < \"$f\")\"; done; [ -f d/a.txt ] && echo file; [ -d d/sub ] && echo dir; [ -e nope ] || echo none",
    "basename d/sub/c.log .log; dirname d/sub/c.log; cd d/sub; pwd | sed 's|.*/||'; cat ../b.txt; cd ..; ls sub",
    "sed -i 's/alpha/ALPHA/' d/a.txt; cat d/a.txt; tee t1 < d/b.txt > /dev/null; cat t1; sort d/a.txt d/b.txt | uniq | tr a-z A-Z",
    "seq 1 200000 > big; cat big | head -1; set -o pipefail; cat big | head -2; echo $?; cat d/a.txt - < notes | head -3; { head -1; cat; } < notes",
    "{ seq 1 100000; s=$?; cat /dev/null; echo $s > f; } | head -1; cat f; set -o pipefail; { seq 1 100000; true; } | head -1; echo $?; { seq 1 100000; echo x; } | head -1; echo $?",
    "mkdir --parents m/n; ls m; cp --recursive d d3; ls d3; rm --recursive --force d3 m; ls; rm --force nope; echo $?; ls --all d | head -3",
    "grep --recursive --files-with-matches TODO . | sort; grep --recursive --count --no-filename TODO d | sort; sort --reverse d/a.txt; sort -r --output=s d/a.txt; cat s",
    "{ grep -m1 a; cat; } < d/a.txt; { head -n 1; cat; } < notes; tail -n 2 d/a.txt d/b.txt; head -c 3 d/a.txt d/b.txt; wc --lines d/a.txt notes; cat -n d/a.txt d/b.txt",
    // Logical and physical paths through links (printed from the tree's
    // root, which lies elsewhere on each side).
    "ln -s d/sub s; ln -s sub/deep d/up; at() { \"$@\" | sed 's|.*/w[0-9]*||'; }; cd s/deep; at pwd; at pwd -P; at pwd -LP;"
    " at pwd -PL x; cd ..; at pwd; cd -P ../up; at pwd; echo \"$PWD\" | sed 's|.*/w[0-9]*||'; cd -P ..; at pwd;"
    " cd -L ../up; at pwd; cd ..; at pwd; cd up; cd -P ..; at pwd; cd -Pe ../../s/..; at pwd; cd -LP ../s; at pwd -L;"
    " cd -- ..; at pwd",
    "chmod g+s d/a.txt; [ -g d/a.txt ]; echo $?; [ -g d/b.txt ]; echo $?; chmod 2644 d/b.txt; [ -g d/b.txt ]; echo $?",
    "ln -s d/sub s; cd \"$(dirname s/deep/e.txt)\" && pwd -P | sed 's|.*/w[0-9]*||'; set -P; cd ../../s; pwd | sed 's|.*/w[0-9]*||';"
    " set +P; cd ../../s; pwd | sed 's|.*/w[0-9]*||'; set -o physical; cd .; pwd | sed 's|.*/w[0-9]*||'; set +o physical;"
    " cd -P nope; echo $?; pwd -x; echo $?; cd -x; echo $?; cd -@ .; echo $?; cd -P a b; echo $?",
};

// Writes the tree under `dir` on disk.
void write_tree(const std::filesystem::path& dir) {
  for (const auto& f : kTree) {
    std::filesystem::path p = dir / f.path;
    if (std::string_view(f.path).ends_with("/")) {
      std::filesystem::create_directories(p);
      continue;
    }
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << f.content;
  }
}

TEST(Differential, ScriptsOverFiles) {
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path& root = dir.path();
  // Each script runs in a fresh tree of its own, written here (copying it
  // in bash would cost two processes a script), in a subshell of one bash
  // process (see run_bash_all), from inside the tree.
  std::vector<std::string> wrapped;
  for (std::size_t i = 0; i < std::size(kFileScripts); ++i) {
    const std::filesystem::path tree = root / fmt::format("w{}", i);
    write_tree(tree);
    wrapped.push_back(fmt::format("cd '{}'\n{}", tree.string(), kFileScripts[i]));
  }
  std::vector<BashResult> expected = run_bash_all(wrapped);
  ASSERT_EQ(expected.size(), std::size(kFileScripts)) << "bash did not run every script";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(kFileScripts[i]);
    auto fs = std::make_shared<MemoryFs>();
    for (const auto& f : kTree) {
      std::string path = std::string("/w/") + f.path;
      if (path.ends_with("/")) fs->add_dir(path.substr(0, path.size() - 1));
      else fs->add_file(path, f.content);
    }
    auto interp = InterpreterBuilder().filesystem(fs).cwd("/w").build();
    Outcome o = run(interp, kFileScripts[i]);
    ASSERT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.out, expected[i].out);
    EXPECT_EQ(o.code, expected[i].code);
  }
}

TEST(Differential, HandWrittenScripts) { expect_same(std::vector<std::string>(std::begin(kHandWritten), std::end(kHandWritten))); }

TEST(Differential, StreamingPipelines) { expect_same(std::vector<std::string>(std::begin(kStreaming), std::end(kStreaming))); }

TEST(Differential, FormsOfOptions) { expect_same(std::vector<std::string>(std::begin(kOptionForms), std::end(kOptionForms))); }

TEST(Differential, Faults) { expect_same(std::vector<std::string>(std::begin(kFaults), std::end(kFaults))); }

// Random pure-text scripts: a generator of words, then text pipelines,
// arithmetic and parameter operations over them.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string script() {
    std::string s;
    int n = pick(1, 4);
    for (int i = 0; i < n; ++i) s += statement() + "\n";
    return s;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T, std::size_t N>
  const T& one(const T (&items)[N]) {
    return items[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }

  std::string word() {
    static const char* words[] = {"apple", "Banana", "cherry", "10", "9", "-3", "2.5", "a b", "x", "ZZ", "m_n", "42", ""};
    return one(words);
  }

  std::string input() {
    std::string s = "printf '%s\\n'";
    int n = pick(0, 7);
    for (int i = 0; i < n; ++i) s += " '" + word() + "'";
    return s;
  }

  std::string filter() {
    static const char* filters[] = {"sort", "sort -r", "sort -n", "sort -u", "sort -rn", "uniq", "uniq -c", "head -n 2",
                                    "tail -n 2", "tail -n +2", "tr a-z A-Z", "tr -d ' '", "cut -c1-3", "cut -d' ' -f1",
                                    "grep a", "grep -v a", "grep -c e", "grep -i b", "sed 's/a/A/g'", "sed -n '1p'",
                                    "sed '1d'", "wc -l", "wc -w", "cat", "sort -f", "grep -E '^[0-9]+$'", "tr -s 'p'"};
    return one(filters);
  }

  std::string statement() {
    switch (pick(0, 6)) {
      case 0: case 1: case 2: {
        std::string s = input();
        int n = pick(1, 2);
        for (int i = 0; i < n; ++i) s += " | " + filter();
        return s + "; echo \"status $?\"";
      }
      case 3: {
        static const char* ops[] = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "^", "<", ">=", "==", "&&", "||"};
        std::string e = std::to_string(pick(-20, 20));
        int n = pick(1, 4);
        for (int i = 0; i < n; ++i) {
          std::string op = one(ops);
          int v = pick(-9, 9);
          if ((op == "/" || op == "%") && v == 0) v = 3;
          if (op == "<<" || op == ">>") v = pick(0, 8);
          e += " " + op + " (" + std::to_string(v) + ")";
        }
        return "echo $(( " + e + " ))";
      }
      case 4: {
        static const char* ops[] = {"%.*", "%%e*", "#*a", "##*a", "/a/_", "//a/_", ":1:2", ":-dflt", ":+alt", "^^", ",,"};
        return "v='" + word() + "'; echo \"[${v" + std::string(one(ops)) + "}]\" ${#v}";
      }
      case 5: {
        std::string w = word();
        return "case '" + w + "' in [0-9]*) echo num;; *a*) echo has-a;; '') echo empty;; *) echo other;; esac";
      }
      default: {
        int n = pick(0, 4);
        return "for i in $(seq " + std::to_string(n) + "); do echo \"$i:$(( i * i ))\"; done | sort -r | head -3";
      }
    }
  }

  std::mt19937 rng_;
};

TEST(Differential, GeneratedScripts) {
  Generator gen(424242);
  std::vector<std::string> scripts;
  // Each script starts a few GNU processes on the bash side; sixty keep the
  // test at a few seconds while covering every generator branch.
  for (int i = 0; i < 60; ++i) scripts.push_back(gen.script());
  expect_same(scripts);
}

// A number below n drawn from `rng`.
std::size_t pick(std::mt19937& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

// A pattern of one to four pieces, one of them at least a word boundary:
// boundaries and anchors, or atoms each with one of `repeats`.
std::string boundary_pattern(std::mt19937& rng, std::span<const char* const> atoms,
                             std::span<const char* const> repeats) {
  static const char* const edges[] = {"\\<", "\\>", "\\b", "\\B", "^", "$"};
  std::string pattern;
  bool edge = false;
  const std::size_t n = 1 + pick(rng, 4);
  for (std::size_t j = 0; j < n || !edge; ++j) {
    if (pick(rng, 2) == 0) {
      pattern += edges[pick(rng, std::size(edges))];
      edge = true;
    } else {
      pattern += atoms[pick(rng, atoms.size())];
      pattern += repeats[pick(rng, repeats.size())];
    }
  }
  return pattern;
}

// Word boundaries next to letters within and beyond ASCII: generated
// patterns of atoms, repetitions, boundaries and anchors, under grep's
// flags, over lines of Latin, Armenian and punctuation.
TEST(GnuDifferential, GeneratedWordBoundaries) {
  std::mt19937 rng(20261217);
  static const char* const atoms[] = {"a", "é", "ա", ".", "[[:alpha:]]", "\\w", "x", "-", "[^ ]", " ", "_"};
  static const char* const repeats[] = {"", "", "*", "\\+", "\\{1,2\\}"};
  static const char* const flags[] = {"-o", "-c", "-ow", "-x", "-oi", "-n", "-cw", "-oE"};
  std::vector<std::string> scripts;
  for (int i = 0; i < 30; ++i) {
    std::string script =
        "printf '%s\\n' 'բարև աշխարհ' 'école ok' 'a-é b' 'xx_é' 'ab-c d_e' 'Éa ÀÉ x' '' 'ա-a' '  ' > f\n";
    for (int k = 0; k < 8; ++k) {
      const std::string pattern = boundary_pattern(rng, atoms, repeats);
      const std::string flag = flags[pick(rng, std::size(flags))];
      // -E reads \+ as a literal '+', which is fine: the same on both sides.
      script += fmt::format("grep {} -- '{}' f; echo \"[{}] $?\"\n", flag, pattern, k);
    }
    scripts.push_back(std::move(script));
  }
  std::vector<const char*> texts;
  for (const auto& script : scripts) texts.push_back(script.c_str());
  expect_same_in_utf8_dirs(texts);
}

// The same over lines of 10 to 40 KiB, of ASCII words only and of words
// and punctuation beyond ASCII (letters, and ’ ” — that are none), through
// grep, sed and [[ =~ ]]: one rule on every line, whatever its length.
TEST(GnuDifferential, GeneratedWordBoundariesOnLongLines) {
  std::mt19937 rng(20260611);
  static const char* const ascii_words[] = {"foo", "bar", "-", " ", "_", "x", "a1", ".", "ab-c", "d_e ", "  "};
  static const char* const other_words[] = {"foo", "é", "բարև", " ", "-", "it’s", "d” x", "中文", "x", "мир", "—", "Éa"};
  auto line = [&](std::span<const char* const> words, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += words[pick(rng, words.size())];
    return s;
  };
  // A long line is a random phrase written again and again (a script
  // must stay within one argument of bash's).
  auto long_line = [&](std::span<const char* const> words, const char* file, const char* tail) {
    const std::string phrase = line(words, 400);
    const std::size_t times = 25 + pick(rng, 75);
    return fmt::format("p='{}'; for i in $(seq {}); do printf %s \"$p\"; done > {}; printf '\\n%s\\n' '{}' >> {}\n",
                       phrase, times, file, tail, file);
  };
  std::string files = long_line(ascii_words, "a", "foo-bar é");
  files += long_line(other_words, "u", "it’s d” x");
  static const char* const atoms[] = {"a", "é", "ա", ".", "[[:alpha:]]", "\\w", "\\W", "x", "-", "[^ ]", " ", "’", "foo"};
  static const char* const repeats[] = {"", "", "*", "\\+", "\\?", "\\{1,2\\}", "\\{0,70\\}"};
  std::vector<std::string> scripts;
  for (int i = 0; i < 6; ++i) {
    std::string script = files;
    for (int k = 0; k < 6; ++k) {
      const std::string p = boundary_pattern(rng, atoms, repeats);
      const char* f = pick(rng, 2) == 0 ? "a" : "u";
      switch (pick(rng, 4)) {
        case 0: script += fmt::format("grep -c -- '{}' {}; grep -o -- '{}' {} | wc -lc\n", p, f, p, f); break;
        case 1: script += fmt::format("grep -cw -- '{}' {}; grep -x -- '{}' {} | wc -c\n", p, f, p, f); break;
        case 2: script += fmt::format("sed 's/{}/[&]/g' {}; sed -n '/{}/=' {}\n", p, f, p, f); break;
        default: {
          // As bash reads it: \{m,n\} is {m,n}, \+ and \? are + and ?.
          std::string e = p;
          for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\{", "{"}, {"\\}", "}"}, {"\\+", "+"}, {"\\?", "?"}})
            for (std::size_t at; (at = e.find(from)) != std::string::npos;) e.replace(at, from.size(), to);
          script += fmt::format("r='{}'; while IFS= read -r l; do [[ $l =~ $r ]]; printf %s $?; done < {}; echo\n", e, f);
        }
      }
      script += fmt::format("echo \"[{}] $?\"\n", k);
    }
    scripts.push_back(std::move(script));
  }
  std::vector<const char*> texts;
  for (const auto& script : scripts) texts.push_back(script.c_str());
  expect_same_in_utf8_dirs(texts);
}

// Lines of 1 KiB, 64 KiB and 512 KiB of a minified bundle's text (names,
// punctuation, words beyond ASCII): every match of grep -o, counts of grep
// -c and -cw, sed's replacements and [[ =~ ]] over each line, as GNU's.
TEST(GnuDifferential, WordBoundariesOnLinesUpToHalfAMebibyte) {
  const std::string phrase =
      "var data=t.data||{};function(e){return e.metadata&&e._data}; x1.dataset=[мир,données]; naïve?a:b;"
      " if(!data)return this.length;";
  std::string script;
  for (const auto& [file, bytes] : {std::pair<const char*, std::size_t>{"s", 1024}, {"m", 64 * 1024}, {"l", 512 * 1024}})
    script += fmt::format("p='{}'; for i in $(seq {}); do printf %s \"$p\"; done > {}; echo >> {}\n", phrase,
                          bytes / phrase.size() + 1, file, file);
  for (const char* p : {"\\bdata\\b", "\\<\\w", "[a-z]\\+\\b", "\\Bata\\>", "\\<мир\\>", "\\bd\\w*\\B"}) {
    script += fmt::format(
        "for f in s m l; do grep -o -- '{0}' $f | uniq -c; grep -c -- '{0}' $f; grep -cw -- '{0}' $f;"
        " sed 's/{0}/<&>/g' $f | wc -c; done\n",
        p);
  }
  script += "r='\\<données\\>|\\bthis\\.length;$'; for f in s m l; do l=$(cat $f); [[ $l =~ $r ]]; echo $?; done\n";
  const char* scripts[] = {script.c_str()};
  expect_same_in_utf8_dirs(scripts);
}

// A group with a word boundary inside, repeated by + or an interval, in
// grep -E, sed -E and [[ =~ ]], against GNU's answer for the same pattern
// with the group's copies written out ("(G){1,3}" as "(G)(G)?(G)?", "(G)+"
// as "(G)(G)*"), which is the same pattern. GNU's answer for the pattern
// itself differs from that one in about one row in seven here, where
// glibc reads the boundaries of the copies elsewhere than they stand
// (docs/shell.md); everywhere else it is GNU's own answer.
TEST(GnuDifferential, GeneratedBoundariesInRepeatedGroups) {
  std::mt19937 rng(20261218);
  static const char* const atoms[] = {"x", "a", "\\w", "\\W", ".", " ", "[[:alpha:]]", "-", "é"};
  static const char* const edges[] = {"\\<", "\\>", "\\b", "\\B"};
  static const char* const repeats[] = {"", "", "*", "+", "?"};
  static const char* const outside[] = {"", "", ".", "x", "\\<", " ", "\\>", "$"};
  struct Count {
    const char* op;
    int low, high;  // high -1: no bound
  };
  static const Count counts[] = {{"+", 1, -1}, {"{2}", 2, 2}, {"{1,3}", 1, 3}, {"{2,}", 2, -1}, {"{0,2}", 0, 2}};
  auto body = [&] {
    std::string b;
    bool edge = false;
    for (std::size_t n = 1 + pick(rng, 3), k = 0; k < n; ++k) {
      if (pick(rng, 2) == 0) {
        b += edges[pick(rng, std::size(edges))];
        edge = true;
      } else {
        b += std::string(atoms[pick(rng, std::size(atoms))]) + repeats[pick(rng, std::size(repeats))];
      }
    }
    return edge ? b : edges[pick(rng, std::size(edges))] + b;
  };
  const std::string lines =
      "printf '%s\\n' xx 'x x' 'ax xa' 'a-x é x' 'xxx  x-x' ' x' 'x ' 'ééx x-é' -x- '' a 'xa ax' > f\n";
  std::vector<std::string> ours, gnu;
  for (int i = 0; i < 6; ++i) {
    std::string script = lines, unrolled_script = lines;
    for (int k = 0; k < 10; ++k) {
      const std::string g = "(" + body() + ")";
      const Count& c = counts[pick(rng, std::size(counts))];
      std::string copies;
      for (int n = 0; n < c.low; ++n) copies += g;
      if (c.high < 0) copies += g + "*";
      for (int n = c.low; n < c.high; ++n) copies += g + "?";
      const std::string before = outside[pick(rng, std::size(outside) - 1)];
      const std::string after = outside[pick(rng, std::size(outside))];
      auto row = [&](const std::string& p) {
        return fmt::format(
            "grep -noE -- '{0}' f; sed -E 's/{0}/[&]/g' f; r='{0}'; while IFS= read -r l; do [[ $l =~ $r ]]; "
            "printf %s $?; done < f; echo \" [{1}] $?\"\n",
            p, k);
      };
      script += row(before + g + c.op + after);
      unrolled_script += row(before + copies + after);
    }
    ours.push_back(std::move(script));
    gnu.push_back(std::move(unrolled_script));
  }
  std::vector<const char*> ours_texts, gnu_texts;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ours_texts.push_back(ours[i].c_str());
    gnu_texts.push_back(gnu[i].c_str());
  }
  expect_as_gnu_in_utf8_dirs(ours_texts, gnu_texts);
}

}  // namespace
}  // namespace nolu::shell::testing
