#pragma once
// The out-of-line members of VariantError, for the one source of each error
// class that instantiates them (`template class VariantError<...>;`).
// Moves never throw: every case moves its strings and ids.
#include "nolu/platform/variant_error.hpp"

namespace nolu::platform {

template <class Value>
VariantError<Value>::VariantError(const VariantError& other) = default;
template <class Value>
VariantError<Value>::VariantError(VariantError&& other) noexcept = default;
template <class Value>
VariantError<Value>& VariantError<Value>::operator=(const VariantError& other) = default;
template <class Value>
VariantError<Value>& VariantError<Value>::operator=(VariantError&& other) noexcept = default;
template <class Value>
VariantError<Value>::~VariantError() = default;

template <class Value>
bool VariantError<Value>::equal(const VariantError& a, const VariantError& b) {
  return a.value_ == b.value_;
}

}  // namespace nolu::platform
