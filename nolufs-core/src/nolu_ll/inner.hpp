#pragma once
// NoluLLInner: everything the inode layer keeps, shared by every NoluLL copy
// and reached weakly by background tasks, counted references and the
// write-back buffer's backend. Built once by NoluLL::new_with_runtime_options.
//
// Each component keeps its own lock rules (inode_store.hpp, name_index.hpp,
// publication.hpp, file_handles.hpp, namespace_slot.hpp); the counters are
// atomics.
//
// Release order (the order of the field list in docs/inode_layer.md): the
// inode store's gate closes first (no counted reference is inside a release
// once the fields start to go); then configuration, task spawner, layout,
// inode store (inode table, structural tables, link targets, conflict cache,
// write-back buffer), name index, file handles, data layer, ephemeral heap (after the inode table, whose backings hold its nodes; its
// private directory after it), prefetcher, realtime services, invalidator,
// publications (with the interned ids and write fences), event sender, and
// last the realtime watchers (each cancels its two tasks). C++ destroys
// members last-declared first, so they are declared below in the reverse of
// that order, the watchers first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "layout/namespace.hpp"
#include "mmap_heap/heap_dir.hpp"
#include "nolu/platform/channel.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/cache.hpp"
#include "nolu_ll/file_handles.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/name_index.hpp"
#include "nolu_ll/namespace_slot.hpp"
#include "nolu_ll/publication.hpp"
#include "nolu_ll/publish_since.hpp"
#include "nolu_ll/realtime_watcher.hpp"
#include "nolu_ll/repo_services.hpp"
#include "nolu_ll/structure.hpp"
#include "prefetch/prefetch.hpp"
#include "types/task_spawner.hpp"

namespace nolu::core {

class NoluLL;

// What construction hands the record: the values it built, and the entries
// and structural nodes it seeded (the root and the organisation
// directories), which the record files into its own maps.
struct NoluLLParts {
  NoluConfig config;
  TaskSpawner spawner;
  std::shared_ptr<const NamespaceLayout> layout;
  std::vector<InoEntry> entries;
  std::vector<std::pair<Ino, StructuralNode>> nodes;
  std::vector<std::pair<std::string, Ino>> org_dirs;
  std::shared_ptr<NoluData> data;
  ConflictRenderCache conflicts;
  std::optional<HeapDir> ephemeral_dir;
  EphemeralHeap ephemeral;
  std::shared_ptr<Prefetcher> prefetcher;
  std::shared_ptr<OnInvalidate> invalidator;
  std::shared_ptr<RepoServices> services;
  platform::BroadcastSender<WatchEvent> events;
  std::uint64_t next_ino = 2;
};

struct NoluLLInner {
  explicit NoluLLInner(NoluLLParts parts);
  // Closes the inode store's gate first: no counted reference is inside a
  // release once the fields start to go.
  ~NoluLLInner();
  NoluLLInner(const NoluLLInner&) = delete;
  NoluLLInner& operator=(const NoluLLInner&) = delete;

  // ---- fields, in reverse release order (see above) ----

  // Canonical repository id -> its realtime watch (realtime.hpp). Tasks
  // hold the layer weakly, so releasing the map (which cancels them) is
  // the only thing that ends them when the layer goes.
  platform::ConcurrentMap<std::string, std::unique_ptr<RealtimeWatcher>> realtime_watchers;
  // When the callers of running flushes by key began (publish_since.hpp).
  PublishSince publish_since;
  platform::BroadcastSender<WatchEvent> events;  // capacity 1024; sending to no receiver is fine
  // Path publications, interned repository ids and write fences.
  PathPublications publications;
  const std::shared_ptr<OnInvalidate> invalidator;  // may be null
  // The realtime, reset and conflict machinery; never null.
  const std::shared_ptr<RepoServices> services;
  // Warms the tree and blob caches; null when prefetching is off.
  const std::shared_ptr<Prefetcher> prefetcher;
  // The private directory the ephemeral heap's chunk directory lives in
  // when there is no disk cache; removed (when empty) after the heap.
  std::optional<HeapDir> ephemeral_dir;
  EphemeralHeap ephemeral;
  const std::shared_ptr<NoluData> data;
  // The handle-number counter and the capture/detach rule of open files.
  FileHandles handles;
  // The name index and the inode-number counter. It reads the inode table
  // below (built after it, before any record is made) for the collections
  // it starts by itself.
  NameIndex names;
  // Entries, structural nodes, link targets, conflict renderings and the
  // write-back buffer; where counted references land.
  InodeStore inodes;
  NamespaceSlot layout;
  const TaskSpawner spawner;
  const NoluConfig config;

  // ---- counters (fetch-and-add; the old value is the one taken) ----

  std::atomic<std::uint64_t> watcher_generation{0};  // realtime watches take the new value
  // How long a realtime task waits before opening an ended or transiently
  // failed stream again; tests shorten it.
  std::atomic<std::int64_t> realtime_reconnect_pause_ms{1000};
};

// The state behind a handle, for the layer's own operations written as free
// functions (nolu_ll_internal.hpp, realtime.cpp, reset.cpp). Tests reach
// components through the accessors of nolu_ll_internal.hpp instead. `ll`
// must hold a layer.
NoluLLInner& layer_state(const NoluLL& ll) noexcept;

}  // namespace nolu::core
