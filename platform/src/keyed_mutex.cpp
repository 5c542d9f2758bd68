#include "nolu/platform/keyed_mutex.hpp"

namespace nolu::platform {

Task<KeyedMutexGuard> KeyedMutex::lock_owned(std::shared_ptr<KeyedMutex> self) {
  // `self` lives in this frame while we wait, so the mutex stays alive for
  // exactly as long as the wait does.
  MutexGuard guard = co_await self->mutex_.lock();
  co_return KeyedMutexGuard(std::move(self), std::move(guard));
}

}  // namespace nolu::platform
