/*
 * Builds internal and system faults from a message, an error code and a source location, and
 * renders them as text. The errno factory goes through the error-code one, so its message is the
 * generic category's text for that number.
 */
#include "nolu/platform/fault.hpp"

#include <fmt/format.h>

namespace nolu::platform {

std::string SourceLoc::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

Fault Fault::internal(std::string message, SourceLoc loc) {
  return Fault(Kind::Internal, std::move(message), {}, loc);
}

Fault Fault::system(std::error_code source, SourceLoc loc) {
  return Fault(Kind::System, source.message(), source, loc);
}

Fault Fault::system(std::string source, SourceLoc loc) {
  return Fault(Kind::System, std::move(source), {}, loc);
}

Fault Fault::system(std::string source, std::error_code code, SourceLoc loc) {
  return Fault(Kind::System, std::move(source), code, loc);
}

Fault Fault::from_errno(int errno_value, SourceLoc loc) {
  return system(std::error_code(errno_value, std::generic_category()), loc);
}

std::string Fault::to_string() const {
  if (kind_ == Kind::Internal) {
    return fmt::format("internal nolu bug: {} (at {})", message_, loc_.to_string());
  }
  // Unlike an internal fault, a system fault leaves its location out of the text.
  return fmt::format("system error: {}", message_);
}

}  // namespace nolu::platform
