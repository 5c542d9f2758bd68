#pragma once
// Results are tl::expected values. std::expected is not used because clang 14
// (used for fuzzing and clang-tidy) cannot compile it.
#include <tl/expected.hpp>

namespace nolu {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace nolu

// NOLU_TRY(expr): evaluate a tl::expected; on error return it (converted to
// the enclosing function's error type), else yield the value. Uses a GNU
// statement expression, supported by g++ and clang.
#define NOLU_TRY(...)                                                \
  ({                                                                 \
    auto&& nolu_try_r_ = (__VA_ARGS__);                              \
    if (!nolu_try_r_) [[unlikely]]                                   \
      return ::tl::make_unexpected(std::move(nolu_try_r_).error());  \
    std::move(*nolu_try_r_);                                         \
  })

// NOLU_TRY_VOID(expr): as NOLU_TRY for tl::expected<void, E>.
#define NOLU_TRY_VOID(...)                                           \
  do {                                                               \
    auto&& nolu_try_r_ = (__VA_ARGS__);                              \
    if (!nolu_try_r_) [[unlikely]]                                   \
      return ::tl::make_unexpected(std::move(nolu_try_r_).error());  \
  } while (0)

// Coroutine forms: the same with co_return.
#define NOLU_CO_TRY(...)                                                \
  ({                                                                    \
    auto&& nolu_try_r_ = (__VA_ARGS__);                                 \
    if (!nolu_try_r_) [[unlikely]]                                      \
      co_return ::tl::make_unexpected(std::move(nolu_try_r_).error());  \
    std::move(*nolu_try_r_);                                            \
  })

#define NOLU_CO_TRY_VOID(...)                                           \
  do {                                                                  \
    auto&& nolu_try_r_ = (__VA_ARGS__);                                 \
    if (!nolu_try_r_) [[unlikely]]                                      \
      co_return ::tl::make_unexpected(std::move(nolu_try_r_).error());  \
  } while (0)

#define NOLU_RESULT_CAT2(a, b) a##b
#define NOLU_RESULT_CAT(a, b) NOLU_RESULT_CAT2(a, b)

// NOLU_CO_AWAIT_TRY(target, awaitable): `target = *co_await awaitable`, or
// co_return the error (converted to the coroutine's error type). A statement,
// not an expression: g++ 12 cannot compile co_await inside a GNU statement
// expression, so NOLU_CO_TRY must not wrap an awaited value. `target` may be
// a declaration (`auto value`). One per line.
#define NOLU_CO_AWAIT_TRY(target, ...)                                                             \
  auto NOLU_RESULT_CAT(nolu_await_r_, __LINE__) = co_await (__VA_ARGS__);                          \
  if (!NOLU_RESULT_CAT(nolu_await_r_, __LINE__)) [[unlikely]]                                      \
    co_return ::tl::make_unexpected(std::move(NOLU_RESULT_CAT(nolu_await_r_, __LINE__)).error()); \
  target = std::move(*NOLU_RESULT_CAT(nolu_await_r_, __LINE__))

// NOLU_CO_AWAIT_TRY_VOID(awaitable): co_return the error of the awaited
// result, if any; a value is dropped.
#define NOLU_CO_AWAIT_TRY_VOID(...)                                                         \
  do {                                                                                      \
    auto nolu_await_r_ = co_await (__VA_ARGS__);                                            \
    if (!nolu_await_r_) [[unlikely]]                                                        \
      co_return ::tl::make_unexpected(std::move(nolu_await_r_).error());                    \
  } while (0)
