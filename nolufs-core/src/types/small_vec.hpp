#pragma once
// A vector that keeps up to N elements inline and moves them to the heap
// only beyond that. Used for the id lists of conflicted entries, which are
// almost always a two-sided conflict (two adds, one remove).
//
// Restricted to trivially copyable element types (ids), which keeps the
// implementation to plain copies.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace nolu::core {

template <class T, std::size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds trivially copyable values only");
  static_assert(N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() = default;
  SmallVec(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  SmallVec(const SmallVec&) = default;
  SmallVec& operator=(const SmallVec&) = default;
  SmallVec(SmallVec&& other) noexcept : size_(other.size_), inline_(other.inline_), heap_(std::move(other.heap_)) {
    other.size_ = 0;
    other.heap_.clear();
  }
  SmallVec& operator=(SmallVec&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      inline_ = other.inline_;
      heap_ = std::move(other.heap_);
      other.size_ = 0;
      other.heap_.clear();
    }
    return *this;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // Whether the elements still live in the inline buffer.
  [[nodiscard]] bool is_inline() const noexcept { return size_ <= N; }
  [[nodiscard]] static constexpr std::size_t inline_capacity() noexcept { return N; }

  [[nodiscard]] T* data() noexcept { return is_inline() ? inline_.data() : heap_.data(); }
  [[nodiscard]] const T* data() const noexcept { return is_inline() ? inline_.data() : heap_.data(); }
  [[nodiscard]] T* begin() noexcept { return data(); }
  [[nodiscard]] T* end() noexcept { return data() + size_; }
  [[nodiscard]] const T* begin() const noexcept { return data(); }
  [[nodiscard]] const T* end() const noexcept { return data() + size_; }
  [[nodiscard]] T& operator[](std::size_t i) noexcept { return data()[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data()[i]; }

  void push_back(const T& value) {
    if (size_ < N) {
      inline_[size_] = value;
    } else {
      if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(value);
    }
    ++size_;
  }

  void clear() noexcept {
    size_ = 0;
    heap_.clear();
  }

  friend bool operator==(const SmallVec& a, const SmallVec& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::size_t size_ = 0;
  std::array<T, N> inline_{};
  std::vector<T> heap_;  // holds all elements once size_ > N
};

}  // namespace nolu::core
