#include "nolu_ll/name_index.hpp"

#include "nolu_ll/inode_store.hpp"

#include <algorithm>
#include <utility>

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
  return map_.update(NameKey{parent, SharedName(name)}, [&](Map::Entry& slot) {
    if (!slot.occupied()) slot.set(next_ino_.fetch_add(1, std::memory_order_relaxed));
    return Named{slot.value(), slot.key().name};
  });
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
