// The facade object: construction, the pins and their invalidation, the
// watch subscription, closing.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <utility>
#include <variant>

#include "nolu_data/nolu_data.hpp"
#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

void VfsInvalidator::notify(InvalidationNotice notice) {
  if (const auto* inode = std::get_if<InvalidationNotice::Inode>(&notice.value)) drop_pinned(inode->ino);
}

void VfsInvalidator::drop_pinned(Ino ino) {
  // Taken out under the shard lock, released after it: releasing locks an
  // inode-table shard.
  std::optional<ActiveInodeAddr> released = pins_->remove(ino);
  released.reset();
}

platform::Task<Result<NoluVfs, VfsError>> NoluVfsBuilder::build() && {
  auto pins = std::make_shared<PinMap>();
  auto invalidator = std::make_shared<VfsInvalidator>(pins);
  auto built = co_await NoluLL::new_with_runtime_options(std::move(config_), std::move(spawner_),
                                                         std::move(invalidator));
  if (!built) co_return make_unexpected(VfsError(std::move(built).error()));
  ActiveInodeAddr root = built->root();
  co_return NoluVfs(std::move(*built), std::move(root), std::move(pins));
}

NoluVfs::~NoluVfs() {
  ll_.reset();
  root_.reset();
  pins_.reset();
}

NoluVfsWatcher NoluVfs::watch() const { return NoluVfsWatcher{ll_->subscribe_watch_events(), false}; }

platform::Task<Result<void, VfsError>> NoluVfs::close() {
  co_await in_flight_->idle();
  auto published = co_await ll_->publish_all_within();
  if (!published) {
    NoluLL::Unpublished& left = published.error();
    co_return make_unexpected(VfsError::Unpublished{
        std::move(left.paths),
        static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left.patience).count()),
        left.last ? left.last->to_string() : std::string("no attempt before the time ran out")});
  }
  ll_->stop_realtime_watchers();
  // A closed facade is seldom called again: its caches' memory goes back
  // to the process (and their share to the other filesystems) now, not
  // when the last reference goes. A later call still works, uncached in
  // memory.
  ll_->data()->cache_bundle().release_memory();
  co_return Result<void, VfsError>{};
}

platform::Task<CallGuard> NoluVfs::enter_call(std::vector<std::string> paths) {
  std::vector<std::string> keys;
  for (const std::string& path : paths) {
    if (auto parts = normalize_components(path)) keys.push_back(join_components(*parts));
  }
  // One order for every call, so two calls on the same pair never wait
  // for each other's second lock.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<platform::KeyedRwGuard> held;
  held.reserve(keys.size());
  for (std::string& key : keys) held.push_back(co_await platform::lock_keyed_exclusive(*path_locks_, std::move(key)));
  co_return CallGuard(CallsInFlight::enter(in_flight_), std::move(held));
}

platform::Task<platform::KeyedRwGuard> NoluVfs::enter_read(const std::string& path) {
  auto parts = normalize_components(path);
  if (!parts) co_return platform::KeyedRwGuard{};
  co_return co_await platform::lock_keyed_shared(*path_locks_, join_components(*parts));
}

platform::Task<CallGuard> NoluVfs::enter_call(std::string path) {
  std::vector<std::string> paths;
  paths.push_back(std::move(path));
  co_return co_await enter_call(std::move(paths));
}

platform::Task<CallGuard> NoluVfs::enter_call(std::string first, std::string second) {
  std::vector<std::string> paths;
  paths.push_back(std::move(first));
  paths.push_back(std::move(second));
  co_return co_await enter_call(std::move(paths));
}

void NoluVfs::pin_handle(ActiveInodeAddr addr) {
  std::optional<ActiveInodeAddr> loser;
  pins_->update(addr.addr(), [&](PinMap::Entry& slot) {
    if (slot.occupied()) {
      loser.emplace(std::move(addr));
    } else {
      slot.set(std::move(addr));
    }
  });
  loser.reset();
}

}  // namespace nolu::core
