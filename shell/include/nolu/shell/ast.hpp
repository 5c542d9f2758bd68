#pragma once
// The syntax tree of a parsed script. Plain owned values: a tree does not
// refer back into the script text, so function bodies can outlive the run
// that defined them (they are kept by shared_ptr).
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace nolu::shell {

struct Word;
struct List;
struct Command;

// ${name OP arg...}
enum class ParamOp : std::uint8_t {
  None,
  Length,            // ${#name}
  Default,           // ${name:-w} / ${name-w}
  Assign,            // ${name:=w} / ${name=w}
  Error,             // ${name:?w} / ${name?w}
  Alternative,       // ${name:+w} / ${name+w}
  RemoveShortPrefix, // ${name#p}
  RemoveLongPrefix,  // ${name##p}
  RemoveShortSuffix, // ${name%p}
  RemoveLongSuffix,  // ${name%%p}
  ReplaceFirst,      // ${name/p/r}
  ReplaceAll,        // ${name//p/r}
  ReplacePrefix,     // ${name/#p/r}
  ReplaceSuffix,     // ${name/%p/r}
  Substring,         // ${name:offset[:length]} (arg: offset, arg2: length)
  UpperFirst,        // ${name^}
  UpperAll,          // ${name^^}
  LowerFirst,        // ${name,}
  LowerAll,          // ${name,,}
};

struct WordPart {
  enum class Kind : std::uint8_t {
    Literal,     // text
    Param,       // text = name ("1", "@", "#", "x", ...), op, colon, arg, arg2
    CommandSub,  // body
    Arith,       // arg = the expression as a word (expanded, then evaluated)
    Tilde,       // text = login name (empty: $HOME)
  };
  Kind kind = Kind::Literal;
  // Inside quotes (or escaped): the result is neither split nor globbed.
  bool quoted = false;
  // ${name:-x} rather than ${name-x}; for Substring, whether a length follows.
  bool colon = false;
  ParamOp op = ParamOp::None;
  std::string text;
  std::unique_ptr<Word> arg;
  std::unique_ptr<Word> arg2;
  std::unique_ptr<List> body;
};

struct Word {
  std::vector<WordPart> parts;
  std::uint32_t offset = 0;  // byte offset of the word in the script

  // A word made only of literal text, and that text (with quoting removed).
  [[nodiscard]] bool is_literal() const noexcept;
  [[nodiscard]] std::string literal_text() const;
  // Whether any unquoted literal text holds '{' (brace expansion candidate).
  bool has_brace = false;
};

enum class RedirOp : std::uint8_t {
  In,           // <
  Out,          // >  (and >|)
  Append,       // >>
  DupIn,        // <&
  DupOut,       // >&
  ReadWrite,    // <>
  HereDoc,      // << and <<- (body in `heredoc`)
  HereString,   // <<<
  OutErr,       // &>
  AppendOutErr, // &>>
};

struct Redirect {
  int fd = 1;
  RedirOp op = RedirOp::Out;
  Word target;                    // file, fd number or "-", here-string word
  std::unique_ptr<Word> heredoc;  // the body: quoted text, with expansions unless the delimiter was quoted
};

struct Assignment {
  std::string name;
  Word value;
  bool append = false;  // NAME+=value
};

struct List;

struct AndOr;
struct Pipeline {
  bool negated = false;
  std::vector<Command> commands;
  std::uint32_t offset = 0;
};

struct AndOr {
  std::vector<Pipeline> pipelines;
  std::vector<bool> and_ops;  // and_ops[i] joins pipelines[i] and [i+1]: true for &&, false for ||
};

struct List {
  std::vector<AndOr> items;
};

struct SimpleCommand {
  std::vector<Assignment> assignments;
  std::vector<Word> words;
};

struct IfClause {
  List condition;
  List body;
};

struct IfCommand {
  std::vector<IfClause> clauses;  // if, then each elif
  std::unique_ptr<List> else_body;
};

struct LoopCommand {
  bool until = false;
  List condition;
  List body;
};

struct ForCommand {
  std::string name;
  bool has_in = false;  // without "in", the positional parameters
  std::vector<Word> words;
  List body;
};

struct ArithForCommand {
  Word init, condition, step;
  List body;
};

struct CaseItem {
  enum class End : std::uint8_t { Break, FallThrough, Continue };  // ;;  ;&  ;;&
  std::vector<Word> patterns;
  List body;
  End end = End::Break;
};

struct CaseCommand {
  Word subject;
  std::vector<CaseItem> items;
};

struct FunctionDef {
  std::string name;
  std::shared_ptr<const Command> body;
};

struct GroupCommand {
  List body;
};

struct SubshellCommand {
  List body;
};

struct ArithCommand {
  Word expression;
};

// [[ ... ]]
struct CondExpr {
  enum class Kind : std::uint8_t { And, Or, Not, Unary, Binary, Single };
  Kind kind = Kind::Single;
  std::string op;  // "-f", "==", "=~", "<", "-eq", ...
  std::vector<Word> words;  // operands of Unary (1), Binary (2), Single (1)
  std::unique_ptr<CondExpr> left, right;  // And/Or: both; Not: left
};

struct CondCommand {
  std::unique_ptr<CondExpr> expr;
};

struct Command {
  using Node = std::variant<SimpleCommand, GroupCommand, SubshellCommand, IfCommand, LoopCommand, ForCommand,
                            ArithForCommand, CaseCommand, FunctionDef, ArithCommand, CondCommand>;
  Node node;
  std::vector<Redirect> redirects;
  std::uint32_t offset = 0;
};

struct Script {
  List body;
};

}  // namespace nolu::shell
