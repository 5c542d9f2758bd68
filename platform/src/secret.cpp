#include "nolu/platform/secret.hpp"

#include <cstring>

namespace nolu::platform {

// Moving takes the buffer over without allocating; wiping the source then
// clears whatever a short string left behind in its inline storage.
SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept {
  // Overwrite the whole buffer (including small-string storage) through a
  // volatile pointer so the stores are not elided, then release it.
  volatile char* p = value_.data();
  for (std::size_t i = 0; i < value_.capacity(); ++i) p[i] = 0;
  value_.clear();
  value_.shrink_to_fit();
}

}  // namespace nolu::platform
