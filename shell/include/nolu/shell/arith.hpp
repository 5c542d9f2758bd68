#pragma once
// Shell arithmetic ($(( )), (( )), for (( ))): 64-bit signed integers that
// wrap on overflow, C operators with the shell's precedence, variables read
// and assigned through ArithVars. Asio-free.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nolu/platform/result.hpp"

namespace nolu::shell {

class ArithVars {
 public:
  virtual ~ArithVars() = default;
  // The variable's text, or nullopt when it is unset.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) = 0;
  // Assigns the variable; returns an error text when that is refused.
  [[nodiscard]] virtual std::optional<std::string> set(std::string_view name, std::int64_t value) = 0;
};

// Evaluates `expression` (already expanded). A variable whose text is not a
// number is itself evaluated as an expression, at most `max_depth` levels
// deep. Errors are texts such as `division by 0 (error token is "0")`.
[[nodiscard]] Result<std::int64_t, std::string> evaluate_arith(std::string_view expression, ArithVars& vars,
                                                               std::uint32_t max_depth);

}  // namespace nolu::shell
