// The change operations of a WriteGuard: one operation, then the snapshot
// that records it and advances RepoState.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "nolu/platform/runtime.hpp"
#include "nolu/vcs/messages.hpp"
#include "nolu_data/write_handle/write_handle.hpp"

namespace nolu::core {

using platform::Task;

// Each operation checks for its read before sending anything: a guard that
// lost it (its task was cancelled while upgrading) must not write to the
// service outside the lock.
Result<void, DataError> WriteGuard::holds_read(const char* message, platform::SourceLoc loc) const {
  if (!inner_.guard) return make_unexpected(DataError::internal(message, loc));
  return {};
}

template <class Send>
Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::apply_one(std::string_view op, std::string resource,
                                                                  Send send) {
  NOLU_CO_TRY_VOID(holds_read("guard missing"));
  auto applied = co_await send(*inner_.client, change_id_, based_on_);
  const auto reply = NOLU_CO_TRY(context_vcs(std::move(applied), op, std::move(resource)));
  applied_op_id_ = reply.last_op_id;
  if (based_on_) based_on_ = reply.last_op_id;
  co_return co_await snapshot_and_advance();
}

namespace {
// The policy of an ApplyOps call made `attempts` times: the client's own,
// or the client's limited to one attempt.
std::optional<sdk::RetryConfig> policy_for(const sdk::VcsClient& client, PublishAttempts attempts) {
  if (attempts == PublishAttempts::Retried) return std::nullopt;
  sdk::RetryConfig once = client.retry();
  once.max_attempts = 1;
  return once;
}
}  // namespace

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::create_file(std::string path, vcs::Bytes content,
                                                                    bool executable, PublishAttempts attempts) {
  std::string resource = path;
  return apply_one("create_file", std::move(resource),
                   [path = std::move(path), content = std::move(content), executable, attempts](
                       const sdk::VcsClient& client, vcs::ChangeId change, std::optional<std::uint64_t> base) mutable {
                     return client.create_file(change, std::move(path), std::move(content), executable,
                                               policy_for(client, attempts), base);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::modify_file(std::string path, vcs::Bytes content,
                                                                    PublishAttempts attempts) {
  std::string resource = path;
  return apply_one("modify_file", std::move(resource),
                   [path = std::move(path), content = std::move(content), attempts](
                       const sdk::VcsClient& client, vcs::ChangeId change, std::optional<std::uint64_t> base) mutable {
                     return client.modify_file(change, std::move(path), std::move(content),
                                               policy_for(client, attempts), base);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::delete_path(std::string path) {
  std::string resource = path;
  return apply_one("delete_path", std::move(resource),
                   [path = std::move(path)](const sdk::VcsClient& client, vcs::ChangeId change,
                                            std::optional<std::uint64_t> base) mutable {
                     return client.delete_path(change, std::move(path), /*recursive=*/false, base);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::move_path(std::string from_path, std::string to_path) {
  std::string resource = fmt::format("{} -> {}", from_path, to_path);
  return apply_one("move_path", std::move(resource),
                   [from = std::move(from_path), to = std::move(to_path)](
                       const sdk::VcsClient& client, vcs::ChangeId change, std::optional<std::uint64_t> base) mutable {
                     return client.move_path(change, std::move(from), std::move(to), base);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::set_symlink(std::string path, std::string target) {
  std::string resource = path;
  return apply_one("set_symlink", std::move(resource),
                   [path = std::move(path), target = std::move(target)](
                       const sdk::VcsClient& client, vcs::ChangeId change, std::optional<std::uint64_t> base) mutable {
                     return client.set_symlink(change, std::move(path), std::move(target), base);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::set_mode(std::string path, bool executable) {
  std::string resource = path;
  return apply_one("set_mode", std::move(resource),
                   [path = std::move(path), executable](const sdk::VcsClient& client, vcs::ChangeId change,
                                                        std::optional<std::uint64_t> base) mutable {
                     return client.set_mode(change, std::move(path), executable, base);
                   });
}

namespace {

// Whether a failed snapshot (or the read of the change before it) is worth
// trying again: anything but the service saying the change, or what was
// asked, does not exist or can never be (and our own internal faults).
bool snapshot_may_pass(const DataError& error) {
  const auto* sdk_error = error.get<DataError::Sdk>();
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr) return false;
  const std::optional<sdk::StatusCode> code = sdk_error->source.vcs()->code();
  if (!code) return false;
  switch (*code) {
    case sdk::StatusCode::NOT_FOUND:
    case sdk::StatusCode::INVALID_ARGUMENT:
    case sdk::StatusCode::OUT_OF_RANGE:
    case sdk::StatusCode::UNIMPLEMENTED:
      return false;
    default:
      return true;
  }
}

// Pauses between snapshots refused for another reason than others'
// operations: from 25 ms, doubling to 1 s.
constexpr std::chrono::milliseconds kSnapshotPauseFirst{25};
constexpr std::chrono::milliseconds kSnapshotPauseCap{1000};

}  // namespace

Task<Result<WriteGuard::SnapshotWithLaterOps, DataError>> WriteGuard::snapshot_with_later_ops(
    std::optional<std::uint64_t> last_op_id) {
  // Other writers' operations may keep arriving between the reading and
  // the snapshot: each refusal that states the change's last operation
  // makes the next try one call, at once. A refusal for another reason
  // (the service unwilling for a while) is tried again after a pause.
  // Either way for at most the client's retry budget: what the change
  // holds is presented only through a commit, so giving up early leaves
  // the caller's landed operation unpresented.
  const auto deadline =
      std::chrono::steady_clock::now() +
      inner_.client->retry().max_elapsed_time.value_or(std::chrono::seconds(30));
  std::chrono::milliseconds pause = kSnapshotPauseFirst;
  Result<SnapshotWithLaterOps, DataError> taken = make_unexpected(DataError::internal("no snapshot tried"));
  while (true) {
    NOLU_CO_TRY_VOID(holds_read("guard missing before a snapshot with later operations"));
    if (!last_op_id) {
      auto fetched = co_await inner_.client->get_change(change_id_);
      auto current = context_vcs(std::move(fetched), "get_change", change_id_.to_string());
      if (current) {
        last_op_id = current->change.last_op_id;
      } else {
        taken = make_unexpected(std::move(current).error());
      }
    }
    if (last_op_id) {
      const std::uint64_t through = *std::exchange(last_op_id, std::nullopt);
      auto snapshot = co_await snapshot_and_advance(through);
      if (snapshot) co_return SnapshotWithLaterOps{std::move(*snapshot), through};
      taken = make_unexpected(std::move(snapshot).error());
    }
    if (!snapshot_may_pass(taken.error()) || std::chrono::steady_clock::now() >= deadline) co_return taken;
    if (is_stale_write(taken.error())) {
      last_op_id = stale_write_current_op_id(taken.error());
      continue;
    }
    co_await platform::sleep_for(pause);
    pause = std::min(pause * 2, kSnapshotPauseCap);
  }
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::snapshot_and_advance(
    std::optional<std::uint64_t> expected_last_op_id) {
  NOLU_CO_TRY_VOID(holds_read("guard missing during snapshot"));
  const std::optional<std::uint64_t> expected = expected_last_op_id ? expected_last_op_id : based_on_;
  auto snapshot = co_await inner_.client->snapshot(change_id_, std::nullopt, expected);
  auto reply = NOLU_CO_TRY(context_vcs(std::move(snapshot), "snapshot", change_id_.to_string()));
  if (!reply.commit_oid) co_return make_unexpected(DataError::internal("snapshot returned no commit OID"));

  auto guard = inner_.take_guard();
  if (!guard) co_return make_unexpected(DataError::internal("guard missing during snapshot"));
  // No suspension between the upgrade and the downgrade: RepoState is never
  // seen half-written, and a cancellation can only strike while waiting for
  // the upgrade (the read is then released and RepoState left as it was).
  auto write = co_await std::move(*guard).upgrade();
  write->commit_id = *reply.commit_oid;
  write->evolog_id = std::max(write->evolog_id, reply.evolog_id);
  inner_.guard.emplace(std::move(write).downgrade());

  if (!reply.root_tree_oid) co_return make_unexpected(DataError::internal("commit has no tree OID"));
  SnapshotTreeUpdate update;
  update.commit_id = *reply.commit_oid;
  update.root_tree_id = *reply.root_tree_oid;
  update.compacted_through_op_id = reply.compacted_through_op_id;
  update.path_tree_states.reserve(reply.path_tree_states.size());
  for (vcs::SnapshotPathTreeState& state : reply.path_tree_states) {
    if (!state.tree_oid) {
      co_return make_unexpected(DataError::internal("snapshot path tree state missing tree OID"));
    }
    update.path_tree_states.push_back(SnapshotPathTreeState{std::move(state.path), *state.tree_oid});
  }
  co_return update;
}

}  // namespace nolu::core
