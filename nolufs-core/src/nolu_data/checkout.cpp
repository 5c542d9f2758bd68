// Checkout queries on loaded repositories.
#include <string>

#include "nolu/platform/log.hpp"
#include "nolu_data/empty_root.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

namespace {

// What one evolog entry does to a checkout: nothing (another change, or not
// newer than the stored id), raise the stored id only (it names the commit
// already checked out), or move the commit.
enum class EvologEntryEffect { None, IdOnly, Commit };

EvologEntryEffect evolog_entry_effect(const RepoState& state, const vcs::ChangeId& change_id, std::uint64_t evolog_id,
                                      const vcs::CommitOid& commit_id) {
  // Only a newer evolog entry of the same change moves the checkout, so
  // callers racing each other never move it backwards.
  if (state.change_id != change_id || evolog_id <= state.evolog_id) return EvologEntryEffect::None;
  return state.commit_id == commit_id ? EvologEntryEffect::IdOnly : EvologEntryEffect::Commit;
}

// A copy of the checkout; the shared read is held for the copy only.
platform::Task<CheckoutSnapshot> snapshot_of(const RepoStateLock& state) {
  auto read = co_await state.read();
  co_return CheckoutSnapshot::of(*read);
}

}  // namespace

platform::Task<Result<CheckoutSnapshot, DataError>> NoluData::current_checkout(std::string org,
                                                                             std::string repo) const {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  co_return co_await snapshot_of(*entry->state);
}

platform::Task<Result<vcs::TreeOid, DataError>> NoluData::resolve_root_tree(std::string org, std::string repo) const {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::resolve_root_tree",
                 {log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY(const CheckoutRoot root, resolve_checkout_root(std::move(org), std::move(repo)));
  co_return root.tree;
}

platform::Task<Result<NoluData::CheckoutRoot, DataError>> NoluData::resolve_checkout_root(std::string org,
                                                                                         std::string repo) const {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  const vcs::CommitOid commit = (co_await snapshot_of(*entry->state)).commit_id;
  // The empty root's tree is known; the service need not be asked about a
  // commit that exists only as a convention.
  if (commit == vcs::CommitOid{}) co_return CheckoutRoot{commit, kEmptyTreeOid};
  // The client and state handles stay held until the fetch is over.
  NOLU_CO_AWAIT_TRY(const vcs::TreeOid tree,
                    fetch_commit_root_tree(entry->client, std::move(org), std::move(repo), commit));
  co_return CheckoutRoot{commit, tree};
}

platform::Task<Result<bool, DataError>> NoluData::advance_checkout_commit(std::string org, std::string repo,
                                                                         vcs::ChangeId change_id,
                                                                         std::uint64_t evolog_id,
                                                                         vcs::CommitOid commit_id) {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  bool replaced = false;
  {
    auto write = co_await entry->state->write();
    const EvologEntryEffect effect = evolog_entry_effect(*write, change_id, evolog_id, commit_id);
    if (effect != EvologEntryEffect::None) write->evolog_id = evolog_id;
    if (effect == EvologEntryEffect::Commit) {
      write->commit_id = commit_id;
      replaced = true;
    }
  }
  co_return replaced;
}

platform::Task<Result<bool, DataError>> NoluData::settle_evolog_entry(std::string org, std::string repo,
                                                                      vcs::ChangeId change_id,
                                                                      std::uint64_t evolog_id,
                                                                      vcs::CommitOid commit_id) {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  EvologEntryEffect effect = EvologEntryEffect::None;
  {
    auto read = co_await entry->state->read();
    effect = evolog_entry_effect(*read, change_id, evolog_id, commit_id);
  }
  if (effect != EvologEntryEffect::None) {
    // Decided again once the writer of the change is done: the echo of our
    // own snapshot can arrive while the snapshot's reply is still on its
    // way, the shared read then seeing the commit before it. Once that
    // writer has stored its commit the entry names the commit checked out.
    // Waited for as the next writer (the upgradable read), never as a
    // queued write: that would hold back every reader of the state for as
    // long as the writer's service call takes. A commit move found now is
    // left to the caller's advance.
    auto next_writer = co_await entry->state->upgradable_read();
    effect = evolog_entry_effect(*next_writer, change_id, evolog_id, commit_id);
    if (effect == EvologEntryEffect::IdOnly) {
      auto write = co_await std::move(next_writer).upgrade();
      write->evolog_id = evolog_id;
    }
  }
  co_return effect == EvologEntryEffect::Commit;
}

platform::Task<Result<std::pair<std::shared_ptr<sdk::VcsClient>, CheckoutSnapshot>, DataError>>
NoluData::repo_client_and_checkout(std::string org, std::string repo) const {
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  const CheckoutSnapshot snapshot = co_await snapshot_of(*entry->state);
  entry->state.reset();
  co_return std::pair{std::move(entry->client), snapshot};
}

}  // namespace nolu::core
