#include "nolu_ll/wal.hpp"

#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

Result<NoluLL, LLError> NoluWalBackend::fs(platform::SourceLoc loc) const {
  std::shared_ptr<NoluLLInner> layer = layer_.lock();
  if (!layer) return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call", loc));
  return NoluLL(std::move(layer));
}

// Takes the file's incarnation lock through read_full_blob (a conflict
// upgrade, a rendering's publication): never call it holding that lock.
platform::Task<Result<WalLoaded<vcs::BlobOid>, LLError>> NoluWalBackend::load(const FileWalKey& key) const {
  const FileWalKey k = key;
  NoluLL fs_layer = NOLU_CO_TRY(fs());
  NOLU_CO_TRY_VOID(fs_layer.ensure_wal_key_current(k));
  const NoluLLInner& layer = *fs_layer.inner();
  auto backing_kind = layer.itable.read(k.addr, [](const InoEntry* e) -> std::optional<Backing::Kind> {
    if (e == nullptr) return std::nullopt;
    return e->backing.kind();
  });
  if (!backing_kind) co_return make_unexpected(LLError::missing_active_inode());
  WalLoaded<vcs::BlobOid> loaded;
  if (*backing_kind == Backing::Kind::Empty) {
    if (auto target = layer.symlink_targets.get(k.addr)) loaded.content = target->to_vector();
    co_return loaded;
  }
  // Checked before the read so that what cannot be buffered fails without
  // a fetch.
  NOLU_CO_TRY_VOID(fs_layer.stored_oid(k.addr));
  NOLU_CO_AWAIT_TRY(std::optional<vcs::Bytes> content, fs_layer.read_full_blob(k.addr));
  NOLU_CO_TRY_VOID(fs_layer.ensure_wal_key_current(k));
  // Taken again after the read: the read may have turned the file into a
  // conflict, whose content is its rendering and whose version is the
  // all-zero id; the blob id read before would make the entry claim the
  // rendering is that blob's content.
  loaded.version = NOLU_CO_TRY(fs_layer.stored_oid(k.addr));
  if (content) loaded.content = std::move(*content);
  co_return loaded;
}

// Never contacts the service.
platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::current_version(const FileWalKey& key) const {
  const FileWalKey k = key;
  NoluLL fs_layer = NOLU_CO_TRY(fs());
  NOLU_CO_TRY_VOID(fs_layer.ensure_wal_key_current(k));
  const bool unpublished = fs_layer.inner()->itable.read(
      k.addr, [](const InoEntry* e) { return e != nullptr && e->backing.kind() == Backing::Kind::Empty; });
  vcs::BlobOid version{};
  if (!unpublished) version = NOLU_CO_TRY(fs_layer.stored_oid(k.addr));
  NOLU_CO_TRY_VOID(fs_layer.ensure_wal_key_current(k));
  co_return version;
}

platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::flush(const FileWalKey& key,
                                                                   std::span<const std::uint8_t> content) const {
  (void)key;
  (void)content;
  NOLU_CO_TRY(fs());
  co_return make_unexpected(LLError::Unsupported{"publishing the write-back buffer"});
}

ActiveInodeAddr NoluWalBackend::pin(const FileWalKey& key) const { return ActiveInodeAddr::unchecked(key.addr, layer_); }

}  // namespace nolu::core
