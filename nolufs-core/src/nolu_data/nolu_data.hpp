#pragma once
// NoluData: the data layer. It holds what the system knows about the
// service's organisations and repositories: the organisation entries, the
// repositories' identities, read-only marks and mount modes, the loaded
// state of every opened repository, the checkout-transition locks, the
// conflict maps and the memos that spare the service repeated requests. The
// inode layer builds one per filesystem and keeps it behind a shared
// pointer, handing clones to whatever calls it directly.
//
// Threading: every method may be called from any task (coroutines) or any
// thread (synchronous methods), any number at once; each field carries its
// own concurrency control and no lock covers the whole object. Methods that
// only look into a map are synchronous: they hold one shard lock for the
// time of a copy and never wait for anything else. Coroutines take their
// texts by value, so nothing they read can die while they are suspended;
// the caller keeps the NoluData (and a borrowed transition guard) alive
// until the awaited task is over. NoluData starts no tasks of its own
// except the per-selector resolutions of resolve_layout, which it owns and
// cancels, and the timers of its short holds (short_hold.hpp). Lock order
// and map contents: docs/data_layer.md.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <atomic>

#include "config/config.hpp"
#include "ignore_tracker/ignore_tracker.hpp"
#include "kv_cache/kv_cache.hpp"
#include "layout/layout.hpp"
#include "layout/namespace.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/striped_counter.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/batch_stat.hpp"
#include "nolu_data/cache/bundle.hpp"
#include "nolu_data/checkout.hpp"
#include "nolu_data/checkout_transition.hpp"
#include "nolu_data/conflict_map.hpp"
#include "nolu_data/created_change.hpp"
#include "nolu_data/error.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "nolu_data/local_trees.hpp"
#include "nolu_data/mount_list.hpp"
#include "nolu_data/org_entry.hpp"
#include "nolu_data/path_query.hpp"
#include "nolu_data/repo_key.hpp"
#include "nolu_data/repo_state.hpp"
#include "nolu_data/short_hold.hpp"
#include "nolu/vcs/rev.hpp"
#include "types/tree_entry.hpp"

namespace nolu::sdk {
class NoluClient;
class VcsClient;
}  // namespace nolu::sdk

namespace nolu::core {

// Target of the data layer's spans and events.
inline constexpr std::string_view kDataLogTarget = "nolufs_core::nolu_data";

struct NoluDataOptions {
  // Where the memos read the time; the monotonic clock when null.
  std::shared_ptr<const KvClock> memo_clock;
  // How long a tree or blob the caches declined stays held after its last
  // use (short_hold.hpp).
  std::chrono::milliseconds short_hold_idle{2000};
};

// What open_repo tells its caller.
struct OpenedRepo {
  std::string repo_id;
  vcs::TreeOid root_tree_id{};
  // Whether the realtime watchers must refresh the active change when they
  // start: false only when this call built the state from a fresh OpenRepo
  // reply.
  bool refresh = true;
  // The last operation the opened commit holds, when this call learned it
  // (a fresh opening snapshots its active change as it stands): every
  // operation the change held then is in that commit. None when not known.
  std::optional<std::uint64_t> commit_bound;

  friend bool operator==(const OpenedRepo&, const OpenedRepo&) = default;
};

// One repository of an organisation's listing.
struct RepoInfo {
  std::string name;
  friend bool operator==(const RepoInfo&, const RepoInfo&) = default;
};
using RepoList = std::shared_ptr<const std::vector<RepoInfo>>;

// One change of a change listing: its 32-character id text and its commit
// id in hexadecimal.
struct ChangeListing {
  std::string change_id;
  std::string commit_id;
  friend bool operator==(const ChangeListing&, const ChangeListing&) = default;
};

class NoluData : public std::enable_shared_from_this<NoluData> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using ReadOnlyNames = std::set<std::string, std::less<>>;

  // How long both memos trust what they hold, and how many missing
  // repositories the presence memo keeps at most.
  static constexpr std::chrono::seconds kMemoTtl{300};
  static constexpr std::size_t kPresenceMemoCapacity = 4096;

  // Builds an empty data layer: no organisation, no identity, nothing
  // loaded, both memos empty; the tree and blob caches built and registered
  // with the process-wide cache registry (withdrawn when the data layer is
  // dropped), and the global ignore rules compiled from the configuration's
  // text (none without a text). Nothing is fetched. Runs in the debug span
  // "NoluData::new". `config` is read before this returns (the task owns
  // what it needs), so it may be a temporary. A cache directory that cannot
  // be made or opened is DataError::system, with nothing left registered; so
  // is, before anything else, a configured cache or write-back directory
  // another user could write to (NoluConfig::validate_directories).
  [[nodiscard]] static platform::Task<Result<std::shared_ptr<NoluData>, DataError>> create(
      const NoluConfig& config, NoluDataOptions options = {});

  NoluData(Private, NoluDataOptions options, CacheBundle bundle, std::shared_ptr<const Gitignore> global_ignore);

  // ---- caches ---------------------------------------------------------------

  // The blob cache's current memory capacity plus its disk capacity: how
  // many blob bytes a prefetch walk may fetch.
  [[nodiscard]] std::uint64_t blob_budget() const noexcept { return bundle_.blob_budget(); }
  [[nodiscard]] const CacheBundle& cache_bundle() const noexcept { return bundle_; }
  // The rules every repository is subject to; null without global rules.
  [[nodiscard]] const std::shared_ptr<const Gitignore>& global_ignore() const noexcept { return global_ignore_; }

  // Hit, miss and byte counters of the tree and blob reads (relaxed
  // increments; read by diagnostics only). Striped, so that reads on many
  // threads do not contend on the counters' cache lines.
  struct CacheStats {
    platform::StripedCounter tree_hits;
    platform::StripedCounter tree_misses;
    platform::StripedCounter blob_hits;
    platform::StripedCounter blob_misses;
    platform::StripedCounter blob_bytes_fetched;
    platform::StripedCounter blob_bytes_served;
  };
  [[nodiscard]] CacheStats& cache_stats() noexcept { return stats_; }
  [[nodiscard]] const CacheStats& cache_stats() const noexcept { return stats_; }
  NoluData(const NoluData&) = delete;
  NoluData& operator=(const NoluData&) = delete;

  // ---- organisations ------------------------------------------------------

  // Registers `name` with its client unless it is registered already (then
  // the first client and gate stay and `client` is dropped). Either way
  // marks each of `read_only` read-only (under its name until its identity
  // is known) and records `mode`, replacing an earlier mode. Meant for
  // start-up, before other tasks use the data layer; may block the calling
  // thread briefly on a map shard. Debug span "NoluData::add_org_sync"
  // {read_only_repos, name}.
  void add_org_sync(std::string name, sdk::NoluClient client, MountedRepos mode, ReadOnlyNames read_only);
  // Whether `name` is registered (byte comparison).
  [[nodiscard]] bool has_org_sync(std::string_view name) const;
  // The organisation's entry (its gate and client slot), or OrgNotFound
  // ("org '{o}' not found").
  [[nodiscard]] Result<std::shared_ptr<OrgEntry>, DataError> org_client_handle(std::string_view name) const;
  // A copy of the organisation's client, sharing its channel and connection
  // pool, or org_client_handle's error.
  [[nodiscard]] Result<sdk::NoluClient, DataError> org_client(std::string_view name) const;

  // ---- repository identity, read-only modes and mount lists (any thread) -----

  // The key registry (repo_key.hpp): which canonical id each (org, name) is
  // bound to, the repository records, the read-only marks and mount modes,
  // and the key every per-repository map of this layer files under. Its
  // own header states what each call does and how it fails.
  [[nodiscard]] RepoKeys& keys() noexcept { return keys_; }
  [[nodiscard]] const RepoKeys& keys() const noexcept { return keys_; }
  [[nodiscard]] const MountList& mount_list() const noexcept { return mounts_; }

  // ---- checkout transitions ---------------------------------------------------

  // Opens a transition of (org, repo): the organisation's gate shared, then
  // the repository's transition mutex under its current key; a caller that
  // waited under the name while the canonical id was registered re-locks
  // once under the id. Never times out. The only error is OrgNotFound,
  // returned before anything is locked. Never open a transition of a
  // repository whose transition, path transition or state lock the calling
  // task holds.
  [[nodiscard]] platform::Task<Result<CheckoutTransitionGuard, DataError>> lock_checkout_transition(std::string org,
                                                                                                    std::string repo);
  // Success when (org, repo) equal the guard's names byte for byte; else the
  // internal error "checkout transition for {org}/{repo} cannot publish
  // {target org}/{target repo}" at the caller's location.
  [[nodiscard]] static Result<void, DataError> validate_transition_target(
      const CheckoutTransitionGuard& guard, std::string_view org, std::string_view repo,
      platform::SourceLoc loc = platform::SourceLoc::current());

  // ---- loaded repositories ----------------------------------------------------

  // The loaded entry under the key repository_key gives now (no lookup under
  // another form), or the internal error "repo state not initialized" at
  // the caller's location. Takes no state lock.
  [[nodiscard]] Result<RepoEntry, DataError> repo_entry(
      std::string_view org, std::string_view repo, platform::SourceLoc loc = platform::SourceLoc::current()) const {
    return loaded_.find(keys_.repository_key(org, repo), loc);
  }
  [[nodiscard]] bool has_repo_state(std::string_view org, std::string_view repo) const {
    return loaded_.contains(keys_.repository_key(org, repo));
  }
  // The checkout, copied under a shared read of the state lock (so it waits
  // behind a change switch until its result is dropped), or repo_entry's
  // error.
  [[nodiscard]] platform::Task<Result<CheckoutSnapshot, DataError>> current_checkout(std::string org,
                                                                                   std::string repo) const;

  // ---- opening and loading ------------------------------------------------------

  // Makes sure (org, repo) has a loaded state, inside `transition` (opened
  // for exactly these names, held by the caller for the whole call). A
  // loaded repository answers its current root tree and ignores
  // `from_revision`; the empty root loads through ensure_repo_state; without
  // a revision a name the service recently reported missing fails at once
  // with RepoNotFound; otherwise one OpenRepo. The service's identity is
  // registered, and the name the caller used is bound to the same id, so a
  // repository opened under two names shares one state and one transition
  // lock. Debug span "NoluData::open_repo" {transition, org, repo,
  // from_revision}.
  [[nodiscard]] platform::Task<Result<OpenedRepo, DataError>> open_repo(const CheckoutTransitionGuard& transition,
                                                                       std::string org, std::string repo,
                                                                       std::optional<vcs::Rev> from_revision);

  // For a caller whose call on the loaded repository the service answered
  // NOT_FOUND: asks the service (one OpenRepo of the name, at its default)
  // whether the id (org, repo) is bound to is still the repository's. When
  // the service has no repository of that name, or has one under another
  // id (deleted and created again), the id is retired, inside `transition`
  // (opened for exactly these names, held by the caller): its loaded
  // state, conflict map and ignore tracker are dropped and its names
  // unbound (RepoKeys::retire_identity), so the next open_repo loads the
  // live repository; true then, with the info event "retiring a
  // repository the service no longer has under its id" {org, repo,
  // retired, live} (live empty when there is none). False when nothing is
  // bound or the id is still live. A failed OpenRepo other than NOT_FOUND
  // is DataError::Sdk {"open_repo", "{org}/{repo}"}, nothing changed.
  [[nodiscard]] platform::Task<Result<bool, DataError>> retire_if_replaced(const CheckoutTransitionGuard& transition,
                                                                          std::string org, std::string repo);

  // Gives (org, repo) a loaded state at `rev` (its one caller passes the
  // empty root) and returns its root tree. A repository loaded under its
  // current key, or under its canonical id through another name, is left
  // alone. Otherwise one REST request for the repository's record (404:
  // RepoNotFound; otherwise DataError::Sdk {"vcs_channel", "{org}/{repo}"}),
  // the identity registered, the conflict map emptied and the state (no
  // active change, all-zero change, evolog 0, the resolved commit)
  // published under the id; the root tree is the empty tree. Runs in its
  // caller's span.
  [[nodiscard]] platform::Task<Result<vcs::TreeOid, DataError>> ensure_repo_state(
      const CheckoutTransitionGuard& transition, std::string org, std::string repo, vcs::Rev rev);

  // ---- checkout queries -----------------------------------------------------------

  // The root tree of one commit: one GetCommit; DataError::Sdk {"get_commit",
  // "{commit hex} in {org}/{repo}"} or the internal error "commit has no tree
  // OID". Takes no lock.
  [[nodiscard]] static platform::Task<Result<vcs::TreeOid, DataError>> fetch_commit_root_tree(
      std::shared_ptr<const sdk::VcsClient> client, std::string org, std::string repo, vcs::CommitOid commit_id);
  // The checkout of `change_id` at `commit_id`: one GetChange, plus one
  // GetCommit only when the reply's current commit carries no tree id. The
  // evolog id is the change's only when the reply's current commit is
  // `commit_id`, else 0. Takes no lock.
  [[nodiscard]] static platform::Task<Result<WorkingCheckout, DataError>> working_checkout(
      std::shared_ptr<const sdk::VcsClient> client, std::string org, std::string repo, vcs::ChangeId change_id,
      vcs::CommitOid commit_id);
  // The root tree of the loaded repository's checkout: the empty tree at
  // the empty root, else fetched afresh through its commit. The state's
  // shared read is held only for the copy. Debug span
  // "NoluData::resolve_root_tree" {org, repo}.
  [[nodiscard]] platform::Task<Result<vcs::TreeOid, DataError>> resolve_root_tree(std::string org,
                                                                                 std::string repo) const;
  // The same, with the checkout's commit whose tree it is.
  struct CheckoutRoot {
    vcs::CommitOid commit{};
    vcs::TreeOid tree{};
  };
  [[nodiscard]] platform::Task<Result<CheckoutRoot, DataError>> resolve_checkout_root(std::string org,
                                                                                     std::string repo) const;
  // Under the state's write lock: when the state's change is `change_id` and
  // `evolog_id` is greater than the stored one, stores it and, if it
  // differs, the commit. True when the commit was replaced. No RPC.
  [[nodiscard]] platform::Task<Result<bool, DataError>> advance_checkout_commit(std::string org, std::string repo,
                                                                               vcs::ChangeId change_id,
                                                                               std::uint64_t evolog_id,
                                                                               vcs::CommitOid commit_id);
  // The part of advance_checkout_commit that leaves the presented commit
  // alone, for a caller deciding whether the advance needs its presentation
  // transition at all. True when that advance would replace the commit;
  // nothing is stored then. Otherwise it stores what the advance would
  // have: a newer id of the state's change that names the commit already
  // checked out is recorded under the write lock, and anything else leaves
  // the state as it is. Decided under the shared read first, so an entry
  // that changes nothing takes no write lock; any other answer is decided
  // again under the write lock, after the change's writer (whose snapshot
  // may be the entry's origin, its reply not stored yet). The checkout only
  // moves forward: a false answer stays false. No RPC.
  [[nodiscard]] platform::Task<Result<bool, DataError>> settle_evolog_entry(std::string org, std::string repo,
                                                                           vcs::ChangeId change_id,
                                                                           std::uint64_t evolog_id,
                                                                           vcs::CommitOid commit_id);
  [[nodiscard]] platform::Task<Result<std::pair<std::shared_ptr<sdk::VcsClient>, CheckoutSnapshot>, DataError>>
  repo_client_and_checkout(std::string org, std::string repo) const;

  // ---- writing and switching changes ---------------------------------------------------
  //
  // The change switches run inside a transition the caller opened for
  // exactly (org, repo) and holds for the whole call; each checks that
  // first. A switch that succeeds returns its CheckoutTransitionResult with
  // the state still write-locked: readers of the repository's checkout wait
  // until the caller has published the new presentation and dropped it.
  // Installing a checkout stores the change's last operation id as the
  // client's watermark with a plain store, so it may go down. Whatever
  // fails leaves RepoState, the conflict map and the watermark as they
  // were, unless stated otherwise; a change the service already created
  // stays there. docs/data_layer.md has the details.

  // The repository's change writer: ReadOnly ("repo is read-only") without
  // waiting, repo_entry's error when not loaded, else waits for the
  // upgradable read of the state (one writer per repository). Debug span
  // "NoluData::writeable" {org, repo}.
  [[nodiscard]] platform::Task<Result<WriteHandle, DataError>> writeable(std::string org, std::string repo);

  // Creates a change on `rev` through the writer, with the state
  // write-locked from before the creation call ("create_from_rev" on the
  // revision's debug form). Without `do_checkout` the lock is released and
  // only the change's parts come back; with it, the change is published as
  // the checkout (publish_created_checkout). Errors: the transition's, the
  // writer's, the creation's, the publication's.
  [[nodiscard]] platform::Task<Result<NewChangeOutcome, DataError>> new_change(
      const CheckoutTransitionGuard& transition, std::string org, std::string repo,
      std::optional<std::string> message, vcs::Rev rev, bool do_checkout);

  // Installs a change created under the state's write lock: its metadata
  // completed (created_checkout_metadata), the conflict map replaced, the
  // watermark set, RepoState written (active change) through the held
  // guard, which moves with the client into the result. A failure drops
  // `prepared`, releasing the lock with RepoState unchanged.
  [[nodiscard]] platform::Task<Result<CheckoutTransitionResult, DataError>> publish_created_checkout(
      std::string org, std::string repo, PreparedCreatedChange prepared);

  // The created change's metadata. A conflicted change is read again (one
  // GetChange: "get_change" on "{change} in {org}/{repo}"; the internal
  // error "GetChange returned metadata for a different created change" when
  // the reply names another change) and everything but the root tree then
  // comes from that reply; without a root tree one GetCommit fetches it.
  // Takes no lock.
  [[nodiscard]] static platform::Task<Result<CreatedCheckoutMetadata, DataError>> created_checkout_metadata(
      std::shared_ptr<const sdk::VcsClient> client, std::string org, std::string repo, CheckoutParts parts,
      std::uint64_t last_op_id);

  // Switches the loaded repository's checkout to `rev`'s change, taking
  // the state's write lock before resolving ("resolve_rev" on "{rev debug}
  // in {org}/{repo}"). The empty root asks nothing more: no active change,
  // empty conflicts, watermark untouched, the empty tree. Otherwise the
  // change's checkout (working_checkout) is installed with its conflicts
  // and watermark, active unless the repository is read-only. Info span
  // "NoluData::edit_change" {transition, org, repo, rev}.
  [[nodiscard]] platform::Task<Result<CheckoutTransitionResult, DataError>> edit_change(
      const CheckoutTransitionGuard& transition, std::string org, std::string repo, vcs::Rev rev);

  // Creates a change on what the revision expression names and checks it
  // out; the repository need not be loaded. Refuses a read-only repository
  // before any call. Loaded: one ResolveRevision ("resolve_revspec" on
  // "{revision} in {org}/{repo}"), then through the writer, as new_change.
  // Not loaded: OpenRepo with the text as a bookmark and, after NOT_FOUND
  // only, as a change id ("open_repo_for_new_change" on "{revision} in
  // {org}/{repo}"), the identity registered (the caller's name bound too),
  // the change created on the reply's commit ("create_from_commit") and a
  // new state published under the id, write-locked before it is shared.
  // Info span "NoluData::new_change_from_revspec" {transition, org, repo,
  // revision, message}.
  [[nodiscard]] platform::Task<Result<CheckoutTransitionResult, DataError>> new_change_from_revspec(
      const CheckoutTransitionGuard& transition, std::string org, std::string repo, std::string revision,
      std::optional<std::string> message);

  // ---- layout resolution at start ----------------------------------------------------

  // Validates the layout, resolves every distinct selector at once (one
  // OpenRepo each, at the revision of its first mount), registers each
  // identity, resolves the layout and applies its mounts' modes. The first
  // failure ends it with that error and cancels the resolutions still
  // running; identities registered before stay. Called once, at start.
  [[nodiscard]] platform::Task<Result<NamespaceLayout, DataError>> resolve_layout(std::string org, LayoutSpec spec);
  // One selector: under the organisation's gate (shared), one OpenRepo;
  // DataError::Sdk {"resolve_layout_repository", selector} on failure. The
  // identity is registered (without a name when the service gave none) and
  // the selector is bound to the same id. Nothing is loaded.
  [[nodiscard]] platform::Task<Result<ResolvedRepository, DataError>> resolve_repository_selector(
      std::string org, std::string selector, std::optional<vcs::Rev> rev);

  // ---- listings ------------------------------------------------------------------------

  // The changes the service lists from `commit`, at most `take`; pages
  // beyond the one holding the last wanted change are never requested.
  // Debug span "NoluData::list_changes" {org, repo, take}.
  [[nodiscard]] platform::Task<Result<std::vector<ChangeListing>, DataError>> list_changes(std::string org,
                                                                                          std::string repo,
                                                                                          vcs::CommitOid commit,
                                                                                          std::size_t take) const;
  // The bookmark names. Debug span "NoluData::list_bookmarks" {org, repo}.
  [[nodiscard]] platform::Task<Result<std::vector<std::string>, DataError>> list_bookmarks(std::string org,
                                                                                          std::string repo) const;
  // The organisation's repositories, memoised for kMemoTtl (failures are
  // not). Debug span "NoluData::ls_repos" {org}.
  [[nodiscard]] platform::Task<Result<std::vector<RepoInfo>, DataError>> ls_repos(std::string org);
  // The memo's loader: every page of the REST listing (404: OrgNotFound;
  // other failures DataError::Sdk {"list_repos", org}); on success the
  // presence memo forgets the listed names of `org`.
  [[nodiscard]] platform::Task<Result<RepoList, DataError>> fetch_repos(std::string org);

  // ---- path queries -----------------------------------------------------------------------

  // The entry at `path` in the commit the state holds when read (shared read
  // held only for the copy). Any service failure or unconvertible entry is
  // "no entry"; the only error is repo_entry's. Debug span
  // "NoluData::resolve_path" {org, repo, path}.
  [[nodiscard]] platform::Task<Result<std::optional<TreeEntry>, DataError>> resolve_path(std::string org,
                                                                                        std::string repo,
                                                                                        std::string path) const;
  // The service's metadata map of `path`, or the client's own error carried
  // unchanged inside the success value; only repo_entry's error is a
  // failure. Debug span "NoluData::get_xattrs" {org, repo, path}.
  [[nodiscard]] platform::Task<Result<Result<XattrMap, sdk::VcsError>, DataError>> get_xattrs(
      std::string org, std::string repo, std::string path) const;

  // ---- conflicts (any thread; never fail) ----------------------------------------------------

  void replace_conflict_map(std::string_view org, std::string_view repo, std::vector<sdk::ConflictInfo> conflicts) {
    conflicts_.replace_conflict_map(keys_, org, repo, std::move(conflicts));
  }
  [[nodiscard]] std::optional<PathConflictOids> get_conflict_oids(std::string_view org, std::string_view repo,
                                                                  std::string_view path) const {
    return conflicts_.get_conflict_oids(keys_, org, repo, path);
  }
  // The same for the repository's key as keys().repository_key answers it
  // (a caller looking up many paths resolves it once).
  [[nodiscard]] std::optional<PathConflictOids> get_conflict_oids(const RepositoryRef& key,
                                                                  std::string_view path) const {
    return conflicts_.get_conflict_oids(key, path);
  }

  // ---- tree loads ---------------------------------------------------------------------------

  // One fetch per tree at a time: the owned guard of the tree's mutex.
  [[nodiscard]] platform::Task<platform::KeyedMutexGuard> lock_tree_load(vcs::TreeOid tree);

  // ---- tree and blob store ---------------------------------------------------------------
  //
  // Cache-first reads of immutable objects by id. A hit takes no lock and
  // makes no call; a cache read that fails is a miss. Nothing here takes a
  // repository's state lock except batch_stat. Locks, holds and counters:
  // docs/data_layer.md, "Tree and blob store".

  // Trees fetched at most this many entries a page; the first page asks the
  // service for the subtrees this many levels down as well.
  static constexpr std::uint32_t kTreePageSize = 500;
  static constexpr std::uint32_t kTreePrefetchDepth = 5;
  // Blobs and trees the caches declined that are held briefly for the next
  // read (short_hold.hpp).
  static constexpr std::size_t kShortHoldCapacity = 4;

  // The entries of `tree` in the service's order; the caller's own copy.
  // The empty tree is answered at once (no cache, no repository needed). A
  // cached tree is served even when its repository is not loaded. On a miss,
  // loads of one tree id are coalesced: the first caller takes the tree's
  // load lock (lock_tree_load) and lists the tree page by page
  // (kTreePageSize, kTreePrefetchDepth on the first page only), caching the
  // listing and every subtree the service bundled with it; callers waiting
  // for the lock then find the listing cached. Errors: repo_entry's
  // "repo state not initialized" (only on a miss); a failed page as
  // DataError::Sdk {"list_tree", "{tree hex} in {org}/{repo}"} (a page that
  // answers with a token the listing already followed fails so too, with
  // sdk::kRepeatedPageTokenMessage, instead of asking for pages forever); an
  // entry that does not convert as the internal error carrying the
  // conversion error. Entries whose names cannot be one path component
  // ("", ".", "..", holding "/" or NUL) or repeat an earlier entry's are
  // left out, with one WARN per listing naming the tree and the count. A failure caches nothing but bundled subtrees already
  // inserted. Debug span "NoluData::list_tree" {org, repo, oid_hex}.
  [[nodiscard]] platform::Task<Result<std::vector<TreeEntry>, DataError>> list_tree(std::string org,
                                                                                   std::string repo,
                                                                                   vcs::TreeOid tree);
  // list_tree without the copy: the cached list itself (immutable, shared).
  // For callers that only read the entries.
  [[nodiscard]] platform::Task<Result<TreeList, DataError>> list_tree_shared(std::string org, std::string repo,
                                                                             vcs::TreeOid tree);
  // list_tree_shared's answer when it is in memory (the memory tier, or a
  // listing the cache declined), counted and logged as its hit; none
  // otherwise (the disk tier and a fetch are list_tree_shared's). Never
  // suspends: for callers that answer at once when they can (one that
  // then goes on to list_tree_shared after all counts two hits).
  [[nodiscard]] std::optional<TreeList> list_tree_in_memory(std::string_view org, std::string_view repo,
                                                            const vcs::TreeOid& tree);
  // The cached listing of a tree key (20 raw id bytes), or none. Never
  // fails: a cache read that fails is logged and is a miss.
  [[nodiscard]] platform::Task<std::optional<TreeList>> cached_tree(ObjectKey key) const;
  // Trees computed here for operations of ours the service applied but
  // gave no snapshot of (local_trees.hpp): served by list_tree_shared
  // before any cache, never evicted, until the repository releases them.
  void hold_local_trees(std::string_view org, std::string_view repo,
                        std::vector<std::pair<vcs::TreeOid, std::vector<TreeEntry>>> listings);
  // Lets go of the repository's local trees once a presentation that
  // needs them is gone; they go to the tree cache as any listing (a commit
  // of the service holding the same operations holds the same trees).
  void release_local_trees(std::string_view org, std::string_view repo);
  // How many local trees are held (tests, diagnostics).
  [[nodiscard]] std::size_t local_tree_count() const { return local_trees_.size(); }
  // Caches every tree of a bundle of prefetched listings, in order, under
  // its id (a tree without id is skipped with a warning), its entries
  // checked as list_tree's (`org`, `repo` name them in the warning). The
  // first entry that does not convert ends it with the internal error
  // carrying the conversion error; trees inserted before it stay.
  // Synchronous.
  [[nodiscard]] Result<void, DataError> cache_tree_bundle(vcs::TreeBundle bundle, std::string_view org,
                                                          std::string_view repo) const;
  // Caches `entries` as the listing of `tree` when they are exactly what it
  // holds: their Git tree id, computed here, is `tree` (sizes are those of
  // the ids, which fix them). For listings derived locally, such as a
  // directory's after our own write; answers whether it cached them.
  bool cache_tree_if_its_own(const vcs::TreeOid& tree, std::vector<TreeEntry> entries) const;

  // Bytes [offset, offset + length) of `blob`, clipped to its end; length 0
  // reads to the end, an offset at or past the end gives no bytes. Always a
  // copy of the range. The whole blob is read once and cached whole, so any
  // later range is a hit; a cached blob is served even when its repository
  // is not loaded. Misses are not coalesced: concurrent misses each fetch.
  // A blob the cache declines (caches off, or too large for memory without
  // a disk tier to take it) is held briefly after its fetch, so the next
  // range of the same read is served from the hold instead of fetching
  // the blob again. `blob_size`, when the caller has it from the service
  // (a listing's or ResolvePath's entry), bounds the fetch: a reply that
  // sends more, or ends short of it, fails the read at once and holds no
  // more than the size (VcsClient::get_blob). Errors: repo_entry's (only
  // on a miss); a failed fetch as DataError::Sdk {"get_blob", "{blob hex}
  // in {org}/{repo}"}. Debug span "NoluData::read_blob" {org, repo, offset,
  // length, oid_hex}.
  [[nodiscard]] platform::Task<Result<vcs::Bytes, DataError>> read_blob(
      std::string org, std::string repo, vcs::BlobOid blob, std::uint64_t offset, std::uint64_t length,
      std::optional<std::uint64_t> blob_size = std::nullopt);
  // The prefetcher's fetch: none when the blob is cached already, else the
  // blob is fetched whole and cached and its length returned. `blob_size`
  // (the listing's) bounds the fetch as read_blob's does. Errors as
  // read_blob's. Trace span "NoluData::prefetch_blob" {org, repo, oid_hex}.
  [[nodiscard]] platform::Task<Result<std::optional<std::uint64_t>, DataError>> prefetch_blob(
      std::string org, std::string repo, vcs::BlobOid blob, std::optional<std::uint64_t> blob_size = std::nullopt);

  // Many paths of the repository at once (one BatchStat at the commit the
  // state holds), as a snapshot that keeps a shared read of the repository's
  // state lock: see BatchStatSnapshot for what its holder must not do. The
  // read is not held across the call; when the checkout moved meanwhile, the
  // service failed, or any result does not convert, the answer is none
  // (never an error). The only error is repo_entry's. Debug span
  // "NoluData::batch_stat" {org, repo}.
  [[nodiscard]] platform::Task<Result<std::optional<BatchStatSnapshot>, DataError>> batch_stat(
      std::string org, std::string repo, std::vector<std::string> paths);

  // ---- ignore rules of repositories -------------------------------------------------------
  //
  // One IgnoreTracker per repository key, made by the first probe of one of
  // its directories. Directory paths are repository-relative, without
  // leading or trailing "/", "" for the root.

  // Whether `path` is ignored: the repository's tracker decides (its
  // directories' rules, then the global rules); a repository without a
  // tracker (never probed, or cleared) ignores nothing, the global rules
  // included. Synchronous, any thread. Debug span "NoluData::is_ignored"
  // {org, repo, path, is_dir}.
  [[nodiscard]] bool is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                                bool is_dir) const;
  // The same for the repository's key as keys().repository_key answers it.
  // Debug span "NoluData::is_ignored" {repo_key, path, is_dir}.
  [[nodiscard]] bool is_ignored(const RepositoryRef& key, std::string_view path, bool is_dir) const;
  // Whether the directory's ignore files were probed into the repository's
  // tracker (keyed as keys().repository_key answers): a caller may skip a
  // probe that would do nothing. Synchronous, any thread, no span.
  [[nodiscard]] bool ignore_files_probed(const RepositoryRef& key, std::string_view dir_path) const;
  // Once per directory and tracker: reads the ".gitignore" and then the
  // ".noluignore" blob among `entries` (the first entry of each name that
  // is a blob), joined by a newline, as the directory's rules. A file that
  // fails to read or is not UTF-8 is skipped with a warning; the directory
  // counts as probed whatever happened. Never fails. `entries` must outlive
  // the awaited task. Debug span "NoluData::probe_ignore_files" {org, repo,
  // dir_path}.
  [[nodiscard]] platform::Task<void> probe_ignore_files(std::string org, std::string repo, std::string dir_path,
                                                        const TreeListing& entries);
  [[nodiscard]] platform::Task<void> probe_ignore_files(std::string org, std::string repo, std::string dir_path,
                                                        std::span<const TreeEntry> entries);
  // Forgets the repository's tracker: every directory is read again by its
  // next probe. Synchronous. Debug span "NoluData::clear_ignore_tracker"
  // {org, repo}.
  void clear_ignore_tracker(std::string_view org, std::string_view repo);
  // The repository's tracker, made (with the global rules) when there is
  // none; of two racing callers both get the one inserted first.
  // Synchronous. Debug span "NoluData::get_or_create_ignore_tracker"
  // {org, repo}.
  [[nodiscard]] std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org,
                                                                            std::string_view repo);

 private:
  friend struct NoluDataTestAccess;

  using PresenceKey = RepositoryRef::Name;

  // create's task, owning everything it reads.
  [[nodiscard]] static platform::Task<Result<std::shared_ptr<NoluData>, DataError>> build(
      NoluDataOptions options, CacheConfig cache, std::optional<std::string> ignore_rules);

  // Registers the identity the service reported and binds the name the
  // caller asked for to the same id when it differs (`held_id_lock` as for
  // RepoKeys::register_repository_identity).
  [[nodiscard]] Result<void, DataError> register_reported_identity(ResolvedRepository record,
                                                                   std::string_view requested,
                                                                   const platform::KeyedMutex* held_id_lock = nullptr);
  // register_reported_identity inside `transition`. When another name of
  // the repository is in a transition of its own (both opened before the
  // identity was known), waits for that transition's mutex, registers
  // holding both, and leaves the id's mutex to `transition` until it ends.
  [[nodiscard]] platform::Task<Result<void, DataError>> register_in_transition(
      const CheckoutTransitionGuard& transition, ResolvedRepository record, std::string requested);
  // The memory tier's listing of `key`, else a listing the cache declined;
  // a hit is counted and logged.
  [[nodiscard]] std::optional<TreeList> memory_tree(const ObjectKey& key);
  // list_tree_shared after both lookups missed, under the tree's load
  // lock: the pages, the bundle, the conversion and the insertion.
  [[nodiscard]] platform::Task<Result<TreeList, DataError>> fetch_tree(const std::string& org,
                                                                      const std::string& repo,
                                                                      const vcs::TreeOid& tree, ObjectKey key);
  // The whole blob from the service (of `blob_size` bytes when known),
  // cached; held briefly when the cache declines it and `hold_if_declined`.
  [[nodiscard]] platform::Task<Result<platform::SharedBytes, DataError>> fetch_blob(
      const std::string& org, const std::string& repo, const vcs::BlobOid& blob, ObjectKey key,
      bool hold_if_declined, std::optional<std::uint64_t> blob_size = std::nullopt);

  // open_repo's answer for a loaded repository: its canonical id (the
  // internal error "active repository {org}/{repo} has no canonical ID"
  // without one) and its root tree, resolved unless given.
  [[nodiscard]] platform::Task<Result<OpenedRepo, DataError>> loaded_repo(
      std::string org, std::string repo, std::optional<vcs::TreeOid> root_tree,
      platform::SourceLoc loc = platform::SourceLoc::current());

  // new_change_from_revspec's two halves once the route is known. A loaded
  // repository creates on `base` through its writer and publishes; an
  // unloaded one is opened at the revision first.
  [[nodiscard]] platform::Task<Result<CheckoutTransitionResult, DataError>> create_checkout_through_writer(
      RepoEntry entry, std::string org, std::string repo, vcs::CommitOid base, std::optional<std::string> message);
  [[nodiscard]] platform::Task<Result<CheckoutTransitionResult, DataError>> open_and_create_checkout(
      const CheckoutTransitionGuard& transition, std::string org, std::string repo, std::string revision,
      std::optional<std::string> message);

  // is_ignored without its span.
  [[nodiscard]] bool ignored_by_tracker(const RepositoryRef& key, std::string_view path, bool is_dir) const;

  // Fields in the order of their description in docs/data_layer.md.
  platform::ConcurrentMap<std::string, std::shared_ptr<OrgEntry>> orgs_;
  KvMemCache<std::string, RepoList> repo_lists_;
  KvMemCache<PresenceKey, std::monostate, RepoNameHash> missing_repos_;
  // Identity map, repository records, transition locks and read-only set.
  RepoKeys keys_;
  LoadedRepos loaded_;
  platform::WeakMutexMap<vcs::TreeOid> tree_load_locks_;
  platform::ConcurrentMap<RepositoryRef, std::shared_ptr<IgnoreTracker>, RepositoryRefHash> ignore_trackers_;
  std::shared_ptr<const Gitignore> global_ignore_;
  // The caches and their registration; the metrics store both report to is
  // the bundle's.
  CacheBundle bundle_;
  CacheStats stats_;
  // Trees and blobs the caches declined, for the next read.
  ShortHold<TreeList> held_trees_;
  LocalTrees local_trees_;
  ShortHold<platform::SharedBytes> held_blobs_;
  ConflictMaps conflicts_;
  MountList mounts_;
};

}  // namespace nolu::core
