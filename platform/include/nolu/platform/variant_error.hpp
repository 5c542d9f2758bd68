#pragma once
// The shape this code base's error classes share: a value of one of a fixed
// set of cases, each convertible implicitly into the error, compared whole,
// and printed by the class's own `to_string()`.
//
// A class lists its cases in a base struct (so they keep their names as
// `Error::Case`) and derives from VariantError:
//
//   struct MyErrorCases {
//     struct NotFound { std::string name; ... };
//     using Fault = platform::Fault;
//     using Value = std::variant<NotFound, Fault>;
//   };
//   class MyError : public MyErrorCases, public platform::VariantError<MyErrorCases::Value> {
//    public:
//     using VariantError::VariantError;
//     [[nodiscard]] std::string to_string() const;
//   };
//
// The class's source instantiates the special members and the comparison
// once (variant_error_impl.hpp):
//
//   template class platform::VariantError<MyErrorCases::Value>;
//
// so a file that copies, moves, destroys or compares an error calls them
// instead of instantiating the variant's visitation tables for every case
// itself: those tables were a large share of what every file using the
// layers' errors compiled.
//
// fmt prints every such class through its `to_string()`. Asio-free.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace nolu::platform {

// Marks the classes the formatter below serves.
struct VariantErrorTag {};

template <class Value>
class VariantError : public VariantErrorTag {
 public:
  // Every case converts implicitly, so `co_return make_unexpected(Case{..})`
  // needs no wrapping.
  template <class V>
    requires(std::is_constructible_v<Value, V> && !std::is_base_of_v<VariantError, std::decay_t<V>>)
  VariantError(V value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  // Defined once, in the class's own source (see above).
  VariantError(const VariantError& other);
  VariantError(VariantError&& other) noexcept;
  VariantError& operator=(const VariantError& other);
  VariantError& operator=(VariantError&& other) noexcept;
  ~VariantError();

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  // The case's payload, or nullptr.
  template <class V>
  [[nodiscard]] const V* get() const noexcept {
    return std::get_if<V>(&value_);
  }
  template <class V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value_);
  }

  friend bool operator==(const VariantError& a, const VariantError& b) { return equal(a, b); }

 protected:
  Value value_;

 private:
  static bool equal(const VariantError& a, const VariantError& b);
};

}  // namespace nolu::platform

template <class E>
  requires std::is_base_of_v<nolu::platform::VariantErrorTag, E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const E& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
