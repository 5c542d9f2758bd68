#pragma once
// Holder for secrets such as API keys: the bytes are wiped when the holder
// dies, and every printable form is a fixed redaction.
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nolu::platform {

class SecretString {
 public:
  static constexpr std::string_view kRedacted = "[REDACTED]";

  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The secret itself; the only way to read it. Call sites are the places
  // that legitimately send it (request headers).
  [[nodiscard]] std::string_view expose_secret() const noexcept { return value_; }
  [[nodiscard]] bool empty() const noexcept { return value_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.value_ == b.value_; }
  friend std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << kRedacted; }

 private:
  void wipe() noexcept;
  std::string value_;
};

}  // namespace nolu::platform

template <>
struct fmt::formatter<nolu::platform::SecretString> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::platform::SecretString&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nolu::platform::SecretString::kRedacted, ctx);
  }
};
