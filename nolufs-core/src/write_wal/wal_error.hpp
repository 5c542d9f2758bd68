#pragma once
// The write-back buffer's error: a Fault (its heap failed: system; its own
// state found broken: internal) or the backend's error E, passed through
// unchanged. Callers whose error type is E turn Backend into its payload and
// Fault into their own fault variant holding the same fault.
#include <concepts>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mmap_heap/io_error.hpp"
#include "nolu/platform/fault.hpp"
#include "nolu/platform/source_loc.hpp"

namespace nolu::core {

template <class E>
class WalError {
 public:
  using Fault = platform::Fault;

  [[nodiscard]] static WalError fault(Fault fault) { return WalError(std::in_place_index<0>, std::move(fault)); }
  [[nodiscard]] static WalError backend(E error) { return WalError(std::in_place_index<1>, std::move(error)); }
  // A heap failure, as a system fault whose source is the I/O error (its
  // errno kept: a full disk reaches the caller as ENOSPC).
  [[nodiscard]] static WalError from(const IoError& error, platform::SourceLoc loc = platform::SourceLoc::current()) {
    return fault(Fault::system(error.to_string(), error.code(), loc));
  }
  [[nodiscard]] static WalError internal(std::string message,
                                         platform::SourceLoc loc = platform::SourceLoc::current()) {
    return fault(Fault::internal(std::move(message), loc));
  }

  [[nodiscard]] bool is_fault() const noexcept { return value_.index() == 0; }
  [[nodiscard]] bool is_backend() const noexcept { return value_.index() == 1; }
  // Null unless it is that variant.
  [[nodiscard]] const Fault* as_fault() const noexcept { return std::get_if<0>(&value_); }
  [[nodiscard]] const E* as_backend() const noexcept { return std::get_if<1>(&value_); }
  [[nodiscard]] std::variant<Fault, E> into_variant() && { return std::move(value_); }

  // The fault's or the backend error's own text.
  [[nodiscard]] std::string to_string() const {
    if (const Fault* f = as_fault()) return f->to_string();
    return text_of(*as_backend());
  }
  // "Fault(System { message: .., location: .. })" or "Backend(..)" with the
  // backend error's debug form (its text when it has none).
  [[nodiscard]] std::string debug_string() const {
    if (const Fault* f = as_fault()) {
      return fmt::format("Fault({} {{ message: {:?}, location: {:?} }})",
                         f->kind() == Fault::Kind::System ? "System" : "Internal", f->message(),
                         f->location().to_string());
    }
    const E& e = *as_backend();
    if constexpr (requires { e.debug_string(); }) {
      return fmt::format("Backend({})", e.debug_string());
    } else {
      return fmt::format("Backend({})", text_of(e));
    }
  }

  friend bool operator==(const WalError& a, const WalError& b)
    requires std::equality_comparable<E>
  {
    return a.value_ == b.value_;
  }

 private:
  template <std::size_t I, class T>
  WalError(std::in_place_index_t<I> tag, T value) : value_(tag, std::move(value)) {}

  static std::string text_of(const E& e) {
    if constexpr (requires { e.to_string(); }) {
      return std::string(e.to_string());
    } else {
      return fmt::format("{}", e);
    }
  }

  std::variant<Fault, E> value_;
};

}  // namespace nolu::core
