// Whole-file writes and appends by path.
//
// A replacement sets exactly the new bytes in one layer call, so a failed
// or abandoned write never leaves the file truncated, and no reader sees it
// empty in between. Appends and replacements of one file take its keyed
// mutex from the moment the offset is read until the buffer holds the
// bytes, so two appends never land at the same offset.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

platform::Task<Result<void, VfsError>> NoluVfs::write_bytes(std::string path, std::span<const std::uint8_t> data) {
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  auto found = co_await lookup_path(path);
  if (!found) co_return make_unexpected(std::move(found).error());
  if (found->attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
  {
    const platform::KeyedMutexGuard serial = co_await platform::lock_weak_keyed_mutex(*file_locks_, found->attrs.ino);
    NOLU_CO_AWAIT_TRY_VOID(ll_->replace(found->addr, data));
  }
  if (data.empty()) co_return Result<void, VfsError>{};
  NOLU_CO_AWAIT_TRY_VOID(ll_->flush_file(found->addr));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<void, VfsError>> NoluVfs::append_bytes(std::string path, std::span<const std::uint8_t> data) {
  NOLU_CO_AWAIT_TRY_VOID(try_hydrate_prefixes(path));
  for (int attempt = 0;; ++attempt) {
    auto found = co_await lookup_path(path);
    if (!found) co_return make_unexpected(std::move(found).error());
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
    auto flushed = co_await ll_->flush_wal_key(written->key);
    if (flushed || attempt != 0 || !flushed.error().is<LLError::Stale>()) {
      if (!flushed) co_return make_unexpected(std::move(flushed).error());
      co_return Result<void, VfsError>{};
    }
    // Stale once: flush the same key again while it still names the file,
    // else write the bytes again at what a fresh lookup reports.
    if (ll_->wal_key_is_current(written->key)) {
      NOLU_CO_AWAIT_TRY_VOID(ll_->flush_wal_key(written->key));
      co_return Result<void, VfsError>{};
    }
  }
}

}  // namespace nolu::core
