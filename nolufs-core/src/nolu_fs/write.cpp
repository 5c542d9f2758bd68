// Whole-file writes and appends by path.
//
// A write has one outcome. One that returns is on the service exactly
// once; one that fails has changed nothing, here or at the service, and
// nothing publishes it later. So each write is the caller's own from the
// buffer to the service: under the file's keyed mutex (from the size read
// to the end of the publication, so two appends never share an offset and
// a failed one is undone exactly) the bytes go into the buffer as a write
// only this call publishes (WalOwner::Caller), and are published at once;
// a failed publication undoes them. Once buffered, the publication runs to
// its end even without its caller, as a move does (to_its_end.hpp):
// abandoned while the service applies the change, the layer would not
// record what the service then holds.
//
// A replacement sets exactly the new bytes in one layer call, so a failed
// or abandoned write never leaves the file truncated, and no reader sees it
// empty in between. Another writer's change may reset the presentation
// between the walk and the publication: the write then finds its bytes
// taken before anything was sent (Stale), and is made again where the path
// leads now, a bounded number of times.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/to_its_end.hpp"

namespace nolu::core {

namespace {

bool is_stale(const VfsError& e) {
  const LLError* layer = e.layer_error();
  return layer != nullptr && layer->code() == LLError::Code::Stale;
}

// How often a write making a file goes through parents, walk and create
// while resets take what it made.
constexpr int kCreateAttempts = 3;
// How often a write is made again after a reset took it before anything
// was sent (its file detached, its bytes dropped with it).
constexpr int kWriteAttempts = 8;

// Whether `e`, met while making a file, says a reset of the presentation
// took what the write walked or made: a detached inode, a name gone from
// its directory, and, once the parents were made, a parent not found.
bool taken_by_a_reset(const VfsError& e, bool parents_made) {
  if (parents_made && e.is<VfsError::NotFound>()) return true;
  const LLError* layer = e.layer_error();
  return layer != nullptr && (layer->is<LLError::Stale>() || layer->is<LLError::PathNotFound>());
}

// The caller's own write published, then the file's mutex released.
[[nodiscard]] platform::Task<Result<void, LLError>> publish_owned(NoluLL ll, WrittenBytes written,
                                                                 PublishSince::Instant since,
                                                                 platform::KeyedMutexGuard serial,
                                                                 [[maybe_unused]] CallGuard call) {
  auto published = co_await ll.publish_write(written, since);
  serial.unlock();
  co_return published;
}

// publish_owned in a task of its own. Deliberately not a coroutine (as
// start_to_its_end): g++ 12 destroys a closure made inside a coroutine's
// co_await expression twice.
[[nodiscard]] platform::JoinHandle<Result<void, LLError>> start_publish_owned(NoluLL ll, WrittenBytes written,
                                                                            PublishSince::Instant since,
                                                                            platform::KeyedMutexGuard serial,
                                                                            CallGuard call) {
  return start_to_its_end(
      [ll = std::move(ll), written, since, serial = std::move(serial), call = std::move(call)]() mutable {
        return publish_owned(std::move(ll), written, since, std::move(serial), std::move(call));
      });
}

}  // namespace

// A file this write created stands for content that has not arrived yet:
// unless its write is buffered (dismiss; its publication then owns the
// file), it is taken back, so that an abandoned write leaves nothing
// behind. A caller that abandons the write leaves it to the destructor,
// which starts the take-back on its own.
class NoluVfs::CreatedUntilWritten {
 public:
  // `call`: the write's call, held by a take-back that outlives it, so
  // that nothing on the path (a read included) comes before the file is
  // taken back.
  CreatedUntilWritten(NoluLL ll, std::shared_ptr<FileLocks> locks, const ActiveInodeAddr& parent, std::string name,
                      const ActiveInodeAddr& file, const CallGuard& call)
      : ll_(std::move(ll)),
        locks_(std::move(locks)),
        parent_(ll_.reference(parent.addr())),
        name_(std::move(name)),
        file_(ll_.reference(file.addr())),
        call_(call.share()) {}
  CreatedUntilWritten(const CreatedUntilWritten&) = delete;
  CreatedUntilWritten& operator=(const CreatedUntilWritten&) = delete;
  ~CreatedUntilWritten() {
    if (armed_) {
      platform::spawn_detached(holding(take_back_created(std::move(ll_), std::move(locks_), std::move(parent_),
                                                         std::move(name_), std::move(file_), {}),
                                       std::move(call_)));
    }
  }

  // `held`: the file's mutex, if the caller holds it.
  [[nodiscard]] platform::Task<void> take_back(platform::KeyedMutexGuard held = {}) {
    armed_ = false;
    return take_back_created(std::move(ll_), std::move(locks_), std::move(parent_), std::move(name_),
                             std::move(file_), std::move(held));
  }

  // The file's write is buffered: its publication, which takes the file
  // back should it fail, runs to its end in a task of its own holding
  // `serial`, the file's mutex.
  [[nodiscard]] platform::JoinHandle<Result<void, LLError>> publish(WrittenBytes written, PublishSince::Instant since,
                                                                    platform::KeyedMutexGuard serial,
                                                                    CallGuard call) {
    armed_ = false;
    return start_to_its_end([ll = std::move(ll_), locks = std::move(locks_), parent = std::move(parent_),
                             name = std::move(name_), file = std::move(file_), written, since,
                             serial = std::move(serial), call = std::move(call)]() mutable {
      return publish_created(std::move(ll), std::move(locks), std::move(parent), std::move(name), std::move(file),
                             written, since, std::move(serial), std::move(call));
    });
  }

 private:
  static platform::Task<Result<void, LLError>> publish_created(NoluLL ll, std::shared_ptr<FileLocks> locks,
                                                               ActiveInodeAddr parent, std::string name,
                                                               ActiveInodeAddr file, WrittenBytes written,
                                                               PublishSince::Instant since,
                                                               platform::KeyedMutexGuard serial,
                                                               [[maybe_unused]] CallGuard call) {
    auto published = co_await ll.publish_write(written, since);
    if (!published) {
      co_await take_back_created(std::move(ll), std::move(locks), std::move(parent), std::move(name),
                                 std::move(file), std::move(serial));
    }
    co_return published;
  }

  // `work` run to its end with the call held.
  static platform::Task<void> holding(platform::Task<void> work, [[maybe_unused]] CallGuard call) {
    co_await std::move(work);
  }

  NoluLL ll_;
  std::shared_ptr<FileLocks> locks_;
  ActiveInodeAddr parent_;
  std::string name_;
  ActiveInodeAddr file_;
  CallGuard call_;
  bool armed_ = true;
};

platform::Task<void> NoluVfs::take_back_created(NoluLL ll, std::shared_ptr<FileLocks> locks, ActiveInodeAddr parent,
                                                std::string name, ActiveInodeAddr file, platform::KeyedMutexGuard held) {
  if (!held) held = co_await platform::lock_weak_keyed_mutex(*locks, file.addr());
  // A write waiting for the mutex found the file: it keeps it. One that
  // came and went has published the file, empty or not: it stays too.
  if (held.mutex()->waiting() != 0 || !ll.never_published(file)) co_return;
  auto attrs = co_await ll.getattr(file);
  if (!attrs || attrs->size != 0) co_return;
  auto named = co_await ll.lookup(parent, name);
  if (!named || named->addr.addr() != file.addr()) co_return;
  (void)co_await ll.unlink(parent, std::move(name));
}

platform::Task<Result<void, VfsError>> NoluVfs::write_file_once(const VfsEntry& file,
                                                                std::span<const std::uint8_t> data, bool append,
                                                                PublishSince::Instant since, const CallGuard& call) {
  platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, file.attrs.ino);
  Result<WrittenBytes, LLError> written = make_unexpected(LLError::Stale{file.attrs.ino});
  if (append) {
    // The size now, under the mutex: earlier appends included.
    NOLU_CO_AWAIT_TRY(const INode attrs, ll_->getattr(file.addr));
    written = co_await ll_->write_with_wal_key(file.addr, attrs.size, data, WalOwner::Caller);
  } else {
    written = co_await ll_->replace(file.addr, data, WalOwner::Caller);
  }
  if (!written) co_return make_unexpected(VfsError(std::move(written).error()));
  platform::JoinHandle<Result<void, LLError>> publishing =
      start_publish_owned(*ll_, *written, since, std::move(serial), call.share());
  NOLU_CO_AWAIT_TRY_VOID(join_to_its_end(std::move(publishing)));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<NoluVfs::Created, VfsError>> NoluVfs::create_and_write(std::string path,
                                                                            std::span<const std::uint8_t> data,
                                                                            bool append,
                                                                            PublishSince::Instant since,
                                                                            const CallGuard& call) {
  std::vector<std::string> made;
  auto created = co_await create_and_write_in(std::move(path), data, append, since, made, call);
  if (created) co_return created;
  // Deepest first; one that holds anything (another task's file, say)
  // stays, as does every one above it.
  for (auto dir = made.rbegin(); dir != made.rend(); ++dir) {
    if (!co_await remove_entry(*dir, true, call)) break;
  }
  co_return created;
}

platform::Task<Result<NoluVfs::Created, VfsError>> NoluVfs::create_and_write_in(std::string path,
                                                                               std::span<const std::uint8_t> data,
                                                                               bool append,
                                                                               PublishSince::Instant since,
                                                                               std::vector<std::string>& made_dirs,
                                                                               const CallGuard& call) {
  // The parents, the parent's walk and the create, again while another
  // writer's change resets the repository's presentation under them (the
  // reset drops directories made here, and detaches what the walk found).
  std::optional<VfsParent> parent;
  std::string name;
  std::optional<CreatedFile> created;
  for (int attempt = 1; !created; ++attempt) {
    std::optional<VfsError> failed;
    {
      const LexicalSplit split = NOLU_CO_TRY(split_parent(path));
      NOLU_CO_TRY_VOID(check_new_name(split.name));
      if (!split.parent.empty()) {
        auto made = co_await mkdir_recursive(std::string(split.parent), &made_dirs, &call);
        if (!made) failed = std::move(made).error();
      }
    }
    // Made just now, a parent that is not found was taken by a reset.
    const bool parents_made = !failed;
    if (!failed) {
      auto found = co_await lookup_parent(path, {&call, kClaimChange});
      if (found) {
        parent.emplace(std::move(*found));
        name = parent->name;
        // No buffered content of its own: the file reaches the service
        // only with the write below.
        auto made = co_await ll_->create(parent->addr, std::move(parent->name), 0644, CreatedContent::ByCreator);
        if (made) {
          created.emplace(std::move(*made));
          continue;
        }
        if (is_name_taken(made.error())) {
          // Made by another task (or writer) since our walk: a file goes
          // on as an existing one; anything else (a dangling link, a
          // directory) stays refused, in the path's own words. Gone again
          // by now (a reset presented its removal), the name is made again.
          auto fresh = co_await lookup_path(path, {&call, kClaimChange});
          if (fresh && fresh->attrs.kind == INodeType::File) co_return Created::Collided;
          auto here = co_await lookup_path_nofollow(path, {&call, kClaimChange});
          if (!here && here.error().is<VfsError::NotFound>()) {
            failed = VfsError(LLError::Stale{parent->attrs.ino});
          } else {
            failed = VfsError::AlreadyExists{path};
          }
        } else {
          failed = VfsError(std::move(made).error());
        }
      } else {
        failed = std::move(found).error();
      }
    }
    if (!taken_by_a_reset(*failed, parents_made)) co_return make_unexpected(std::move(*failed));
    // Overtaken every time: the specified answer for a write another
    // writer's change overtook, never a not-found for what it makes.
    if (attempt == kCreateAttempts) co_return make_unexpected(VfsError(LLError::StaleWrite{}));
  }
  CreatedUntilWritten made(*ll_, file_locks_, parent->addr, name, created->addr, call);
  // Another task may have found the new file and appended to it since the
  // create: an append lands after those bytes, a write replaces them.
  platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, created->attrs.ino);
  Result<WrittenBytes, LLError> written = make_unexpected(LLError::Stale{created->attrs.ino});
  if (append) {
    auto attrs = co_await ll_->getattr(created->addr);
    if (attrs) {
      written = co_await ll_->write_with_wal_key(created->addr, attrs->size, data, WalOwner::Caller);
    } else {
      written = make_unexpected(std::move(attrs).error());
    }
  } else {
    written = co_await ll_->replace(created->addr, data, WalOwner::Caller);
  }
  if (!written) {
    co_await made.take_back(std::move(serial));
    co_return make_unexpected(VfsError(std::move(written).error()));
  }
  platform::JoinHandle<Result<void, LLError>> publishing =
      made.publish(*written, since, std::move(serial), call.share());
  NOLU_CO_AWAIT_TRY_VOID(join_to_its_end(std::move(publishing)));
  co_return Created::Written;
}

platform::Task<Result<void, VfsError>> NoluVfs::write_path(std::string path, std::span<const std::uint8_t> data,
                                                           bool append, CallGuard call) {
  if (!call.ready()) co_await call.turn();
  const PublishSince::Instant since = std::chrono::steady_clock::now();
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  // Another task made the file first: it is then written as an existing
  // file; gone again by then (removed, moved away), it is made again. Each
  // round counts as an attempt after the first collision.
  bool collided = false;
  for (int attempt = 1;; ++attempt) {
    Result<void, VfsError> done;
    auto found = co_await lookup_path(path, {&call, kClaimChange});
    if (found) {
      if (found->attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
      // Appending nothing to a file the service holds changes nothing; one
      // another task is making is published (its maker may yet fail), so
      // that success leaves the file at the service.
      if (append && data.empty() && !ll_->never_published(found->addr)) co_return Result<void, VfsError>{};
      done = co_await write_file_once(*found, data, append, since, call);
    } else {
      if (!found.error().is<VfsError::NotFound>()) co_return make_unexpected(std::move(found).error());
      auto created = co_await create_and_write(path, data, append, since, call);
      if (created && *created == Created::Collided) {
        if (!std::exchange(collided, true)) --attempt;
        if (attempt == kWriteAttempts) co_return make_unexpected(VfsError(LLError::StaleWrite{}));
        continue;
      }
      if (!created) done = make_unexpected(std::move(created).error());
    }
    // Taken by a reset before anything was sent: nothing of this attempt
    // is left, here or at the service, and the path is walked again.
    if (done || !is_stale(done.error())) co_return done;
    if (attempt == kWriteAttempts) co_return make_unexpected(VfsError(LLError::StaleWrite{}));
  }
}

// ---- content too large ------------------------------------------------------

struct NoluVfs::SizeRefusal {
  RepoLocation location;
  sdk::VcsError error;
};

std::optional<NoluVfs::SizeRefusal> NoluVfs::known_size_refusal(std::string_view path, std::uint64_t size,
                                                                bool* unknown) const {
  auto not_known = [&] {
    if (unknown != nullptr) *unknown = true;
    return std::nullopt;
  };
  if (unknown != nullptr) *unknown = false;
  std::vector<std::string> components;
  {
    auto parts = normalize_components(path);
    if (!parts) return std::nullopt;
    components.assign(parts->begin(), parts->end());
  }
  std::optional<RepoLocation> location = presented_location(components);
  if (!location || location->path.empty()) return std::nullopt;
  auto entry = ll_->data()->repo_entry(location->org, location->repo);
  if (!entry) return not_known();
  const std::optional<vcs::GetApplyOpsPolicyResponse> policy = entry->client->known_apply_ops_policy();
  if (!policy) return not_known();
  Result<void, sdk::VcsError> checked = sdk::VcsClient::check_inline_content(*policy, size);
  if (checked) return std::nullopt;
  // Only content bound for the service has a limit: a file the ignore
  // rules keep local, or one presented locally already, takes any size.
  // The rules are known once every directory down to the file's was
  // probed (a walk through it probes it); until then nothing is known.
  const NoluData& data = *ll_->data();
  const RepositoryRef key = data.keys().repository_key(location->org, location->repo);
  const std::string_view in_repo = location->path;
  for (std::size_t end = 0; end != std::string_view::npos; end = in_repo.find('/', end + 1)) {
    if (!data.ignore_files_probed(key, in_repo.substr(0, end))) return not_known();
  }
  if (data.is_ignored(key, in_repo, false) || ll_->path_has_local_state(components, *location)) return std::nullopt;
  return SizeRefusal{std::move(*location), std::move(checked).error()};
}

NoluVfs::SizeVerdict NoluVfs::size_verdict(std::string_view path, std::uint64_t size) const {
  bool unknown = false;
  if (known_size_refusal(path, size, &unknown)) return SizeVerdict::Refused;
  return unknown ? SizeVerdict::Unknown : SizeVerdict::Accepted;
}

platform::Task<void> NoluVfs::learn_size_limits(std::string path) {
  // The walk reaches the repository (making its entry) and probes the
  // ignore rules of every directory it passes; a missing file is walked to
  // all the same.
  static_cast<void>(co_await lookup_path(path));
  std::vector<std::string> components;
  if (auto parts = normalize_components(path)) components.assign(parts->begin(), parts->end());
  std::optional<RepoLocation> location = presented_location(components);
  if (!location) co_return;
  auto entry = ll_->data()->repo_entry(location->org, location->repo);
  if (!entry) co_return;
  static_cast<void>(co_await entry->client->apply_ops_policy());
}

platform::Task<Result<void, VfsError>> NoluVfs::refuse_too_large(std::string path, std::uint64_t size, bool append) {
  std::string_view op = "create_file";
  auto found = co_await lookup_path(path);
  if (found) {
    if (found->attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
    const std::uint64_t grown = std::numeric_limits<std::uint64_t>::max() - found->attrs.size < size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : found->attrs.size + size;
    NOLU_CO_TRY_VOID(ll_->refusal_for_size(found->addr, append ? grown : size));
    op = "modify_file";
  } else if (!found.error().is<VfsError::NotFound>()) {
    co_return make_unexpected(std::move(found).error());
  }
  std::optional<SizeRefusal> refusal = known_size_refusal(path, size);
  if (!refusal) {
    co_return make_unexpected(VfsError(LLError::internal("content refused for its size meets no limit")));
  }
  Result<void, sdk::VcsError> refused = make_unexpected(std::move(refusal->error));
  co_return make_unexpected(
      VfsError(LLError(context_vcs(std::move(refused), op, std::move(refusal->location.path)).error())));
}

platform::Task<Result<void, VfsError>> NoluVfs::write_bytes(std::string path, std::span<const std::uint8_t> data) {
  CallGuard call = place({{path, kClaimChange, true}});
  return write_path(std::move(path), data, false, std::move(call));
}

platform::Task<Result<void, VfsError>> NoluVfs::append_bytes(std::string path, std::span<const std::uint8_t> data) {
  CallGuard call = place({{path, kClaimChange, true}});
  return write_path(std::move(path), data, true, std::move(call));
}

}  // namespace nolu::core
