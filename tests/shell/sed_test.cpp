// sed against GNU sed 4.9: the same scripts over the same files through
// /bin/bash (/usr/bin/sed) and through the interpreter, comparing standard
// output, exit status and every file afterwards; what this sed refuses
// fails without touching a file; input streams through in bounded memory
// and the limits end sed's own loops.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sanitizers.hpp"
#include "shell_test_util.hpp"

namespace nolu::shell::testing {
namespace {

struct SedFile {
  const char* name;
  const char* content;
};
// The files every script starts from.
const SedFile kSedFiles[] = {
    {"abc", "a\nb\nc\n"},
    {"blank", "x\n\n\ny\n\n\n\nz\n\n\n"},
    {"nonl", "one\ntwo"},
    {"words", "hello world\nfoo bar baz\nHELLO Again\nalpha=1\nbeta=2\nbeta=3\n"},
    {"para", "p1 l1\np1 l2\n\np2 l1\nmatch here\n\np3 l1\n"},
    {"nums", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"},
    {"empty", ""},
    {"script.sed", "s/a/A/\n/b/d\n"},
};

// After each script: its status, then every file as it is left (a last line
// without its newline shown so), with built-ins only: processes are what
// costs on the bash side.
constexpr const char* kEpilogue =
    "\necho \"status $?\"; for f in *; do echo \"== $f\"; "
    "while IFS= read -r l; do echo \"$l\"; done < \"$f\"; echo \"$l|\"; done";

const char* const kSedScripts[] = {
    // Multi-line commands, the faults that lost lines.
    R"(sed -i '$!N;P;D' abc)",
    R"(sed 'N;s/\n/,/' abc)",
    R"(sed '/^$/N;/\n$/D' blank)",
    R"(sed -i '$!N;$!D' nums)",
    R"(sed 'N;P;D' nums; sed '$!N;P;D' nonl; sed 'N;N;s/\n/,/g' abc)",
    R"(sed -n 'N;N;s/\n/+/gp' nums; sed N abc; sed -n '$!N;p' abc; sed '$!N;s/\n/-/' nonl)",
    R"(sed -n '1{N;a foo' -e '};P;D' abc; sed '1a foo' -e N abc; sed '1a foo' -e n abc)",
    R"(sed 'G;D' empty; printf 'a\nb\n' | sed -n 'N;l;P;W /dev/stdout')",
    // D restarts the cycle on the same line: a range from a line number that
    // already ended there does not start again (the loops are GNU's too).
    R"(sed -e '2,1s/$/\nx2/' -e '2,1D' abc; sed -e '2,+0s/$/\nx/' -e '2,/x/D' abc; sed -n '4!G;7,2x;8,4D;p' words)",
    R"(sed -e '2,~0s/$/\nx2/' -e '2,~0D' abc; sed -e '2G' -e '2,2D' abc; sed -e '$!N' -e '2,/x/s/$/\nx2/' -e '2,/x/D' nums)",
    // GNU forms that were misread.
    R"(sed -n 'h;s/.*/\U&/p;g;s/\w\+/\u&/gp;g;s/.*/\L\u&/p;g;s/.*/\u\L&/p' words)",
    R"(sed 's/\(\w\+\) \(\w\+\)/\L\1\E \2 \l\2 \U\1x\Ey/' words; sed -E 's/(x*)(o)/\u\1\2/g' words; sed 's/l/\u/g' words)",
    R"(sed '0,/beta/s/beta/B/' words; sed -n '0,/1/p' nums; sed -n '1,/1/p' nums)",
    R"(sed '/beta/s//B/' words; sed -e '/a/bx' -e '/b/p' -e ':x' -e 's//X/' abc; sed -n '/o/{s//0/g;p}' words)",
    R"(sed -n '2{p;}' abc; sed -n '2{p}' abc; sed -n '/a/{p;p};3p' abc; sed -n '1!{p}' abc; sed -n '{p};p' abc)",
    // Idioms: join lines, delete trailing blank lines, a paragraph, tac,
    // reverse each line, number lines, swap the last two.
    R"(sed ':a;N;$!ba;s/\n/ /g' abc; sed -e :a -e '$!N;s/\n/+/;ta' nums)",
    R"(sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' blank)",
    R"(sed -e '/./{H;$!d;}' -e 'x;/match/!d' para; sed '/./,/^$/!d' blank; sed '/./,$!d' blank)",
    R"(sed '1!G;h;$!d' nums; sed -n '1!G;h;$p' abc)",
    R"(sed '/\n/!G;s/\(.\)\(.*\n\)/&\2\1/;//D;s/.//' words)",
    R"(sed = abc | sed 'N;s/\n/\t/'; sed -n '$=' nums words empty; sed -n '$!{h;d;};x;G;p' nums)",
    // a, i, c in both forms, y, =, l.
    R"(sed '2a\
added\
twice' abc; sed '2i inserted' abc; sed '2c changed' abc; sed '$a end' nonl)",
    R"(sed '1,2c\
both' abc; sed '2!c X' abc; sed '$!N;2,3c X' nums; sed 'a    two  words\ttab\\z' abc; sed '1i\  lead' abc)",
    R"(sed -e '$!{a x' -e '}' abc; sed 'i\' abc; sed -e 'a\' -e 'next' abc; sed '2c\' abc)",
    // The text after a backslash: a lead character taken as it is, one
    // backslash at the end of the script keeping the text unescaped.
    R"(sed 'a\\' nonl; sed '2a\\\\' abc; sed 'a foo\' abc; sed '1i\\' abc; sed '$c\\' abc; sed 'a\tfoo' abc; sed 'a\\tfoo' abc)",
    R"(sed '1a\\
2a bar' abc; sed '1{a\\
}' abc; sed -e 'a\' -e '' abc; sed 'a foo\\\' abc; sed 'a foo\
bar\' abc; sed 'a x\ty\' abc; sed '1a\  lead' abc)",
    R"(sed -e 'a\\' -e 'p' abc 2>&1; echo "$?"; sed 'a\\
foo' abc 2>&1; echo "$?"; sed 'a\\\
bar' abc; sed -z 'a\\' abc | tr '\0' '|'; sed 'b nowhere' abc; echo "$?"; sed 'a\' nonl; sed -z 'a\' nonl | tr '\0' '|')",
    // c on a range prints its text where the range ends, also when `$`
    // ends it on the line that started it.
    R"(sed '3,$c X' abc; sed '/c/,$c X' abc; sed '$,$c X' abc; sed '$,/a/c X' abc; sed '3,5c X' abc; sed '$!N;2,$c X' abc)",
    R"(sed '2,$!c X' abc; sed '$,3c X' abc; sed -s '$,$c X' abc nonl; sed '/b/,$c X' nonl; sed 'N;N;$,$c X' abc)",
    R"(sed 'y/abc/xyz/' abc; echo 'a/b' | sed 'y,/,|,'; sed 'y/ol/OL/;y/a\tb/\n\\B/' words)",
    R"(sed -n '/beta/=' words; sed -n l nonl; printf 'a\tb\001\\\n' | sed -n 'l;l 5'; sed -n '$!N;l' abc)",
    R"(printf '%070d\n' 0 | sed -n 'l;l 1;l 0'; printf '%0100d\n' 0 | sed -l 30 -n l; printf '%0100d\n' 0 | sed --line-length=0 -n l)",
    // r, R, w, W, F.
    R"(sed '2r abc' words; sed 'R abc' nums; sed 'r nosuch' abc; sed '$r nonl' abc; sed 'R nonl' abc)",
    R"(sed -n '/beta/w out' words; sed 's/a/A/w changed' abc; sed -n '$!N;W first' nums; sed -n '5w empty' nums)",
    R"(sed -n 'w /dev/stdout' abc; sed 's/b/B/w /dev/stdout' abc; sed -i 's/2/X/w /dev/stdout' nums; sed F abc; sed -s 1F abc nonl)",
    // w /dev/stdout ends a line read without its newline on its own.
    R"(printf x | sed 'w /dev/stdout'; echo; sed 'p;w /dev/stdout' nonl; echo; sed '$!d;w /dev/stdout
a foo' nonl; sed -n 'w /dev/stdout' nonl; echo; sed 's/o/O/w /dev/stdout' nonl; echo; sed -i 'w /dev/stdout' nonl; echo)",
    // n, N, hold space, branches.
    R"(sed -n 'n;p' nums; sed 'n;n;s/$/!/' nums; sed 'n;d' abc; sed -n 'h;n;G;p' nums)",
    R"(sed 'x;$!d' abc; sed -n 'H;${x;s/\n/,/g;s/^,//;p}' abc; sed 'g' abc; sed '1h;2,$G' abc; sed -n '1!H;1h;${g;p}' abc)",
    R"(sed -e ':b' -e 's/a/x/' -e 'tb' words; sed 's/beta/B/;T;s/$/ (changed)/' words; sed -n '/alpha/b skip;p;: skip' words)",
    R"(sed '/foo/{s/foo/F/;b};s/$/!/' words; sed 's/a/A/;tx;s/$/ no/;:x' abc; sed 's/a/A/;N;tx;s/$/-no/;:x' abc)",
    R"(sed -n '/alpha/{s/a/A/;bend};p;:end' words; sed 's/b/X/;b#c
s/$/!/' abc; sed ':a s/b/X/' abc)",
    // Addresses and ranges; a line-number addr1 passed over by a branch.
    R"(sed -n '2bx;2,5p;:x' nums; sed -n '1,3bx;2,5p;:x' nums; sed -n '1,9bx;2,5p;:x' nums; sed -n '2bx;2,+2p;:x' nums)",
    R"(sed -n '2bx;2,/5/p;:x' nums; sed -n '2bx;2,~4p;:x' nums; sed -n '4,4~3p;5,4~3p' nums; sed -n '/5/,2~0p' nums; sed 0~0p abc)",
    R"(sed -n '3,5p;/2/,/4/p;5,2p;2,+2p;3,~4p;4,~4p' nums; sed -n '0~4p;2~3p;2~0p;$p;2,4!p' nums; sed '2,$d' nums)",
    R"(sed -n '/beta/,$p' words; sed -n '/1/,+1p' nums; sed -n '2,4{N;N;N;p}' nums; sed -n '/^[26]$/,+1{N;N;N;p}' nums)",
    R"(sed -n '/^[26]$/,4{N;N;N;p}' nums; sed -n '/^2$/,~4{N;N;N;p}' nums; sed -n '/x/,/x/p;1,1p' abc; sed -n '2,1p;2,0p' nums)",
    R"(sed -n '$!{$!p};\,b,p;\;c;p;/A/I,/B/Ip' abc; sed '2,3 ! d' nums)",
    // s flags and replacements.
    R"(sed -n '/HELLO/Ip;s/hello/X/Ip;s/o/0/2p;s/o/0/2gp;s/a/A/gp' words)",
    R"(sed 'N;s/^/>/Mg' abc; sed 'N;N;s/b$/B/M' abc; sed -n '$!N;/^b/Mp' abc; sed 'N;s/a.b/X/;s/b[^x]c/Y/' abc)",
    R"(sed -e 'bx;:x;s/a/A/;:x;s/b/B/' abc; sed -n -e ':a' -e 's/c/C/;ta' -e 'p;:a' abc)",
    // With M, '.' and [^...] stay on their line; \n, \W and [[:space:]] do not.
    R"(sed 'N;s/.$/#/Mg;s/a.b/X/M;s/a[^x]b/Y/M' abc; sed 'N;s/a\Wb/X/M' abc; sed -E 'N;N;s/b\sc|a[[:space:]]b/Z/Mg' abc)",
    // \u and \l before an empty group go to what follows, but not past a
    // second empty group.
    R"(sed 's/\(x*\)\(q*\)a/\u\1b/;s/\(x*\)\(q*\)b/\u\1\2c/;s/\(x*\)c/\l\1\1&B/;s/z*$/\u&\0e/' abc)",
    R"(sed 'N;s/\`./</Mg' abc; sed -E 'N;s/(b)\n(c)/\2\1/' abc; sed 's/\(\w*\) \(\w*\)/\2 \1/' words; sed -E 's/(\w+)=(\w+)/\2=\1/' words)",
    R"(sed 's/b/\n/;s/x*/-/g;s/a/b\
c/' abc; sed 's/=/ \& /;s/l*/X/g' words)",
    R"(sed 's/[/]/X/' abc; echo 'a\b/c' | sed 's/[\/]/X/g'; echo 'a|b' | sed 's|a\|b|X|'; echo 'a|b' | sed -E 's|a\|b|X|g')",
    R"(printf 'a\tb\n' | sed 's/[\t]/X/'; printf 'a-b.c\n' | sed 's/\x2e/X/;s/\d045/Y/;s/\o142/Z/'; echo 'a.b^' | sed 's/[.^]/X/g')",
    R"(echo 'ab cd' | sed 's/\<c/X/;s/b\>/Y/'; echo 'foo food' | sed 's/\<foo\>/X/g'; echo 'x aa a' | sed -E 's/\<a+\>/Y/g')",
    R"(printf '^^x\na^^b\n*a\na^^^\n' | sed -n 's/a^^b/[&]/p;s/^^x/[&]/p;s/^*a/[&]/p;s/a^*$/[&]/p;s/\(^^\)/<&>/p;s/^^/{&}/p')",
    R"(echo aaa | sed 's/a\{,2\}/X/'; echo aaa | sed -E 's/a{,2}/X/'; echo abcd | sed -E 's/(a|ab)(c|bcd)(d*)/[\1,\2,\3]/')",
    // Options, long forms included.
    R"(sed -n -e 2p -e 3p nums; sed --quiet --expression=2p nums; sed --silent --expression 3p nums; sed --qui -n 1p abc)",
    R"(sed -f script.sed abc; sed --file=script.sed words; sed -n -f script.sed -e p abc; sed p abc -n; sed -n -- 1p abc)",
    R"(sed -E 's/(a|b)+/X/' abc; sed --regexp-extended 's/b+/X/' abc; sed -r 's/b?$/X/' abc; sed --reg 's/(c)/<\1>/' abc)",
    R"(sed -s -n '$p' abc nums; sed --separate 1d abc nums; sed -n '$p' abc nums empty; sed -s 'H;$!d;x' abc nums)",
    R"(sed -i.bak 's/b/B/' abc; sed --in-place=.orig 's/1/one/' nums; sed -i -e 's/a/1/' -e 's/2/two/' abc nums)",
    R"(sed -ni '2p' nums; sed --in-place --quiet '1p' abc; sed -i 'N;N;s/\n/+/' blank; sed -i 's/two/2/' nonl)",
    R"(sed -z 's/\n/,/g' abc; printf 'a\0b\0' | sed -z 's/^/>/' | tr '\0' '\n'; sed --null-data 's/b/B/' abc)",
    R"(printf 'a\0b\0c' | sed -z 'N;s/\x00/+/' | tr '\0' '\n'; printf 'a\nb\0c\nd\0' | sed -z '$!N;P;D' | tr '\0' '|')",
    R"(sed -ne 2p nums; sed -e 2p -n nums; sed --exp=3p -n nums; sed -Ei 's/(1)0/\1X/' nums; sed -l5 -n l words; sed --line-length 4 -n l abc)",
    R"(sed --s p abc; echo "$?"; sed --zero-terminated 's/^/>/' abc; sed --binary -n 1p abc; sed --help | head -1; sed --quiet=1 p abc; echo "$?")",
    R"(sed --sandbox p abc; sed --sandbox 'w x' abc; echo "$?"; sed -u p abc; sed --unbuffered -n 1p abc; sed -b -n 2p abc)",
    R"(sed -k p abc; echo "$?"; sed --foo p abc; echo "$?"; sed; echo "$?"; sed -i p; echo "$?"; sed -e; echo "$?")",
    R"(sed p nosuch abc; echo "$?"; sed -i p nosuch abc; echo "$?"; sed -f nosuch abc; echo "$?"; sed 2q nosuch nums; echo "$?")",
    // q, Q and the input they leave.
    R"(sed 3q nums; sed -n '3{p;q}' nums; sed 3q5 nums; echo "$?"; sed 3Q nums; sed -e '2a x' -e 2q abc; sed -e '1a x' -e 1Q abc)",
    R"(sed -i 2q nums; sed -i '1q' abc nosuch words; echo "$?"; { sed 1q; cat; } < abc)",
    // F names the file GNU sed has open: the next one once `$` looked ahead.
    R"(sed F abc nonl; sed '$,+1d;F' para abc; sed -n '$!F' nonl abc)",
    // q ends a line read without its newline; -z ends i and c text with NUL.
    R"(sed -n '2{p;q}' nonl abc; sed 2q nonl abc; sed -n '2{p;x;p;x;p}' nonl abc; sed -n '2{p;Q}' nonl abc)",
    R"(printf 'a\0' | sed -z -e 'i I' -e 'a A' -e 'c C' | tr '\0' '|'; printf 'a\0' | sed -z 'F;=;l' | tr '\0' '|')",
    // R reads what the file held when sed started, again for each file.
    R"(sed -i '2R nonl' nonl abc; sed -s '1R abc' abc nums; sed -n '{v};{v 4.2}' abc)",
    // A last line without its newline.
    R"(sed -n 'p;$p;l;G;p' nonl; sed p nonl abc; sed -s p nonl abc; sed 'a x' nonl)",
    // Scripts with errors: nothing runs.
    R"(sed -n '2{p' abc; echo "$?"; sed 's/a/b/x' abc; echo "$?"; sed k abc; echo "$?"; sed '2!!p' abc; echo "$?")",
    R"(sed 's/a/\1/' abc; echo "$?"; sed -n '//p' abc; echo "$?"; sed 'p;}' abc; echo "$?"; sed 's/a/b/;s//c/I' abc; echo "$?")",
    R"(sed -i 's/a/A/;/b/{' abc; echo "$?"; sed 'y/ab/x/' abc; echo "$?"; sed 0p abc; echo "$?"; sed '0,5p' abc; echo "$?")",
    // Invalid patterns in GNU's words, after the place in the script.
    R"(sed 's/\{1\}/x/' abc 2>&1; sed -E 's/a|{1}/x/' abc 2>&1; sed -E 's/a)/x/' abc 2>&1; sed -E 's/a{1/x/' abc 2>&1)",
    R"(sed -E 's/*a/x/' abc 2>&1; sed -E 's/(+a)/x/' abc 2>&1; sed -E 's/b|?a/x/' abc; echo "$?"; sed -E '/^*a/d' abc; echo "$?")",
    R"(sed 's/*a/x/;s/\(*b\)/x/;s/^*c/x/;s/\+a/x/' abc; echo '+a?b' | sed 's/\+a/x/;s/\?b/y/'; sed -E 's/a{1}/x/' abc)",
    R"(sed 's/[[:alpha:]-z]/X/g;p' abc 2>&1; sed 's/a/\1/;p' abc 2>&1; sed 's/a/b/x;p' abc 2>&1; sed 's/a/b/gg' abc 2>&1; sed 's/a/b/2g3' abc 2>&1; sed 's/[/b/' abc 2>&1; sed '1{s/a\{1/X/}' abc 2>&1)",
    R"(sed -n '/[[:foo:]]/p' abc 2>&1; sed -e p -e 's/a\{3,1\}/b/' abc 2>&1; echo "$?"; sed 's/[[=a=][.b.]]/X/g' abc)",
    R"(sed '#n
p' abc; sed -e '#n' -e p abc; sed '#no
p' abc; sed '#comment
s/a/A/ # trailing' abc)",
    // What agents write.
    R"(sed 's#o#0#g;s|l|L|2' words; printf ' a \t\r\n\tb\t\n' | sed 's/^[ \t]*//;s/[ \t]*$//;s/\r$//' | sed -n l)",
    R"(sed -n '/^$/!{s/^/> /;p}' blank; sed -n '/^p1/!p' para; sed '1~2d' nums; sed 's/.\{3\}/&\n/g' words; sed -E 's/^([^=]+)=(.*)$/export \1="\2"/' words)",
    // Text is UTF-8: `.`, brackets, classes, y, case conversion and the I
    // flag act on characters; a byte that is no character passes through;
    // after an empty match the search goes on one byte further, or one
    // character for what glibc matches by characters; `l` shows bytes.
    R"(echo 'héllo wörld' | sed 's/ö/o/;s/./X/;s/l./L/'; echo 'é' | sed -n 'l;s/x*/-/gp'; echo 'é' | sed 'y/é/e/'; echo "$?")",
    R"(echo 'éa ñb çA' | sed 's/\w\+/\u&/g;s/[[:alpha:]]/<&>/2'; echo 'éè A' | sed 'y/éè/èé/;s/a/B/I;s/\w\+/\U&/g')",
    R"(echo 'é日' | sed 's/x*/-/g'; echo 'é日' | sed 's/[[:digit:]]*/-/g;s/[ab]*/+/g'; echo 'é日' | sed 's/x*/-/gI;s/[ab]*/_/2'; echo 'é日a' | sed -E 's/[x-z]?/./g;s/[é]*/:/3')",
    R"(printf 'é\n' | sed -n '/^.$/p'; printf 'aéb\n' | sed 's/[é]/X/;s/[^a]/Y/'; echo 'ééa' | sed 's/é*/X/g'; echo '日本語' | sed 's/./<&>/2;s/本*/_/g')",
    R"(echo 'ÀÉÎ ß ǅ ÿ ı ﬁ' | sed 's/.*/\L&/;s/^./\u&/;s/ß/&\U&/;s/\(ÿ\) \(ı\)/\U\1 \2/'; echo 'élan vital' | sed 's/\w\+/\u&/g;s/v\(.*\)/\U&\E!/')",
    R"(printf 'a\xffb\xc3\n' | sed 's/./X/g;l'; printf 'a\xff\xfeé\n' | sed 's/x*/-/g'; printf 'a\xffb\n' | sed 's/[^a]/X/g;y/a/é/;s/.*/\U&/;s/[[:alpha:]]*/<&>/'; printf 'a\xc3b\xe8\n' | sed 'y/èé/12/')",
    R"(echo 'Ünïcödé ÆØÅ 日本語 😀 — “q” €5 ½ Ⓐ' | sed 's/[[:alpha:]]/a/g'; echo 'Ünïcödé ÆØ 日本 😀 — “q” €5 ½' | sed 's/[[:upper:]]/U/g;s/[[:lower:]]/l/g;s/[[:punct:]]/p/g')",
    R"(echo 'Ünï-cö_dé 日本 😀x' | sed 's/\w/w/g'; echo 'Ünï-cö_dé 日本 😀x' | sed -E 's/\W+/W/g'; echo 'Ünï-cödé 😀' | sed 's/[^[:alnum:]]/N/g;s/[[:graph:]]/g/g')",
    R"(printf 'a\xe3\x80\x80b\xc2\xa0c\xe2\x80\x83d\n' | sed 's/\s/S/g'; printf 'a\xe3\x80\x80b\xc2\xa0c\xc2\x85d\n' | sed 's/[[:space:]]/S/g;s/[[:cntrl:]]/C/g'; echo 'é 😀' | sed 's/[[:print:]]/P/g')",
    R"(echo aéz | sed 's/[a-é]/X/' 2>&1; echo aéz | sed 's/[^ -~]/X/g'; echo 'aé-z' | sed 's/[é-]/X/g'; echo aéz | sed -E 's/[à-é]/X/' 2>&1; echo "$?"; echo 'a-z' | sed 's/[[:alpha:]-z]/X/g;s/[^-é]/Y/' 2>&1; echo 'a-z' | sed 's/[[:digit:]-]/X/g')",
    R"(echo 'ÉCOLE école ſ Σς İi' | sed 's/é/X/Ig;s/s/Y/Ig;s/σ/Z/Ig;s/I/W/Ig'; echo 'ÀB àb' | sed -n '/àb/Ip'; echo 'مرحبا a' | sed 's/A/B/I'; echo '日a1ªB' | sed 's/[[:upper:]]/X/gI;s/[^[:lower:]]/Y/gI')",
    // Every letter C.UTF-8 has is in the classes; I folds as towupper does
    // (the Kelvin sign only with itself; ı with i and I).
    // \< and \> away from a word character: where a word starts or ends;
    // a '^' after a word anchor is a character.
    R"(printf 'hello big-world\nx  y é\n' | sed 's/\<./\u&/g;s/ \>/_/;s/\<a*/[&]/2;s/\b^/X/;s/\(\b^\)\?x/Y/'; printf 'a b\nc\n' | sed 'N;s/\>/|/Mg;s/^\</>/M2')",
    // Word boundaries beside letters beyond ASCII, as C.UTF-8 has them, in
    // a record of several lines too.
    R"(echo 'բարև աշխարհ école a-é xé' | sed 's/\bա/[&]/g;s/\Bé/{&}/;s/é\b/</g;s/\<x/X/'; printf 'ok é\nbé\n' | sed 'N;s/\bé/E/Mg;s/^b\B/B/M')",
    // \B never falls inside a character, whatever else the line holds; \<
    // and \> away from a word character, and their intervals, on every line.
    R"(echo 'it’s' | sed 's/\B/-/g'; echo 'd” x' | sed 's/\B.*//'; echo '“a” é—b' | sed 's/\b/|/g;s/\B/./g'; sed 's/ \>.\{1,100\}/X/;s/\<.\{1,100\}//' words; echo 'foo-bar мир да' | sed 's/\>.\{1,100\}/[&]/;s/\<да.\{0,80\}/<&>/')",
    R"(echo 'مرحبا բարև שלום ⱥȺ ꞵ ﬃ ᏸ' | sed 's/[[:alpha:]]\+/<&>/2;s/[[:lower:]]/l/g;s/[[:upper:]]/U/g;s/\w/w/'; echo 'K k K ı I i İ Ⱥⱥ' | sed 's/k/X/Ig;s/K/Y/Ig;s/ı/Z/Ig;s/ⱥ/W/Ig;s/[[:lower:]]/L/I')",
    R"(echo 'aéb' | sed 'y/aé/éa/'; echo 'aéb' | sed 'y/abé/xyz/'; echo 'aéb' | sed 'y/aé/x/' 2>&1; echo 'aéb' | sed 'y/é/日本/' 2>&1; echo 'aéb' | sed 'y/é/日/')",
    // A link edited in place becomes a file, unless --follow-symlinks; a w
    // file that cannot be made stops sed before it reads.
    R"(ln -s abc link; sed -i 's/a/A/' link; [ -L link ] || echo file; ln -s nums l2; sed -i --follow-symlinks 's/1/one/' l2; [ -L l2 ] && echo link)",
    R"(sed 'w nodir/x' abc; echo "$?"; sed -n '$!w nodir/y' abc; echo "$?"; sed -i p nodir; echo "$?")",
    // From pipes: sed stops reading at q.
    R"(yes | sed 1q; yes | sed -n '2{p;q}'; yes abc | sed -n '3{s/b/B/p;q}'; seq 1 100000 | sed -n '$p')",
    R"(yes | sed p | head -3; printf 'a\nb\nc\n' | { sed -u 1q; cat; }; printf 'a\nb\nc\n' | { sed -u -n '/b/{p;q}'; cat; })",
};

// Writes the files under `dir` on disk.
void write_sed_files(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& f : kSedFiles) std::ofstream(dir / f.name, std::ios::binary) << f.content;
}

TEST(SedDifferential, ScriptsOverFilesAgreeWithGnuSed) {
  if (access("/usr/bin/sed", X_OK) != 0 || access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no GNU sed or bash here";
  // GNU sed runs in the UTF-8 locale the shell presents.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale here";
  freelocale(utf8);
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> wrapped;
  for (std::size_t i = 0; i < std::size(kSedScripts); ++i) {
    const std::filesystem::path tree = dir.path() / fmt::format("w{}", i);
    write_sed_files(tree);
    wrapped.push_back(fmt::format("export LC_ALL=C.UTF-8; cd '{}'\n{}{}", tree.string(), kSedScripts[i], kEpilogue));
  }
  std::vector<BashResult> expected = run_bash_all(wrapped);
  ASSERT_EQ(expected.size(), std::size(kSedScripts)) << "bash did not run every script";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(kSedScripts[i]);
    auto fs = std::make_shared<MemoryFs>();
    for (const auto& f : kSedFiles) fs->add_file(std::string("/w/") + f.name, f.content);
    auto interp = InterpreterBuilder().filesystem(fs).cwd("/w").build();
    Outcome o = run(interp, std::string(kSedScripts[i]) + kEpilogue);
    ASSERT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.out, expected[i].out) << o.err;
    EXPECT_EQ(o.code, expected[i].code);
  }
}

// What this sed cannot do as GNU sed does is refused: a message, a
// non-zero status, no output, the file as it was.
TEST(Sed, RefusesWhatItCannotDoAndLeavesTheFile) {
  struct Case {
    const char* script;
    const char* message;
    int status;
  };
  const Case cases[] = {
      {R"(sed -i 's/\(a\)\1/X/' abc)", "back-references are not supported", 1},
      {R"(sed -i '$!N;/^\(.*\)\n\1$/!P;D' abc)", "back-references are not supported", 1},
      {"sed -i e abc", "unsupported command: `e'", 1},
      {"sed -i '1e date' abc", "unsupported command: `e'", 1},
      {"sed -i 's/a/date/e' abc", "unsupported option to `s' command: e", 1},
      {"sed --posix -i p abc", "sed: unsupported option '--posix'", 2},
      {"sed --debug -i p abc", "sed: unsupported option '--debug'", 2},
      {"sed --version", "sed: unsupported option '--version'", 2},
      {R"(sed -i -z 'N;s/^a/X/M' abc)", "the M flag is not supported with -z", 1},
      {R"(sed -i 's/\xff/X/' abc)", "a pattern that is not valid UTF-8 is not supported", 1},
      {R"(sed -i 's/\b*//' abc)", "a repetition of an anchor is not supported", 1},
      {R"(sed -i -E 's/a+?//' abc)", "a repetition of a repetition is not supported", 1},
      {R"(sed -i 's/a*\?//' abc)", "a repetition of a repetition is not supported", 1},
      {R"(sed -i 's/[[=a-z=]]/X/' abc)", "equivalence classes and collating symbols are not supported", 1},
      {R"(sed -i 's/[[.space.]]/X/' abc)", "equivalence classes and collating symbols are not supported", 1},
      {R"(sed -i 's/a**/X/' abc)", "sed: -e expression #1, char ", 1},
      {"sed 'r /dev/stdin' < abc", "not supported", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto fs = std::make_shared<MemoryFs>();
    for (const auto& f : kSedFiles) fs->add_file(std::string("/w/") + f.name, f.content);
    auto interp = InterpreterBuilder().filesystem(fs).cwd("/w").build();
    Outcome o = run(interp, c.script);
    ASSERT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.code, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    if (c.status != 0) {
      EXPECT_EQ(o.out, "");
      Outcome file = run(interp, "cat abc");
      EXPECT_EQ(file.out, "a\nb\nc\n");
    }
  }
}

void expect_sed_limit(const Outcome& o, const std::string& prefix) {
  ASSERT_TRUE(o.error) << "exit " << o.code << " out " << o.out.substr(0, 200) << " err " << o.err;
  EXPECT_EQ(o.error->kind(), ShellError::Kind::ResourceLimit);
  EXPECT_EQ(o.error->message().rfind(prefix, 0), 0u) << o.error->message();
}

TEST(Sed, StreamsWithinASmallBudget) {
  // The budget is smaller than the input: sed holds a line and what it
  // keeps, never the input (reading it whole ran out of this budget).
  Limits limits;
  limits.max_memory = 1 << 20;
  limits.max_commands = UINT64_MAX;
  auto fs = std::make_shared<MemoryFs>();
  std::string big;
  for (int i = 1; i <= 200000; ++i) big += fmt::format("{}\n", i);
  fs->add_file("/big", big);
  auto interp = make_interpreter(fs, limits);
  struct Case {
    const char* script;
    const char* out;
  };
  const Case cases[] = {
      {"seq 1 300000 | sed -n '$p'", "300000\n"},
      {"seq 1 300000 | sed -n '$!N;s/\\n/+/;$p'", "299999+300000\n"},
      {"seq 1 300000 | sed 'h;G;s/\\n/,/' | sed -n '$p'", "300000,300000\n"},
      {"seq 1 300000 | sed -n '/^29999[0-9]$/{=;p}' | sed -n '$!N;$p'", "299999\n299999\n"},
      {"yes | sed -n '500000{p;q}'", "y\n"},
      {"sed -n '$p' /big", "200000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = run(interp, c.script);
    ASSERT_FALSE(o.error) << o.error->to_string();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.code, 0);
  }
  // What sed keeps is held in the budget: the spaces, a file edited in
  // place (left as it was), w files.
  expect_sed_limit(run(interp, "sed -n H /big"), "memory limit exceeded: sed hold space exceeds 1048576 bytes");
  expect_sed_limit(run(interp, "sed ':a;N;ba' /big"), "memory limit exceeded: sed pattern space exceeds 1048576 bytes");
  expect_sed_limit(run(interp, "sed -i 's/$/ longer/' /big"), "memory limit exceeded: sed output exceeds 1048576 bytes");
  expect_sed_limit(run(interp, "sed -n 'w /out' /big"), "memory limit exceeded: sed w file exceeds 1048576 bytes");
  Outcome after = run(interp, "sed -n '1p;$p' /big");
  EXPECT_EQ(after.out, "1\n200000\n");
}

TEST(Sed, TimeLimitEndsItsLoops) {
  // Each script loops inside one sed command: within one cycle, or over
  // input that never ends. The bound is a loose backstop for "the loop
  // looks at the clock", not a measure of speed.
  const char* scripts[] = {
      "echo a | sed ':a;ba'",
      "echo a | sed ':a;s/a/a/;ta'",
      "echo a | sed 'G;D'",
      "yes | sed 's/y/yy/' > /dev/null",
      "yes | sed -n '$p'",
  };
  Limits limits;
  limits.execution_timeout = Duration::from_millis(200);
  limits.max_commands = UINT64_MAX;
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto interp = make_interpreter(nullptr, limits);
    auto started = std::chrono::steady_clock::now();
    Outcome o = run(interp, script);
    auto took = std::chrono::steady_clock::now() - started;
    expect_sed_limit(o, "execution timeout (200ms)");
    EXPECT_LT(took, std::chrono::seconds(nolu::testing::kAddressSanitizer ? 20 : 5));
  }
}

// ---- peak memory, in a child process ----

constexpr const char* kSedChildScript = "NOLU_SED_CHILD_SCRIPT";
constexpr const char* kSedChildBudget = "NOLU_SED_CHILD_BUDGET";

// Run by Sed.PeakMemoryFollowsWhatSedKeeps in a process of its own.
TEST(SedMemoryChild, RunsOneScript) {
  const char* script = std::getenv(kSedChildScript);
  const char* budget = std::getenv(kSedChildBudget);
  if (!script || !budget) GTEST_SKIP() << "runs as the child of Sed.PeakMemoryFollowsWhatSedKeeps";
  report_peak_memory(script, std::strtoull(budget, nullptr, 10));
}

TEST(Sed, PeakMemoryFollowsWhatSedKeeps) {
  auto child = [](const std::string& script, std::uint64_t budget) {
    return run_memory_child("SedMemoryChild.RunsOneScript", {fmt::format("{}={}", kSedChildScript, script),
                                                             fmt::format("{}={}", kSedChildBudget, budget)});
  };
  const std::uint64_t budget = Limits{}.max_memory;
  const ChildRun baseline = child("true", budget);
  // 3 million lines (23 MB) through sed: what it holds is a line and the
  // pipe's pieces, whatever the input.
  const ChildRun streamed = child("seq 1 3000000 | sed -n '$p'", budget);
  EXPECT_EQ(streamed.report, "exit 0 \"3000000\\n\"");
  // What it keeps grows until a budget of 16 MiB stops it (the hold space,
  // or the pipe feeding it, whichever asks first).
  const std::uint64_t small = 16 << 20;
  const ChildRun kept = child(fmt::format("yes {} | sed -n H", std::string(1000, 'y')), small);
  EXPECT_EQ(kept.report.rfind("memory limit exceeded: ", 0), 0u) << kept.report;
  if (!nolu::testing::kAddressSanitizer) {
    EXPECT_LT(streamed.peak_kib, baseline.peak_kib + 16 * 1024) << "baseline " << baseline.peak_kib << " KiB";
    EXPECT_LT(kept.peak_kib, baseline.peak_kib + static_cast<long>(small / 1024) + 8 * 1024)
        << "baseline " << baseline.peak_kib << " KiB";
  }
}

}  // namespace
}  // namespace nolu::shell::testing
