#pragma once
// The syntax tree of a parsed script. Owned values that do not refer back
// into the script text, so function bodies can outlive the run that defined
// them (they are kept by shared_ptr).
//
// Memory: a tree is built once and dropped as a whole, so its containers
// draw from an arena that parse_script() makes for the script (AstAllocator
// picks it up from the parsing thread). The Script keeps the arena, and a
// function body keeps it too, for as long as the function is defined.
// Containers made outside a parse use the ordinary heap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolu::shell {

// The resource tree containers allocate from on this thread: the current
// parse's arena, else the heap.
[[nodiscard]] std::pmr::memory_resource* ast_resource() noexcept;

template <class T>
class AstAllocator : public std::pmr::polymorphic_allocator<T> {
 public:
  using value_type = T;
  AstAllocator() noexcept : std::pmr::polymorphic_allocator<T>(ast_resource()) {}
  AstAllocator(std::pmr::memory_resource* r) noexcept : std::pmr::polymorphic_allocator<T>(r) {}  // NOLINT
  template <class U>
  AstAllocator(const AstAllocator<U>& other) noexcept : std::pmr::polymorphic_allocator<T>(other.resource()) {}
  // A copy allocates where copies are being made now, not in the source's arena.
  [[nodiscard]] AstAllocator select_on_container_copy_construction() const { return AstAllocator(); }
  template <class U>
  struct rebind {
    using other = AstAllocator<U>;
  };
};

using AstString = std::basic_string<char, std::char_traits<char>, AstAllocator<char>>;
template <class T>
using AstVector = std::vector<T, AstAllocator<T>>;

// An owning pointer to a tree node allocated like the containers. The
// resource that must take the memory back sits in a header just before the
// node, so the pointer stays one word wide.
inline constexpr std::size_t kAstHeader = alignof(std::max_align_t);

struct AstDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    static_assert(alignof(T) <= kAstHeader);
    char* block = reinterpret_cast<char*>(p) - kAstHeader;
    std::pmr::memory_resource* r = *reinterpret_cast<std::pmr::memory_resource**>(block);
    p->~T();
    r->deallocate(block, kAstHeader + sizeof(T), kAstHeader);
  }
};
template <class T>
using AstPtr = std::unique_ptr<T, AstDeleter>;

template <class T, class... Args>
[[nodiscard]] AstPtr<T> make_ast(Args&&... args) {
  static_assert(alignof(T) <= kAstHeader);
  std::pmr::memory_resource* r = ast_resource();
  char* block = static_cast<char*>(r->allocate(kAstHeader + sizeof(T), kAstHeader));
  *reinterpret_cast<std::pmr::memory_resource**>(block) = r;
  try {
    return AstPtr<T>(new (block + kAstHeader) T(std::forward<Args>(args)...));
  } catch (...) {
    r->deallocate(block, kAstHeader + sizeof(T), kAstHeader);
    throw;
  }
}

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
  AstString text;
  AstPtr<Word> arg;
  AstPtr<Word> arg2;
  AstPtr<List> body;
};

struct Word {
  AstVector<WordPart> parts;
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
  bool clobber = false;  // >| : overwrites even under set -C
  Word target;                    // file, fd number or "-", here-string word
  AstPtr<Word> heredoc;  // the body: quoted text, with expansions unless the delimiter was quoted
};

struct Assignment {
  AstString name;
  Word value;
  bool append = false;  // NAME+=value
};

struct List;

struct AndOr;
struct Pipeline {
  bool negated = false;
  // Joined to the previous pipeline of its AndOr by && (else by ||).
  bool after_and = false;
  AstVector<Command> commands;
  std::uint32_t offset = 0;
};

struct AndOr {
  AstVector<Pipeline> pipelines;
};

struct List {
  AstVector<AndOr> items;
};

struct SimpleCommand {
  AstVector<Assignment> assignments;
  AstVector<Word> words;
};

struct IfClause {
  List condition;
  List body;
};

struct IfCommand {
  AstVector<IfClause> clauses;  // if, then each elif
  AstPtr<List> else_body;
};

struct LoopCommand {
  bool until = false;
  List condition;
  List body;
};

struct ForCommand {
  AstString name;
  bool has_in = false;  // without "in", the positional parameters
  AstVector<Word> words;
  List body;
};

struct ArithForCommand {
  Word init, condition, step;
  List body;
};

struct CaseItem {
  enum class End : std::uint8_t { Break, FallThrough, Continue };  // ;;  ;&  ;;&
  AstVector<Word> patterns;
  List body;
  End end = End::Break;
};

struct CaseCommand {
  Word subject;
  AstVector<CaseItem> items;
};

struct FunctionDef {
  AstString name;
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
  AstString op;  // "-f", "==", "=~", "<", "-eq", ...
  AstVector<Word> words;  // operands of Unary (1), Binary (2), Single (1)
  AstPtr<CondExpr> left, right;  // And/Or: both; Not: left
};

struct CondCommand {
  AstPtr<CondExpr> expr;
};

struct Command {
  // The larger, rarer commands are boxed to keep every command small.
  using Node = std::variant<SimpleCommand, GroupCommand, SubshellCommand, IfCommand, LoopCommand, AstPtr<ForCommand>,
                            AstPtr<ArithForCommand>, CaseCommand, FunctionDef, ArithCommand, CondCommand>;
  Node node;
  AstVector<Redirect> redirects;
  std::uint32_t offset = 0;
  std::uint32_t line = 0;  // 1-based line of `offset` in the parsed text
};

struct Script {
  // First, so it is released after the tree that lives in it.
  std::shared_ptr<std::pmr::memory_resource> arena;
  List body;
  // Bytes the arena took from the heap for this tree.
  std::uint64_t tree_bytes = 0;
};

}  // namespace nolu::shell
