#pragma once
// An immutable name held once for everything that names the same inode:
// the name index's record and the inode's entry share one block (a count,
// the length in one byte, or in five past 254, and the bytes), 8 bytes in
// each holder. The block is as small as a std::string's own heap copy of the
// name (a 19-byte name takes one 32-byte malloc block). Copies share the
// block; the empty name holds none.
//
// Threading: copies may live on any thread; the count is atomic and the
// bytes never change.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace nolu::core {

class SharedName {
 public:
  SharedName() noexcept = default;
  // Copies `text` into a block of its own (none when empty).
  SharedName(std::string_view text);  // NOLINT(google-explicit-constructor): names convert freely
  SharedName(const std::string& text) : SharedName(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  SharedName(const char* text) : SharedName(std::string_view(text)) {}          // NOLINT(google-explicit-constructor)
  SharedName(const SharedName& other) noexcept : block_(other.block_) { retain(); }
  SharedName(SharedName&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedName& operator=(const SharedName& other) noexcept {
    SharedName copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedName& operator=(SharedName&& other) noexcept {
    SharedName taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~SharedName() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    return block_ != nullptr ? block_->text() : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  // A copy as a std::string.
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] bool empty() const noexcept { return block_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  // Whether both hold the same block (so the same bytes) or are both empty.
  [[nodiscard]] bool shares_with(const SharedName& other) const noexcept { return block_ == other.block_; }

  friend bool operator==(const SharedName& a, const SharedName& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const SharedName& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedName& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedName& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedName& name);

 private:
  struct Block {
    static constexpr unsigned char kLongLength = 255;  // then four length bytes follow
    std::atomic<std::uint32_t> count;
    // The length and the bytes follow the count in the same allocation.
    [[nodiscard]] std::string_view text() const noexcept;
  };

  void retain() const noexcept {
    if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

}  // namespace nolu::core
