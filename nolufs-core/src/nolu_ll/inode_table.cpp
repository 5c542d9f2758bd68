/*
 * Each insert makes its decision and its change in one callback, so no other writer of the same
 * number can come between the test and the filing.
 */
#include "nolu_ll/inode_table.hpp"

namespace nolu::core {

std::optional<InoEntry> InodeTable::insert_if_absent(InoEntry entry) {
  const Ino ino = entry.attrs.ino;
  return map_.update(ino, [&](Slot& slot) -> std::optional<InoEntry> {
    if (slot.occupied()) return std::move(entry);
    slot.set(std::move(entry));
    return std::nullopt;
  });
}

std::optional<InoEntry> InodeTable::insert_or_replace(InoEntry entry) {
  const Ino ino = entry.attrs.ino;
  return map_.update(ino, [&](Slot& slot) -> std::optional<InoEntry> {
    std::optional<InoEntry> replaced;
    // Moved out before `set` overwrites it, so that the old entry isn't destroyed under the shard
    // lock.
    if (slot.occupied()) replaced = std::move(slot.value());
    slot.set(std::move(entry));
    return replaced;
  });
}

}  // namespace nolu::core
