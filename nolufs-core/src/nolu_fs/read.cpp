// The read-only operations by path: listings, status, links, the canonical
// path, whole-file reads (direct and through inodes) and the preparation of
// deep paths before a write.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/namespace.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/utf8.hpp"
#include "nolu_fs/walk_afresh.hpp"
#include "nolu/platform/sys.hpp"

namespace nolu::core {

// ---- listing, status, links --------------------------------------------------

platform::Task<Result<std::vector<DirEntry>, VfsError>> NoluVfs::open_listing(std::string path) {
  // The place is taken here, in a plain function, so the call's turn is fixed when the caller
  // makes it and not when the returned task is first awaited. It must come before the next
  // statement, which moves path away.
  CallGuard call = place({{path, kClaimList, true}});
  return walked_afresh(&NoluVfs::listing_once, std::move(call), std::move(path));
}

platform::Task<Result<std::vector<DirEntry>, VfsError>> NoluVfs::listing_once(const CallGuard& call,
                                                                               std::string path) {
  // The lookup gets a copy of path, because the NotDirectory error below still has to carry the
  // text.
  NOLU_CO_AWAIT_TRY(VfsEntry dir, lookup_path(path, {&call, kClaimList}));
  if (dir.attrs.kind != INodeType::Directory) co_return make_unexpected(VfsError::NotDirectory{std::move(path)});
  NOLU_CO_AWAIT_TRY(ActiveDirHandle handle, ll_->opendir(dir.addr));
  // The entries are moved out of the handle, which ends with this coroutine, so the caller gets a
  // list that depends on no open directory.
  co_return std::move(handle).take_entries();
}

namespace {

// The kind comes from the attributes the listing already carries, so typing the entries costs no
// further request. Order is kept, and the names are moved out, which is why the list is taken by
// value.
std::vector<VfsDirEntry> with_file_types(std::vector<DirEntry> listed) {
  std::vector<VfsDirEntry> out;
  out.reserve(listed.size());
  for (DirEntry& e : listed) out.push_back(VfsDirEntry{std::move(e.name), e.attrs.kind});
  return out;
}

// Takes a listing that has already been made, so the place in the path order was settled by
// whoever made it. An error of the listing passes through unchanged.
platform::Task<Result<std::vector<VfsDirEntry>, VfsError>> typed_listing(
    platform::Task<Result<std::vector<DirEntry>, VfsError>> listing) {
  NOLU_CO_AWAIT_TRY(std::vector<DirEntry> listed, std::move(listing));
  co_return with_file_types(std::move(listed));
}

platform::Task<Result<std::vector<std::string>, VfsError>> listed_names(
    platform::Task<Result<std::vector<DirEntry>, VfsError>> listing) {
  NOLU_CO_AWAIT_TRY(std::vector<DirEntry> listed, std::move(listing));
  std::vector<std::string> names;
  names.reserve(listed.size());
  platform::sys::populate_for_write(names.data(), names.capacity() * sizeof(std::string));
  for (DirEntry& e : listed) names.push_back(std::move(e.name));
  co_return names;
}

}  // namespace

// Not coroutines: each takes its place when called (the listing does).
platform::Task<Result<std::vector<VfsDirEntry>, VfsError>> NoluVfs::readdir_with_file_types(std::string path) {
  return typed_listing(open_listing(std::move(path)));
}

// For a caller that already holds a guard, such as the recursive removal. It lists under that
// guard and takes no new place, since a second place for a path inside the tree being removed
// could end up waiting for the very call that asks.
platform::Task<Result<std::vector<VfsDirEntry>, VfsError>> NoluVfs::listing_in_call(const CallGuard& call,
                                                                                   std::string path) {
  return typed_listing(walked_afresh_held(&NoluVfs::listing_once, call, std::move(path)));
}

platform::Task<Result<std::vector<std::string>, VfsError>> NoluVfs::readdir(std::string path) {
  return listed_names(open_listing(std::move(path)));
}

platform::Task<Result<INode, VfsError>> NoluVfs::stat(std::string path) {
  CallGuard call = place({{path, kClaimRead, true}});
  return walked_afresh(&NoluVfs::stat_once, std::move(call), std::move(path));
}

platform::Task<Result<INode, VfsError>> NoluVfs::stat_once(const CallGuard& call, std::string path) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path), {&call, kClaimRead}));
  NOLU_CO_AWAIT_TRY(INode attrs, ll_->getattr(entry.addr));
  co_return attrs;
}

platform::Task<Result<INode, VfsError>> NoluVfs::lstat(std::string path) {
  // The last argument is false because the claim is on the link itself, not on what it points to.
  // It has to agree with the nofollow walk in lstat_once, otherwise the call would hold one path
  // and read another.
  CallGuard call = place({{path, kClaimRead, false}});
  return walked_afresh(&NoluVfs::lstat_once, std::move(call), std::move(path));
}

platform::Task<Result<INode, VfsError>> NoluVfs::lstat_once(const CallGuard& call, std::string path) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path_nofollow(std::move(path), {&call, kClaimRead}));
  NOLU_CO_AWAIT_TRY(INode attrs, ll_->getattr(entry.addr));
  co_return attrs;
}

platform::Task<Result<std::string, VfsError>> NoluVfs::readlink(std::string path) {
  CallGuard call = place({{path, kClaimRead, false}});
  return walked_afresh(&NoluVfs::readlink_once, std::move(call), std::move(path));
}

platform::Task<Result<std::string, VfsError>> NoluVfs::readlink_once(const CallGuard& call, std::string path) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path_nofollow(std::move(path), {&call, kClaimRead}));
  // Tested on the attributes the walk returned, so a file or directory is refused without asking
  // the layer for a target.
  if (entry.attrs.kind != INodeType::Symlink) co_return make_unexpected(VfsError::invalid_argument("not a symlink"));
  NOLU_CO_AWAIT_TRY(platform::SharedBytes target, ll_->readlink(entry.addr));
  // A target is stored as bytes, but this call returns text. A broken sequence is refused and not
  // replaced: a target holding the byte 0xFF, which cannot begin a sequence, fails here, where a
  // lossy copy would name a different place.
  if (!vfs_utf8::is_valid(target.as_string_view())) {
    co_return make_unexpected(VfsError::invalid_argument("invalid UTF-8 in symlink target"));
  }
  co_return std::string(target.as_string_view());
}

platform::Task<Result<std::string, VfsError>> NoluVfs::realpath(std::string path) {
  CallGuard call = place({{path, kClaimRead, true}});
  return walked_afresh(&NoluVfs::realpath_once, std::move(call), std::move(path));
}

platform::Task<Result<std::string, VfsError>> NoluVfs::realpath_once(const CallGuard& call, std::string path) {
  // The walk gathers the canonical path as it goes, so nothing is computed here. The flag true
  // matches the claim made in realpath, which also follows a final link.
  NOLU_CO_AWAIT_TRY(VfsWalk walk, lookup_path_impl(std::move(path), true, {&call, kClaimRead}));
  co_return std::move(walk.resolved);
}

platform::Task<Result<bool, VfsError>> NoluVfs::exists(std::string path) {
  CallGuard call = place({{path, kClaimRead, true}});
  return walked_afresh(&NoluVfs::exists_once, std::move(call), std::move(path));
}

platform::Task<Result<bool, VfsError>> NoluVfs::exists_once(const CallGuard& call, std::string path) {
  // Awaited without the usual early return, because two of the errors are answers here. NotFound
  // and NotDirectory both mean that nothing is at the path; any other error is handed on, so a
  // failed lookup is not mistaken for absence.
  Result<VfsEntry, VfsError> found = co_await lookup_path(std::move(path), {&call, kClaimRead});
  if (found) co_return true;
  if (found.error().is<VfsError::NotFound>() || found.error().is<VfsError::NotDirectory>()) co_return false;
  co_return make_unexpected(std::move(found).error());
}

// ---- reading a file ----------------------------------------------------------

platform::Task<Result<std::vector<std::uint8_t>, VfsError>> NoluVfs::read_bytes(std::string path) {
  CallGuard call = place({{path, kClaimRead, true}});
  return walked_afresh(&NoluVfs::read_bytes_once, std::move(call), std::move(path));
}

platform::Task<Result<std::vector<std::uint8_t>, VfsError>> NoluVfs::read_bytes_once(const CallGuard& call,
                                                                                     std::string path) {
  // An empty optional means the direct way does not apply and the inodes must serve the read; an
  // error ends the read without trying them. The path is copied because the second way needs it.
  NOLU_CO_AWAIT_TRY(std::optional<std::vector<std::uint8_t>> direct, try_read_via_resolve(path));
  if (direct) co_return std::move(*direct);
  co_return co_await read_via_inodes(call, std::move(path));
}

platform::Task<Result<std::optional<std::vector<std::uint8_t>>, VfsError>> NoluVfs::try_read_via_resolve(
    std::string path) {
  std::vector<std::string> components;
  {
    // The components are views into path, while the layer calls below take owned strings, hence
    // the copy. For "/org/repo//a/./b" they are org, repo, a and b.
    const PathComponents parts = NOLU_CO_TRY(normalize_components(path));
    components.assign(parts.begin(), parts.end());
  }
  // Only where the walk would present this repository here. Anything else
  // is walked, so it fails as the walk says (not mounted, not found).
  std::optional<RepoLocation> location = presented_location(components);
  // An empty path inside the repository is its root, which has no bytes to fetch; the walk then
  // answers IsDirectory.
  if (!location || location->path.empty()) co_return std::nullopt;
  // Local edits, overlays, conflicts and local-only files are presented by
  // the inodes, never by the service's commit.
  if (ll_->path_has_local_state(components, *location)) co_return std::nullopt;
  // The location's strings are moved out here, so this has to stay after the local state check
  // that reads them. The layer may also answer with an empty optional, which sends the caller to
  // the inodes.
  NOLU_CO_AWAIT_TRY(std::optional<vcs::Bytes> bytes,
                    ll_->read_file_via_resolve(std::move(location->org), std::move(location->repo),
                                               std::move(location->path)));
  co_return bytes;
}

// Gives the location only if the path is shown there, either through the namespace layout or in
// the plain form of organisation, then repository.
std::optional<RepoLocation> NoluVfs::presented_location(std::span<const std::string> components) const {
  std::optional<RepoLocation> location = ll_->repository_path_for_components(components);
  if (!location) return std::nullopt;
  // The shared pointer keeps this layout alive while it is consulted. A layout that does not
  // resolve the path is no refusal; the plain form is still tried.
  if (std::shared_ptr<const NamespaceLayout> layout = ll_->current_namespace()) {
    if (layout->resolve(components)) return location;
  }
  // The size test comes first because it guards components[1]. The organisation must be configured
  // and the repository in the mount list, and a namespace entry of the same name at the root rules
  // the plain form out.
  const bool presented = components.size() >= 2 && ll_->is_configured_org(components[0]) &&
                         ll_->data()->mount_list().contains(components[0], components[1]) &&
                         !ll_->namespace_child_kind(NoluLL::kRoot, components[0]);
  if (!presented) return std::nullopt;
  return location;
}

platform::Task<Result<std::vector<std::uint8_t>, VfsError>> NoluVfs::read_via_inodes(const CallGuard& call,
                                                                                     std::string path) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(path, {&call, kClaimRead}));
  if (entry.attrs.kind == INodeType::Directory) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
  NOLU_CO_AWAIT_TRY(ActiveFileHandle handle, ll_->open(entry.addr, 0));
  // The content the handle captured as it opened, to its end (the first
  // short piece): one whole version even while writers replace the file,
  // whose size may have changed since the lookup.
  std::vector<std::uint8_t> out;
  const FileHandleSnapshot& opened = handle.snapshot();
  // Only a size hint, taken from the captured data when there is some; the loop below decides
  // where the content ends.
  out.reserve(opened.data ? opened.data->size() : opened.attrs.size);
  for (std::uint64_t offset = 0;;) {
    NOLU_CO_AWAIT_TRY(platform::SharedBytes chunk, ll_->read_as_opened(handle, offset, kReadChunk));
    out.insert(out.end(), chunk.data(), chunk.data() + chunk.size());
    // With a chunk size of K, a file of 2.5K ends on its third piece. One of exactly 2K needs a
    // third, empty read to learn that it has ended, and an empty file stops after the first.
    if (chunk.size() < kReadChunk) break;
    offset += chunk.size();
  }
  co_return out;
}

// ---- preparing a deep path ---------------------------------------------------

platform::Task<Result<void, VfsError>> NoluVfs::try_hydrate_prefixes(std::string path) {
  std::vector<std::string> components;
  {
    const PathComponents parts = NOLU_CO_TRY(normalize_components(path));
    components.assign(parts.begin(), parts.end());
  }
  // With three components or fewer, as in "/org/repo/f", no directory lies between the repository
  // and the final name. This also keeps the subtraction of 3 further down from wrapping.
  if (components.size() <= 3 || !ll_->is_configured_org(components[0])) co_return Result<void, VfsError>{};
  std::vector<std::string> prefixes(components.begin() + 2, components.end() - 1);
  NOLU_CO_AWAIT_TRY(std::optional<std::vector<ActiveInodeAddr>> hydrated,
                    ll_->try_hydrate_prefixes(components[0], components[1], std::move(prefixes)));
  if (!hydrated) co_return Result<void, VfsError>{};
  // The layer also hands back the organisation and repository
  // directories; only the prefixes are the facade's to pin (the walk pins
  // the others as it passes them).
  const std::size_t skip = hydrated->size() > components.size() - 3 ? 2 : 0;
  // For "/org/repo/a/b/f" the prefixes are a and b, so four returned addresses exceed 5 - 3 = 2
  // and pinning starts at index 2. pin_handle keeps a pin that already exists and releases the new
  // one.
  for (std::size_t i = skip; i < hydrated->size(); ++i) pin_handle(std::move((*hydrated)[i]));
  co_return Result<void, VfsError>{};
}

}  // namespace nolu::core
