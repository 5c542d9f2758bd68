#pragma once
// The error of the memory-mapped heap's storage: a failed system call (with
// its errno and what was being done), or a condition the heap decides
// itself (kind "other", e.g. "mmap heap OOM after grow").
#include <string>
#include <system_error>

namespace nolu::core {

class IoError {
 public:
  // A failed system call: `what` says what was being done, with the path.
  [[nodiscard]] static IoError os(int errno_value, std::string what) {
    return IoError(std::error_code(errno_value, std::generic_category()), std::move(what));
  }
  // An error the heap decides itself; `message` is its whole text.
  [[nodiscard]] static IoError other(std::string message) { return IoError({}, std::move(message)); }

  [[nodiscard]] bool is_other() const noexcept { return !code_; }
  // The errno of a failed system call; empty for kind other.
  [[nodiscard]] std::error_code code() const noexcept { return code_; }
  [[nodiscard]] const std::string& what() const noexcept { return what_; }
  // "{what}: {system message}" for a system call, the message for kind other.
  [[nodiscard]] std::string to_string() const { return code_ ? what_ + ": " + code_.message() : what_; }
  // "Os { code: 28, what: \"..\", message: \"..\" }" or "Other(\"..\")".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(std::error_code code, std::string what) : code_(code), what_(std::move(what)) {}
  std::error_code code_;
  std::string what_;
};

}  // namespace nolu::core
