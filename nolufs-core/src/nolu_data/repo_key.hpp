#pragma once
// Repository identity: the key every per-repository map of the data layer
// uses, and the state that decides it. A repository is first known by its
// organisation and name; once the service reveals its canonical id (which
// survives renames) the pair is bound to the id for good, and from then on
// its key is the id.
//
// RepoKeys holds the identity map, the repository record map, the
// transition-lock map and the read-only set, because registering an
// identity re-files the lock and the read-only mark together with the
// binding (and retiring one, when the service no longer has the
// repository under that id, files them back under the names). All of it is asio-free; locking a transition mutex is
// keyed_mutex.hpp's business.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "layout/layout.hpp"
#include "layout/namespace.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu_data/error.hpp"
#include "nolu/platform/weak_mutex_map.hpp"

namespace nolu::core {

// A repository by canonical id (once known) or by organisation and name.
// Equality and hashing cover the form and its texts, byte for byte: an `Id`
// key never equals a `Name` key, even for the same repository.
struct RepositoryRef {
  struct Id {
    std::string id;
    friend bool operator==(const Id&, const Id&) = default;
  };
  struct Name {
    std::string org;
    std::string name;
    friend bool operator==(const Name&, const Name&) = default;
  };

  std::variant<Id, Name> value;

  [[nodiscard]] static RepositoryRef by_id(std::string id) { return RepositoryRef{Id{std::move(id)}}; }
  [[nodiscard]] static RepositoryRef by_name(std::string org, std::string name) {
    return RepositoryRef{Name{std::move(org), std::move(name)}};
  }

  [[nodiscard]] bool is_id() const noexcept { return value.index() == 0; }
  [[nodiscard]] const Id* as_id() const noexcept { return std::get_if<Id>(&value); }
  [[nodiscard]] const Name* as_name() const noexcept { return std::get_if<Name>(&value); }

  // `Id("{id}")` or `Name { org: "{org}", name: "{name}" }`.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const RepositoryRef&, const RepositoryRef&) = default;
};

struct RepositoryRefHash {
  [[nodiscard]] std::size_t operator()(const RepositoryRef& key) const noexcept;
};

// The identity map's key: (organisation, repository name).
struct RepoNameHash {
  [[nodiscard]] std::size_t operator()(const RepositoryRef::Name& key) const noexcept;
};

using TransitionLockMap = platform::WeakMutexMap<RepositoryRef, RepositoryRefHash>;
using ReadOnlySet = platform::ConcurrentSet<RepositoryRef, RepositoryRefHash>;

class RepoKeys {
 public:
  RepoKeys() = default;
  RepoKeys(const RepoKeys&) = delete;
  RepoKeys& operator=(const RepoKeys&) = delete;

  // --- identity (any thread; none of these waits on an asynchronous lock)

  // A copy of the canonical id bound to (org, name); none while unbound.
  [[nodiscard]] std::optional<std::string> repository_id(std::string_view org, std::string_view name) const;
  // `Id` once (org, name) is bound, else unresolved_repository_key(org, name).
  [[nodiscard]] RepositoryRef repository_key(std::string_view org, std::string_view name) const;
  // Always the `Name` form.
  [[nodiscard]] static RepositoryRef unresolved_repository_key(std::string_view org, std::string_view name);

  // Records an identity the service reported: binds (org, name) to the id
  // (never rebinding a pair), moves a live name-keyed transition mutex and
  // a name-keyed read-only mark under the id, and stores the record under
  // its id. A record without a name only stores the record. Fails with an
  // internal error when the pair is bound to another id, or when both the
  // name and the id have a live transition mutex, unless the id's is
  // `held_id_lock`: a caller holding both mutexes splits nothing (the
  // name's waiters re-take the lock under the id once they get it).
  [[nodiscard]] Result<void, DataError> register_repository_identity(ResolvedRepository record,
                                                                     const platform::KeyedMutex* held_id_lock = nullptr);

  // The binding half of register_repository_identity for one more name of
  // a repository (another letter case, an alias the service accepted):
  // binds (org, name) to `id` and moves that name's live transition mutex
  // and read-only mark under the id, with the same refusals; the record map
  // is left alone.
  [[nodiscard]] Result<void, DataError> bind_repository_name(std::string_view id, std::string_view org,
                                                             std::string_view name,
                                                             const platform::KeyedMutex* held_id_lock = nullptr);

  // Undoes the registration of a repository the service no longer has
  // under `id` (deleted, perhaps created again under the same name with
  // another id): every pair bound to `id` is unbound, so its next opening
  // learns the live identity. The inverse of the binding's moves, in the
  // inverse order: the id's live transition mutex (the caller's) and its
  // read-only mark are filed under each unbound name before the binding
  // goes, and the id's entries and record are removed after it, so a task
  // computing a key meanwhile finds both under the key it computed, and a
  // repository marked read-only stays so under its next identity. Returns
  // the pairs unbound.
  std::vector<RepositoryRef::Name> retire_identity(std::string_view id);
  // Moves on after every retire_identity, once the pairs are unbound: a
  // key cached while the version stood holds until it moves.
  [[nodiscard]] std::uint64_t identity_version() const noexcept {
    return identity_version_.load(std::memory_order_acquire);
  }

  // Whether the transition mutex filed under `Id` {id} is alive (held or
  // awaited) and is `mutex`.
  [[nodiscard]] bool id_lock_is(std::string_view id, const platform::KeyedMutex* mutex) const;

  // The record last registered under a canonical id.
  [[nodiscard]] std::optional<ResolvedRepository> resolved_repository(const std::string& id) const;

  // --- read-only modes (any thread)

  // DataError::ReadOnly ("repo is read-only") when the repository's current
  // key is in the read-only set.
  [[nodiscard]] Result<void, DataError> ensure_writable(std::string_view org, std::string_view name) const;
  [[nodiscard]] bool is_repo_readonly(std::string_view org, std::string_view name) const;
  // Sees only entries filed under `Id`; a mark still filed under the name
  // is not seen.
  [[nodiscard]] bool is_repository_readonly(std::string_view id) const;
  // ReadOnly inserts `Id` {id}, ReadWrite removes it.
  void set_repository_mode(std::string_view id, MountMode mode);
  // set_repository_mode for every mount record, in record order.
  void apply_layout_modes(const NamespaceLayout& layout);
  // Marks a repository that its organisation's configuration names
  // read-only; filed under the `Name` form, which registering the identity
  // later moves to `Id`.
  void mark_configured_readonly(std::string_view org, std::string_view name);
  // Moves on after every change that may change an is_repo_readonly answer
  // (a mode set, a mark, a name bound to an id), once the change is made:
  // an answer computed after reading a version holds until the version
  // moves, so callers may cache answers against it.
  [[nodiscard]] std::uint64_t modes_version() const noexcept { return modes_version_.load(std::memory_order_acquire); }

  // --- the maps themselves, for their other users (transition locks, tests)

  [[nodiscard]] TransitionLockMap& transition_locks() noexcept { return transition_locks_; }
  [[nodiscard]] const ReadOnlySet& read_only_set() const noexcept { return read_only_; }

 private:
  platform::ConcurrentMap<RepositoryRef::Name, std::string, RepoNameHash> identities_;
  platform::ConcurrentMap<std::string, ResolvedRepository> records_;
  TransitionLockMap transition_locks_;
  ReadOnlySet read_only_;
  std::atomic<std::uint64_t> modes_version_{0};
  std::atomic<std::uint64_t> identity_version_{0};

  void modes_changed() noexcept { modes_version_.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace nolu::core
