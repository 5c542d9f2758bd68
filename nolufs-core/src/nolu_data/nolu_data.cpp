// NoluData's construction, organisations, identities and tree-load locks.
#include "nolu_data/nolu_data.hpp"

#include <utility>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::core {

namespace {

// The set's debug form: {"a", "b"}.
std::string names_debug(const NoluData::ReadOnlyNames& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{:?}", n);
  }
  out += "}";
  return out;
}

std::shared_ptr<const KvClock> clock_or_steady(const NoluDataOptions& options) {
  return options.memo_clock ? options.memo_clock : steady_kv_clock();
}

}  // namespace

platform::Task<Result<std::shared_ptr<NoluData>, DataError>> NoluData::create(const NoluConfig& config,
                                                                             NoluDataOptions options) {
  // Before anything opens a database or a heap in them: directories another
  // user could write to are refused.
  if (auto dirs = config.validate_directories(); !dirs) {
    return [](platform::Fault fault) -> platform::Task<Result<std::shared_ptr<NoluData>, DataError>> {
      co_return make_unexpected(DataError(std::move(fault)));
    }(std::move(dirs).error());
  }
  // Copied here: the caller's configuration may be gone before the task runs.
  return build(std::move(options), config.cache, config.ignore_rules);
}

platform::Task<Result<std::shared_ptr<NoluData>, DataError>> NoluData::build(NoluDataOptions options,
                                                                            CacheConfig cache,
                                                                            std::optional<std::string> ignore_rules) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::new");
  NOLU_CO_AWAIT_TRY(auto bundle, build_cache_bundle(cache));
  auto global_ignore = load_global_ignore(ignore_rules);
  co_return std::make_shared<NoluData>(Private{}, std::move(options), std::move(bundle), std::move(global_ignore));
}

NoluData::NoluData(Private, NoluDataOptions options, CacheBundle bundle,
                   std::shared_ptr<const Gitignore> global_ignore)
    : repo_lists_(TtlInvalidationPolicy{kMemoTtl}, std::nullopt, clock_or_steady(options)),
      missing_repos_(TtlInvalidationPolicy{kMemoTtl}, kPresenceMemoCapacity, clock_or_steady(options)),
      global_ignore_(std::move(global_ignore)),
      bundle_(std::move(bundle)),
      held_trees_(kShortHoldCapacity, options.short_hold_idle),
      held_blobs_(kShortHoldCapacity, options.short_hold_idle) {}

void NoluData::add_org_sync(std::string name, sdk::NoluClient client, MountedRepos mode, ReadOnlyNames read_only) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::add_org_sync",
                 {log::Field{"read_only_repos", names_debug(read_only)}, log::Field{"name", name}});

  // An organisation registered twice keeps its first client and gate.
  (void)orgs_.insert(name, std::make_shared<OrgEntry>(std::move(client)));
  for (const auto& repo : read_only) keys_.mark_configured_readonly(name, repo);
  mounts_.set_mode_sync(name, std::move(mode));
}

bool NoluData::has_org_sync(std::string_view name) const { return orgs_.contains(std::string(name)); }

Result<std::shared_ptr<OrgEntry>, DataError> NoluData::org_client_handle(std::string_view name) const {
  auto found = orgs_.get(std::string(name));
  if (!found) return make_unexpected(DataError(DataError::OrgNotFound{std::string(name)}));
  return std::move(*found);
}

Result<sdk::NoluClient, DataError> NoluData::org_client(std::string_view name) const {
  auto entry = org_client_handle(name);
  if (!entry) return make_unexpected(std::move(entry).error());
  const std::shared_ptr<const OrgClientSlot> slot = (*entry)->slot();
  return slot->client;
}

// Binding the requested name too is what makes a repository opened by a
// name other than the service's (another letter case, an alias) one
// repository here: its key is the id under both names, so there is one
// state and one transition mutex, and a read-only mark filed under either
// name applies.
Result<void, DataError> NoluData::register_reported_identity(ResolvedRepository record, std::string_view requested,
                                                             const platform::KeyedMutex* held_id_lock) {
  const bool requested_is_reported = record.name && *record.name == requested;
  const std::string id = record.id;
  const std::string org = record.org;
  if (auto registered = keys_.register_repository_identity(std::move(record), held_id_lock); !registered) {
    return registered;
  }
  if (requested_is_reported) return {};
  return keys_.bind_repository_name(id, org, requested, held_id_lock);
}

// Two names of one repository opened at once each lock their own name
// form; the first to learn the id files its mutex under the id, so the
// second finds a live mutex there besides its own. Moving neither would
// split the repository's mutual exclusion, so the second waits for the
// first transition to end, then binds its name holding both mutexes and
// keeps the id's to the end of its own transition.
//
// Whether the other transition is still running when the refusal is seen
// does not matter: it may end between the refusal and any look at the
// id's mutex, and the refusal stands all the same. So every refusal that
// is not a name bound to another id (final: waiting changes nothing) is
// retried under the id's mutex, whatever became of it (a mutex that died
// meanwhile is made again, and taken at once).
platform::Task<Result<void, DataError>> NoluData::register_in_transition(const CheckoutTransitionGuard& transition,
                                                                         ResolvedRepository record,
                                                                         std::string requested) {
  auto registered = register_reported_identity(record, requested);
  if (registered) co_return registered;
  const auto bound_elsewhere = [&](std::string_view name) {
    const std::optional<std::string> bound = keys_.repository_id(record.org, name);
    return bound && *bound != record.id;
  };
  if (bound_elsewhere(requested) || (record.name && bound_elsewhere(*record.name))) co_return registered;
  // A transition that holds the id's mutex itself cannot wait for it.
  if (keys_.id_lock_is(record.id, transition.mutex())) co_return registered;
  platform::KeyedMutexGuard id_guard =
      co_await lock_weak_keyed_mutex(keys_.transition_locks(), RepositoryRef::by_id(record.id));
  registered = register_reported_identity(std::move(record), requested, id_guard.mutex());
  if (registered) transition.keep_id_lock(std::move(id_guard));
  co_return registered;
}

platform::Task<platform::KeyedMutexGuard> NoluData::lock_tree_load(vcs::TreeOid tree) {
  co_return co_await platform::lock_weak_keyed_mutex(tree_load_locks_, tree);
}

}  // namespace nolu::core
