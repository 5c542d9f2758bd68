// The facade object: construction, the pins and their invalidation, the
// watch subscription, closing.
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

CallGuard NoluVfs::place(std::initializer_list<NamedPath> named) {
  std::vector<platform::PathClaim> claims;
  bool changes = false;
  for (const NamedPath& one : named) {
    append_claims(one, *links_, claims);
    changes = changes || one.access == platform::PathAccess::change || one.access == platform::PathAccess::modify;
  }
  platform::PathOrder::Place place = order_->enter(std::move(claims));
  return CallGuard(changes ? CallsInFlight::enter(in_flight_) : CallsInFlight::Guard(), std::move(place));
}

platform::Task<bool> NoluVfs::claim_named(const CallGuard& call, std::string path, platform::PathAccess access,
                                          bool follow_last) {
  std::vector<platform::PathClaim> claims;
  append_claims(NamedPath{path, access, follow_last}, *links_, claims);
  bool again = false;
  for (platform::PathClaim& claim : claims) {
    const bool behind = co_await call.claim(std::move(claim));
    again = again || behind;
  }
  co_return again;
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
