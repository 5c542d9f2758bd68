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

// The file's (or the key's) publication in a task of its own; the inode
// stays referenced by that task until it ends.
[[nodiscard]] platform::Task<Result<void, LLError>> publish_file(NoluLL ll, const ActiveInodeAddr& addr) {
  ActiveInodeAddr own = ll.reference(addr.addr());
  return join_to_its_end(
      start_to_its_end([ll = std::move(ll), own = std::move(own)]() mutable { return ll.flush_file(own); }));
}

[[nodiscard]] platform::Task<Result<void, LLError>> publish_key(NoluLL ll, FileWalKey key) {
  return join_to_its_end(start_to_its_end([ll = std::move(ll), key]() mutable { return ll.flush_wal_key(key); }));
}

// Removes the file a write created, `file` named `name` in `parent`, while
// it is still that file and still empty: bytes another task wrote to it
// since stay. Never fails (what it cannot do, it leaves).
platform::Task<void> take_back_created(NoluLL ll, ActiveInodeAddr parent, std::string name, ActiveInodeAddr file) {
  auto attrs = co_await ll.getattr(file);
  if (!attrs || attrs->size != 0) co_return;
  auto named = co_await ll.lookup(parent, name);
  if (!named || named->addr.addr() != file.addr()) co_return;
  (void)co_await ll.unlink(parent, std::move(name));
}

// A file this write created stands for content that has not arrived yet:
// unless the write lands (dismiss), it is taken back, so a failed write
// leaves no empty file behind for the sweeper to publish. A failure awaits
// `take_back`; a caller that abandons the write leaves it to the
// destructor, which starts it on its own.
class CreatedUntilWritten {
 public:
  CreatedUntilWritten(NoluLL ll, const ActiveInodeAddr& parent, std::string name, const ActiveInodeAddr& file)
      : ll_(std::move(ll)),
        parent_(ll_.reference(parent.addr())),
        name_(std::move(name)),
        file_(ll_.reference(file.addr())) {}
  CreatedUntilWritten(const CreatedUntilWritten&) = delete;
  CreatedUntilWritten& operator=(const CreatedUntilWritten&) = delete;
  ~CreatedUntilWritten() {
    if (armed_) platform::spawn_detached(take_back_created(std::move(ll_), std::move(parent_), std::move(name_), std::move(file_)));
  }

  void dismiss() noexcept { armed_ = false; }
  [[nodiscard]] platform::Task<void> take_back() {
    armed_ = false;
    return take_back_created(std::move(ll_), std::move(parent_), std::move(name_), std::move(file_));
  }

 private:
  NoluLL ll_;
  ActiveInodeAddr parent_;
  std::string name_;
  ActiveInodeAddr file_;
  bool armed_ = true;
};

}  // namespace

platform::Task<Result<void, VfsError>> NoluVfs::replace_existing(const VfsEntry& file,
                                                                 std::span<const std::uint8_t> data) {
  {
    const platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, file.attrs.ino);
    NOLU_CO_AWAIT_TRY_VOID(ll_->replace(file.addr, data));
  }
  if (data.empty()) co_return Result<void, VfsError>{};
  NOLU_CO_AWAIT_TRY_VOID(publish_file(*ll_, file.addr));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<NoluVfs::Created, VfsError>> NoluVfs::create_and_write(std::string path,
                                                                            std::span<const std::uint8_t> data,
                                                                            bool append) {
  {
    const LexicalSplit split = NOLU_CO_TRY(split_parent(path));
    if (!split.parent.empty()) NOLU_CO_AWAIT_TRY_VOID(mkdir_recursive(std::string(split.parent)));
  }
  NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(path));
  const std::string name = parent.name;
  auto created = co_await ll_->create(parent.addr, std::move(parent.name), 0644);
  if (!created) {
    if (write_is_exists(created.error())) {
      // Made by another task since our walk: a file goes on as an existing
      // one; anything else (a dangling link, a directory) stays refused.
      auto fresh = co_await lookup_path(path);
      if (fresh && fresh->attrs.kind == INodeType::File) co_return Created::Collided;
    }
    co_return make_unexpected(VfsError(std::move(created).error()));
  }
  if (data.empty()) co_return Created::Written;
  {
    CreatedUntilWritten made(*ll_, parent.addr, name, created->addr);
    // Another task may have found the new file and appended to it since
    // the create: an append lands after those bytes, a write replaces them.
    const platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, created->attrs.ino);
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
      co_await made.take_back();
      co_return make_unexpected(VfsError(std::move(written).error()));
    }
    made.dismiss();
  }
  NOLU_CO_AWAIT_TRY_VOID(publish_file(*ll_, created->addr));
  co_return Created::Written;
}

platform::Task<Result<void, VfsError>> NoluVfs::write_bytes(std::string path, std::span<const std::uint8_t> data) {
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  for (int attempt = 0;; ++attempt) {
    auto found = co_await lookup_path(path);
    if (found) {
      if (found->attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
      co_return co_await replace_existing(*found, data);
    }
    if (!found.error().is<VfsError::NotFound>() || attempt > 0) co_return make_unexpected(std::move(found).error());
    NOLU_CO_AWAIT_TRY(const Created created, create_and_write(path, data, false));
    if (created == Created::Written) co_return Result<void, VfsError>{};
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::append_bytes(std::string path, std::span<const std::uint8_t> data) {
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  bool created_elsewhere = false;
  for (int attempt = 0;; ++attempt) {
    auto found = co_await lookup_path(path);
    if (!found) {
      if (!found.error().is<VfsError::NotFound>() || created_elsewhere) co_return make_unexpected(std::move(found).error());
      NOLU_CO_AWAIT_TRY(const Created created, create_and_write(path, data, true));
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
    auto flushed = co_await publish_key(*ll_, written->key);
    if (flushed || attempt != 0 || !flushed.error().is<LLError::Stale>()) {
      if (!flushed) co_return make_unexpected(std::move(flushed).error());
      co_return Result<void, VfsError>{};
    }
    // Stale once: flush the same key again while it still names the file,
    // else write the bytes again at what a fresh lookup reports.
    if (ll_->wal_key_is_current(written->key)) {
      NOLU_CO_AWAIT_TRY_VOID(publish_key(*ll_, written->key));
      co_return Result<void, VfsError>{};
    }
  }
}

}  // namespace nolu::core
