#include "nolu_ll/wal.hpp"

#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/publication.hpp"

namespace nolu::core {

Result<NoluWalBackend::Reached, LLError> NoluWalBackend::reach(platform::SourceLoc loc) const {
  Reached reached{inodes_.lock(), publications_.lock()};
  if (!reached.inodes || !reached.publications) {
    return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call", loc));
  }
  return reached;
}

platform::Task<Result<WalLoaded<vcs::BlobOid>, LLError>> NoluWalBackend::load(const FileWalKey& key) const {
  const FileWalKey k = key;
  const Reached layer = NOLU_CO_TRY(reach());
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  auto backing_kind = layer.inodes->itable.read(k.addr, [](const InoEntry* e) -> std::optional<Backing::Kind> {
    if (e == nullptr) return std::nullopt;
    return e->backing.kind();
  });
  if (!backing_kind) co_return make_unexpected(LLError::missing_active_inode());
  if (*backing_kind != Backing::Kind::Empty) {
    co_return make_unexpected(LLError::Unsupported{"loading stored content into the write-back buffer"});
  }
  WalLoaded<vcs::BlobOid> loaded;
  if (auto target = layer.inodes->symlink_targets.get(k.addr)) loaded.content = target->to_vector();
  co_return loaded;
}

platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::current_version(const FileWalKey& key) const {
  const FileWalKey k = key;
  const Reached layer = NOLU_CO_TRY(reach());
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  const bool unpublished = layer.inodes->itable.read(
      k.addr, [](const InoEntry* e) { return e != nullptr && e->backing.kind() == Backing::Kind::Empty; });
  if (!unpublished) {
    co_return make_unexpected(LLError::Unsupported{"versions of stored content in the write-back buffer"});
  }
  NOLU_CO_TRY_VOID(layer.inodes->ensure_wal_key_current(k, *layer.publications));
  co_return vcs::BlobOid{};
}

platform::Task<Result<vcs::BlobOid, LLError>> NoluWalBackend::flush(const FileWalKey& key,
                                                                   std::span<const std::uint8_t> content) const {
  (void)key;
  (void)content;
  NOLU_CO_TRY(reach());
  co_return make_unexpected(LLError::Unsupported{"publishing the write-back buffer"});
}

ActiveInodeAddr NoluWalBackend::pin(const FileWalKey& key) const { return ActiveInodeAddr::unchecked(key.addr, inodes_); }

}  // namespace nolu::core
