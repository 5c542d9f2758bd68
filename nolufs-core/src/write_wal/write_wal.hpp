#pragma once
// The write-back buffer: the current contents of files being written, one
// entry per key, in heap byte vectors of the buffer's own memory-mapped
// heap, until a backend publishes them. Generic over the key K (hashable,
// ordered: the sweeper publishes in ascending key order), the version V and
// the backend B (wal_backend.hpp).
//
// An entry is clean (its bytes are the content of `version`) or dirty
// (written since; it holds the only copy of unpublished data and a pin from
// the backend that keeps the file from being evicted). A publication
// (flush) copies a dirty entry's bytes out, hands them to the backend
// without holding any lock of the map, and marks the entry clean only if
// the entry still holds the very write it published: every write, and every
// entry's creation, takes a number from one buffer-wide sequence, so a key
// forgotten and written again meanwhile never looks like the write that was
// published.
//
// Ownership: always held through a shared_ptr (create() makes one): the
// owner holds the strong reference, the sweeper a weak one; a running flush
// or drain holds a strong one for its duration. Entries own their content
// and their pin.
//
// Threading: any operation from any task or thread, concurrently. The entry
// map is sharded; each shard has a blocking read-write lock held only across
// synchronous steps (a copy, a heap reservation, taking a pin), never across
// a suspension point or a backend call other than the synchronous pin. So
// the reading operations (contains, read, dirty_keys, inspect) and the
// removals (forget_sync) are synchronous. Pins and removed entries are
// released only after the shard lock is dropped: releasing the last pin of a
// file may evict it, and eviction removes entries from this very map.
//
// A write may be its caller's to publish (write_owned, replace_owned):
// the entry is the owner's until publish_write of that write ends, which
// sends exactly it and undoes it on any failure, so that a write whose
// caller was told it failed is never published later by anyone.
//
// Lock order within a publication: the key's publication lock (an
// asynchronous FIFO mutex, held across the backend call), then briefly the
// key's shard lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/wal_config.hpp"
#include "leaky_bucket/leaky_bucket.hpp"
#include "mmap_heap/mmap_heap.hpp"
#include "nolu/platform/bytes.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "types/task_spawner.hpp"
#include "write_wal/wal_backend.hpp"
#include "write_wal/wal_error.hpp"

namespace nolu::core {

inline constexpr std::string_view kWriteWalLogTarget = "nolufs_core::write_wal";

// From this many entries (live and dead) on, a publication first removes
// the dead entries of the publication-lock map.
inline constexpr std::size_t kFlushLockPruneThreshold = 4096;
// How long a drain waits before looking again when every remaining dirty
// key is being published by someone else.
inline constexpr std::chrono::milliseconds kDrainBusyPause{10};
// The first pause of a bounded drain before it retries a key whose
// publication failed.
inline constexpr std::chrono::milliseconds kDrainRetryPause{100};
// The longest a sweeper (or a bounded drain) waits before retrying a key
// whose publications keep failing.
inline constexpr std::chrono::seconds kSweepRetryCap{5};

using WalClock = std::chrono::steady_clock;

// One entry. Guarded by its shard's lock.
// What an entry held before its last write, kept until that write is
// published or overwritten, so that a refusal for good of exactly that write
// can put the entry back as if the write had never been made.
struct WalUndo {
  std::uint64_t write_seq = 0;    // the write this undoes
  std::optional<HeapVec> before;  // the whole content it replaced; none: cut back to `length`
  std::uint64_t length = 0;       // the length before the write
  bool absent = false;            // the key had no entry: the undo removes it
  bool was_dirty = false;         // clean before: the undo turns it clean again
};

// How a publication asks the backend: Patient lets the backend retry
// within its own budget (a flush by key, whose caller waits for it); Once
// asks it to try once (WalBackendWithSingleTry), for the sweeper and the
// bounded drain, which retry with pauses of their own and must not keep a
// backend resource (the service's write lock) for a whole retry budget
// while other files wait.
enum class WalPublication : bool { Patient, Once };

// Whether a write keeps what it displaces so that a refusal of it for good
// can be undone: yes for a write whose caller is told of that refusal and
// means the file to be as before it; no where the bytes have no other copy
// (content moved into the buffer, say).
enum class WalUndoable : bool { No, Yes };

// Who publishes a write: the buffer (its sweeper, a drain, a flush by key),
// or the caller that made it, which publishes exactly that write at once
// (publish_write) and tells its own caller the outcome. Until then the
// entry is its owner's: the sweeper passes it by, drains and flushes by key
// wait for it, so no one else can publish, or fail to publish, a write
// whose outcome its owner reports.
enum class WalOwner : bool { Buffer, Caller };

// A write made for its caller to publish: the bytes it counts and the
// write's number, which publish_write names.
struct WalWrite {
  std::uint32_t count = 0;
  std::uint64_t write_seq = 0;
};

// What became of an owned write that publish_write was asked to publish.
enum class WalWriteOutcome : std::uint8_t {
  Published,  // the backend took it (or the entry was already clean holding it)
  Taken,      // the entry no longer holds it (forgotten, moved): nothing was sent by the call
};

template <class V, class P>
struct WalEntry {
  WalClock::time_point last_write;   // last write or truncation; creation for a new entry
  WalClock::time_point dirty_since;  // when it last turned dirty; creation for a new entry
  HeapVec data;                      // the file's whole current content
  std::uint64_t generation = 0;      // +1 per write or truncation, never reset
  std::uint64_t write_seq = 0;       // the key's sequence number of the last write or the creation
  std::optional<P> pin;              // held while dirty
  V version;                         // the version the content started from or last published
  bool dirty = false;
  bool flushing = false;  // a publication of this entry is running
  // The backend refused this very content for good (WalBackendWithRefusals)
  // and the write could not be undone (it overwrote bytes in place): sweeps
  // and drains pass it by until it is written again. It stays dirty, pinned
  // and readable: the bytes have no other copy.
  bool refused = false;
  std::optional<WalUndo> undo;  // the last write's, while it is unpublished
  // The write_seq of an owned write (WalOwner::Caller) whose owner has not
  // yet published it; 0 when none.
  std::uint64_t owner_seq = 0;
};

// A copy of an entry's state, for diagnostics and tests.
template <class V>
struct WalEntryInfo {
  std::uint64_t length = 0;
  std::uint64_t generation = 0;
  V version;
  bool dirty = false;
  bool flushing = false;
  bool pinned = false;
  bool refused = false;
  bool owned = false;
};

// The base content a write or truncation starts from, fetched from the
// backend without holding any lock of the buffer (prepare_*), then
// installed in a short locked step (install_prepared). Empty when the key
// already had an entry.
template <class V>
struct WalPrepared {
  std::optional<WalLoaded<V>> base;
};

// When the sweeper publishes a dirty entry that is not being published.
struct SweepThresholds {
  WalClock::duration idle;           // not written for this long
  WalClock::duration max_dirty_age;  // or dirty for this long
};

template <class K, class V, class B, class Hash = std::hash<K>>
  requires WalBackend<B, K, V>
class WriteWal : public std::enable_shared_from_this<WriteWal<K, V, B, Hash>> {
  struct Private {};

 public:
  using Error = WalError<typename B::Error>;
  using Pin = typename B::Pin;
  using Entry = WalEntry<V, Pin>;
  // The monotonic clock entries are stamped with (injectable for tests).
  using Now = std::function<WalClock::time_point()>;

  // An empty buffer over `heap`; its sweeper idle until start_sweeper.
  [[nodiscard]] static std::shared_ptr<WriteWal> create(MmapHeap heap, WalConfig config, B backend, Now now = {}) {
    return std::make_shared<WriteWal>(Private{}, std::move(heap), std::move(config), std::move(backend),
                                      std::move(now));
  }

  WriteWal(Private, MmapHeap heap, WalConfig config, B backend, Now now)
      : heap_(std::move(heap)),
        config_(std::move(config)),
        backend_(std::move(backend)),
        now_(now ? std::move(now) : Now([] { return WalClock::now(); })) {}
  WriteWal(const WriteWal&) = delete;
  WriteWal& operator=(const WriteWal&) = delete;

  // Stops the sweeper, then releases every entry (their pins outside any
  // shard lock) while the heap still lives.
  ~WriteWal() {
    sweeper_.reset();
    std::vector<Entry> released;
    entries_.retain([&](const K&, Entry& entry) {
      released.push_back(std::move(entry));
      return false;
    });
  }

  [[nodiscard]] const WalConfig& config() const noexcept { return config_; }
  [[nodiscard]] const B& backend() const noexcept { return backend_; }
  [[nodiscard]] const MmapHeap& heap() const noexcept { return heap_; }
  [[nodiscard]] WalClock::time_point now() const { return now_(); }

  // --- reading (synchronous: one shard read lock)

  [[nodiscard]] bool contains(const K& key) const { return entries_.contains(key); }

  // A copy of bytes [min(offset, length), min(length, that + size)); none
  // when the key has no entry.
  [[nodiscard]] std::optional<platform::SharedBytes> read(const K& key, std::uint64_t offset,
                                                          std::uint32_t size) const {
    return entries_.read(key, [&](const Entry* entry) -> std::optional<platform::SharedBytes> {
      if (entry == nullptr) return std::nullopt;
      const std::span<const std::uint8_t> bytes = entry->data.bytes();
      const std::uint64_t start = std::min<std::uint64_t>(offset, bytes.size());
      const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), start + size);
      return platform::SharedBytes::copy_of(bytes.subspan(start, end - start));
    });
  }

  // The keys of dirty entries (being published or not), in map order.
  [[nodiscard]] std::vector<K> dirty_keys() const {
    std::vector<K> out;
    entries_.for_each([&](const K& key, const Entry& entry) {
      if (entry.dirty) out.push_back(key);
    });
    return out;
  }

  [[nodiscard]] std::optional<WalEntryInfo<V>> inspect(const K& key) const {
    return entries_.read(key, [](const Entry* e) -> std::optional<WalEntryInfo<V>> {
      if (e == nullptr) return std::nullopt;
      return WalEntryInfo<V>{e->data.size(), e->generation, e->version, e->dirty, e->flushing, e->pin.has_value(),
                             e->refused, e->owner_seq != 0};
    });
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // Entries of the publication-lock map, dead ones included.
  [[nodiscard]] std::size_t flush_lock_count() const noexcept { return flush_locks_.size(); }

  // --- byte operations

  // Afterwards the key has an entry: loads the stored content as a clean
  // entry when it had none. Two racing callers may both load; the first
  // insertion wins.
  [[nodiscard]] platform::Task<Result<void, Error>> ensure_loaded(K key) {
    if (entries_.contains(key)) co_return Result<void, Error>{};
    auto loaded = co_await backend_.load(key);
    if (!loaded) co_return make_unexpected(Error::backend(std::move(loaded).error()));
    co_return insert_clean(std::move(key), std::move(*loaded));
  }

  // Writes `bytes` at `offset`, loading the stored content first if the key
  // has no entry. A gap past the end reads as zeros. Marks the entry dirty
  // (taking a pin when it was clean) and raises its generation, also for
  // zero bytes. Returns bytes.size() clamped to 32 bits. `bytes` must stay
  // valid until the returned task ends. On error the entry is unchanged.
  [[nodiscard]] platform::Task<Result<std::uint32_t, Error>> write(K key, std::uint64_t offset,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  WalUndoable undoable = WalUndoable::No) {
    auto written = co_await write_as(std::move(key), offset, bytes, undoable, WalOwner::Buffer);
    if (!written) co_return make_unexpected(std::move(written).error());
    co_return written->count;
  }

  // As write (undoable), for a caller that publishes this very write
  // itself with publish_write, which it must then call (or abandon_write)
  // whatever happens: the entry is its until then.
  [[nodiscard]] platform::Task<Result<WalWrite, Error>> write_owned(K key, std::uint64_t offset,
                                                                    std::span<const std::uint8_t> bytes) {
    return write_as(std::move(key), offset, bytes, WalUndoable::Yes, WalOwner::Caller);
  }

 private:
  platform::Task<Result<WalWrite, Error>> write_as(K key, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                                   WalUndoable undoable, WalOwner owner) {
    auto loaded = co_await ensure_loaded(key);
    if (!loaded) co_return make_unexpected(std::move(loaded).error());
    const WalClock::time_point now = now_();
    std::optional<Pin> released;
    auto out = entries_.update(std::move(key), [&](auto& slot) -> Result<WalWrite, Error> {
      if (!slot.occupied()) return make_unexpected(Error::internal("wal write: key missing on update"));
      Entry& entry = slot.value();
      if (offset > std::numeric_limits<std::uint64_t>::max() - bytes.size()) {
        return make_unexpected(Error::internal("write offset overflow"));
      }
      const std::uint64_t end = offset + bytes.size();
      const std::uint64_t before = entry.data.size();
      if (end > before) {
        if (auto reserved = heap_.ensure_capacity(entry.data, end); !reserved) {
          return make_unexpected(Error::from(reserved.error()));
        }
      }
      (void)entry.data.write_at(offset, bytes);  // reserved above
      // Bytes past the old end (an append) can be cut off again; bytes
      // written over old ones cannot be given back.
      const bool can_undo = undoable == WalUndoable::Yes && offset >= before;
      const bool was_dirty = entry.dirty;
      mark_written(entry, slot.key(), now, released);
      set_undo(entry, can_undo ? std::optional(WalUndo{entry.write_seq, std::nullopt, before, false, was_dirty})
                               : std::nullopt);
      if (owner == WalOwner::Caller) entry.owner_seq = entry.write_seq;
      return WalWrite{
          static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), std::numeric_limits<std::uint32_t>::max())),
          entry.write_seq};
    });
    co_return out;
  }

 public:

  // Sets the length: shortening keeps the storage, lengthening fills with
  // zeros. Size 0 is truncate_to_empty. Counts as a write (dirty, pin,
  // generation), also when the length does not change.
  [[nodiscard]] platform::Task<Result<void, Error>> truncate(K key, std::uint64_t size) {
    if (size == 0) co_return co_await truncate_to_empty(std::move(key));
    auto loaded = co_await ensure_loaded(key);
    if (!loaded) co_return make_unexpected(std::move(loaded).error());
    const WalClock::time_point now = now_();
    std::optional<Pin> released;
    auto out = entries_.update(std::move(key), [&](auto& slot) -> Result<void, Error> {
      if (!slot.occupied()) return make_unexpected(Error::internal("wal truncate: key missing on update"));
      Entry& entry = slot.value();
      if (size > entry.data.size()) {
        if (auto reserved = heap_.ensure_capacity(entry.data, size); !reserved) {
          return make_unexpected(Error::from(reserved.error()));
        }
      }
      (void)entry.data.resize(size);  // reserved above when lengthening
      mark_written(entry, slot.key(), now, released);
      set_undo(entry, std::nullopt);
      return {};
    });
    co_return out;
  }

  // Empties the key's content without ever loading it: a key without an
  // entry gets a dirty, empty entry of generation 1 whose version is the
  // backend's current_version.
  [[nodiscard]] platform::Task<Result<void, Error>> truncate_to_empty(K key) { return replace(std::move(key), {}); }

  // Sets the key's content to exactly `bytes` without ever loading the old
  // content, in one step under the entry's shard lock (no reader sees a
  // state between the old and the new bytes): as truncate_to_empty, with
  // `bytes` as the content. Counts as a write. `bytes` must outlive the
  // task. An undoable replacement keeps the old content of an entry the
  // key had; for a key without one, `stored_length` (the length of the
  // stored content, when the caller knows it) lets a refusal remove the
  // entry again.
  [[nodiscard]] platform::Task<Result<void, Error>> replace(K key, std::span<const std::uint8_t> bytes,
                                                            WalUndoable undoable = WalUndoable::No,
                                                            std::optional<std::uint64_t> stored_length = {}) {
    auto replaced = co_await replace_as(std::move(key), bytes, undoable, stored_length, WalOwner::Buffer);
    if (!replaced) co_return make_unexpected(std::move(replaced).error());
    co_return Result<void, Error>{};
  }

  // As replace (undoable), for a caller that publishes this very write
  // itself (write_owned's rules); answers the write's number.
  [[nodiscard]] platform::Task<Result<std::uint64_t, Error>> replace_owned(K key, std::span<const std::uint8_t> bytes,
                                                                           std::uint64_t stored_length) {
    return replace_as(std::move(key), bytes, WalUndoable::Yes, stored_length, WalOwner::Caller);
  }

 private:
  platform::Task<Result<std::uint64_t, Error>> replace_as(K key, std::span<const std::uint8_t> bytes,
                                                          WalUndoable undoable,
                                                          std::optional<std::uint64_t> stored_length, WalOwner owner) {
    std::optional<V> version;
    if (!entries_.contains(key)) {
      auto current = co_await backend_.current_version(key);
      if (!current) co_return make_unexpected(Error::backend(std::move(current).error()));
      version.emplace(std::move(*current));
    }
    auto empty = heap_.make_vec(bytes);
    if (!empty) co_return make_unexpected(Error::from(empty.error()));
    const WalClock::time_point now = now_();
    // Taken before locking; whichever pin is not kept goes after unlocking.
    std::optional<Pin> pin(backend_.pin(key));
    std::optional<Pin> spare;
    auto out = entries_.update(std::move(key), [&](auto& slot) -> Result<std::uint64_t, Error> {
      if (slot.occupied()) {
        Entry& entry = slot.value();
        const bool was_dirty = entry.dirty;
        const std::uint64_t before = entry.data.size();
        std::optional<HeapVec> old(std::exchange(entry.data, std::move(*empty)));
        entry.last_write = now;
        ++entry.generation;
        entry.write_seq = next_write_seq(slot.key());
        entry.refused = false;
        if (entry.dirty) {
          spare = std::move(pin);
        } else {
          entry.dirty = true;
          entry.dirty_since = now;
          if (version) entry.version = std::move(*version);
          spare = std::exchange(entry.pin, std::move(pin));
        }
        if (undoable == WalUndoable::Yes) {
          set_undo(entry, WalUndo{entry.write_seq, std::move(old), before, false, was_dirty});
        } else {
          set_undo(entry, std::nullopt);
        }
        if (owner == WalOwner::Caller) entry.owner_seq = entry.write_seq;
        return entry.write_seq;
      }
      if (!version) {
        return make_unexpected(Error::internal("wal replace: missing version for vacant entry"));
      }
      slot.set(Entry{now, now, std::move(*empty), 1, next_write_seq(slot.key()), std::move(pin), std::move(*version), true, false,
                     false, std::nullopt});
      Entry& entry = slot.value();
      if (undoable == WalUndoable::Yes && stored_length) {
        set_undo(entry, WalUndo{entry.write_seq, std::nullopt, *stored_length, true, false});
      }
      if (owner == WalOwner::Caller) entry.owner_seq = entry.write_seq;
      return entry.write_seq;
    });
    co_return out;
  }

 public:

  // The base a write will start from, fetched without any lock of the
  // buffer; empty when the key has an entry.
  [[nodiscard]] platform::Task<Result<WalPrepared<V>, Error>> prepare_write(K key) {
    if (entries_.contains(key)) co_return WalPrepared<V>{};
    auto loaded = co_await backend_.load(key);
    if (!loaded) co_return make_unexpected(Error::backend(std::move(loaded).error()));
    co_return WalPrepared<V>{std::move(*loaded)};
  }

  // As prepare_write; for size 0 only the version is fetched (empty content).
  [[nodiscard]] platform::Task<Result<WalPrepared<V>, Error>> prepare_truncate(K key, std::uint64_t size) {
    if (size != 0) co_return co_await prepare_write(std::move(key));
    if (entries_.contains(key)) co_return WalPrepared<V>{};
    auto current = co_await backend_.current_version(key);
    if (!current) co_return make_unexpected(Error::backend(std::move(current).error()));
    co_return WalPrepared<V>{WalLoaded<V>{{}, std::move(*current)}};
  }

  // Installs a prepared base as a clean entry, unless the key has an entry
  // by now (which then stays).
  [[nodiscard]] Result<void, Error> install_prepared(K key, WalPrepared<V> prepared) {
    if (!prepared.base) return {};
    return insert_clean(std::move(key), std::move(*prepared.base));
  }

  // Removes the key's entry, discarding unpublished content; its storage
  // and pin are released after the shard lock. Takes no publication lock.
  void forget_sync(const K& key) {
    std::optional<Entry> removed = entries_.remove(key);
    removed.reset();
  }
  // The same, for callers that expect a task.
  [[nodiscard]] platform::Task<void> forget(K key) {
    forget_sync(key);
    co_return;
  }

  // --- publication

  // Publishes the key's content if its entry is dirty: at most one
  // publication per key at a time (others wait in arrival order). Success:
  // no entry, a clean entry, or the backend accepted the snapshot; the
  // entry turns clean only if it still holds the write that was published
  // (not written meanwhile, not forgotten and made again). A backend error
  // leaves it dirty with its pin; one the backend calls a refusal for good
  // (WalBackendWithRefusals) also marks it refused, if it still holds the
  // write that was refused. A refused entry is still published when asked
  // for by key. If the task is cancelled while the backend runs, the entry
  // stays dirty and its flushing mark is cleared. `how`: whether the
  // backend may retry on its own (WalPublication).
  [[nodiscard]] platform::Task<Result<void, Error>> flush(K key, WalPublication how = WalPublication::Patient) {
    std::shared_ptr<WriteWal> self = this->shared_from_this();
    platform::KeyedMutexGuard publication;
    std::vector<std::uint8_t> snapshot;
    std::uint64_t published_seq = 0;
    for (;;) {
      publication = co_await lock_flush(key);
      enum class Start : std::uint8_t { Nothing, Owned, Started };
      const Start start = entries_.update(key, [&](auto& slot) {
        if (!slot.occupied() || !slot.value().dirty) return Start::Nothing;
        Entry& entry = slot.value();
        if (entry.owner_seq != 0) return Start::Owned;
        const std::span<const std::uint8_t> bytes = entry.data.bytes();
        snapshot.assign(bytes.begin(), bytes.end());
        published_seq = entry.write_seq;
        entry.flushing = true;
        return Start::Started;
      });
      if (start == Start::Nothing) co_return Result<void, Error>{};
      if (start == Start::Started) break;
      // Its owner publishes it and reports the outcome: wait for that.
      publication.unlock();
      co_await platform::sleep_for(kDrainBusyPause);
    }
    FlushGuard guard(self, key);

    auto published = co_await publish(key, std::span<const std::uint8_t>(snapshot), how);

    Undone undone;
    if (published) {
      entries_.update(key, [&](auto& slot) {
        if (!slot.occupied() || slot.value().write_seq != published_seq) return;
        mark_published(slot.value(), std::move(*published), undone);
      });
    } else if (refused_for_good(published.error())) {
      // Sent again, these bytes would be refused again: by every later
      // sweep, drain and close. The caller gets the refusal and the entry
      // what it held before the refused write; a write it cannot undo stays,
      // marked, for a write that changes it. A write made meanwhile is not
      // the refused content.
      entries_.update(key, [&](auto& slot) {
        if (!slot.occupied() || slot.value().write_seq != published_seq) return;
        if (!undo_write(slot, published_seq, undone)) slot.value().refused = true;
      });
    }
    // The pin and a removed entry first (either may evict the file, which
    // takes shard locks), then the flushing mark, the snapshot, and the
    // publication lock.
    finish(key, undone);
    guard.release();
    std::vector<std::uint8_t>().swap(snapshot);
    publication.unlock();
    if (!published) co_return make_unexpected(Error::backend(std::move(published).error()));
    co_return Result<void, Error>{};
  }

  // Publishes the owned write `write_seq` of `key` (write_owned,
  // replace_owned) and ends the ownership, whatever the outcome. Taken: the
  // entry no longer holds that write (a reset forgot it, say) and nothing
  // was sent. Published: the backend took the entry's bytes, which hold
  // the write. A failure undoes the write, as if it had never been made
  // (the entry back as it was: the content it replaced, its old length, no
  // entry at all), so a write whose caller is told it failed is never
  // published later by anyone; the backend hears the restored length.
  [[nodiscard]] platform::Task<Result<WalWriteOutcome, Error>> publish_write(K key, std::uint64_t write_seq) {
    std::shared_ptr<WriteWal> self = this->shared_from_this();
    platform::KeyedMutexGuard publication = co_await lock_flush(key);

    enum class Start : std::uint8_t { Taken, Clean, Started };
    std::vector<std::uint8_t> snapshot;
    std::uint64_t published_seq = 0;
    const Start start = entries_.update(key, [&](auto& slot) {
      if (!slot.occupied() || slot.value().owner_seq != write_seq) return Start::Taken;
      Entry& entry = slot.value();
      if (!entry.dirty) {
        entry.owner_seq = 0;
        return Start::Clean;
      }
      const std::span<const std::uint8_t> bytes = entry.data.bytes();
      snapshot.assign(bytes.begin(), bytes.end());
      published_seq = entry.write_seq;
      entry.flushing = true;
      return Start::Started;
    });
    if (start == Start::Taken) co_return WalWriteOutcome::Taken;
    if (start == Start::Clean) co_return WalWriteOutcome::Published;
    FlushGuard guard(self, key, write_seq);

    auto published = co_await publish(key, std::span<const std::uint8_t>(snapshot), WalPublication::Patient);

    Undone undone;
    entries_.update(key, [&](auto& slot) {
      if (!slot.occupied()) return;
      Entry& entry = slot.value();
      if (entry.owner_seq == write_seq) entry.owner_seq = 0;
      if (entry.write_seq != published_seq) return;
      if (published) {
        mark_published(entry, std::move(*published), undone);
        return;
      }
      // Nothing to put back (the write overwrote bytes in place): kept out
      // of sweeps and drains like content refused for good.
      if (!undo_write(slot, published_seq, undone)) entry.refused = true;
    });
    finish(key, undone);
    guard.release();
    std::vector<std::uint8_t>().swap(snapshot);
    publication.unlock();
    if (!published) co_return make_unexpected(Error::backend(std::move(published).error()));
    co_return WalWriteOutcome::Published;
  }

  // Gives up an owned write its owner will not publish (its own bookkeeping
  // failed right after it): undone as a failed publication would undo it.
  // Synchronous; the backend hears the restored length.
  void abandon_write(const K& key, std::uint64_t write_seq) {
    Undone undone;
    entries_.update(key, [&](auto& slot) {
      if (!slot.occupied() || slot.value().owner_seq != write_seq) return;
      slot.value().owner_seq = 0;
      if (slot.value().write_seq == write_seq) (void)undo_write(slot, write_seq, undone);
    });
    finish(key, undone);
  }

  // Publishes every dirty key that `filter` accepts until none is left:
  // keys being published elsewhere are waited for (rescanning every 10 ms),
  // keys written again after their publication are published again, and a
  // key that fails is not retried within this drain. Refused entries are
  // passed by (the refusal was their publication's error). Returns the first
  // error. `filter` runs under a shard lock: it must be quick and must not
  // touch this buffer. (Bind a lambda with non-trivial captures to a named
  // variable before passing it into a co_await expression.)
  template <class Filter>
  [[nodiscard]] platform::Task<Result<void, Error>> drain_filtered(Filter filter) {
    DrainReport report = co_await drain_until(filter, now_(), std::nullopt, WalPublication::Patient);
    if (report.first) co_return make_unexpected(std::move(*report.first));
    co_return Result<void, Error>{};
  }

  [[nodiscard]] platform::Task<Result<void, Error>> drain_all() {
    return drain_filtered([](const K&) { return true; });
  }

  // What a drain could not publish: the keys still dirty (neither published
  // nor refused for good) and the last error one of them met (none when
  // time ran out before any was tried).
  struct Unpublished {
    std::vector<K> keys;
    std::optional<Error> last;
  };

  // As drain_all, but a key whose publication fails is tried again, after
  // a pause that doubles per failure (from 100 ms up to kSweepRetryCap),
  // for as long as `patience` lasts from now. Once it has run out no
  // publication starts (one under way ends first). Fails only with the keys
  // still unpublished then, in ascending order, and the last error met.
  [[nodiscard]] platform::Task<Result<void, Unpublished>> drain_all_within(WalClock::duration patience) {
    const auto every = [](const K&) { return true; };
    const WalClock::time_point deadline = now_() + patience;
    DrainReport report = co_await drain_until(every, deadline, deadline, WalPublication::Once);
    if (report.unpublished.empty()) co_return Result<void, Unpublished>{};
    std::sort(report.unpublished.begin(), report.unpublished.end(), std::less<K>{});
    co_return make_unexpected(Unpublished{std::move(report.unpublished), std::move(report.last)});
  }

  // --- sweeping

  // Dirty entries not being published nor refused that were last written at
  // least `idle` ago or turned dirty at least `max_dirty_age` ago (an
  // instant after `now` has not elapsed), in ascending key order.
  [[nodiscard]] std::vector<K> flushable_candidates(WalClock::time_point now, const SweepThresholds& limits) const {
    std::vector<K> out;
    entries_.for_each([&](const K& key, const Entry& entry) {
      if (!entry.dirty || entry.flushing || entry.refused || entry.owner_seq != 0) return;
      if (now - entry.last_write >= limits.idle || now - entry.dirty_since >= limits.max_dirty_age) {
        out.push_back(key);
      }
    });
    std::sort(out.begin(), out.end(), std::less<K>{});
    return out;
  }

  // Starts the background sweeper through `spawner`: every sweep_tick (the
  // first at once) it publishes the flushable candidates one after another.
  // It holds only a weak reference to the buffer between sweeps and ends
  // once the buffer is gone. A second call logs a warning and does nothing.
  static void start_sweeper(const std::shared_ptr<WriteWal>& wal, const TaskSpawner& spawner);

  class Sweeper;

 private:
  [[nodiscard]] bool refused_for_good(const typename B::Error& error) const noexcept {
    if constexpr (WalBackendWithRefusals<B>) {
      return backend_.refuses(error);
    } else {
      return false;
    }
  }

  // The backend's publication of `bytes`, asked once when `how` says so and
  // the backend can.
  platform::Task<Result<V, typename B::Error>> publish(const K& key, std::span<const std::uint8_t> bytes,
                                                       WalPublication how) const {
    if constexpr (WalBackendWithSingleTry<B, K>) {
      if (how == WalPublication::Once) return backend_.flush_once(key, bytes);
    }
    return backend_.flush(key, bytes);
  }

  struct DrainReport {
    std::optional<Error> first;  // the first publication error
    std::optional<Error> last;   // the last one
    std::vector<K> unpublished;  // failed keys still dirty and not refused at the end
  };

  // The drain loop: keys that fail are retried, after a growing pause, until
  // `deadline` (with a deadline already past, never); from `give_up`, if
  // given, no publication starts and every key still dirty is unpublished.
  // Each publication asks the backend as `how` says.
  template <class Filter>
  platform::Task<DrainReport> drain_until(Filter& filter, WalClock::time_point deadline,
                                          std::optional<WalClock::time_point> give_up, WalPublication how) {
    std::shared_ptr<WriteWal> self = this->shared_from_this();
    struct Failure {
      std::uint32_t failures = 0;
      WalClock::time_point not_before{};
    };
    std::unordered_map<K, Failure, Hash> failed;
    DrainReport report;
    bool gave_up = false;
    for (;;) {
      if (give_up && now_() >= *give_up) {
        gave_up = true;
        break;
      }
      std::vector<K> candidates;
      bool busy = false;
      const WalClock::time_point now = now_();
      std::optional<WalClock::time_point> next_due;
      entries_.for_each([&](const K& key, const Entry& entry) {
        if (!entry.dirty || entry.refused || !filter(key)) return;
        if (entry.flushing || entry.owner_seq != 0) {
          // Being published, or about to be by the write's owner.
          busy = true;
          return;
        }
        const auto it = failed.find(key);
        if (it == failed.end()) {
          candidates.push_back(key);
        } else if (now < deadline) {
          if (it->second.not_before <= now) {
            candidates.push_back(key);
          } else {
            next_due = std::min(next_due.value_or(it->second.not_before), it->second.not_before);
          }
        }
      });
      if (candidates.empty()) {
        if (busy) {
          co_await platform::sleep_for(kDrainBusyPause);
          continue;
        }
        if (!next_due) break;
        co_await platform::sleep_for(std::min(*next_due, deadline) - now);
        continue;
      }
      for (K& key : candidates) {
        if (give_up && now_() >= *give_up) break;
        auto flushed = co_await flush(key, how);
        if (flushed) {
          failed.erase(key);
          continue;
        }
        Failure& failure = failed[key];
        failure.failures = std::min<std::uint32_t>(failure.failures + 1, 16);
        failure.not_before =
            now_() + std::min<WalClock::duration>(kDrainRetryPause * (std::int64_t{1} << (failure.failures - 1)),
                                                  kSweepRetryCap);
        if (!report.first) report.first.emplace(flushed.error());
        report.last.emplace(std::move(flushed).error());
      }
    }
    entries_.for_each([&](const K& key, const Entry& entry) {
      if (!entry.dirty || entry.refused || !filter(key)) return;
      if (gave_up || failed.contains(key)) report.unpublished.push_back(key);
    });
    co_return report;
  }

  // Clears the entry's flushing mark when the publication ends, however it
  // ends (a cancelled task unwinds through it).
  // An owned write's publication (`owner_seq`) also gives the entry up
  // when unwound, so that an entry whose owner was cancelled does not hold
  // up every drain.
  class FlushGuard {
   public:
    FlushGuard(std::shared_ptr<WriteWal> wal, K key, std::uint64_t owner_seq = 0)
        : wal_(std::move(wal)), key_(std::move(key)), owner_seq_(owner_seq) {}
    FlushGuard(const FlushGuard&) = delete;
    FlushGuard& operator=(const FlushGuard&) = delete;
    ~FlushGuard() { release(); }
    void release() {
      if (!wal_) return;
      wal_->entries_.update(key_, [this](auto& slot) {
        if (!slot.occupied()) return;
        slot.value().flushing = false;
        if (owner_seq_ != 0 && slot.value().owner_seq == owner_seq_) slot.value().owner_seq = 0;
      });
      wal_.reset();
    }

   private:
    std::shared_ptr<WriteWal> wal_;
    K key_;
    std::uint64_t owner_seq_ = 0;
  };

  // What a publication's end lets go of, after the shard lock: a pin, a
  // removed entry, and the length an undone write restored.
  struct Undone {
    std::optional<Pin> released;
    std::optional<Entry> removed;
    std::optional<std::uint64_t> restored_length;
  };

  // The entry holds what was published: clean, its pin let go. Shard lock
  // held.
  void mark_published(Entry& entry, V version, Undone& undone) {
    entry.dirty = false;
    entry.version = std::move(version);
    entry.undo.reset();
    undone.released = std::exchange(entry.pin, std::nullopt);
  }

  // Undoes write `seq`, the slot's last, when its undo is kept: the entry
  // as before it, or no entry. False when it cannot be undone. Shard lock
  // held.
  template <class Slot>
  bool undo_write(Slot& slot, std::uint64_t seq, Undone& undone) {
    Entry& entry = slot.value();
    if (!entry.undo || entry.undo->write_seq != seq) return false;
    undone.restored_length = entry.undo->length;
    if (entry.undo->absent) {
      undone.removed = slot.remove();
      return true;
    }
    undo_last_write(entry, slot.key(), undone.released);
    return true;
  }

  // Lets go of what `undone` holds: the pin and a removed entry first
  // (either may evict the file, which takes shard locks), then tells the
  // backend of a restored length.
  void finish(const K& key, Undone& undone) {
    undone.released.reset();
    undone.removed.reset();
    if (undone.restored_length) note_restored(key, *undone.restored_length);
  }

  // Puts back what the entry held before its last write (entry.undo, which
  // must be that write's) as a write of its own: the content, or the length
  // it had; clean again, its pin in `released`, if it was clean before.
  // Shard lock held.
  void undo_last_write(Entry& entry, const K& key, std::optional<Pin>& released) {
    WalUndo undo = std::move(*entry.undo);
    entry.undo.reset();
    if (undo.before) {
      entry.data = std::move(*undo.before);
    } else {
      (void)entry.data.resize(undo.length);  // never longer than now
    }
    ++entry.generation;
    entry.write_seq = next_write_seq(key);
    entry.refused = false;
    if (!undo.was_dirty) {
      entry.dirty = false;
      released = std::exchange(entry.pin, std::nullopt);
      return;
    }
    // Older unpublished content, due for publication like any write, but
    // not at once: whoever made the refused write may take its file back.
    const WalClock::time_point now = now_();
    entry.last_write = now;
    entry.dirty_since = now;
  }

  void set_undo(Entry& entry, std::optional<WalUndo> undo) { entry.undo = std::move(undo); }

  void note_restored(const K& key, std::uint64_t length) const {
    if constexpr (WalBackendWithRestore<B, K>) backend_.restored(key, length);
  }

  // Turns the entry dirty (taking a pin) if it was clean, and counts the
  // write. Shard lock held; a pin displaced from a clean entry lands in
  // `released`, to go after the lock.
  void mark_written(Entry& entry, const K& key, WalClock::time_point now, std::optional<Pin>& released) {
    if (!entry.dirty) {
      entry.dirty = true;
      entry.dirty_since = now;
      released = std::exchange(entry.pin, std::optional<Pin>(backend_.pin(key)));
    }
    entry.last_write = now;
    ++entry.generation;
    entry.write_seq = next_write_seq(key);
    entry.refused = false;
  }

  // A number no earlier write or entry of this key had (which is all a
  // publication compares). The counters are striped by key, each on a cache
  // line of its own: one counter for the whole buffer made writers on
  // different keys take turns at its line, and the buffer stopped getting
  // faster with more threads.
  std::uint64_t next_write_seq(const K& key) noexcept {
    const auto stripe = static_cast<std::size_t>(platform::detail::mix64(static_cast<std::uint64_t>(Hash{}(key))));
    return write_seqs_[stripe % kWriteSeqStripes].next.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Inserts `base` as a clean entry unless the key has one by now.
  Result<void, Error> insert_clean(K key, WalLoaded<V> base) {
    auto vec = heap_.make_vec(base.content);
    std::vector<std::uint8_t>().swap(base.content);
    if (!vec) return make_unexpected(Error::from(vec.error()));
    const WalClock::time_point now = now_();
    entries_.update(std::move(key), [&](auto& slot) {
      if (!slot.occupied()) {
        slot.set(Entry{now, now, std::move(*vec), 0, next_write_seq(slot.key()), std::nullopt, std::move(base.version), false,
                       false, false, std::nullopt});
      }
    });
    return {};
  }

  // The key's publication lock: prunes dead entries of the lock map from
  // the threshold on, then waits (FIFO) for the key's mutex.
  platform::Task<platform::KeyedMutexGuard> lock_flush(K key) {
    if (flush_locks_.size() >= kFlushLockPruneThreshold) {
      flush_locks_.retain([](const K&, const std::weak_ptr<platform::KeyedMutex>& w) { return platform::lock_entry_live(w); });
    }
    return platform::KeyedMutex::lock_owned(platform::detail::acquire_key_mutex(flush_locks_, std::move(key)));
  }

  MmapHeap heap_;
  platform::ConcurrentMap<K, Entry, Hash> entries_;
  platform::WeakMutexMap<K, Hash> flush_locks_;
  WalConfig config_;
  B backend_;
  Now now_;
  struct alignas(64) WriteSeqStripe {
    std::atomic<std::uint64_t> next{0};
  };
  static constexpr std::size_t kWriteSeqStripes = 64;
  std::array<WriteSeqStripe, kWriteSeqStripes> write_seqs_{};
  std::optional<LeakyBucket> sweeper_{std::in_place};
};

// The sweep callback: one sweep per tick. Keys whose publication fails are
// logged and retried after a delay that doubles per consecutive failure
// (from two ticks up to kSweepRetryCap), so a key that cannot be published
// does not cost a backend call on every tick.
template <class K, class V, class B, class Hash>
  requires WalBackend<B, K, V>
class WriteWal<K, V, B, Hash>::Sweeper {
 public:
  Sweeper(std::weak_ptr<WriteWal> wal, const WalConfig& config)
      : wal_(std::move(wal)), limits_{config.idle_threshold, config.max_dirty_age}, tick_(config.sweep_tick) {}

  // One sweep: Break once the buffer is gone.
  [[nodiscard]] platform::Task<TickControl> sweep() {
    std::shared_ptr<WriteWal> wal = wal_.lock();
    if (!wal) co_return TickControl::Break;
    const WalClock::time_point now = wal->now();
    std::vector<K> candidates = wal->flushable_candidates(now, limits_);
    std::erase_if(retry_, [&](const auto& item) {
      return !std::binary_search(candidates.begin(), candidates.end(), item.first, std::less<K>{});
    });
    for (K& key : candidates) {
      if (auto it = retry_.find(key); it != retry_.end() && it->second.not_before > now) continue;
      auto flushed = co_await wal->flush(key, WalPublication::Once);
      if (flushed) {
        retry_.erase(key);
        continue;
      }
      NOLU_LOG(log::Level::Warn, kWriteWalLogTarget, "write_wal sweeper: flush failed",
               log::field("err", flushed.error().debug_string()));
      Retry& retry = retry_[key];
      retry.failures = std::min<std::uint32_t>(retry.failures + 1, 16);
      const auto delay = std::min<WalClock::duration>(tick_ * (std::int64_t{1} << retry.failures), kSweepRetryCap);
      retry.not_before = wal->now() + delay;
    }
    co_return TickControl::Continue;
  }

  // Keys waiting for a retry after failures (tests).
  [[nodiscard]] std::size_t retrying() const noexcept { return retry_.size(); }

 private:
  struct Retry {
    std::uint32_t failures = 0;
    WalClock::time_point not_before{};
  };

  std::weak_ptr<WriteWal> wal_;
  SweepThresholds limits_;
  WalClock::duration tick_;
  std::unordered_map<K, Retry, Hash> retry_;
};

template <class K, class V, class B, class Hash>
  requires WalBackend<B, K, V>
void WriteWal<K, V, B, Hash>::start_sweeper(const std::shared_ptr<WriteWal>& wal, const TaskSpawner& spawner) {
  auto sweeper = std::make_shared<Sweeper>(wal, wal->config_);
  wal->sweeper_->start(wal->config_.sweep_tick, spawner, [sweeper]() { return sweeper->sweep(); });
}

}  // namespace nolu::core
