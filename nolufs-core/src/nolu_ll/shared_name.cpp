/*
 * Builds, reads and frees the one malloc block behind a name. The constructor writes the count,
 * the length and the bytes in that order, text() finds them again by the same offsets, and
 * release() frees the block with its last holder, so a layout change must touch both the
 * constructor and text().
 */
#include "nolu_ll/shared_name.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace nolu::core {

SharedName::SharedName(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("name too long");
  const bool long_name = text.size() >= Block::kLongLength;
  // A 254-byte name has a 1-byte length; a 255-byte one has the marker 255 and four length bytes,
  // 5 in all.
  const std::size_t header = sizeof(Block) + (long_name ? 5 : 1);
  void* raw = std::malloc(header + text.size());
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = ::new (raw) Block{{1}};
  auto* length = static_cast<unsigned char*>(raw) + sizeof(Block);
  if (long_name) {
    const auto size = static_cast<std::uint32_t>(text.size());
    length[0] = Block::kLongLength;
    // Copied bytewise because the four bytes start one past the marker, unaligned for a uint32_t.
    std::memcpy(length + 1, &size, sizeof size);
  } else {
    length[0] = static_cast<unsigned char>(text.size());
  }
  std::memcpy(static_cast<char*>(raw) + header, text.data(), text.size());
  block_ = block;
}

std::string_view SharedName::Block::text() const noexcept {
  const auto* length = reinterpret_cast<const unsigned char*>(this) + sizeof(Block);
  if (length[0] != kLongLength) return {reinterpret_cast<const char*>(length + 1), length[0]};
  std::uint32_t size = 0;
  std::memcpy(&size, length + 1, sizeof size);
  return {reinterpret_cast<const char*>(length + 5), size};
}

void SharedName::release() noexcept {
  Block* block = std::exchange(block_, nullptr);
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (block == nullptr || block->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~Block();
  std::free(block);
}

std::ostream& operator<<(std::ostream& out, const SharedName& name) { return out << name.view(); }

}  // namespace nolu::core
