// The change operations of a WriteGuard: one operation, then the snapshot
// that records it and advances RepoState, or, when the service applied the
// operation but gives no snapshot, the trees it made computed here.
#include <utility>

#include <fmt/format.h>

#include "nolu/vcs/messages.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "tree_edit/tree_edit.hpp"

namespace nolu::core {

using platform::Task;

// Each operation checks for its read before sending anything: a guard that
// lost it (its task was cancelled while upgrading) must not write to the
// service outside the lock.
Result<void, DataError> WriteGuard::holds_read(const char* message, platform::SourceLoc loc) const {
  if (!inner_.guard) return make_unexpected(DataError::internal(message, loc));
  return {};
}

template <class Send, class Edit>
Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::apply_one(std::string_view op, std::string resource,
                                                                  std::vector<std::string> paths, Send send,
                                                                  Edit edit) {
  NOLU_CO_TRY_VOID(holds_read("guard missing"));
  const std::optional<std::uint64_t> sent_against = based_on_;
  auto applied = co_await send(*inner_.client, change_id_, based_on_);
  const auto reply = NOLU_CO_TRY(context_vcs(std::move(applied), op, std::move(resource)));
  applied_op_id_ = reply.last_op_id;
  if (based_on_) based_on_ = reply.last_op_id;
  // The answer tells that the change holds exactly the base and this
  // operation: the trees it makes can be computed here.
  const bool lands_here = landing_ && landing_->trees && landing_->root != vcs::TreeOid{} && sent_against &&
                          reply.previous_last_op_id == *sent_against && reply.applied_ops_count == 1;
  if (lands_here && landing_->owed) {
    auto landed = co_await land_here(std::move(paths), edit, reply.last_op_id);
    if (landed) co_return landed;
    co_return co_await snapshot_and_advance();
  }
  // A service that will not snapshot is asked once: the trees are computed
  // here instead, and the snapshot is owed to the caller's background.
  auto snapshot = co_await snapshot_and_advance(std::nullopt,
                                                lands_here ? std::optional(inner_.client->retry().single_attempt()) : std::nullopt);
  if (snapshot || !lands_here) co_return snapshot;
  auto landed = co_await land_here(std::move(paths), edit, reply.last_op_id);
  if (landed) co_return landed;
  co_return snapshot;
}

template <class Edit>
Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::land_here(std::vector<std::string> paths, Edit& edit,
                                                                  std::uint64_t through) {
  TreeEdit trees(landing_->root);
  for (const std::string& path : paths) {
    while (const std::optional<vcs::TreeOid> needed = trees.next_needed(path)) {
      NOLU_CO_AWAIT_TRY(std::vector<TreeEntry> listed, landing_->trees->list(*needed));
      trees.provide(*needed, std::move(listed));
    }
  }
  if (Result<void, TreeEditError> applied = edit(trees); !applied) {
    co_return make_unexpected(DataError::internal(applied.error().message));
  }
  Result<EditedTrees, TreeEditError> made = trees.finish();
  if (!made) co_return make_unexpected(DataError::internal(made.error().message));
  SnapshotTreeUpdate update;
  update.commit_id = landing_->commit;
  update.root_tree_id = made->root;
  update.compacted_through_op_id = through;
  update.local = true;
  update.path_tree_states.reserve(made->dirs.size());
  for (auto& [path, tree] : made->dirs) update.path_tree_states.push_back(SnapshotPathTreeState{std::move(path), tree});
  landing_->trees->hold(std::move(made->listings));
  landing_->root = made->root;
  landing_->owed = true;
  co_return update;
}

namespace {
// The policy of an ApplyOps call made `attempts` times: the client's own,
// or the client's limited to one attempt.
std::optional<sdk::RetryConfig> policy_for(const sdk::VcsClient& client, PublishAttempts attempts) {
  if (attempts == PublishAttempts::Retried) return std::nullopt;
  return client.retry().single_attempt();
}
}  // namespace

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::create_file(std::string path, vcs::Bytes content,
                                                                    bool executable, PublishAttempts attempts) {
  std::string resource = path;
  std::vector<std::string> paths{path};
  const vcs::BlobOid blob = vcs::git_blob_id(content);
  const std::uint64_t size = content.size();
  return apply_one("create_file", std::move(resource), std::move(paths),
                   [path, content = std::move(content), executable, attempts](
                       const sdk::VcsClient& client, vcs::ChangeId change, std::optional<std::uint64_t> base) mutable {
                     return client.create_file(change, std::move(path), std::move(content), executable,
                                               policy_for(client, attempts), base);
                   },
                   [path, blob, size, executable](TreeEdit& trees) {
                     return trees.put_file(path, blob, size, executable);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::modify_file(std::string path, vcs::Bytes content,
                                                                    PublishAttempts attempts) {
  std::string resource = path;
  std::vector<std::string> paths{path};
  const vcs::BlobOid blob = vcs::git_blob_id(content);
  const std::uint64_t size = content.size();
  return apply_one("modify_file", std::move(resource), std::move(paths),
                   [path, content = std::move(content), attempts](
                       const sdk::VcsClient& client, vcs::ChangeId change, std::optional<std::uint64_t> base) mutable {
                     return client.modify_file(change, std::move(path), std::move(content),
                                               policy_for(client, attempts), base);
                   },
                   [path, blob, size](TreeEdit& trees) { return trees.modify_file(path, blob, size); });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::delete_path(std::string path) {
  std::string resource = path;
  std::vector<std::string> paths{path};
  return apply_one("delete_path", std::move(resource), std::move(paths),
                   [path](const sdk::VcsClient& client, vcs::ChangeId change,
                          std::optional<std::uint64_t> base) mutable {
                     return client.delete_path(change, std::move(path), /*recursive=*/false, base);
                   },
                   [path](TreeEdit& trees) { return trees.remove(path); });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::move_path(std::string from_path, std::string to_path) {
  std::string resource = fmt::format("{} -> {}", from_path, to_path);
  std::vector<std::string> paths{from_path, to_path};
  return apply_one("move_path", std::move(resource), std::move(paths),
                   [from = from_path, to = to_path](const sdk::VcsClient& client, vcs::ChangeId change,
                                                    std::optional<std::uint64_t> base) mutable {
                     return client.move_path(change, std::move(from), std::move(to), base);
                   },
                   [from = from_path, to = to_path](TreeEdit& trees) {
                     return trees.move(from, to);
                   });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::set_symlink(std::string path, std::string target) {
  std::string resource = path;
  std::vector<std::string> paths{path};
  return apply_one("set_symlink", std::move(resource), std::move(paths),
                   [path, target](const sdk::VcsClient& client, vcs::ChangeId change,
                                  std::optional<std::uint64_t> base) mutable {
                     return client.set_symlink(change, std::move(path), std::move(target), base);
                   },
                   [path, target](TreeEdit& trees) { return trees.put_symlink(path, target); });
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::set_mode(std::string path, bool executable) {
  std::string resource = path;
  std::vector<std::string> paths{path};
  return apply_one("set_mode", std::move(resource), std::move(paths),
                   [path, executable](const sdk::VcsClient& client, vcs::ChangeId change,
                                      std::optional<std::uint64_t> base) mutable {
                     return client.set_mode(change, std::move(path), executable, base);
                   },
                   [path, executable](TreeEdit& trees) { return trees.set_executable(path, executable); });
}

Task<Result<WriteGuard::SnapshotWithLaterOps, DataError>> WriteGuard::snapshot_with_later_ops(
    std::optional<std::uint64_t> last_op_id, std::optional<sdk::RetryConfig> retry) {
  // Other writers' operations may keep arriving between the reading and
  // the snapshot: a refusal that states the change's last operation makes
  // the next try one call, at once, a few times.
  Result<SnapshotWithLaterOps, DataError> taken = make_unexpected(DataError::internal("no snapshot tried"));
  for (int tries = 0; tries <= kStaleSnapshotRetries; ++tries) {
    NOLU_CO_TRY_VOID(holds_read("guard missing before a snapshot with later operations"));
    if (!last_op_id) {
      auto fetched = co_await inner_.client->get_change(change_id_);
      auto current = NOLU_CO_TRY(context_vcs(std::move(fetched), "get_change", change_id_.to_string()));
      last_op_id = current.change.last_op_id;
    }
    const std::uint64_t through = *std::exchange(last_op_id, std::nullopt);
    auto snapshot = co_await snapshot_and_advance(through, retry);
    if (snapshot) co_return SnapshotWithLaterOps{std::move(*snapshot), through};
    taken = make_unexpected(std::move(snapshot).error());
    if (!is_stale_write(taken.error())) co_return taken;
    last_op_id = stale_write_current_op_id(taken.error());
    // Refused though it states no later operation: nothing arrived, and
    // the same request would be refused the same way.
    if (!last_op_id || *last_op_id <= through) co_return taken;
  }
  co_return taken;
}

Task<Result<SnapshotTreeUpdate, DataError>> WriteGuard::snapshot_and_advance(
    std::optional<std::uint64_t> expected_last_op_id, std::optional<sdk::RetryConfig> retry) {
  NOLU_CO_TRY_VOID(holds_read("guard missing during snapshot"));
  const std::optional<std::uint64_t> expected = expected_last_op_id ? expected_last_op_id : based_on_;
  auto snapshot = co_await inner_.client->snapshot(change_id_, std::nullopt, expected, std::move(retry));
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
