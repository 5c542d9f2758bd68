/*
 * Runs the handle's operations against the service and, at the end, classifies their failures. The
 * consuming operations move the client and the upgradable read into a coroutine; where it has to
 * call the service it first upgrades the read, so the state it works from cannot change during the
 * call. RepoState is written only after the service has answered with success. Service errors pass
 * through context_vcs with an operation name and a resource, and the predicates at the end judge a
 * DataError by its operation name, status code and message text.
 */
#include "nolu_data/write_handle/write_handle.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "nolu/sdk/retry.hpp"
#include "nolu/vcs/messages.hpp"

namespace nolu::core {
namespace {

using platform::Task;

// Upgrades, creates the change with `create` (which returns the client's
// result) and splits it, keeping the write lock in the result. On failure
// the write lock is released first, then the client.
template <class Create>
Task<Result<PreparedCreatedChange, DataError>> prepare_change_in(WriteHandleInner inner, std::string_view op,
                                                                 std::string resource, Create create) {
  auto guard = inner.take_guard();
  if (!guard) co_return make_unexpected(DataError::internal("guard missing"));
  auto write = co_await std::move(*guard).upgrade();
  auto created = co_await create(*inner.client);
  auto change = NOLU_CO_TRY(context_vcs(std::move(created), op, std::move(resource)));
  // Read before checkout_parts, which is given the change by move.
  const std::uint64_t last_op_id = change.last_op_id;
  auto parts = NOLU_CO_TRY(checkout_parts(std::move(change)));
  PreparedCreatedChange prepared{parts, last_op_id, std::move(write), std::move(inner.client)};
  co_return prepared;
}

// Resolves the target, sends the description, then moves RepoState only if the described change is
// the active one. The write lock is held across both service calls, so `is_active` still holds
// when the state is written.
Task<Result<vcs::CommitOid, DataError>> describe_in(WriteHandleInner inner, std::optional<vcs::Rev> rev,
                                                    std::string description) {
  auto guard = inner.take_guard();
  if (!guard) co_return make_unexpected(DataError::internal("guard missing"));
  auto write = co_await std::move(*guard).upgrade();

  vcs::ChangeId target = write->change_id;
  if (rev) {
    // Taken while `rev` is still whole: the call below moves it away, and the error context needs
    // its text.
    std::string resource = rev->debug_string();
    auto resolved = co_await inner.client->resolve_rev(std::move(*rev));
    target = NOLU_CO_TRY(context_vcs(std::move(resolved), "resolve_rev", std::move(resource))).change_id;
  }
  const bool is_active = target == write->change_id;
  // Also reached without `rev`, when the state's own change id is all zero. Nothing has been sent
  // for update by then.
  if (target == vcs::ChangeId{}) co_return make_unexpected(DataError(DataError::NoActiveChange{}));

  auto updated = co_await inner.client->update_change_metadata(target, std::move(description));
  auto reply = NOLU_CO_TRY(context_vcs(std::move(updated), "update_change_metadata", target.to_string()));
  if (!reply.commit_oid) co_return make_unexpected(DataError::internal("missing field in server response"));
  // An unchanged description leaves the state's commit standing, and another change's new commit
  // must not replace the one checked out.
  if (!reply.unchanged && is_active) {
    write->commit_id = *reply.commit_oid;
    // The larger id wins: with 7 held, a reply of 5 leaves 7 and a reply of 9 gives 9.
    write->evolog_id = std::max(write->evolog_id, reply.evolog_id);
  }
  co_return *reply.commit_oid;
}

// Takes the client by value, so the coroutine shares ownership of it while suspended. The revision
// is resolved first; if that fails, no bookmark is requested.
Task<Result<void, DataError>> create_bookmark_with(std::shared_ptr<sdk::VcsClient> client, std::string name, vcs::Rev rev) {
  std::string rev_text = rev.debug_string();
  auto resolved = co_await client->resolve_rev(std::move(rev));
  const vcs::CommitOid commit = NOLU_CO_TRY(context_vcs(std::move(resolved), "resolve_rev", std::move(rev_text))).commit_oid;
  std::string resource = name;
  auto created = co_await client->create_bookmark(std::move(name), commit);
  NOLU_CO_TRY_VOID(context_vcs(std::move(created), "create_bookmark", std::move(resource)));
  co_return Result<void, DataError>{};
}

}  // namespace

Task<WriteHandle> WriteHandle::create(std::shared_ptr<sdk::VcsClient> client, std::shared_ptr<RepoStateLock> state) {
  auto guard = co_await state->upgradable_read();
  co_return WriteHandle(WriteHandleInner{std::move(client), std::move(guard)});
}

Task<Result<WriteGuard, DataError>> WriteHandle::lock_write_in(WriteHandleInner inner) {
  auto guard = inner.take_guard();
  if (!guard) co_return make_unexpected(DataError::internal("guard missing"));
  // No upgrade is needed here, as nothing is written. The read goes back into `inner`, which
  // take_guard emptied, because the WriteGuard works from it.
  if ((*guard)->has_active_change) {
    const vcs::ChangeId active = (*guard)->change_id;
    inner.guard = std::move(guard);
    co_return WriteGuard(std::move(inner), active);
  }

  auto write = co_await std::move(*guard).upgrade();
  const vcs::CommitOid base = write->commit_id;
  auto created = co_await inner.client->create_from_commit(base, std::nullopt);
  auto change = NOLU_CO_TRY(context_vcs(std::move(created), "create_from_commit", base.to_string()));
  const std::uint64_t last_op_id = change.last_op_id;
  const CheckoutParts parts = NOLU_CO_TRY(checkout_parts(std::move(change)));

  // Every step that can return an error lies above, so the watermark and RepoState are updated
  // together or not at all.
  inner.client->set_last_op_id(last_op_id);
  write->has_active_change = true;
  write->change_id = parts.change_id;
  write->evolog_id = parts.evolog_id;
  write->commit_id = parts.commit_id;
  // Downgrading leaves the WriteGuard with an upgradable read, the same as on the path with an
  // active change.
  inner.guard.emplace(std::move(write).downgrade());
  co_return WriteGuard(std::move(inner), parts.change_id);
}

// A plain function, not a coroutine: `inner_` moves into the coroutine's own parameter during the
// call, so the task does not depend on a temporary handle staying alive.
Task<Result<WriteGuard, DataError>> WriteHandle::lock_write() && { return lock_write_in(std::move(inner_)); }

Task<Result<PreparedCreatedChange, DataError>> WriteHandle::new_change(vcs::Rev rev, std::optional<std::string> message) && {
  std::string resource = rev.debug_string();
  // Moves its captures out, so it can be called only once, which is what prepare_change_in does.
  auto create = [rev = std::move(rev), message = std::move(message)](const sdk::VcsClient& client) mutable {
    return client.create_from_rev(std::move(rev), std::move(message));
  };
  return prepare_change_in(std::move(inner_), "create_from_rev", std::move(resource), std::move(create));
}

Task<Result<PreparedCreatedChange, DataError>> WriteHandle::new_change_from_commit(vcs::CommitOid commit,
                                                                                    std::optional<std::string> message) && {
  auto create = [commit, message = std::move(message)](const sdk::VcsClient& client) mutable {
    return client.create_from_commit(commit, std::move(message));
  };
  return prepare_change_in(std::move(inner_), "create_from_commit", commit.to_string(), std::move(create));
}

Task<Result<vcs::CommitOid, DataError>> WriteHandle::describe_change(std::optional<vcs::Rev> rev, std::string description) && {
  return describe_in(std::move(inner_), std::move(rev), std::move(description));
}

Task<Result<void, DataError>> WriteHandle::create_bookmark(std::string name, vcs::Rev rev) const {
  return create_bookmark_with(inner_.client, std::move(name), std::move(rev));
}

// Errors come back as the client's VcsError, without the operation context that the DataError
// predicates below look at.
Task<Result<std::vector<std::string>, sdk::VcsError>> WriteHandle::set_xattrs(std::string path,
                                                                             std::vector<sdk::XattrEntry> entries) const {
  return inner_.client->set_xattrs(std::move(path), std::move(entries));
}

Task<Result<bool, sdk::VcsError>> WriteHandle::clear_xattrs(std::string path) const {
  return inner_.client->clear_xattrs(std::move(path));
}

bool is_stale_write(const DataError& error) noexcept {
  const auto* sdk_error = error.get<DataError::Sdk>();
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr) return false;
  const sdk::Status* status = sdk_error->source.vcs()->status();
  return status != nullptr && status->code == sdk::StatusCode::ABORTED &&
         status->message.find("expected_last_op_id does not match current change state") != std::string::npos;
}

// Parses the number after the last "current ". The search runs from the end because the refusal
// itself contains that word: in "does not match current change state (expected 7, current 9)" the
// first hit precedes "change", the last gives 9.
std::optional<std::uint64_t> stale_write_current_op_id(const DataError& error) {
  if (!is_stale_write(error)) return std::nullopt;
  // is_stale_write has already shown each pointer in this chain to be non-null.
  const std::string& message = error.get<DataError::Sdk>()->source.vcs()->status()->message;
  constexpr std::string_view kCurrent = "current ";
  const std::size_t at = message.rfind(kCurrent);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = message.data() + at + kCurrent.size();
  const char* last = message.data() + message.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // Rejects a missing or overflowing number, and one not closed by ")": "current 9" cut off there
  // could be the start of a longer number. `end == last` is tested before `*end` is read.
  if (ec != std::errc() || end == first || end == last || *end != ')') return std::nullopt;
  return value;
}

bool may_have_applied(const DataError& error) noexcept {
  const auto* sdk_error = error.get<DataError::Sdk>();
  return sdk_error != nullptr && sdk_error->source.vcs() != nullptr && sdk_error->source.vcs()->may_have_applied();
}

// may_have_applied comes first, since it also proves the pointers used next; the status may still
// be null.
bool answer_may_be_late(const DataError& error) noexcept {
  if (!may_have_applied(error)) return false;
  const sdk::Status* status = error.get<DataError::Sdk>()->source.vcs()->status();
  return status != nullptr &&
         (status->code == sdk::StatusCode::DEADLINE_EXCEEDED || status->code == sdk::StatusCode::CANCELLED);
}

bool is_refused_write(const DataError& error) noexcept {
  const auto* sdk_error = error.get<DataError::Sdk>();
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr || sdk_error->context.op == "snapshot") return false;
  const sdk::VcsError& vcs = *sdk_error->source.vcs();
  // Tested ahead of the status, so this kind counts as refused even when the error carries none.
  if (vcs.kind() == sdk::VcsError::Kind::PayloadTooLarge) return true;
  const sdk::Status* status = vcs.status();
  if (status == nullptr) return false;
  if (status->code == sdk::StatusCode::INVALID_ARGUMENT || status->code == sdk::StatusCode::OUT_OF_RANGE) return true;
  // RESOURCE_EXHAUSTED is also a quota or rate limit, which passes; only a
  // message larger than the other side takes never will.
  return status->code == sdk::StatusCode::RESOURCE_EXHAUSTED && sdk::is_message_too_large(*status);
}

// Rests on the context's operation name alone, so it must stay the same literal that snapshot
// calls record and is_refused_write excludes.
bool is_snapshot_error(const DataError& error) noexcept {
  const auto* sdk_error = error.get<DataError::Sdk>();
  return sdk_error != nullptr && sdk_error->context.op == "snapshot";
}

}  // namespace nolu::core
