#pragma once
// Loading a repository that has no state yet at the empty root: no change is
// checked out, the commit is the all-zero root commit and the root tree is
// the empty tree. The only service request is the REST lookup of the
// repository's record, which reveals its canonical id; the first write later
// creates the repository's first change.
#include <string_view>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"
#include "rev/rev.hpp"

namespace nolu::core {

class CheckoutTransitionGuard;
class ConflictMaps;
class LoadedRepos;
class OrgClients;
class RepoKeys;

// The Git id of a tree without entries (SHA-1 of "tree 0\0"):
// 4b825dc642cb6eb9a060e54bf8d69288fbee4904.
inline constexpr vcs::TreeOid kEmptyTreeOid{{0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e, 0xb9, 0xa0, 0x60,
                                             0xe5, 0x4b, 0xf8, 0xd6, 0x92, 0x88, 0xfb, 0xee, 0x49, 0x04}};

// Gives (org, repo) a loaded state at `rev` (its caller always passes the
// empty root) and returns that state's root tree id.
//
// The caller holds `transition`, opened for exactly (org, repo), for the
// whole call; otherwise validate_transition_target's error is returned
// before anything is read. A repository already loaded under its current
// key, or (after its identity is registered) under its canonical id through
// another name, is left alone and its current root tree is returned
// (resolve_root_tree). Otherwise: one REST request for the repository's
// record (404 gives RepoNotFound; any other failure DataError::Sdk
// {"vcs_channel", "{org}/{repo}"}), a new VcsClient on the organisation's
// channel, the identity (org, repo) -> record id registered, the conflict
// map emptied, and the state (no active change, all-zero change id, evolog
// id 0, the resolved commit) published under the id; the result is
// kEmptyTreeOid. Nothing done is undone on a later failure. Takes no
// RepoState lock. Runs in the debug span "NoluData::ensure_repo_state"
// {transition, org, repo, from_revision}. Every argument must outlive the
// awaited task.
[[nodiscard]] platform::Task<Result<vcs::TreeOid, DataError>> ensure_repo_state(
    const OrgClients& orgs, RepoKeys& keys, LoadedRepos& loaded, ConflictMaps& conflicts,
    const CheckoutTransitionGuard& transition, std::string_view org, std::string_view repo, const Rev& rev);

}  // namespace nolu::core
