#pragma once
// The coroutine type every asynchronous operation of the core returns. Kept
// in its own small header so the synchronisation primitives and channels can
// use it without pulling in the runtime.
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nolu::platform {

// A lazily started coroutine producing a T; run it with spawn(), block_on()
// or by co_await from another Task.
template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace nolu::platform
