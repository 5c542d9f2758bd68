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

  friend bool operator==(const VariantError& a, const VariantError& b) { return a.value_ == b.value_; }

 protected:
  Value value_;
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
