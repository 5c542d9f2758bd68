#include "hybrid_cache/hybrid_cache.hpp"

#include <asio/post.hpp>

namespace nolu::hybrid_cache {

BlockingExecutor runtime_blocking_executor() {
  return [](std::function<void()> job) { asio::post(platform::Runtime::get().blocking_executor(), std::move(job)); };
}

}  // namespace nolu::hybrid_cache
