/*
 * Serves the write-back buffer's calls by turning a file key into reads of the inode store or into
 * calls of two installed functions, one reading stored content and one publishing it. Loads and
 * version queries first lock both weak references, then check that the key is current, and check
 * again once stored state has been read. Publishing goes straight to its function without those
 * checks here. The remaining methods classify an error, put a size back or hand out an inode
 * reference.
 */
#include "nolu_ll/wal.hpp"

#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/nolu_ll.hpp"
#include "nolu_ll/publication.hpp"

namespace nolu::core {

Result<NoluWalBackend::Reached, LLError> NoluWalBackend::reach(platform::SourceLoc loc) const {
  Reached reached{inodes_.lock(), publications_.lock()};
  // Both locks must succeed: a layer half torn down counts as gone, so callers never meet a null
  // pointer in the result.
  if (!reached.inodes || !reached.publications) {
    return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call", loc));
  }
  return reached;
}

platform::Task<Result<WalLoaded<vcs::BlobOid>, LLError>> NoluWalBackend::load(const FileWalKey& key) const {
  // A coroutine stores only the reference of a reference parameter, so the copy keeps the key
  // usable after a suspension.
  const FileWalKey k = key;
  const Reached layer = NOLU_CO_TRY(reach());
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  // An empty optional means no inode entry, which is an error, while Kind::Empty is an entry with
  // nothing stored behind it.
  auto backing_kind = layer.inodes->itable.read(k.addr, [](const InoEntry* e) -> std::optional<Backing::Kind> {
    if (e == nullptr) return std::nullopt;
    return e->backing.kind();
  });
  if (!backing_kind) co_return make_unexpected(LLError::missing_active_inode());
  WalLoaded<vcs::BlobOid> loaded;
  if (*backing_kind == Backing::Kind::Empty) {
    if (auto target = layer.inodes->symlink_targets.get(k.addr)) loaded.content = target->to_vector();
    co_return loaded;
  }
  // Checked before the read so that what cannot be buffered fails without
  // a fetch.
  NOLU_CO_TRY_VOID(layer.inodes->stored_oid(k.addr));
  // Calling an empty std::function would throw, so its absence is reported as an ordinary error.
  if (!read_content_) co_return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call"));
  NOLU_CO_AWAIT_TRY(std::optional<vcs::Bytes> content, read_content_(k.addr));
  // The file may have changed while the read was suspended; content read for a stale key is
  // dropped here.
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  // Taken again after the read: the read may have turned the file into a
  // conflict, whose content is its rendering and whose version is the
  // all-zero id; the blob id read before would make the entry claim the
  // rendering is that blob's content.
  loaded.version = NOLU_CO_TRY(layer.inodes->stored_oid(k.addr));
  if (content) loaded.content = std::move(*content);
  co_return loaded;
}

platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::current_version(const FileWalKey& key) const {
  const FileWalKey k = key;
  const Reached layer = NOLU_CO_TRY(reach());
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  // A missing entry gives false, so it goes on to stored_oid rather than passing for an
  // unpublished file.
  const bool unpublished = layer.inodes->itable.read(
      k.addr, [](const InoEntry* e) { return e != nullptr && e->backing.kind() == Backing::Kind::Empty; });
  vcs::BlobOid version{};
  if (!unpublished) version = NOLU_CO_TRY(layer.inodes->stored_oid(k.addr));
  // Repeated because the kind and the id come from separate reads, between which the key may go
  // stale.
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  co_return version;
}

platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::flush(const FileWalKey& key,
                                                                   std::span<const std::uint8_t> content) const {
  const FileWalKey k = key;
  if (!flush_content_) co_return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call"));
  co_return co_await flush_content_(k, content, PublishAttempts::Retried);
}

platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::flush_once(const FileWalKey& key,
                                                                        std::span<const std::uint8_t> content) const {
  const FileWalKey k = key;
  if (!flush_content_) co_return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call"));
  co_return co_await flush_content_(k, content, PublishAttempts::One);
}

bool NoluWalBackend::refuses(const LLError& error) const noexcept {
  // An error of another kind, such as the internal fault for a dropped layer, gives null and so
  // never counts as a refusal.
  const DataError* data = error.get<LLError::Data>();
  return data != nullptr && is_refused_write(*data);
}

void NoluWalBackend::restored(const FileWalKey& key, std::uint64_t length) const {
  const std::shared_ptr<InodeStore> inodes = inodes_.lock();
  if (!inodes) return;
  inodes->itable.modify(key.addr, [&](InoEntry& e) {
    // The inode number alone is not enough: a key of incarnation 7 must not resize an entry now at
    // incarnation 8.
    if (!e.detached && e.incarnation_id == key.incarnation) e.attrs.size = length;
  });
}

// A default-constructed backend will do, since refuses looks at the error alone and touches no
// member.
bool refused_for_good(const LLError& error) noexcept { return NoluWalBackend{}.refuses(error); }

LLError wal_error_to_ll(FileWal::Error error) {
  if (const LLError* backend = error.as_backend()) return *backend;
  return LLError(*error.as_fault());
}

ActiveInodeAddr NoluWalBackend::pin(const FileWalKey& key) const { return ActiveInodeAddr::unchecked(key.addr, inodes_); }

}  // namespace nolu::core
