#pragma once
// An immutable byte buffer shared by counted reference: copies share the
// bytes, never duplicate them. A Bytes is a view of a range of its buffer,
// so cutting a prefix off (a decoded header, say) costs nothing.
//
// Thread-safe like a shared_ptr to const: any number of threads may read and
// copy the same Bytes at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace nolu {

class Bytes {
 public:
  Bytes() noexcept = default;
  // Takes the vector's storage without copying.
  explicit Bytes(std::vector<std::uint8_t> owned)
      : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(owned))),
        data_(buf_->data()),
        size_(buf_->size()) {}

  [[nodiscard]] static Bytes copy_of(std::span<const std::uint8_t> bytes) {
    return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  // The range [offset, offset + length) of this view, clamped to its end;
  // shares the buffer.
  [[nodiscard]] Bytes slice(std::size_t offset, std::size_t length = SIZE_MAX) const {
    Bytes out;
    offset = std::min(offset, size_);
    out.buf_ = buf_;
    out.data_ = data_ + offset;
    out.size_ = std::min(length, size_ - offset);
    return out;
  }

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // Content equality.
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nolu
