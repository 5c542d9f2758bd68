#pragma once
// The names a listing from the service may give a directory entry. Such a
// name becomes one path component here and in every path sent back to the
// service, so it must be exactly one: "", ".", "..", a name holding "/"
// (several components) or NUL (the end of a C string) would make an entry
// alias its parent, another directory or another file.
#include <cstddef>
#include <string_view>
#include <unordered_set>

namespace nolu::core {

[[nodiscard]] inline bool is_valid_entry_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The names of one listing, checked one by one: an invalid name is refused,
// and so is every repeat of a name already admitted (the first one stays).
// Holds views of the admitted names: each must stay where it is while the
// listing is being checked.
class ListingNames {
 public:
  explicit ListingNames(std::size_t expected) { admitted_.reserve(expected); }

  // Whether an entry named `name` may be kept; counts the refused ones.
  [[nodiscard]] bool admissible(std::string_view name) {
    if (is_valid_entry_name(name) && !admitted_.contains(name)) return true;
    ++refused_;
    return false;
  }
  // Records a kept entry's name, from where it now lives.
  void admit(std::string_view stored) { admitted_.insert(stored); }

  [[nodiscard]] std::size_t refused() const noexcept { return refused_; }

 private:
  std::unordered_set<std::string_view> admitted_;
  std::size_t refused_ = 0;
};

}  // namespace nolu::core
