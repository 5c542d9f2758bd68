// Precedence-climbing evaluator that computes while it parses. Operands of
// a short-circuited branch are parsed in "skip" mode: no assignment and no
// division error, as the shell does.
#include "nolu/shell/arith.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace nolu::shell {

namespace {

// Thrown from any depth of the parse; load() catches it to add context, evaluate_arith() to turn
// it into an error result.
struct ArithFailure {
  std::string message;
};

// A value and, when it came straight from a variable, the variable's name
// (so ++, -- and assignments can store into it).
struct Operand {
  std::int64_t value = 0;
  // Empty for numbers and parenthesised expressions, which postfix() therefore never stores into.
  std::string_view name;
};

// Signed overflow is undefined in C++, so the three wrap helpers compute in unsigned and convert
// back: the largest value plus 1 becomes the smallest.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// One method per precedence level, from comma() as the loosest down to primary(). Each reads its
// operands through the next tighter level, consumes its own operators at pos_ and returns the
// value computed so far, so no tree is built. Variables are read and written during the parse,
// which is why skip_ must be set before an operand that should have no effect is parsed.
class Evaluator {
 public:
  Evaluator(std::string_view text, ArithVars& vars, std::uint32_t depth, std::uint32_t max_depth)
      : s_(text), vars_(vars), depth_(depth), max_depth_(max_depth) {}

  // Blank text is 0. Whatever comma() could not consume is an error: "1 2" stops after the 1 and
  // reports "2".
  std::int64_t run() {
    skip_space();
    if (pos_ == s_.size()) return 0;
    std::int64_t v = comma();
    skip_space();
    if (pos_ != s_.size()) fail("syntax error in expression", s_.substr(pos_));
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view what, std::string_view token) {
    throw ArithFailure{fmt::format("{} (error token is \"{}\")", what, token)};
  }

  void skip_space() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // Blanks are consumed even when `op` does not match. A comparison near the end sees a shorter
  // piece and simply fails, as pos_ never passes the size.
  bool eat(std::string_view op) {
    skip_space();
    if (s_.substr(pos_, op.size()) != op) return false;
    pos_ += op.size();
    return true;
  }

  // `op` but not when it begins a longer operator in `longer`.
  bool eat_exact(std::string_view op, std::initializer_list<std::string_view> longer) {
    skip_space();
    for (auto l : longer)
      if (s_.substr(pos_, l.size()) == l) return false;
    return eat(op);
  }

  // A variable's text is itself evaluated as an expression, by a fresh Evaluator one level deeper:
  // with a="b+1" and b="2", loading a gives 3. Unset and blank variables count as 0.
  std::int64_t load(std::string_view name) {
    auto text = vars_.get(name);
    if (!text) return 0;
    std::string_view v = *text;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.empty()) return 0;
    // Ends self-reference such as x="x", which would otherwise recurse without limit.
    if (depth_ + 1 > max_depth_) fail("expression recursion level exceeded", name);
    try {
      return Evaluator(v, vars_, depth_ + 1, max_depth_).run();
    } catch (ArithFailure& f) {
      // Each level puts its own text in front, so the message shows the chain of values that led
      // to the failure.
      throw ArithFailure{fmt::format("{}: {}", v, f.message)};
    }
  }

  void store(std::string_view name, std::int64_t value) {
    // The one gate for all writes: assignments, ++ and -- in a skipped operand are parsed but
    // change nothing.
    if (skip_) return;
    if (auto err = vars_.set(name, value)) throw ArithFailure{*err};
  }

  std::int64_t comma() {
    std::int64_t v = assignment();
    while (eat(",")) v = assignment();
    return v;
  }

  // Bounds the C++ stack on inputs like "- - - - 1" or "((((1))))".
  struct Nest {
    Evaluator& e;
    explicit Nest(Evaluator& ev) : e(ev) {
      // The count belongs to one Evaluator, and each variable expansion starts its own. With a
      // max_depth of 10 the limit is 88; a parenthesis level uses two, one in assignment() and one
      // in unary().
      if (++e.nesting_ > e.max_depth_ * 8 + 8) e.fail("expression nesting too deep", e.s_.substr(e.pos_));
    }
    ~Nest() { --e.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  std::int64_t assignment() {
    Nest nest(*this);
    skip_space();
    // Whether a name is a target or an operand shows only after it, so the position is kept and "a
    // + 1" is read again from the start by ternary().
    std::size_t save = pos_;
    std::string_view name = identifier();
    if (!name.empty()) {
      skip_space();
      static constexpr std::string_view ops[] = {"<<=", ">>=", "*=", "/=", "%=", "+=", "-=", "&=", "^=", "|=", "="};
      for (auto op : ops) {
        if (s_.substr(pos_, op.size()) != op) continue;
        // "a == 1" is a comparison, left for equality().
        if (op == "=" && s_.substr(pos_, 2) == "==") break;
        pos_ += op.size();
        // Recursion makes assignment group to the right: "a = b = 2" stores b first, then a.
        std::int64_t rhs = assignment();
        std::int64_t v = rhs;
        if (op != "=") {
          std::int64_t cur = skip_ ? 0 : load(name);
          // Dropping the final "=" gives the plain operator, "<<=" becoming "<<".
          v = binary(op.substr(0, op.size() - 1), cur, rhs, op);
        }
        store(name, v);
        return v;
      }
    }
    pos_ = save;
    return ternary();
  }

  std::int64_t ternary() {
    std::int64_t cond = logical_or();
    if (!eat("?")) return cond;
    bool saved = skip_;
    // Both branches must be parsed to find where they end, but only the chosen one may act.
    // Including `saved` keeps a conditional inside an already skipped operand skipped as a whole.
    skip_ = saved || cond == 0;
    std::int64_t a = comma();
    skip_ = saved;
    if (!eat(":")) fail("`:' expected for conditional expression", s_.substr(pos_));
    skip_ = saved || cond != 0;
    std::int64_t b = ternary();
    skip_ = saved;
    return cond != 0 ? a : b;
  }

  std::int64_t logical_or() {
    std::int64_t v = logical_and();
    while (eat("||")) {
      bool saved = skip_;
      // A nonzero left side decides the result, so in "1 || (x = 5)" the right side is parsed and
      // x stays as it was.
      skip_ = saved || v != 0;
      std::int64_t r = logical_and();
      skip_ = saved;
      v = (v != 0 || r != 0) ? 1 : 0;
    }
    return v;
  }

  std::int64_t logical_and() {
    std::int64_t v = bit_or();
    while (eat("&&")) {
      bool saved = skip_;
      // Mirror of logical_or(): a zero left side skips the right, so "0 && 1 / 0" gives 0 without
      // an error.
      skip_ = saved || v == 0;
      std::int64_t r = bit_or();
      skip_ = saved;
      v = (v != 0 && r != 0) ? 1 : 0;
    }
    return v;
  }

  std::int64_t bit_or() {
    std::int64_t v = bit_xor();
    while (eat_exact("|", {"||", "|="})) v |= bit_xor();
    return v;
  }

  std::int64_t bit_xor() {
    std::int64_t v = bit_and();
    while (eat_exact("^", {"^="})) v ^= bit_and();
    return v;
  }

  std::int64_t bit_and() {
    std::int64_t v = equality();
    while (eat_exact("&", {"&&", "&="})) v &= equality();
    return v;
  }

  std::int64_t equality() {
    std::int64_t v = relational();
    while (true) {
      if (eat("==")) v = v == relational();
      else if (eat("!=")) v = v != relational();
      else return v;
    }
  }

  // Comparisons yield 1 or 0 and group to the left: "3 > 2 > 1" becomes "1 > 1", which is 0. "<="
  // is tried before "<", which would otherwise match its first character.
  std::int64_t relational() {
    std::int64_t v = shift();
    while (true) {
      if (eat("<=")) v = v <= shift();
      else if (eat(">=")) v = v >= shift();
      else if (eat_exact("<", {"<<"})) v = v < shift();
      else if (eat_exact(">", {">>"})) v = v > shift();
      else return v;
    }
  }

  std::int64_t shift() {
    std::int64_t v = additive();
    while (true) {
      if (eat_exact("<<", {"<<="})) v = binary("<<", v, additive(), "<<");
      else if (eat_exact(">>", {">>="})) v = binary(">>", v, additive(), ">>");
      else return v;
    }
  }

  std::int64_t additive() {
    std::int64_t v = multiplicative();
    while (true) {
      if (eat_exact("+", {"++", "+="})) v = wrap_add(v, multiplicative());
      else if (eat_exact("-", {"--", "-="})) v = wrap_sub(v, multiplicative());
      else return v;
    }
  }

  std::int64_t multiplicative() {
    std::int64_t v = power();
    while (true) {
      skip_space();
      // Kept so that a division error can quote the text from the operator onwards; trim_token()
      // then removes the operator itself.
      std::size_t at = pos_;
      if (eat_exact("*", {"**", "*="})) v = wrap_mul(v, power());
      else if (eat_exact("/", {"/="})) v = binary("/", v, power(), s_.substr(at));
      else if (eat_exact("%", {"%="})) v = binary("%", v, power(), s_.substr(at));
      else return v;
    }
  }

  std::int64_t power() {
    // The base is a whole unary expression, so "-2 ** 2" is 4. The exponent recurses, so "2 ** 3
    // ** 2" is 2 ** 9, or 512.
    std::int64_t base = unary();
    if (!eat("**")) return base;
    Nest nest(*this);
    std::int64_t exp = power();
    return binary("**", base, exp, "**");
  }

  // The arithmetic of binary and compound-assignment operators.
  std::int64_t binary(std::string_view op, std::int64_t a, std::int64_t b, std::string_view token) {
    if (op == "+") return wrap_add(a, b);
    if (op == "-") return wrap_sub(a, b);
    if (op == "*") return wrap_mul(a, b);
    if (op == "/" || op == "%") {
      if (b == 0) {
        // Skipped variables read as 0, so a zero divisor means nothing here.
        if (skip_) return 0;
        fail("division by 0", trim_token(token));
      }
      // The true quotient, 2^63, does not fit, and the C++ division would be undefined; the
      // quotient wraps to `a` and the remainder is 0.
      if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return op == "/" ? a : 0;
      return op == "/" ? a / b : a % b;
    }
    // Masking keeps the count within 0 to 63, as C++ requires: a shift by 64 leaves `a` unchanged,
    // and one by -1 shifts by 63.
    if (op == "<<") return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << (b & 63));
    if (op == ">>") return a >> (b & 63);
    if (op == "&") return a & b;
    if (op == "|") return a | b;
    if (op == "^") return a ^ b;
    if (op == "**") {
      if (b < 0) {
        if (skip_) return 0;
        fail("exponent less than 0", std::to_string(b));
      }
      std::int64_t result = 1;
      std::int64_t x = a;
      auto e = static_cast<std::uint64_t>(b);
      // Squares x for each bit of the exponent and multiplies in those that are set. For 3 ** 5
      // (binary 101), result takes 3, then 81, giving 243.
      while (e) {
        if (e & 1) result = wrap_mul(result, x);
        x = wrap_mul(x, x);
        e >>= 1;
      }
      return result;
    }
    fail("syntax error in expression", token);
  }

  static std::string_view trim_token(std::string_view tok) {
    // "/ 0 + 1" -> "0 + 1": the divisor and what follows, as reported.
    if (!tok.empty() && (tok[0] == '/' || tok[0] == '%')) tok.remove_prefix(1);
    while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.front()))) tok.remove_prefix(1);
    return tok;
  }

  std::int64_t unary() {
    Nest nest(*this);
    skip_space();
    // Tried before the single signs, so "--x" decrements while "- -x" negates twice. The result is
    // the new value, unlike in postfix().
    if (eat("++") || eat("--")) {
      bool inc = s_[pos_ - 1] == '+';
      skip_space();
      std::string_view name = identifier();
      if (name.empty()) fail("syntax error: operand expected", s_.substr(pos_));
      std::int64_t v = skip_ ? 0 : load(name);
      v = inc ? wrap_add(v, 1) : wrap_sub(v, 1);
      store(name, v);
      return v;
    }
    if (eat_exact("-", {"-="})) return wrap_sub(0, unary());
    if (eat_exact("+", {"+="})) return unary();
    if (eat_exact("!", {"!="})) return unary() == 0 ? 1 : 0;
    if (eat("~")) return ~unary();
    return postfix();
  }

  std::int64_t postfix() {
    Operand o = primary();
    if (o.name.empty()) return o.value;
    skip_space();
    if (s_.substr(pos_, 2) == "++" || s_.substr(pos_, 2) == "--") {
      bool inc = s_[pos_] == '+';
      pos_ += 2;
      store(o.name, inc ? wrap_add(o.value, 1) : wrap_sub(o.value, 1));
    }
    // The value from before the store, as a postfix operator requires.
    return o.value;
  }

  std::string_view identifier() {
    std::size_t start = pos_;
    if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  Operand primary() {
    skip_space();
    if (pos_ == s_.size()) fail("syntax error: operand expected", s_.substr(pos_));
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      std::int64_t v = comma();
      if (!eat(")")) fail("missing `)'", s_.substr(pos_));
      return {v, {}};
    }
    if (std::isdigit(static_cast<unsigned char>(c))) return {number(), {}};
    std::string_view name = identifier();
    // The name is kept even when skipping, so that postfix() still consumes a following "++".
    if (!name.empty()) return {skip_ ? 0 : load(name), name};
    fail("syntax error: operand expected", s_.substr(pos_));
  }

  // Takes the whole run of digits, letters, '#', '@' and '_' first, so "12ab" is one bad number
  // rather than 12 and a leftover. Then the prefix picks the base: "16#ff" is 255, "0x1F" is 31,
  // "017" is 15, and a lone "0" stays decimal.
  std::int64_t number() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '#' ||
                                s_[pos_] == '@' || s_[pos_] == '_'))
      ++pos_;
    std::string_view tok = s_.substr(start, pos_ - start);
    int base = 10;
    std::string_view digits = tok;
    auto hash = tok.find('#');
    if (hash != std::string_view::npos) {
      base = 0;
      for (char d : tok.substr(0, hash)) {
        if (!std::isdigit(static_cast<unsigned char>(d))) fail("invalid number", tok);
        base = base * 10 + (d - '0');
        // Leaving early keeps a long base prefix from overflowing the int; the range check below
        // then rejects it.
        if (base > 64) break;
      }
      if (base < 2 || base > 64) fail("invalid arithmetic base", tok);
      digits = tok.substr(hash + 1);
    } else if (tok.size() > 1 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
      base = 16;
      digits = tok.substr(2);
    } else if (tok.size() > 1 && tok[0] == '0') {
      base = 8;
      digits = tok.substr(1);
    }
    if (digits.empty()) fail("invalid number", tok);
    std::uint64_t v = 0;
    for (char d : digits) {
      int dv;
      if (d >= '0' && d <= '9') dv = d - '0';
      else if (d >= 'a' && d <= 'z') dv = d - 'a' + 10;
      else if (d >= 'A' && d <= 'Z') dv = base <= 36 ? d - 'A' + 10 : d - 'A' + 36;
      else if (d == '@') dv = 62;
      else if (d == '_') dv = 63;
      else dv = 99;
      if (dv >= base) fail("value too great for base", tok);
      // Unsigned, so an oversized number wraps modulo 2^64 instead of failing.
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(dv);
    }
    return static_cast<std::int64_t>(v);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  ArithVars& vars_;
  std::uint32_t depth_;
  std::uint32_t max_depth_;
  std::uint32_t nesting_ = 0;
  // While set, operands are parsed for syntax only: variables are not loaded or stored, and a zero
  // divisor or negative exponent yields 0.
  bool skip_ = false;
};

}  // namespace

// Assignments made before a failure stay: "a = 1, 1 / 0" returns the error with a already set.
Result<std::int64_t, std::string> evaluate_arith(std::string_view expression, ArithVars& vars,
                                                 std::uint32_t max_depth) {
  try {
    return Evaluator(expression, vars, 0, max_depth).run();
  } catch (ArithFailure& f) {
    return make_unexpected(std::move(f.message));
  }
}

}  // namespace nolu::shell
