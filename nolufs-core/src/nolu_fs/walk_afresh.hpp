#pragma once
// A read-only operation by path run again from the root while another
// writer's changes keep detaching what it walked: each try answers from
// one presentation, and a try that meets an inode detached under it stands
// for nothing the caller asked about. The whole operation holds the path's
// lock shared (enter_read): it comes after the calls changing that path
// that began before it.
#include <cstdint>
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

template <class T>
platform::Task<Result<T, VfsError>> NoluVfs::walked_afresh(ReadOnce<T> once, std::string path) {
  const platform::KeyedRwGuard ordered = co_await enter_read(path);
  co_return co_await walked_afresh_held(once, std::move(path));
}

template <class T>
platform::Task<Result<T, VfsError>> NoluVfs::walked_afresh_held(ReadOnce<T> once, std::string path) {
  for (std::uint32_t walks = 1;; ++walks) {
    Result<T, VfsError> outcome = co_await (this->*once)(path);
    if (outcome || walks >= kMaxStaleWalks || !met_detached(outcome.error())) co_return std::move(outcome);
  }
}

}  // namespace nolu::core
