/*
 * Builds the shell's error values and turns them into text. Each factory sets the kind and a bare
 * message, and parse and io add the detail that only their kind carries. to_string adds the prefix
 * that suits the kind, so a caller that wrote the prefix into the message would see it twice.
 */
#include "nolu/shell/error.hpp"

#include <fmt/format.h>

namespace nolu::shell {

ShellError ShellError::parse(std::string message, std::uint32_t line, std::uint32_t column) {
  ShellError e(Kind::Parse, std::move(message));
  e.line_ = line;
  e.column_ = column;
  return e;
}

ShellError ShellError::io(IoErrorKind kind, std::string message) {
  ShellError e(Kind::Io, std::move(message));
  e.io_kind_ = kind;
  return e;
}

ShellError ShellError::limit(std::string description) { return ShellError(Kind::ResourceLimit, std::move(description)); }
ShellError ShellError::execution(std::string text) { return ShellError(Kind::Execution, std::move(text)); }
ShellError ShellError::regex(std::string text) { return ShellError(Kind::Regex, std::move(text)); }
ShellError ShellError::network(std::string text) { return ShellError(Kind::Network, std::move(text)); }
ShellError ShellError::cancelled() { return ShellError(Kind::Cancelled, {}); }
ShellError ShellError::internal(std::string text) { return ShellError(Kind::Internal, std::move(text)); }

std::string ShellError::to_string() const {
  switch (kind_) {
    case Kind::Parse:
      if (line_ == 0) return "parse error: " + message_;
      return fmt::format("parse error at line {}, column {}: {}", line_, column_, message_);
    // I/O messages come out as they were given, with no prefix.
    case Kind::Io: return message_;
    case Kind::ResourceLimit: return "resource limit exceeded: " + message_;
    case Kind::Execution: return "execution error: " + message_;
    case Kind::Regex: return "regex error: " + message_;
    case Kind::Network: return "network error: " + message_;
    case Kind::Cancelled: return "execution cancelled";
    case Kind::Internal: return "internal error: " + message_;
  }
  return message_;
}

}  // namespace nolu::shell
