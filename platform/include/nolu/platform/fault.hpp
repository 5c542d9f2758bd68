#pragma once
// The shared fault value that every layer's error type wraps for the two
// cases that are not domain errors: a broken invariant of our own code
// ("internal") and a failed operating-system call ("system").
#include <string>
#include <system_error>

#include "nolu/platform/source_loc.hpp"

namespace nolu::platform {

class Fault {
 public:
  enum class Kind { Internal, System };

  // A bug in this code base. Reads "internal nolu bug: {message} (at {location})".
  [[nodiscard]] static Fault internal(std::string message,
                                      SourceLoc loc = SourceLoc::current());
  // A failed system call. Reads "system error: {source}".
  [[nodiscard]] static Fault system(std::error_code source,
                                    SourceLoc loc = SourceLoc::current());
  // A failed system call described by text (e.g. from a library).
  [[nodiscard]] static Fault system(std::string source,
                                    SourceLoc loc = SourceLoc::current());
  // A failed system call described by text (what was being done, and the
  // system's message), keeping its code for callers that report errno
  // values.
  [[nodiscard]] static Fault system(std::string source, std::error_code code,
                                    SourceLoc loc = SourceLoc::current());
  // Shorthand for system(std::error_code(errno_value, generic_category())).
  [[nodiscard]] static Fault from_errno(int errno_value,
                                        SourceLoc loc = SourceLoc::current());

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const SourceLoc& location() const noexcept { return loc_; }
  // The errno-style code of a system fault built with one, else {}.
  [[nodiscard]] std::error_code code() const noexcept { return code_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Fault& a, const Fault& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.code_ == b.code_;
  }

 private:
  Fault(Kind kind, std::string message, std::error_code code, SourceLoc loc)
      : kind_(kind), message_(std::move(message)), code_(code), loc_(loc) {}

  Kind kind_;
  std::string message_;
  std::error_code code_;
  SourceLoc loc_;
};

}  // namespace nolu::platform
