#pragma once
// The disk tier on RocksDB: one database per directory, sized by FIFO
// compaction (when the table files pass the capacity, the oldest file goes),
// LZ4 block compression (Zstandard if LZ4 is missing), no write-ahead log
// (the cache is rebuildable; on a clean close the memtables are flushed, so
// a reopened tier keeps what it held). Values above the block size are
// stored in pieces (see framing.hpp).
//
// Files are owner-only: directories 0700, files 0600. Nothing is synced to
// disk: a store a crash left torn fails its checksums (a miss) or does not
// open (started afresh, below).
//
// Keys are namespaced per tier (see `isolated`), so every key the tier is
// given is stored with a one- or nine-byte prefix.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "hybrid_cache/disk_tier.hpp"
#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::hybrid_cache {

inline constexpr std::uint64_t kDiskAlignment = 4096;

// The smallest multiple of 4096 not below `requested` (4096 for 0), capped
// at the largest such multiple.
[[nodiscard]] std::uint64_t round_block_size(std::uint64_t requested) noexcept;

struct RocksDbTierOptions {
  std::filesystem::path dir;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t block_size = kDiskAlignment;  // rounded with round_block_size
  // Drop whatever an earlier process left in `dir` before opening.
  bool wipe = false;
  // Keys private to this opening: another tier on the same directory (in
  // this process) never sees them. For keys that mean nothing outside the
  // cache that made them.
  bool isolated = false;
};

// Opens the tier on `dir`, creating it (and missing parents). Blocks on I/O.
// A cache's contents never stop a start, and its directory is its own:
//  * A file or symbolic link at `dir` is removed (a link itself, never its
//    target) and the directory made in its place; a directory that still
//    cannot be made gives a null tier (logged).
//  * A directory already open in this process is shared: RocksDB allows one
//    opening per directory, and content-keyed caches may share their data.
//    Capacity and block size are then those of the first opening. An
//    opening that is still closing is waited for.
//  * A volume without room to open a database (a write buffer and a MiB
//    free), or one that fills while it opens, gives a null tier and leaves
//    the directory as it is; one warning per volume, however many tiers it
//    leaves out.
//  * A database that does not open (corrupt, damaged files that RocksDB
//    reports as I/O errors, a directory where a file belongs) is wiped and
//    opened afresh, with a warning; if that fails too, the tier is null
//    (logged). A wipe removes everything in the directory, without
//    following links, under the database's lock.
//  * A directory another process holds gives a null tier (logged): the
//    cache then runs without one.
//  * One this process still holds after 10 s is an error.
// RocksDB's own log goes to ours (warnings and errors), not to a LOG file.
[[nodiscard]] Result<std::shared_ptr<DiskTier>, platform::Fault> open_rocksdb_tier(const RocksDbTierOptions& options);

// Closes every database this process still has open, whoever holds its
// tiers (their memtables are flushed, their locks released); calls on those
// tiers then fail, as misses and dropped writes. For process exit, before
// RocksDB's own static objects are destroyed: a database closed after that
// aborts the process.
void close_open_disk_tiers();

}  // namespace nolu::hybrid_cache
