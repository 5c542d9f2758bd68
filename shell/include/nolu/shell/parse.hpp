#pragma once
// Parsing a whole script before anything runs. Asio-free.
#include <cstdint>
#include <string_view>

#include "nolu/platform/result.hpp"
#include "nolu/shell/ast.hpp"
#include "nolu/shell/error.hpp"
#include "nolu/shell/limits.hpp"

namespace nolu::shell {

// Parses `source` into a tree. Errors: a parse error carrying the message
// and the 1-based line and byte column of the offending token (always a
// position inside the input), or a resource-limit error when the script is
// larger than limits.max_memory ("input too large (...)") or nests deeper
// than limits.max_nesting ("AST nesting too deep (...)").
// The tree may take at most `tree_budget` bytes ("memory limit exceeded:
// syntax tree exceeds ..."); by default what the memory limit leaves beside
// the source itself.
[[nodiscard]] Result<Script, ShellError> parse_script(std::string_view source, const Limits& limits);
[[nodiscard]] Result<Script, ShellError> parse_script(std::string_view source, const Limits& limits,
                                                      std::uint64_t tree_budget);

// A variable name: a letter or underscore, then letters, digits, underscores.
[[nodiscard]] bool is_valid_name(std::string_view name) noexcept;

}  // namespace nolu::shell
