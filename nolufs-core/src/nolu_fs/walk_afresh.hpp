#pragma once
// A read-only operation by path run again from the root while another
// writer's changes keep detaching what it walked: each try answers from
// one presentation, and a try that meets an inode detached under it stands
// for nothing the caller asked about. The whole operation runs in its
// call's turn (CallGuard, taken when the call was made): it comes after the
// calls changing what it reads that were made before it, and before those
// made after.
#include <cstdint>
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

template <class T>
platform::Task<Result<T, VfsError>> NoluVfs::walked_afresh(ReadOnce<T> once, CallGuard call, std::string path) {
  if (!call.ready()) co_await call.turn();
  co_return co_await walked_afresh_held(once, call, std::move(path));
}

template <class T>
platform::Task<Result<T, VfsError>> NoluVfs::walked_afresh_held(ReadOnce<T> once, const CallGuard& call,
                                                                std::string path) {
  for (std::uint32_t walks = 1;; ++walks) {
    Result<T, VfsError> outcome = co_await (this->*once)(call, path);
    if (outcome || walks >= kMaxStaleWalks || !met_detached(outcome.error())) co_return std::move(outcome);
  }
}

}  // namespace nolu::core
