#pragma once
// The layer's own conflict machinery: rendering a conflicted file from its
// terms (fetched in parallel, cached per presentation in the conflict
// cache), recording the conflict and the rendering's length on the inode,
// and turning a file the repository's conflict map lists into a conflicted
// one. DefaultRepoServices runs these; other RepoServices may script them.
//
// Lock rule (it keeps the three paths below deadlock-free): a file's path
// incarnation lock is taken before any inode-table shard lock, no shard
// lock is held across a suspension, and the incarnation lock is held only
// for a currency check and one entry update, never across a blob fetch or
// a rendering. So a caller must not hold the incarnation lock of the file
// it asks about: publication and upgrade take it. The write-back buffer's
// `load` reaches them through `read_full_blob`, and no caller holds the
// lock across a load (plain writes never take it).
#include <cstdint>
#include <string_view>

#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/conflict_map.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/wal_key.hpp"
#include "types/inode.hpp"

namespace nolu::core {
class InodeStore;
class NoluData;
class PathPublications;
}

namespace nolu::core::overlay {

inline constexpr std::string_view kLogTarget = "nolufs_core::nolu_ll::overlay";

// The rendering of the conflict `terms` for the file presentation `key`.
// A cached rendering is returned as it is (its length stored as the size
// again); otherwise every term is fetched at once, rendered, and, while
// `key` is still the inode's current presentation, recorded (backing and
// size) and cached. A rendering made for a key that stopped being current
// is returned uncached, without error. Errors: counts outside the contract
// (internal "malformed conflict: {a} adds, {r} removes", before anything is
// fetched), resolve_org_repo's, the first term fetch's `Data` (the other
// fetches are cancelled), Stale from update_conflict_inode_metadata.
// Takes the incarnation lock of key.addr (see the lock rule).
// The components must outlive the awaited task.
[[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(
    NoluData& data, InodeStore& inodes, PathPublications& publications, FileWalKey key, PathConflictOids terms);

// Records `terms` as the inode's backing (Stored conflict, whatever it held)
// and `size` as its size, unless the write-back buffer holds the key (then
// nothing changes). Stale when the entry is gone, detached or under another
// incarnation. Takes one shard lock.
[[nodiscard]] Result<void, LLError> update_conflict_inode_metadata(InodeStore& inodes, const FileWalKey& key,
                                                                   const PathConflictOids& terms, std::uint64_t size);

// Stores a fresh rendering: under the key's incarnation lock, when the key
// is current, records it on the inode and caches it. A key that is not
// current stores nothing and is no error.
[[nodiscard]] platform::Task<Result<void, LLError>> publish_materialized_conflict(InodeStore& inodes,
                                                                                PathPublications& publications,
                                                                                FileWalKey key, PathConflictOids terms,
                                                                                platform::SharedBytes rendering);

// Turns a file presenting its stored blob into a conflicted one when the
// repository's conflict map lists its path, the buffer holds none of its
// content and its key stays current; drops any rendering cached under the
// key. Errors: "itable lookup failed on active inode" without an entry,
// the location walk's, Stale when the
// key stopped being current before the switch. Takes the inode's
// incarnation lock (see the lock rule).
[[nodiscard]] platform::Task<Result<void, LLError>> upgrade_conflict_backing(NoluData& data, InodeStore& inodes,
                                                                           PathPublications& publications, Ino ino);

}  // namespace nolu::core::overlay
