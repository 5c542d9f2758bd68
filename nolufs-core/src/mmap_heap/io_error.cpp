/*
 * Builds an error's debug text, its strings quoted and escaped by {:?}.
 */
#include "mmap_heap/io_error.hpp"

#include <fmt/format.h>

namespace nolu::core {

std::string IoError::debug_string() const {
  // An errno of 0 also prints as Other, since a zero code tests false.
  if (!code_) return fmt::format("Other({:?})", what_);
  return fmt::format("Os {{ code: {}, what: {:?}, message: {:?} }}", code_.value(), what_, code_.message());
}

}  // namespace nolu::core
