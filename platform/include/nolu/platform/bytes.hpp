#pragma once
// An immutable, cheaply shareable byte buffer: what the write-back buffer,
// the ephemeral heap and the caches hand out as copies of contents. Copies of
// a SharedBytes share one block; nothing can change the bytes once built, so
// they may be read from any thread without a lock. Header-only, asio-free.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nolu::platform {

class SharedBytes {
 public:
  // The empty buffer; allocates nothing.
  SharedBytes() = default;

  // A copy of `bytes` in a block of its own (none when empty).
  [[nodiscard]] static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return SharedBytes(std::move(block), 0, bytes.size());
  }
  [[nodiscard]] static SharedBytes copy_of(std::string_view text) {
    return copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Takes a vector over; its buffer is kept as is, without a copy.
  [[nodiscard]] static SharedBytes adopt(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    const std::size_t n = owner->size();
    std::shared_ptr<const std::uint8_t[]> view(owner, owner->data());
    return SharedBytes(std::move(view), 0, n);
  }

  // The first `size` bytes of a block made elsewhere, which its deleter
  // frees once the last copy goes (none when empty).
  [[nodiscard]] static SharedBytes of_block(std::shared_ptr<const std::uint8_t[]> block, std::size_t size) noexcept {
    if (size == 0 || !block) return {};
    return SharedBytes(std::move(block), 0, size);
  }

  [[nodiscard]] const std::uint8_t* data() const noexcept { return block_ ? block_.get() + offset_ : nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
  [[nodiscard]] std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size_};
  }
  [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {data(), data() + size_}; }

  // Bytes [offset, offset + length) clipped to the buffer, sharing its block.
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length = SIZE_MAX) const {
    const std::size_t start = std::min(offset, size_);
    const std::size_t n = std::min(length, size_ - start);
    if (n == 0) return {};
    return SharedBytes(block_, offset_ + start, n);
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }
  friend bool operator==(const SharedBytes& a, std::span<const std::uint8_t> b) noexcept {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  SharedBytes(std::shared_ptr<const std::uint8_t[]> block, std::size_t offset, std::size_t size) noexcept
      : block_(std::move(block)), offset_(offset), size_(size) {}

  std::shared_ptr<const std::uint8_t[]> block_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace nolu::platform
