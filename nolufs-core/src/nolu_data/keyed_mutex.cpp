#include "nolu_data/keyed_mutex.hpp"

namespace nolu::core {

platform::Task<KeyedMutexGuard> KeyedMutex::lock_owned(std::shared_ptr<KeyedMutex> self) {
  // `self` lives in this frame while we wait, so the mutex stays alive for
  // exactly as long as the wait does.
  platform::MutexGuard guard = co_await self->mutex_.lock();
  co_return KeyedMutexGuard(std::move(self), std::move(guard));
}

}  // namespace nolu::core
