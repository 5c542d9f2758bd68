#pragma once
// The name index ((parent, name) -> inode number), the counter that draws
// new numbers, and rename publication (moving a number from one name to
// another in step with the inode table).
//
// Lock rules: one shard lock for one step, as the inode table's
// (inode_table.hpp); a step never holds a shard of the index and of the
// table at once. Synchronous methods never suspend: callable from any
// thread or task, and from destructors.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/inode_table.hpp"
#include "nolu_ll/shared_name.hpp"
#include "types/inode.hpp"

namespace nolu::core {

class InodeStore;

// (parent inode number, name), the name compared byte for byte. The name
// is shared with the entry of the inode it numbers.
struct NameKey {
  Ino parent = 0;
  SharedName name;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};

// A key to look one up by, built without copying the name.
struct NameKeyView {
  Ino parent = 0;
  std::string_view name;
};

// Deliberately not noexcept: libstdc++ then keeps each node's hash, so a
// lookup compares stored hashes along a bucket's chain instead of hashing
// every name it passes again.
struct NameKeyHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(const NameKeyView& key) const {  // NOLINT(performance-noexcept-*)
    return std::hash<std::string_view>{}(key.name) ^ (std::hash<Ino>{}(key.parent) * 0x9e3779b97f4a7c15ULL);
  }
  [[nodiscard]] std::size_t operator()(const NameKey& key) const {  // NOLINT(performance-noexcept-*)
    return (*this)(NameKeyView{key.parent, key.name.view()});
  }
};

struct NameKeyEq {
  using is_transparent = void;
  template <class A, class B>
  [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
    return a.parent == b.parent && std::string_view(a.name) == std::string_view(b.name);
  }
};

// Which number a name under a parent has been given; a name keeps its
// number while its record lives (eviction included).
//
// What it holds follows what is presented: a record lives while its parent
// can still be reached, that is while the parent has an entry in the inode
// table or is itself named by a record that lives. Records under a number
// nothing reaches any more (a directory detached by a reset, removed or
// displaced, and evicted since) are dropped by `collect`, which the index
// runs by itself once it has grown by half since the last collection and
// records were removed meanwhile (only removals leave such records), and
// which resets run with the numbers whose presentation they replaced.
class NameIndex {
 public:
  using Map = platform::ConcurrentMap<NameKey, Ino, NameKeyHash, NameKeyEq>;
  static constexpr std::size_t kShards = 128;
  // The least growth since the last collection that starts one by itself.
  static constexpr std::size_t kCollectFloor = 4096;

  // `next_ino`: the first number the counter draws. `table`: the inode
  // table that tells which numbers have entries, for the collections the
  // index starts by itself (none without one); it may be built after the
  // index, but before the first record is made.
  explicit NameIndex(std::uint64_t next_ino = 2, const InodeTable* table = nullptr)
      : map_(kShards), table_(table), next_ino_(next_ino) {}
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  [[nodiscard]] std::optional<Ino> get(Ino parent, std::string_view name) const {
    return map_.read_as(NameKeyView{parent, name},
                        [](const NameKey*, const Ino* ino) { return ino ? std::optional(*ino) : std::nullopt; });
  }
  // Records (parent, name) -> ino unless a record exists; never overwrites.
  // Returns whether it recorded.
  bool insert_if_absent(Ino parent, std::string_view name, Ino ino) {
    return map_.insert(NameKey{parent, SharedName(name)}, ino);
  }
  // Removes the record only while it names `expected`: a newer number under
  // the name is never unindexed. Returns whether it removed.
  bool remove_if(Ino parent, std::string_view name, Ino expected);
  // Removes the record whatever it names; returns what it named.
  std::optional<Ino> remove(Ino parent, std::string_view name) {
    note_removal();
    std::optional<Ino> removed = map_.remove(NameKey{parent, SharedName(name)});
    note_removal();
    return removed;
  }
  // The number (parent, name) keeps while its record lives; else a new
  // number from the ever-growing counter, recorded under the exclusive lock
  // (concurrent callers for one name get one number and the counter moves
  // once).
  Ino allocate_or_reuse(Ino parent, std::string_view name) { return allocate_or_reuse_named(parent, name).first; }
  // The same, with the name as the record holds it, for an entry to share.
  std::pair<Ino, SharedName> allocate_or_reuse_named(Ino parent, std::string_view name);
  // The numbers of a listing's `count` names under `parent` (`name_at(i)`
  // the i-th), in order, as allocate_or_reuse gives them one by one. A
  // listing of kCachedFrom names or more is kept, by `content` (the same
  // bytes, the same names in the same order: a tree's id), with the last
  // few others; listed again under the same parent while no record has been
  // removed anywhere, it is answered without a lookup per name. A record
  // only ever disappears by a removal, so a kept numbering stays what the
  // index holds until the next one.
  [[nodiscard]] std::shared_ptr<const std::vector<Ino>> listing_numbers(
      Ino parent, std::string_view content, std::size_t count,
      const std::function<std::string_view(std::size_t)>& name_at);
  static constexpr std::size_t kCachedFrom = 1024;

  // The number the counter draws next.
  [[nodiscard]] std::uint64_t next_ino() const noexcept { return next_ino_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

  // Drops every record whose parent nothing reaches: a parent is reached
  // when `table` has an entry for it (detached or not) or a record that is
  // kept names it. Under a number of `cleared` (a root whose presentation a
  // reset replaced, and the layout directories inside it), a record is kept
  // only while its number has an attached entry (a layout child, a mount);
  // those numbers themselves stay reached. A record made while this runs is
  // kept unless its parent was found unreachable, which no new record can
  // change: a lookup or listing holds its parent's entry. Returns how many
  // records it dropped. One shard lock at a time, never one of the index's
  // and one of the table's at once; not from inside either's callback.
  std::size_t collect(const InodeTable& table, std::span<const Ino> cleared = {});

  // Makes the index and the inode table follow a rename that already happened
  // where the content lives: the number at (old_parent, old_name) stands at
  // the new name with its entry's parent and name changed; a number the new
  // name had is handed to `detach` (awaited) and unindexed. No lock is held
  // across the steps; each is one operation on one map and checks what the
  // earlier ones found, and a lost race is undone and answered Stale for
  // the moved number. Nothing recorded at the old name: success, nothing
  // done. `inodes` must outlive the awaited task.
  using Detach = std::function<platform::Task<void>(Ino)>;
  [[nodiscard]] platform::Task<Result<void, LLError>> publish_rename(InodeStore& inodes, Ino old_parent,
                                                                     std::string old_name, Ino new_parent,
                                                                     std::string new_name, Detach detach);

 private:
  // Before and after every removal of a record. Before: the numberings
  // kept so far may name what is no longer recorded. After: a numbering
  // made while the removal was under way (its lookups may have found the
  // record about to go) is not kept.
  void note_removal() noexcept { removals_.fetch_add(1, std::memory_order_acq_rel); }
  // After a record was made: the collection the index starts by itself,
  // when one is due and none runs.
  void collect_if_due();
  // collect with collect_mu_ held.
  std::size_t collect_locked(const InodeTable& table, std::span<const Ino> cleared);

  struct KeptListing {
    Ino parent = 0;
    std::string content;
    std::uint64_t removals = 0;  // removals_ when it was numbered
    std::shared_ptr<const std::vector<Ino>> numbers;
  };

  Map map_;
  const InodeTable* table_;
  std::atomic<std::uint64_t> next_ino_;  // fetch-and-add; the old value is the number drawn
  std::atomic<std::uint64_t> removals_{0};
  std::mutex collect_mu_;  // one collection at a time
  // What the last collection left, and removals_ when it began.
  std::atomic<std::size_t> collected_size_{0};
  std::atomic<std::uint64_t> collected_removals_{0};
  std::mutex kept_mu_;
  std::vector<KeptListing> kept_;  // the most recently used last; guarded by kept_mu_
};

}  // namespace nolu::core
