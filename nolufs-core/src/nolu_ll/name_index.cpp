#include "nolu_ll/name_index.hpp"

#include "nolu_ll/inode_store.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nolu::core {

namespace {

// What the kept numberings may hold: a few large directories.
constexpr std::size_t kKeptListings = 8;
constexpr std::size_t kKeptNumbers = std::size_t{1} << 20;

bool stands_at(const InoEntry& entry, Ino parent, std::string_view name) {
  return entry.attrs.parent == parent && entry.name == name;
}

}  // namespace

bool NameIndex::remove_if(Ino parent, std::string_view name, Ino expected) {
  note_removal();
  const bool removed = map_.update(NameKey{parent, SharedName(name)}, [&](Map::Entry& slot) {
    if (!slot.occupied() || slot.value() != expected) return false;
    slot.remove();
    return true;
  });
  note_removal();
  return removed;
}

std::pair<Ino, SharedName> NameIndex::allocate_or_reuse_named(Ino parent, std::string_view name) {
  using Named = std::pair<Ino, SharedName>;
  std::optional<Named> hit = map_.read_as(NameKeyView{parent, name}, [](const NameKey* key, const Ino* ino) {
    return ino != nullptr ? std::optional(Named{*ino, key->name}) : std::nullopt;
  });
  if (hit) return std::move(*hit);
  bool made = false;
  Named named = map_.update(NameKey{parent, SharedName(name)}, [&](Map::Entry& slot) {
    if (!slot.occupied()) {
      slot.set(next_ino_.fetch_add(1, std::memory_order_relaxed));
      made = true;
    }
    return Named{slot.value(), slot.key().name};
  });
  if (made) collect_if_due();
  return named;
}

void NameIndex::collect_if_due() {
  if (table_ == nullptr) return;
  const std::size_t base = collected_size_.load(std::memory_order_relaxed);
  if (map_.size() < base + std::max(kCollectFloor, base / 2)) return;
  // Without a removal since, every record's parent is still reached.
  if (removals_.load(std::memory_order_acquire) == collected_removals_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(collect_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  collect_locked(*table_, {});
}

std::size_t NameIndex::collect(const InodeTable& table, std::span<const Ino> cleared) {
  std::lock_guard lock(collect_mu_);
  return collect_locked(table, cleared);
}

std::size_t NameIndex::collect_locked(const InodeTable& table, std::span<const Ino> cleared) {
  const std::uint64_t began = removals_.load(std::memory_order_acquire);
  const std::unordered_set<Ino> cleared_set(cleared.begin(), cleared.end());

  // Every number some record names as its parent, with the parents of the
  // records that name it in turn; and what stands under a cleared number.
  std::unordered_map<Ino, std::vector<Ino>> above;
  std::vector<Ino> under_cleared;
  map_.for_each([&](const NameKey& key, Ino ino) {
    above.try_emplace(key.parent);
    if (cleared_set.contains(key.parent)) under_cleared.push_back(ino);
  });
  map_.for_each([&](const NameKey& key, Ino ino) {
    if (auto it = above.find(ino); it != above.end()) it->second.push_back(key.parent);
  });

  // The table is read with no shard of the index held.
  std::unordered_set<Ino> dropped_under_cleared;
  for (const Ino ino : under_cleared) {
    if (!table.read(ino, [](const InoEntry* e) { return e != nullptr && !e->detached; })) {
      dropped_under_cleared.insert(ino);
    }
  }
  enum class Reach : std::uint8_t { Unknown, Visiting, Yes, No };
  std::unordered_map<Ino, Reach> reach;
  reach.reserve(above.size());
  for (const auto& [number, named_under] : above) {
    reach.emplace(number, table.contains(number) ? Reach::Yes : Reach::Unknown);
  }
  // A number without an entry is reached through a kept record naming it:
  // one under a reached parent, unless a cleared parent's record that is
  // dropped. Depth first with an explicit stack. A parent still being
  // decided further down the stack means a cycle of records, which no
  // rename makes; it counts as reached, so that nothing is dropped for it.
  const auto kept_through = [&](Ino parent, Ino number) {
    return !cleared_set.contains(parent) || !dropped_under_cleared.contains(number);
  };
  std::vector<Ino> stack;
  for (auto& [start, start_reach] : reach) {
    if (start_reach != Reach::Unknown) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      const Ino number = stack.back();
      Reach& state = reach[number];
      if (state == Reach::Yes || state == Reach::No) {
        stack.pop_back();
        continue;
      }
      state = Reach::Visiting;
      bool pending = false;
      bool reached = false;
      for (const Ino parent : above[number]) {
        if (!kept_through(parent, number)) continue;
        const auto it = reach.find(parent);
        if (it == reach.end()) continue;  // a parent no record names: seen as none
        if (it->second == Reach::Yes || it->second == Reach::Visiting) {
          reached = true;
          break;
        }
        if (it->second == Reach::Unknown) {
          stack.push_back(parent);
          pending = true;
        }
      }
      if (pending && !reached) continue;  // its parents first
      reach[number] = reached ? Reach::Yes : Reach::No;
      stack.pop_back();
    }
  }

  note_removal();
  const std::size_t removed = map_.retain([&](const NameKey& key, Ino ino) {
    if (cleared_set.contains(key.parent)) return !dropped_under_cleared.contains(ino);
    const auto it = reach.find(key.parent);
    return it == reach.end() || it->second != Reach::No;
  });
  note_removal();
  // Its own two notes aside, a removal made while it ran may have left
  // records this one did not see go unreached: the next one is due then.
  const std::uint64_t ended = removals_.load(std::memory_order_acquire);
  collected_removals_.store(ended == began + 2 ? ended : began, std::memory_order_relaxed);
  collected_size_.store(map_.size(), std::memory_order_relaxed);
  return removed;
}

std::shared_ptr<const std::vector<Ino>> NameIndex::listing_numbers(
    Ino parent, std::string_view content, std::size_t count,
    const std::function<std::string_view(std::size_t)>& name_at) {
  const bool keep = count >= kCachedFrom && count <= kKeptNumbers;
  // Read before the lookups: a removal since then may have come between
  // them, and what they found is not kept.
  const std::uint64_t removals = removals_.load(std::memory_order_acquire);
  if (keep) {
    std::lock_guard lock(kept_mu_);
    auto it = std::find_if(kept_.begin(), kept_.end(),
                           [&](const KeptListing& k) { return k.parent == parent && k.content == content; });
    if (it != kept_.end()) {
      if (it->removals == removals && it->numbers->size() == count) {
        std::rotate(it, it + 1, kept_.end());
        return kept_.back().numbers;
      }
      kept_.erase(it);
    }
  }
  auto numbers = std::make_shared<std::vector<Ino>>();
  numbers->reserve(count);
  for (std::size_t i = 0; i < count; ++i) numbers->push_back(allocate_or_reuse(parent, name_at(i)));
  if (keep && removals_.load(std::memory_order_acquire) == removals) {
    std::lock_guard lock(kept_mu_);
    std::size_t held = count;
    for (const KeptListing& k : kept_) held += k.numbers->size();
    while (!kept_.empty() && (kept_.size() >= kKeptListings || held > kKeptNumbers)) {
      held -= kept_.front().numbers->size();
      kept_.erase(kept_.begin());
    }
    kept_.push_back(KeptListing{parent, std::string(content), removals, numbers});
  }
  return numbers;
}

platform::Task<Result<void, LLError>> NameIndex::publish_rename(InodeStore& inodes, Ino old_parent,
                                                                std::string old_name, Ino new_parent,
                                                                std::string new_name, Detach detach) {
  const std::optional<Ino> recorded = get(old_parent, old_name);
  if (!recorded) co_return Result<void, LLError>{};
  const Ino ino = *recorded;
  const LLError stale = LLError::Stale{ino};

  const bool movable = inodes.itable.read(
      ino, [&](const InoEntry* e) { return e != nullptr && !e->detached && stands_at(*e, old_parent, old_name); });
  if (!movable) co_return make_unexpected(stale);

  std::optional<Ino> target = get(new_parent, new_name);
  if (target == ino) target.reset();

  if (!inodes.move_entry(ino, old_parent, old_name, new_parent, new_name, true)) co_return make_unexpected(stale);

  auto undo_move = [&] { (void)inodes.move_entry(ino, new_parent, new_name, old_parent, old_name, false); };

  // The old record goes only while it names the source: a number recorded
  // there meanwhile is left in place.
  if (!remove_if(old_parent, old_name, ino)) {
    undo_move();
    co_return make_unexpected(stale);
  }

  if (target) {
    co_await detach(*target);
    remove_if(new_parent, new_name, *target);
  }

  // Never overwrites: a record made at the new name since the target was
  // read wins, and this publication is undone.
  if (!insert_if_absent(new_parent, new_name, ino)) {
    undo_move();
    insert_if_absent(old_parent, old_name, ino);
    co_return make_unexpected(stale);
  }
  co_return Result<void, LLError>{};
}

}  // namespace nolu::core
