#pragma once
// The interpreter's error type. A run ends either with an exit code or with
// one of these; filesystem implementations report their failures as the I/O
// kind. Asio-free: shared by the syntax library and the executor.
#include <cstdint>
#include <string>
#include <string_view>

namespace nolu::shell {

// The standard I/O error kinds a filesystem implementation may report.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  IsADirectory,
  NotADirectory,
  InvalidInput,
  InvalidData,
  Unsupported,
  WouldBlock,
  Other,
};

class ShellError {
 public:
  enum class Kind : std::uint8_t {
    Parse,          // message, line, column (1-based; line 0 means unknown)
    Io,             // io kind and message
    ResourceLimit,  // description of the limit, e.g. "execution timeout (30s)"
    Execution,
    Regex,
    Network,  // part of the interface; never produced by this interpreter
    Cancelled,
    Internal,
  };

  [[nodiscard]] static ShellError parse(std::string message, std::uint32_t line, std::uint32_t column);
  [[nodiscard]] static ShellError io(IoErrorKind kind, std::string message);
  [[nodiscard]] static ShellError limit(std::string description);
  [[nodiscard]] static ShellError execution(std::string text);
  [[nodiscard]] static ShellError regex(std::string text);
  [[nodiscard]] static ShellError network(std::string text);
  [[nodiscard]] static ShellError cancelled();
  [[nodiscard]] static ShellError internal(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload text: the parse message, the I/O message, the limit's
  // description, or the execution/regex/network/internal text.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::uint32_t line() const noexcept { return line_; }
  [[nodiscard]] std::uint32_t column() const noexcept { return column_; }
  // Meaningful for Kind::Io only.
  [[nodiscard]] IoErrorKind io_kind() const noexcept { return io_kind_; }

  // "parse error at line 1, column 4: ...", "resource limit exceeded: ...",
  // "execution cancelled", or for I/O errors the message itself.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;

 private:
  ShellError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
  std::string message_;
};

}  // namespace nolu::shell
