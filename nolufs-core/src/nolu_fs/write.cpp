// Whole-file writes and appends by path.
//
// A replacement sets exactly the new bytes in one layer call, so a failed
// or abandoned write never leaves the file truncated, and no reader sees it
// empty in between. Appends and replacements of one file take its keyed
// mutex from the moment the offset is read until the buffer holds the
// bytes, so two appends never land at the same offset. Once the bytes are
// buffered, their publication runs to its end even without its caller, as
// a move does (to_its_end.hpp): abandoned while the service applies the
// change, the layer would not record what the service then holds, and the
// next write of the file would be refused as stale.
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/to_its_end.hpp"

namespace nolu::core {

namespace {

bool write_is_exists(const LLError& e) {
  const auto* posix = e.get<LLError::Posix>();
  return posix != nullptr && posix->errno_value == EEXIST;
}

bool is_stale(const VfsError& e) {
  const LLError* layer = e.layer_error();
  return layer != nullptr && layer->code() == LLError::Code::Stale;
}

// How often a write making a file goes through parents, walk and create
// while resets take what it made.
constexpr int kCreateAttempts = 3;

// Whether `e`, met while making a file, says a reset of the presentation
// took what the write walked or made: a detached inode, a name gone from
// its directory, and, once the parents were made, a parent not found.
bool taken_by_a_reset(const VfsError& e, bool parents_made) {
  if (parents_made && e.is<VfsError::NotFound>()) return true;
  const LLError* layer = e.layer_error();
  return layer != nullptr && (layer->is<LLError::Stale>() || layer->is<LLError::PathNotFound>());
}

// The file's (or the key's) publication in a task of its own; the inode
// stays referenced by that task until it ends.
// `since`: when the write was called.
[[nodiscard]] platform::Task<Result<void, LLError>> publish_file(NoluLL ll, const ActiveInodeAddr& addr,
                                                                PublishSince::Instant since) {
  ActiveInodeAddr own = ll.reference(addr.addr());
  return join_to_its_end(start_to_its_end(
      [ll = std::move(ll), own = std::move(own), since]() mutable { return ll.flush_file(own, since); }));
}

[[nodiscard]] platform::Task<Result<void, LLError>> publish_key(NoluLL ll, FileWalKey key, PublishSince::Instant since) {
  return join_to_its_end(
      start_to_its_end([ll = std::move(ll), key, since]() mutable { return ll.flush_wal_key(key, since); }));
}

}  // namespace

// A file this write created stands for content that has not arrived yet:
// unless the write lands (dismiss), it is taken back, so a failed write
// leaves no empty file behind for the sweeper to publish. A failure awaits
// `take_back`; a caller that abandons the write leaves it to the
// destructor, which starts it on its own.
class NoluVfs::CreatedUntilWritten {
 public:
  CreatedUntilWritten(NoluLL ll, std::shared_ptr<FileLocks> locks, const ActiveInodeAddr& parent, std::string name,
                      const ActiveInodeAddr& file)
      : ll_(std::move(ll)),
        locks_(std::move(locks)),
        parent_(ll_.reference(parent.addr())),
        name_(std::move(name)),
        file_(ll_.reference(file.addr())) {}
  CreatedUntilWritten(const CreatedUntilWritten&) = delete;
  CreatedUntilWritten& operator=(const CreatedUntilWritten&) = delete;
  ~CreatedUntilWritten() {
    if (armed_) {
      platform::spawn_detached(take_back_created(std::move(ll_), std::move(locks_), std::move(parent_),
                                                          std::move(name_), std::move(file_), {}));
    }
  }

  void dismiss() noexcept { armed_ = false; }
  // `held`: the file's mutex, if the caller holds it.
  [[nodiscard]] platform::Task<void> take_back(platform::KeyedMutexGuard held = {}) {
    armed_ = false;
    return take_back_created(std::move(ll_), std::move(locks_), std::move(parent_), std::move(name_),
                                      std::move(file_), std::move(held));
  }

 private:
  NoluLL ll_;
  std::shared_ptr<FileLocks> locks_;
  ActiveInodeAddr parent_;
  std::string name_;
  ActiveInodeAddr file_;
  bool armed_ = true;
};

platform::Task<void> NoluVfs::take_back_created(NoluLL ll, std::shared_ptr<FileLocks> locks, ActiveInodeAddr parent,
                                                std::string name, ActiveInodeAddr file, platform::KeyedMutexGuard held) {
  if (!held) held = co_await platform::lock_weak_keyed_mutex(*locks, file.addr());
  if (held.mutex()->waiting() != 0) co_return;
  auto attrs = co_await ll.getattr(file);
  if (!attrs || attrs->size != 0) co_return;
  auto named = co_await ll.lookup(parent, name);
  if (!named || named->addr.addr() != file.addr()) co_return;
  (void)co_await ll.unlink(parent, std::move(name));
}

platform::Task<Result<void, VfsError>> NoluVfs::replace_existing(const VfsEntry& file,
                                                                 std::span<const std::uint8_t> data,
                                                                 PublishSince::Instant since) {
  {
    const platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, file.attrs.ino);
    NOLU_CO_AWAIT_TRY_VOID(ll_->replace(file.addr, data));
  }
  NOLU_CO_AWAIT_TRY_VOID(publish_file(*ll_, file.addr, since));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<NoluVfs::Created, VfsError>> NoluVfs::create_and_write(std::string path,
                                                                            std::span<const std::uint8_t> data,
                                                                            bool append,
                                                                            PublishSince::Instant since) {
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
        auto made = co_await mkdir_recursive(std::string(split.parent));
        if (!made) failed = std::move(made).error();
      }
    }
    // Made just now, a parent that is not found was taken by a reset.
    const bool parents_made = !failed;
    if (!failed) {
      auto found = co_await lookup_parent(path);
      if (found) {
        parent.emplace(std::move(*found));
        name = parent->name;
        auto made = co_await ll_->create(parent->addr, std::move(parent->name), 0644);
        if (made) {
          created.emplace(std::move(*made));
          continue;
        }
        if (write_is_exists(made.error())) {
          // Made by another task since our walk: a file goes on as an
          // existing one; anything else (a dangling link, a directory)
          // stays refused.
          auto fresh = co_await lookup_path(path);
          if (fresh && fresh->attrs.kind == INodeType::File) co_return Created::Collided;
        }
        failed = VfsError(std::move(made).error());
      } else {
        failed = std::move(found).error();
      }
    }
    if (!taken_by_a_reset(*failed, parents_made)) co_return make_unexpected(std::move(*failed));
    // Overtaken every time: the specified answer for a write another
    // writer's change overtook, never a not-found for what it makes.
    if (attempt == kCreateAttempts) {
      if (is_stale(*failed)) co_return make_unexpected(std::move(*failed));
      co_return make_unexpected(VfsError(LLError::StaleWrite{}));
    }
  }
  CreatedUntilWritten made(*ll_, file_locks_, parent->addr, name, created->addr);
  if (!data.empty()) {
    // Another task may have found the new file and appended to it since
    // the create: an append lands after those bytes, a write replaces them.
    platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, created->attrs.ino);
    Result<void, LLError> written;
    if (append) {
      auto attrs = co_await ll_->getattr(created->addr);
      if (attrs) {
        auto appended = co_await ll_->write_with_wal_key(created->addr, attrs->size, data);
        if (!appended) written = make_unexpected(std::move(appended).error());
      } else {
        written = make_unexpected(std::move(attrs).error());
      }
    } else {
      auto replaced = co_await ll_->replace(created->addr, data);
      if (!replaced) written = make_unexpected(std::move(replaced).error());
    }
    if (!written) {
      co_await made.take_back(std::move(serial));
      co_return make_unexpected(VfsError(std::move(written).error()));
    }
  }
  auto published = co_await publish_file(*ll_, created->addr, since);
  if (!published) {
    // Refused for good, the bytes were taken back out of the file, which
    // goes too. Any other failure leaves them buffered for a later try.
    if (refused_for_good(published.error())) {
      co_await made.take_back();
    } else {
      made.dismiss();
    }
    co_return make_unexpected(VfsError(std::move(published).error()));
  }
  made.dismiss();
  co_return Created::Written;
}

platform::Task<Result<void, VfsError>> NoluVfs::write_bytes(std::string path, std::span<const std::uint8_t> data) {
  const PublishSince::Instant since = std::chrono::steady_clock::now();
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  // Each at most once: the path walked again after a replacement or a
  // creation found the file gone (another writer's change reset its
  // presentation, or a failed write took back the file it made: the whole
  // content goes to what the path is now), and after another task made the
  // file first.
  bool rewalked = false;
  bool collided = false;
  for (;;) {
    auto found = co_await lookup_path(path);
    if (found) {
      if (found->attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
      auto replaced = co_await replace_existing(*found, data, since);
      if (replaced || rewalked || !is_stale(replaced.error())) co_return replaced;
      rewalked = true;
      continue;
    }
    if (!found.error().is<VfsError::NotFound>() || collided) co_return make_unexpected(std::move(found).error());
    auto created = co_await create_and_write(path, data, false, since);
    if (!created) {
      if (rewalked || !is_stale(created.error())) co_return make_unexpected(std::move(created).error());
      rewalked = true;
      continue;
    }
    if (*created == Created::Written) co_return Result<void, VfsError>{};
    collided = true;
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::append_bytes(std::string path, std::span<const std::uint8_t> data) {
  const PublishSince::Instant since = std::chrono::steady_clock::now();
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  bool created_elsewhere = false;
  for (int attempt = 0;; ++attempt) {
    auto found = co_await lookup_path(path);
    if (!found) {
      if (!found.error().is<VfsError::NotFound>() || created_elsewhere) co_return make_unexpected(std::move(found).error());
      NOLU_CO_AWAIT_TRY(const Created created, create_and_write(path, data, true, since));
      if (created == Created::Written) co_return Result<void, VfsError>{};
      // Another task made the file: append to it, once.
      created_elsewhere = true;
      attempt = -1;
      continue;
    }
    if (found->attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
    if (data.empty()) co_return Result<void, VfsError>{};
    Result<WrittenBytes, LLError> written = make_unexpected(LLError::StaleWrite{});
    {
      const platform::KeyedMutexGuard serial =
          co_await platform::lock_weak_keyed_mutex(*file_locks_, found->attrs.ino);
      // The size now, under the mutex: buffered bytes of earlier appends
      // included.
      NOLU_CO_AWAIT_TRY(const INode attrs, ll_->getattr(found->addr));
      written = co_await ll_->write_with_wal_key(found->addr, attrs.size, data);
    }
    if (!written) {
      if (attempt == 0 && written.error().is<LLError::Stale>()) continue;
      co_return make_unexpected(std::move(written).error());
    }
    auto flushed = co_await publish_key(*ll_, written->key, since);
    if (flushed || attempt != 0 || !flushed.error().is<LLError::Stale>()) {
      if (!flushed) co_return make_unexpected(std::move(flushed).error());
      co_return Result<void, VfsError>{};
    }
    // Stale once: flush the same key again while it still names the file,
    // else write the bytes again at what a fresh lookup reports.
    if (ll_->wal_key_is_current(written->key)) {
      NOLU_CO_AWAIT_TRY_VOID(publish_key(*ll_, written->key, since));
      co_return Result<void, VfsError>{};
    }
  }
}

}  // namespace nolu::core
