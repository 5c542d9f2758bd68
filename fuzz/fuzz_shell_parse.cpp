// The shell parser never crashes or hangs, and every parse error points at
// a position inside the input. The same bytes also go through arithmetic
// evaluation and pattern matching, the other parsers of shell text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "nolu/shell/arith.hpp"
#include "nolu/shell/parse.hpp"
#include "nolu/shell/pattern.hpp"

namespace {

// Variables for arithmetic, bounded so assignments cannot grow forever.
class SmallVars final : public nolu::shell::ArithVars {
 public:
  std::optional<std::string> get(std::string_view name) override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> set(std::string_view name, std::int64_t value) override {
    if (vars_.size() >= 64 && !vars_.count(std::string(name))) return std::string("too many variables");
    vars_[std::string(name)] = std::to_string(value);
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> vars_;
};

void check_position(std::string_view input, std::uint32_t line, std::uint32_t column) {
  if (input.empty() || line == 0 || column == 0) std::abort();
  std::uint32_t current = 1;
  std::size_t start = 0;
  while (current < line) {
    auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) std::abort();  // beyond the last line
    start = nl + 1;
    ++current;
  }
  auto end = input.find('\n', start);
  std::size_t length = (end == std::string_view::npos ? input.size() : end) - start;
  // The column may point at the line's newline, never beyond it.
  if (column > length + 1 || start + column - 1 >= input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolu::shell;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Limits limits;
  auto script = parse_script(input, limits);
  if (!script) {
    const ShellError& e = script.error();
    if (e.kind() == ShellError::Kind::Parse) check_position(input, e.line(), e.column());
    else if (e.kind() != ShellError::Kind::ResourceLimit) std::abort();
  }
  SmallVars vars;
  (void)evaluate_arith(input, vars, limits.max_nesting);
  const std::size_t half = size / 2;
  (void)pattern_match(input.substr(0, half), input.substr(half));
  return 0;
}
