#pragma once
// The map behind keyed weak mutexes (keyed_mutex.hpp): key -> weak reference
// to the key's mutex. Asio-free, so code that only re-files or inspects
// entries (repository identity registration) stays portable; locking lives
// in keyed_mutex.hpp.
#include <cstddef>
#include <functional>
#include <memory>

#include "nolu/platform/concurrent_map.hpp"

namespace nolu::platform {

// The shared mutex of one key; defined in keyed_mutex.hpp. Alive while a
// guard or a waiter owns it; the map only ever holds weak references.
class KeyedMutex;

template <class K, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
using WeakMutexMap = ConcurrentMap<K, std::weak_ptr<KeyedMutex>, Hash, KeyEq>;

// From this many entries (live and dead alike) on, every lock call first
// removes the dead ones.
inline constexpr std::size_t kLockMapSweepThreshold = 1024;

// Whether an entry's mutex still has an owner (a guard or a waiter).
[[nodiscard]] inline bool lock_entry_live(const std::weak_ptr<KeyedMutex>& entry) noexcept {
  return !entry.expired();
}

}  // namespace nolu::platform
