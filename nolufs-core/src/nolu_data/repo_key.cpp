#include "nolu_data/repo_key.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace nolu::core {

namespace {

std::size_t combine(std::size_t seed, std::size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_name(const RepositoryRef::Name& n) noexcept {
  std::hash<std::string_view> h;
  return combine(h(n.org), h(n.name));
}

RepositoryRef::Name name_pair(std::string_view org, std::string_view name) {
  return RepositoryRef::Name{std::string(org), std::string(name)};
}

std::string already_bound_message(std::string_view id, std::string_view org, std::string_view name,
                                  std::string_view existing) {
  return fmt::format("repository {} named {}/{} already exists with id {}", id, org, name, existing);
}

// Whether two lock-map entries refer to the same mutex (without upgrading).
bool same_mutex(const std::weak_ptr<platform::KeyedMutex>& a, const std::weak_ptr<platform::KeyedMutex>& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::string RepositoryRef::debug_string() const {
  if (const Id* i = as_id()) return fmt::format("Id({})", sdk::debug_quote(i->id));
  const Name& n = std::get<Name>(value);
  return fmt::format("Name {{ org: {}, name: {} }}", sdk::debug_quote(n.org), sdk::debug_quote(n.name));
}

std::size_t RepositoryRefHash::operator()(const RepositoryRef& key) const noexcept {
  if (const auto* i = key.as_id()) return combine(0, std::hash<std::string_view>{}(i->id));
  return combine(1, hash_name(std::get<RepositoryRef::Name>(key.value)));
}

std::size_t RepoNameHash::operator()(const RepositoryRef::Name& key) const noexcept { return hash_name(key); }

std::optional<std::string> RepoKeys::repository_id(std::string_view org, std::string_view name) const {
  return identities_.get(name_pair(org, name));
}

RepositoryRef RepoKeys::repository_key(std::string_view org, std::string_view name) const {
  if (auto id = repository_id(org, name)) return RepositoryRef::by_id(std::move(*id));
  return unresolved_repository_key(org, name);
}

RepositoryRef RepoKeys::unresolved_repository_key(std::string_view org, std::string_view name) {
  return RepositoryRef::by_name(std::string(org), std::string(name));
}

Result<void, DataError> RepoKeys::register_repository_identity(ResolvedRepository record,
                                                               const platform::KeyedMutex* held_id_lock) {
  if (record.name) {
    if (auto bound = bind_repository_name(record.id, record.org, *record.name, held_id_lock); !bound) return bound;
  }
  std::string id = record.id;
  records_.insert_or_assign(std::move(id), std::move(record));
  return {};
}

// Each step takes only the shard lock it needs, so the registration as a
// whole is not atomic. The order is what keeps keyed lookups right while it
// runs: the lock and the read-only mark are filed under `Id` before the
// binding makes repository_key answer `Id`, and their `Name` entries go only
// after it, so a task computing the key at any moment finds both under the
// key it computed.
Result<void, DataError> RepoKeys::bind_repository_name(std::string_view id_view, std::string_view org,
                                                       std::string_view name, const platform::KeyedMutex* held_id_lock) {
  const std::string id(id_view);

  // A pair is bound once and for good.
  if (auto existing = identities_.get(name_pair(org, name)); existing && *existing != id) {
    return make_unexpected(DataError::internal(already_bound_message(id, org, name, *existing)));
  }

  // Re-file a live name-keyed transition mutex (the very same object, so a
  // task waiting on it keeps waiting on what the id key will give).
  const RepositoryRef name_key = unresolved_repository_key(org, name);
  std::weak_ptr<platform::KeyedMutex> name_lock = transition_locks_.read(name_key, [](const std::weak_ptr<platform::KeyedMutex>* w) {
    return w ? *w : std::weak_ptr<platform::KeyedMutex>();
  });
  if (platform::lock_entry_live(name_lock)) {
    const bool split = transition_locks_.update(RepositoryRef::by_id(id), [&](auto& entry) {
      if (entry.occupied() && platform::lock_entry_live(entry.value())) {
        // Already filed there (a concurrent registration of the same
        // identity): one mutex, nothing to split. Nor when the caller holds
        // the id's mutex as well as the name's.
        return !same_mutex(entry.value(), name_lock) &&
               (held_id_lock == nullptr || entry.value().lock().get() != held_id_lock);
      }
      entry.set(std::move(name_lock));
      return false;
    });
    if (split) {
      return make_unexpected(DataError::internal(
          fmt::format("repository {} has a live ID-keyed transition lock while its name-keyed lock is held; "
                      "refusing to split transition mutual exclusion",
                      id)));
    }
  }
  name_lock.reset();

  if (read_only_.contains(name_key) && read_only_.insert(RepositoryRef::by_id(id))) modes_changed();

  // Bind, testing again under the pair's exclusive shard lock.
  std::optional<std::string> conflicting = identities_.update(name_pair(org, name), [&](auto& entry) {
    if (!entry.occupied()) {
      entry.set(id);
      return std::optional<std::string>();
    }
    if (entry.value() == id) return std::optional<std::string>();
    return std::optional<std::string>(entry.value());
  });
  if (conflicting) {
    return make_unexpected(DataError::internal(already_bound_message(id, org, name, *conflicting)));
  }
  // The pair's answers now come from its id's mark.
  modes_changed();

  (void)transition_locks_.remove(name_key);
  (void)read_only_.remove(name_key);
  return {};
}

std::vector<RepositoryRef::Name> RepoKeys::retire_identity(std::string_view id_view) {
  const std::string id(id_view);
  std::vector<RepositoryRef::Name> pairs;
  identities_.for_each([&](const RepositoryRef::Name& pair, const std::string& bound) {
    if (bound == id) pairs.push_back(pair);
  });
  const RepositoryRef id_key = RepositoryRef::by_id(id);
  const std::weak_ptr<platform::KeyedMutex> id_lock =
      transition_locks_.read(id_key, [](const std::weak_ptr<platform::KeyedMutex>* w) {
        return w ? *w : std::weak_ptr<platform::KeyedMutex>();
      });
  const bool read_only = read_only_.contains(id_key);
  for (const RepositoryRef::Name& pair : pairs) {
    const RepositoryRef name_key = unresolved_repository_key(pair.org, pair.name);
    if (platform::lock_entry_live(id_lock)) {
      transition_locks_.update(name_key, [&](auto& entry) {
        if (!entry.occupied() || !platform::lock_entry_live(entry.value())) entry.set(id_lock);
      });
    }
    if (read_only) (void)read_only_.insert(name_key);
  }
  for (const RepositoryRef::Name& pair : pairs) {
    identities_.update(pair, [&](auto& entry) {
      if (entry.occupied() && entry.value() == id) (void)entry.remove();
    });
  }
  modes_changed();
  identity_version_.fetch_add(1, std::memory_order_acq_rel);
  (void)transition_locks_.remove(id_key);
  (void)read_only_.remove(id_key);
  (void)records_.remove(id);
  return pairs;
}

bool RepoKeys::id_lock_is(std::string_view id, const platform::KeyedMutex* mutex) const {
  return transition_locks_.read(RepositoryRef::by_id(std::string(id)), [&](const std::weak_ptr<platform::KeyedMutex>* w) {
    if (w == nullptr) return false;
    const std::shared_ptr<platform::KeyedMutex> live = w->lock();
    return live != nullptr && live.get() == mutex;
  });
}

std::optional<ResolvedRepository> RepoKeys::resolved_repository(const std::string& id) const {
  return records_.get(id);
}

}  // namespace nolu::core
