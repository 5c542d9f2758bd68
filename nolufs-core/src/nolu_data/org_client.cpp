/*
 * Registers organisations by name and hands out their service clients. Registration stores a
 * shared handle in a map, then passes the read-only names to the repository keys and the mount
 * mode to the mount list. Lookups go through one function that turns an unknown name into an
 * OrgNotFound error; callers get either the shared handle or a copy of the client in its current
 * slot.
 */
#include "nolu_data/org_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_data/mount_list.hpp"
#include "nolu_data/repo_key.hpp"

namespace nolu::core {

namespace {

// The set's debug form: {"a", "b"}.
std::string names_debug(const OrgClients::ReadOnlyNames& names) {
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

}  // namespace

OrgClient::OrgClient(sdk::NoluClient client)
    : slot_(std::make_shared<const OrgClientSlot>(OrgClientSlot{std::move(client)})) {}

void OrgClients::add_org_sync(RepoKeys& keys, MountList& mounts, std::string name, sdk::NoluClient client,
                              MountedRepos mode, ReadOnlyNames read_only) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::add_org_sync",
                 {log::Field{"read_only_repos", names_debug(read_only)}, log::Field{"name", name}});

  auto entry = std::make_shared<OrgClient>(std::move(client));
  // An organisation registered twice keeps its first client and gate.
  (void)orgs_.insert(name, std::move(entry));

  // Runs even when the name was already registered, so a repeated call still adds its read-only
  // marks and passes on its mode.
  for (const auto& repo : read_only) keys.mark_configured_readonly(name, repo);
  mounts.set_mode_sync(name, std::move(mode));
}

bool OrgClients::has_org_sync(std::string_view name) const { return orgs_.contains(std::string(name)); }

Result<std::shared_ptr<OrgClient>, DataError> OrgClients::find(std::string_view name) const {
  auto found = orgs_.get(std::string(name));
  if (!found) return make_unexpected(DataError(DataError::OrgNotFound{std::string(name)}));
  return std::move(*found);
}

platform::Task<Result<std::shared_ptr<OrgClient>, DataError>> OrgClients::org_client_handle(
    std::string_view name) const {
  co_return find(name);
}

// The coroutine keeps only the view, so the caller's string must stay alive until the body has
// run.
platform::Task<Result<sdk::NoluClient, DataError>> OrgClients::org_client(std::string_view name) const {
  auto handle = find(name);
  if (!handle) co_return make_unexpected(std::move(handle).error());
  // Holding the slot keeps its client alive while co_return copies it out.
  const std::shared_ptr<const OrgClientSlot> slot = (*handle)->slot();
  co_return slot->client;
}

}  // namespace nolu::core
