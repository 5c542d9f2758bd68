#pragma once
// Asynchronous streams of the version-control client (watch streams, paged
// listings): pulled one item at a time by one task.
#include <memory>
#include <optional>
#include <utility>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/error.hpp"

namespace nolu::sdk {

// A stream of `T` items that may fail. `next()` yields an item, an error
// (always the last item), or nullopt at the end; after the end or the error
// every further pull yields nullopt. Dropping the stream abandons whatever
// call it has in flight. Not for concurrent pulls.
template <class T>
class VcsStream {
 public:
  using Item = Result<T, VcsError>;

  // What produces the items. `next()` is never called again once it has
  // returned nullopt or an error.
  class Source {
   public:
    virtual ~Source() = default;
    virtual platform::Task<std::optional<Item>> next() = 0;
  };

  // An ended stream.
  VcsStream() = default;
  explicit VcsStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The caller keeps the stream alive until the returned task has finished.
  [[nodiscard]] platform::Task<std::optional<Item>> next() {
    if (!source_) co_return std::nullopt;
    std::optional<Item> item = co_await source_->next();
    if (!item || !item->has_value()) source_.reset();  // ended: release the call
    co_return item;
  }

  [[nodiscard]] bool ended() const noexcept { return source_ == nullptr; }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace nolu::sdk
