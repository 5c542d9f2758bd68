// Making names: create, mkdir and symlink, each inside the mutation frame
// (mutate_frame.hpp). Files and directories are made locally and nothing
// is sent (a tracked file reaches the service at its first flush); a
// tracked link is one operation and its snapshot. A name that is already
// present, in the parent's tree, its local directory or the inode table,
// is refused before anything is made or sent.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/mutate_frame.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

EphemeralKind ephemeral_kind_of(INodeType kind) {
  switch (kind) {
    case INodeType::Directory:
      return EphemeralKind::Dir;
    case INodeType::Symlink:
      return EphemeralKind::Symlink;
    default:
      return EphemeralKind::File;
  }
}

LLError name_exists() { return LLError::Posix{EEXIST}; }

// Under `state`: EEXIST when the parent's tree lists the name, or a local
// node or a live inode of another kind than `kind` holds it (one of the
// same kind is reused).
platform::Task<Result<void, LLError>> ensure_name_free(NoluLL& ll, const MutationFrame& frame, INodeType kind) {
  NOLU_CO_AWAIT_TRY(const bool listed, frame.parent_tree_lists_name());
  if (listed) co_return make_unexpected(name_exists());
  if (std::optional<ChildInode> live = active_child_inode(ll, frame.parent(), frame.name());
      live && live->attrs.kind != kind) {
    co_return make_unexpected(name_exists());
  }
  const ActiveEphemeralId dir = ephemeral(ll).resolve_path(frame.org(), frame.repo(), frame.parent_path());
  if (std::optional<EphemeralEntry> local = dir ? EphemeralHeap::find_child(dir, frame.name()) : std::nullopt;
      local && EphemeralHeap::meta(local->node).kind != ephemeral_kind_of(kind)) {
    co_return make_unexpected(name_exists());
  }
  co_return Result<void, LLError>{};
}

// Links `node` under the name in the parent's local directory (its own
// node for a local directory, else the chain mirroring its path, made as
// needed) unless a node has the name; returns the node linked there. A
// failed link is logged at error level as `failure` and is ENOTDIR: the
// node would be reachable by no path. A node of another kind is EEXIST.
Result<ActiveEphemeralId, LLError> link_local(NoluLL& ll, const MutationFrame& frame, ActiveEphemeralId node,
                                              std::string_view failure) {
  std::optional<ActiveEphemeralId> dir = get_ephemeral_dir_id(ll, frame.parent());
  if (!dir) dir = NOLU_TRY(ensure_ephemeral_parent_dir(ll, frame.org(), frame.repo(), frame.parent_path()));
  const EphemeralKind kind = EphemeralHeap::meta(node).kind;
  auto linked = EphemeralHeap::add_child_if_absent(*dir, frame.name(), std::move(node));
  if (!linked) {
    NOLU_ERROR(kLLMutateTarget, std::string(failure), log::field("e", linked.error().debug_string()));
    return make_unexpected(LLError::Posix{ENOTDIR});
  }
  if (EphemeralHeap::meta(*linked).kind != kind) return make_unexpected(name_exists());
  return std::move(*linked);
}

// Files the new inode of the name (its number kept by the name index, else
// a new one) unless that number has an entry, which is kept when it is of
// the same kind (else EEXIST); returns a counted reference and the
// attributes the table holds. `attrs` gives size, bits and kind.
Result<FoundChild, LLError> enter_inode(NoluLL& ll, const MutationFrame& frame, INode attrs, Backing backing) {
  NoluLLInner& inner = layer_state(ll);
  const WallTime now = std::chrono::system_clock::now();
  auto [ino, shared_name] = inner.names.allocate_or_reuse_named(frame.parent(), frame.name());
  const std::optional<Ino> origin = NOLU_TRY(origin_structure_of(ll, frame.parent()));
  attrs.parent = frame.parent();
  attrs.crtime = now;
  attrs.mtime = now;
  attrs.ino = ino;
  attrs.uid = inner.config.uid;
  attrs.gid = inner.config.gid;
  InoEntry made = InoEntry::new_with_repo(ino, std::move(shared_name), attrs, std::move(backing), origin,
                                          inner.data->keys().is_repo_readonly(frame.org(), frame.repo()),
                                          intern_repo_id(ll, frame.org(), frame.repo()));
  const INode held = inner.inodes.insert_child(std::move(made), InodeStore::CountFor::Held).attrs;
  ActiveInodeAddr counted = ActiveInodeAddr::adopt(ino, inner.inodes);
  if (held.kind != attrs.kind) return make_unexpected(name_exists());
  return FoundChild{std::move(counted), held};
}

std::vector<log::Field> name_mode_and_parent(const std::string& name, std::uint32_t mode, Ino parent) {
  return {log::field("name", name), log::field("mode", mode), log::field("parent_ino", parent)};
}

platform::Task<Result<CreatedFile, LLError>> create_body(NoluLL& ll, const ActiveInodeAddr& parent, std::string name,
                                                         std::uint32_t mode, CreatedContent content) {
  MutationFrame frame(ll);
  NOLU_CO_AWAIT_TRY_VOID(frame.enter_child(parent.addr(), std::move(name)));
  NOLU_CO_AWAIT_TRY(const bool ignored, frame.classify(parent, false));
  if (!ignored) NOLU_CO_TRY_VOID(frame.ensure_writable());
  const std::uint16_t perm = (mode & 0111) != 0 ? 0755 : 0644;
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
  NOLU_CO_AWAIT_TRY_VOID(ensure_name_free(ll, frame, INodeType::File));

  auto node = ephemeral(ll).create_file({}, perm);
  if (!node) co_return make_unexpected(LLError::from_ephemeral_heap(node.error()));
  // A tracked file's node is only a placeholder listing the name until the
  // file is published.
  ActiveEphemeralId child = NOLU_CO_TRY(link_local(
      ll, frame, std::move(*node), ignored ? "failed to add ephemeral child" : "failed to add pending VCS child"));
  Backing backing = ignored ? Backing::local(std::move(child)) : Backing::empty();
  INode attrs;
  attrs.perm = perm;
  attrs.kind = INodeType::File;
  FoundChild found = NOLU_CO_TRY(enter_inode(ll, frame, attrs, std::move(backing)));

  if (!ignored && content == CreatedContent::Buffered) {
    // An empty dirty entry: the file reaches the service at its first
    // flush, whatever is written before.
    const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, found.addr.addr()));
    auto written = co_await file_wal(ll)->write(key, 0, std::span<const std::uint8_t>{});
    if (!written) co_return make_unexpected(wal_error_to_ll(std::move(written).error()));
  }
  touch_mtime(ll, frame.parent());
  NOLU_CO_AWAIT_TRY(ActiveFileHandle handle, capture_file_handle(ll, found.addr));
  co_return CreatedFile{found.attrs, std::move(found.addr), std::move(handle)};
}

platform::Task<Result<FoundChild, LLError>> mkdir_body(NoluLL& ll, const ActiveInodeAddr& parent, std::string name,
                                                       std::uint32_t mode) {
  MutationFrame frame(ll);
  NOLU_CO_AWAIT_TRY_VOID(frame.enter_child(parent.addr(), std::move(name)));
  NOLU_CO_AWAIT_TRY(const bool ignored, frame.classify(parent, true));
  if (!ignored) NOLU_CO_TRY_VOID(frame.ensure_writable());
  const auto perm = static_cast<std::uint16_t>(mode & 07777);
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
  NOLU_CO_AWAIT_TRY_VOID(ensure_name_free(ll, frame, INodeType::Directory));

  // A tracked directory's node keeps the name and its local children
  // visible; directories are never sent.
  ActiveEphemeralId child =
      NOLU_CO_TRY(link_local(ll, frame, EphemeralHeap::create_dir(perm), "failed to add ephemeral dir"));
  Backing backing = ignored ? Backing::local(std::move(child)) : Backing::empty();
  INode attrs;
  attrs.perm = perm;
  attrs.kind = INodeType::Directory;
  FoundChild found = NOLU_CO_TRY(enter_inode(ll, frame, attrs, std::move(backing)));
  touch_mtime(ll, frame.parent());
  co_return std::move(found);
}

platform::Task<Result<FoundChild, LLError>> symlink_body(NoluLL& ll, const ActiveInodeAddr& parent, std::string name,
                                                         std::string target) {
  MutationFrame frame(ll);
  NOLU_CO_AWAIT_TRY_VOID(frame.enter_child(parent.addr(), std::move(name)));
  NOLU_CO_AWAIT_TRY(const bool ignored, frame.classify(parent, false));
  if (!ignored) {
    NOLU_CO_TRY_VOID(frame.ensure_writable());
    NOLU_CO_AWAIT_TRY_VOID(frame.take_writer());
  }
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
  NOLU_CO_AWAIT_TRY_VOID(ensure_name_free(ll, frame, INodeType::Symlink));

  const std::span<const std::uint8_t> target_bytes(reinterpret_cast<const std::uint8_t*>(target.data()),
                                                   target.size());
  Backing backing;
  // The service took the link but it is not presented as its commit yet
  // (with the commit its snapshot made, when there is one).
  bool landed_unrecorded = false;
  std::optional<SnapshotTreeUpdate> made;
  if (ignored) {
    auto node = ephemeral(ll).create_symlink(target_bytes);
    if (!node) co_return make_unexpected(LLError::from_ephemeral_heap(node.error()));
    ActiveEphemeralId child = NOLU_CO_TRY(link_local(ll, frame, std::move(*node), "failed to add ephemeral symlink"));
    backing = Backing::local(std::move(child));
  } else {
    WriteGuard* writer = frame.writer();
    if (writer == nullptr) co_return make_unexpected(LLError::internal("symlink mutation is missing its repo guard"));
    StateLoan loan = frame.lend_state();
    auto update = co_await writer->set_symlink(frame.path(), target);
    co_await frame.reclaim_state(std::move(loan));
    if (!update && !is_snapshot_error(update.error())) {
      co_return make_unexpected(co_await frame.recover(std::move(update).error()));
    }
    if (update) {
      auto blob = co_await update_path_oids_fenced(ll, frame.parent(), *update, frame.name());
      if (blob) {
        if (*blob) backing = Backing::stored(StoredOid::blob(**blob));
        frame.landed(*update);
      } else {
        NOLU_WARN(kLLMutateTarget, "failed to record a link the service took", log::field("path", frame.path()),
                  log::field("error", blob.error().to_string()));
        landed_unrecorded = true;
        made = std::move(*update);
      }
    } else {
      landed_unrecorded = true;
    }
    // Until its commit is presented, the link stands for its target's
    // blob, which the service made of the same bytes.
    if (landed_unrecorded) backing = Backing::stored(StoredOid::blob(git_blob_oid(target_bytes)));
  }
  INode attrs;
  attrs.size = target.size();
  attrs.perm = 0777;
  attrs.kind = INodeType::Symlink;
  FoundChild found = NOLU_CO_TRY(enter_inode(ll, frame, attrs, std::move(backing)));
  if (ignored) {
    // A link target already recorded for the number stays.
    (void)inodes(ll).symlink_targets.insert(found.addr.addr(), platform::SharedBytes::copy_of(target_bytes));
  }
  touch_mtime(ll, frame.parent());
  if (landed_unrecorded) co_await frame.settle_landed(std::move(made));
  co_return std::move(found);
}

}  // namespace

platform::Task<Result<CreatedFile, LLError>> NoluLL::create(const ActiveInodeAddr& parent, std::string name,
                                                            std::uint32_t mode, CreatedContent content) {
  const Ino parent_ino = parent.addr();
  auto fields = [&name, mode, parent_ino] { return name_mode_and_parent(name, mode, parent_ino); };
  co_return co_await traced_mutation<CreatedFile>("create", fields, create_body(*this, parent, name, mode, content));
}

platform::Task<Result<FoundChild, LLError>> NoluLL::mkdir(const ActiveInodeAddr& parent, std::string name,
                                                          std::uint32_t mode) {
  const Ino parent_ino = parent.addr();
  auto fields = [&name, mode, parent_ino] { return name_mode_and_parent(name, mode, parent_ino); };
  co_return co_await traced_mutation<FoundChild>("mkdir", fields, mkdir_body(*this, parent, name, mode));
}

platform::Task<Result<FoundChild, LLError>> NoluLL::symlink(const ActiveInodeAddr& parent, std::string name,
                                                            std::string target) {
  const Ino parent_ino = parent.addr();
  auto fields = [&name, parent_ino] {
    return std::vector<log::Field>{log::field("name", name), log::field("parent_ino", parent_ino)};
  };
  co_return co_await traced_mutation<FoundChild>("symlink", fields,
                                                 symlink_body(*this, parent, name, std::move(target)));
}

}  // namespace nolu::core
