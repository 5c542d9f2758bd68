/*
 * Holds the data that travels between this client and the version-control service as plain
 * aggregates with defaulted members and member-wise equality. Requests and responses are built by
 * value from shared records such as TreeEntry, Commit and Change and from the typed ids of
 * ids.hpp, so a record has to be declared above the types that contain it. Optional and variant
 * members record whether something was present; the types check nothing themselves, so callers
 * test them before use. The two list macros near the end tie the types to codec.hpp, which expands
 * them to mark its ProtoMessage types: a struct missing there cannot be passed to encode or
 * decode.
 */
#pragma once
// The messages of the nolu.vcs protocol as plain value types.
//
// Presence follows proto3: a plain scalar, string or bytes field is absent
// when it holds its default and is then not written; std::optional marks a
// field with presence (written whenever engaged, even when empty or 0); a
// message field is std::optional and written whenever engaged. Identifier
// fields that a request always carries are plain ids and always written.
// A oneof is std::optional<std::variant<...>> whose alternatives follow the
// oneof's members in declaration order. Bytes fields are byte vectors;
// strings must be UTF-8 on the wire.
//
// Codecs live in codec.hpp; the method table in methods.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nolu/vcs/ids.hpp"

namespace nolu::vcs {

using Bytes = std::vector<std::uint8_t>;

// google.protobuf.Timestamp
struct Timestamp {
  // Nothing here normalises the pair and equality is field by field, so {1, 0} and {0, 1000000000}
  // denote the same instant but compare unequal.
  std::int64_t seconds = 0;
  // In the well-known Timestamp type this lies in 0 to 999999999 and counts forward even before
  // 1970: 1.5 seconds before the epoch is seconds = -2, nanos = 500000000.
  std::int32_t nanos = 0;
  // Equality distinguishes presence too: a disengaged optional member differs from an engaged one
  // holding a default. A member whose type has no operator== makes the defaulted operator deleted,
  // which shows up only where two messages are compared.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// ------------------------------------------------------- trees, blobs, paths

struct PageRequest {
  // A plain scalar cannot tell "absent" from 0, so a page of size zero cannot be asked for.
  std::uint32_t page_size = 0;  // 0 leaves the size to the service
  // Copied back unchanged from a list response. A paging loop has to stop on an empty token,
  // because sending the empty token again asks for the first page.
  Bytes page_token{};  // the previous response's next_page_token; empty for the first page
  friend bool operator==(const PageRequest&, const PageRequest&) = default;
};

// What a tree entry is. Open: any int32 received is kept, named or not.
enum class TreeEntryKind : std::int32_t { Unspecified = 0, Blob = 1, Tree = 2, Commit = 3, Symlink = 4 };

// "Unspecified", "Blob", "Tree", "Commit" or "Symlink"; a number without a
// name prints as "Unspecified".
[[nodiscard]] std::string_view tree_entry_kind_name(TreeEntryKind kind) noexcept;

// Shared by tree listings, bundled trees, path resolution and batch stat, so a change to its
// members reaches all four.
struct TreeEntry {
  std::string name{};
  // Git mode, either as the octal digits read as decimal (100644) or as the
  // true octal value (33188).
  std::uint32_t mode = 0;
  // The enum has a fixed underlying type, so it can hold numbers without an enumerator; a switch
  // over it needs a path for them. Read it before converting target_oid, because as() merely
  // relabels the bytes and checks nothing.
  TreeEntryKind kind = TreeEntryKind::Unspecified;
  // A blob, tree or commit id depending on `kind`.
  std::optional<AnyOid> target_oid{};
  // 0 stands both for an empty object and for a size that was not sent.
  std::uint64_t size_bytes = 0;
  // Empty and absent look alike here, so test `kind`, not this string, to learn whether the entry
  // is a symlink.
  std::string symlink_target{};
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct ListTreeRequest {
  std::string repo_id{};
  // A plain id has no absent state: if it is left unset, twenty zero bytes go out and the type
  // gives no hint. With a one-byte key the field takes 24 bytes: key, length, and the 22-byte body
  // counted by kEncodedLen.
  TreeOid tree_oid{};
  bool flag_3 = false;  // never set by this client
  // Disengaged writes nothing. An engaged PageRequest with both members at their defaults is still
  // written, as a key and a zero length.
  std::optional<PageRequest> page{};
  std::uint32_t prefetch_depth = 0;
  friend bool operator==(const ListTreeRequest&, const ListTreeRequest&) = default;
};

struct BundledTree {
  // Says which tree `entries` belongs to. It is optional because a received message may lack it,
  // so test it before using it as a lookup key.
  std::optional<TreeOid> tree_oid{};
  std::vector<TreeEntry> entries{};
  friend bool operator==(const BundledTree&, const BundledTree&) = default;
};

struct TreeBundle {
  std::vector<BundledTree> trees{};
  // A missing field decodes as false as well, so false says no more than that truncation was not
  // reported.
  bool truncated = false;
  friend bool operator==(const TreeBundle&, const TreeBundle&) = default;
};

struct ListTreeResponse {
  std::vector<TreeEntry> entries{};
  Bytes next_page_token{};  // opaque, not necessarily UTF-8; empty on the last page
  // An engaged bundle can still hold an empty `trees`, so being engaged does not promise that any
  // particular tree is in it.
  std::optional<TreeBundle> tree_bundle{};
  friend bool operator==(const ListTreeResponse&, const ListTreeResponse&) = default;
};

struct ByteRange {
  // Both members have the same type, so positional initialisation such as ByteRange{length,
  // offset} compiles silently. The order is offset, then length.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct GetBlobRequest {
  std::string repo_id{};
  BlobOid blob_oid{};
  // Disengaged and an engaged {0, 0} are different requests: the second is written as an empty
  // nested message.
  std::optional<ByteRange> range{};
  friend bool operator==(const GetBlobRequest&, const GetBlobRequest&) = default;
};

struct BlobChunk {
  Bytes data{};
  // Independent of `data`: a chunk can carry bytes and the end mark together, so consume the bytes
  // before testing this. An empty chunk with eof false is not the end. The chunk carries no total
  // size, which GitBlobHasher needs before its first update.
  bool eof = false;
  friend bool operator==(const BlobChunk&, const BlobChunk&) = default;
};

struct CommitView {
  // Optional inside an already optional oneof member, so choosing the commit view does not
  // guarantee that an id is there.
  std::optional<CommitOid> commit_oid{};
  friend bool operator==(const CommitView&, const CommitView&) = default;
};

struct ChangeView {
  std::optional<ChangeId> change_id{};
  friend bool operator==(const ChangeView&, const ChangeView&) = default;
};

namespace view_spec {
// Members: commit (1), change (2).
using View = std::variant<CommitView, ChangeView>;
}  // namespace view_spec

struct ViewSpec {
  // Index 0 is field 1 and index 1 is field 2. Keep the alternatives in that order, since their
  // position is what links them to the oneof's members. A caller has three levels to test: the
  // ViewSpec itself, this member, and the id inside the chosen view.
  std::optional<view_spec::View> view{};
  friend bool operator==(const ViewSpec&, const ViewSpec&) = default;
};

struct ResolvePathRequest {
  std::string repo_id{};
  std::optional<ViewSpec> view{};
  std::string path{};
  bool flag_4 = false;  // this client always sends true
  friend bool operator==(const ResolvePathRequest&, const ResolvePathRequest&) = default;
};

struct ResolvePathResponse {
  // Both members are optional and independent; having an entry does not imply that tree_oid is
  // engaged.
  std::optional<TreeEntry> entry{};
  std::optional<TreeOid> tree_oid{};
  friend bool operator==(const ResolvePathResponse&, const ResolvePathResponse&) = default;
};

struct BatchStatRequest {
  std::string repo_id{};
  std::optional<ViewSpec> view{};
  // Elements of a repeated field keep their place even when empty: "" in this list is sent as a
  // key and a zero length, whereas an empty plain string field is left out.
  std::vector<std::string> paths{};
  bool flag_4 = false;  // this client always sends false
  friend bool operator==(const BatchStatRequest&, const BatchStatRequest&) = default;
};

struct NotFound {
  // May be empty. The chosen alternative, not this text, is what reports a missing path.
  std::string message{};
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

namespace batch_stat_result {
// Members: entry (2), not_found (3).
using Result = std::variant<TreeEntry, NotFound>;
}  // namespace batch_stat_result

struct BatchStatResult {
  // Each result names its own path, so a caller can match results to the request by path instead
  // of relying on position.
  std::string path{};
  // There are three outcomes, not two: an entry, a NotFound, or disengaged when no member was
  // received. Test for the last before calling std::visit or std::get.
  std::optional<batch_stat_result::Result> result{};
  friend bool operator==(const BatchStatResult&, const BatchStatResult&) = default;
};

struct BatchStatResponse {
  std::vector<BatchStatResult> results{};
  friend bool operator==(const BatchStatResponse&, const BatchStatResponse&) = default;
};

struct GetApplyOpsPolicyRequest {
  // The answer is GetApplyOpsPolicyResponse, declared further down beside the ApplyOps messages it
  // limits.
  std::string repo_id{};
  friend bool operator==(const GetApplyOpsPolicyRequest&, const GetApplyOpsPolicyRequest&) = default;
};

// ------------------------------------------------------------ shared records

struct Commit {
  std::optional<CommitOid> oid{};
  std::optional<TreeOid> tree_oid{};
  // Order counts: equality compares the list in sequence, and Git hashes parents in order. A root
  // commit has none and a merge has more than one.
  std::vector<CommitOid> parent_oids{};
  std::string author_name{};
  std::string author_email{};
  // An instant without a time zone. Git commit objects also store a UTC offset, so the commit
  // bytes, and with them `oid`, cannot be recomputed from this record alone.
  std::optional<Timestamp> author_time{};
  std::string committer_name{};
  std::string committer_email{};
  std::optional<Timestamp> committer_time{};
  std::string message{};
  bool has_conflicts = false;
  friend bool operator==(const Commit&, const Commit&) = default;
};

struct Change {
  std::optional<ChangeId> id{};
  // This moves when the change is rewritten while `id` stays, so hold on to `id` to follow a
  // change and to this to pin its content.
  std::optional<CommitOid> current_commit_oid{};
  std::optional<Timestamp> created_at{};
  std::optional<Timestamp> updated_at{};
  // Plain, so 0 and "not sent" look the same here. The requests that carry expected_last_op_id
  // make it optional so that 0 can be stated explicitly.
  std::uint64_t last_op_id = 0;
  bool is_conflicted = false;
  // Carries its own optional oid next to current_commit_oid. Nothing in these types keeps the two
  // equal or ensures that both are engaged.
  std::optional<Commit> current_commit{};
  // Names parents by change, which survives rewriting, while Commit::parent_oids names fixed
  // commits.
  std::vector<ChangeId> parent_change_ids{};
  std::uint64_t evolog_id = 0;
  std::uint32_t unique_prefix_len = 0;
  friend bool operator==(const Change&, const Change&) = default;
};

struct ConflictInfo {
  std::string path{};
  // Two separate lists with no length relation enforced here, so code that walks both by index has
  // to check both sizes.
  std::vector<BlobOid> adds{};
  std::vector<BlobOid> removes{};
  friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
};

struct RefInfo {
  std::string ref_name{};
  // Convert with as<oid_kind::Commit>() once `kind` is known to be 1; the conversion itself tests
  // nothing.
  std::optional<AnyOid> target_oid{};
  // A numbering of its own: a commit is 1 here, 3 in TreeEntryKind and 0 in ObjectKind, so never
  // cast between them.
  std::int32_t kind = 0;  // 1: the target is a commit; any other value: something else
  std::uint64_t update_seq = 0;
  std::optional<Timestamp> updated_at{};
  std::optional<ChangeId> change_id{};
  friend bool operator==(const RefInfo&, const RefInfo&) = default;
};

struct BookmarkInfo {
  std::string bookmark_name{};  // bare, without "refs/heads/"
  // Already typed as a commit, so unlike RefInfo::target_oid it needs no kind check, only a
  // presence check.
  std::optional<CommitOid> commit_oid{};
  std::uint64_t update_seq = 0;
  std::optional<Timestamp> updated_at{};
  friend bool operator==(const BookmarkInfo&, const BookmarkInfo&) = default;
};

// ------------------------------------------------------------ opening a repo

namespace open_repo_request {
// Members of the oneof `repository`.
struct RepoName {
  using wrapped_type = std::string;
  // Each string member of a oneof gets its own struct because std::variant<std::string,
  // std::string> could not be read with std::get by type or assigned from a string. wrapped_type
  // lets generic code name the payload type.
  std::string value{};
  friend bool operator==(const RepoName&, const RepoName&) = default;
};
struct RepoId {
  using wrapped_type = std::string;
  std::string value{};
  friend bool operator==(const RepoId&, const RepoId&) = default;
};
// Members of the oneof `revision`.
struct Bookmark {
  using wrapped_type = std::string;
  std::string value{};  // bare bookmark name
  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};
struct ChangeIdText {
  using wrapped_type = std::string;
  // Use ChangeId::to_string to fill it. Any string fits here; ChangeId::from_string is what checks
  // the length and alphabet.
  std::string value{};  // the change id's 32-character text form
  friend bool operator==(const ChangeIdText&, const ChangeIdText&) = default;
};
// Members: repo_name (2), repo_id (5).
using Repository = std::variant<RepoName, RepoId>;
// Members: bookmark (3), change_id (4).
using Revision = std::variant<Bookmark, ChangeIdText>;
}  // namespace open_repo_request

// Written as field 1, then the repository member, then the revision member.
struct OpenRepoRequest {
  std::string org{};
  // Comes ahead of the revision on the wire even when its number is higher: repo_id with a
  // bookmark gives fields 1, 5, 3. Protobuf readers accept any order, so this matters only where
  // the exact bytes are compared.
  std::optional<open_repo_request::Repository> repository{};
  std::optional<open_repo_request::Revision> revision{};
  friend bool operator==(const OpenRepoRequest&, const OpenRepoRequest&) = default;
};

struct OpenRepoResponse {
  // The id that the other requests take as repo_id; a caller that opened the repository by name
  // learns it from here.
  std::string repo_id{};
  std::optional<Change> change{};
  std::vector<ConflictInfo> conflicts{};
  std::string repo_name{};
  friend bool operator==(const OpenRepoResponse&, const OpenRepoResponse&) = default;
};

// -------------------------------------------------------- changes, commits

struct GetChangeRequest {
  std::string repo_id{};
  ChangeId change_id{};
  // Optional so that false reaches the wire as a key and a 0 byte; as a plain bool it would be
  // dropped.
  std::optional<bool> flag_3{};  // this client always sends it present and false
  friend bool operator==(const GetChangeRequest&, const GetChangeRequest&) = default;
};

struct GetChangeResponse {
  std::optional<Change> change{};
  std::vector<std::string> files{};
  std::vector<ConflictInfo> conflicts{};  // field 4; field 3 is unknown and skipped
  friend bool operator==(const GetChangeResponse&, const GetChangeResponse&) = default;
};

struct GetCommitRequest {
  std::string repo_id{};
  CommitOid commit_oid{};
  friend bool operator==(const GetCommitRequest&, const GetCommitRequest&) = default;
};

struct GetCommitResponse {
  std::optional<Commit> commit{};
  friend bool operator==(const GetCommitResponse&, const GetCommitResponse&) = default;
};

namespace merge_resolution {
// A oneof of bytes (data) and int32 (term).
using Source = std::variant<Bytes, std::int32_t>;
// Members: data (1), term (2).
struct Content {
  // Being a oneof, it has presence: empty data or a term of 0 is still a chosen member, different
  // from disengaged.
  std::optional<Source> source{};
  friend bool operator==(const Content&, const Content&) = default;
};
// Members of source: data (2), term (3).
struct Entry {
  std::string name{};
  // The same C++ type as Content::source under other field numbers, 2 and 3 instead of 1 and 2,
  // because the name comes first. Encoding a Source therefore depends on the struct that holds it.
  std::optional<Source> source{};
  friend bool operator==(const Entry&, const Entry&) = default;
};
// A wrapper message is needed because protobuf does not allow a repeated field directly inside a
// oneof.
struct Entries {
  std::vector<Entry> entries{};
  friend bool operator==(const Entries&, const Entries&) = default;
};
// Members: content (2), entries (3).
using Resolution = std::variant<Content, Entries>;
}  // namespace merge_resolution

// Never sent by this client; its shape is kept so that the codec is whole.
struct MergeResolution {
  std::string path{};
  std::optional<merge_resolution::Resolution> resolution{};
  friend bool operator==(const MergeResolution&, const MergeResolution&) = default;
};

// Fields 2 and 3 do not exist; written in the order 1, 4, 5, 6, 7.
struct CreateChangeRequest {
  std::string repo_id{};
  std::vector<CommitOid> base_commit_oids{};  // field 4
  // A plain scalar at 0 is not written, so the value this client uses leaves no bytes in the
  // request.
  std::int32_t int_5 = 0;                   // this client always sends 0
  std::vector<MergeResolution> merge_resolutions{};
  // Assigning "" sends an empty message, while std::nullopt sends none.
  std::optional<std::string> message{};
  friend bool operator==(const CreateChangeRequest&, const CreateChangeRequest&) = default;
};

struct CreateChangeResponse {
  std::optional<Change> change{};
  friend bool operator==(const CreateChangeResponse&, const CreateChangeResponse&) = default;
};

struct UpdateChangeMetadataRequest {
  std::string repo_id{};
  ChangeId change_id{};
  // Leave it disengaged to send no description at all. To send an empty one assign std::string{},
  // because `description = {}` resets the optional instead.
  std::optional<std::string> description{};  // present and empty differs from absent
  friend bool operator==(const UpdateChangeMetadataRequest&, const UpdateChangeMetadataRequest&) = default;
};

struct UpdateChangeMetadataResponse {
  std::optional<ChangeId> change_id{};
  std::optional<CommitOid> commit_oid{};
  bool unchanged = false;
  std::uint64_t evolog_id = 0;
  friend bool operator==(const UpdateChangeMetadataResponse&, const UpdateChangeMetadataResponse&) = default;
};

struct SnapshotChangeRequest {
  std::string repo_id{};
  ChangeId change_id{};
  // With a plain integer an expectation of 0 would vanish from the request and look like no
  // expectation.
  std::optional<std::uint64_t> expected_last_op_id{};  // always sent by this client, 0 included
  std::optional<std::string> message{};
  // Fields 5 to 11: never set by this client.
  std::string text_5{};
  std::string text_6{};
  std::string text_7{};
  std::optional<Timestamp> time_8{};
  std::string text_9{};
  std::string text_10{};
  std::optional<Timestamp> time_11{};
  friend bool operator==(const SnapshotChangeRequest&, const SnapshotChangeRequest&) = default;
};

struct SnapshotPathTreeState {
  std::string path{};
  // Optional, so a path can be reported without a tree id; test it before use.
  std::optional<TreeOid> tree_oid{};
  friend bool operator==(const SnapshotPathTreeState&, const SnapshotPathTreeState&) = default;
};

struct SnapshotChangeResponse {
  std::optional<ChangeId> change_id{};
  std::optional<CommitOid> commit_oid{};
  std::uint64_t evolog_id = 0;
  std::uint64_t compacted_through_op_id = 0;
  std::optional<TreeOid> root_tree_oid{};
  std::vector<SnapshotPathTreeState> path_tree_states{};
  friend bool operator==(const SnapshotChangeResponse&, const SnapshotChangeResponse&) = default;
};

// ------------------------------------------------ revisions, refs, bookmarks

struct ResolveRevisionRequest {
  std::string repo_id{};
  std::string revspec{};
  friend bool operator==(const ResolveRevisionRequest&, const ResolveRevisionRequest&) = default;
};

struct ResolveRevisionResponse {
  // A revision can resolve to a change, a commit or both as far as the type goes, so check each id
  // separately.
  std::optional<ChangeId> change_id{};
  std::optional<CommitOid> commit_oid{};
  friend bool operator==(const ResolveRevisionResponse&, const ResolveRevisionResponse&) = default;
};

struct ResolveRefRequest {
  std::string repo_id{};
  // A bare bookmark name needs its prefix first: "main" becomes "refs/heads/main". The bookmark
  // requests take the bare form instead.
  std::string ref_name{};  // full ref name
  friend bool operator==(const ResolveRefRequest&, const ResolveRefRequest&) = default;
};

struct ResolveRefResponse {
  std::optional<RefInfo> ref{};
  friend bool operator==(const ResolveRefResponse&, const ResolveRefResponse&) = default;
};

struct CreateBookmarkRequest {
  std::string repo_id{};
  std::string bookmark_name{};  // bare name
  // Typed as a commit id, so an AnyOid taken from a RefInfo does not fit without an explicit
  // as<oid_kind::Commit>().
  CommitOid commit_oid{};
  friend bool operator==(const CreateBookmarkRequest&, const CreateBookmarkRequest&) = default;
};

struct CreateBookmarkResponse {
  std::optional<BookmarkInfo> bookmark{};
  friend bool operator==(const CreateBookmarkResponse&, const CreateBookmarkResponse&) = default;
};

struct BatchMoveBookmarksRequest {
  std::string repo_id{};
  std::vector<std::string> bookmark_names{};
  // One target for the whole batch; moving bookmarks to different commits takes separate requests.
  CommitOid commit_oid{};
  bool allow_backwards = false;
  friend bool operator==(const BatchMoveBookmarksRequest&, const BatchMoveBookmarksRequest&) = default;
};

struct BatchMoveBookmarksResponse {
  // Match these to the request by bookmark_name, as the type promises neither the order nor the
  // number of the requested names.
  std::vector<BookmarkInfo> bookmarks{};
  friend bool operator==(const BatchMoveBookmarksResponse&, const BatchMoveBookmarksResponse&) = default;
};

struct ListRefsRequest {
  std::string repo_id{};
  std::string prefix{};
  std::optional<PageRequest> page{};
  // Unlike `prefix`, engaging this with an empty string would put it on the wire.
  std::optional<std::string> text_4{};  // never set by this client
  friend bool operator==(const ListRefsRequest&, const ListRefsRequest&) = default;
};

struct ListRefsResponse {
  std::vector<RefInfo> refs{};
  // Goes into the next request's PageRequest::page_token byte for byte; empty ends the listing.
  Bytes next_page_token{};
  friend bool operator==(const ListRefsResponse&, const ListRefsResponse&) = default;
};

struct ListChangesRequest {
  std::string repo_id{};
  CommitOid commit_oid{};
  std::optional<PageRequest> page{};
  bool flag = false;
  friend bool operator==(const ListChangesRequest&, const ListChangesRequest&) = default;
};

struct ListChangesResponse {
  std::vector<Change> changes{};
  Bytes next_page_token{};
  friend bool operator==(const ListChangesResponse&, const ListChangesResponse&) = default;
};

// ---------------------------------------------------- extended attributes

struct GetXattrsRequest {
  std::string repo_id{};
  std::string path{};
  friend bool operator==(const GetXattrsRequest&, const GetXattrsRequest&) = default;
};

// The map has no stable iteration order, so code that needs reproducible output has to sort the
// names first.
struct GetXattrsResponse {
  // A name received twice keeps the later value.
  std::unordered_map<std::string, Bytes> xattrs{};
  // Map equality ignores iteration order, so two responses holding the same names and values are
  // equal however they were filled.
  friend bool operator==(const GetXattrsResponse&, const GetXattrsResponse&) = default;
};

struct SetXattrEntry {
  std::string name{};
  // Writing `value = {}` disengages the optional and so turns a set into a remove. To store an
  // empty attribute use value.emplace() or assign Bytes{}.
  std::optional<Bytes> value{};  // engaged (even empty): set; absent: remove
  std::int32_t code = 0;
  friend bool operator==(const SetXattrEntry&, const SetXattrEntry&) = default;
};

struct SetXattrsRequest {
  std::string repo_id{};
  std::string path{};
  // A sequence, not a map: the same name can appear twice, and equality depends on the order of
  // entries.
  std::vector<SetXattrEntry> entries{};
  friend bool operator==(const SetXattrsRequest&, const SetXattrsRequest&) = default;
};

struct SetXattrsResponse {
  std::vector<std::string> removed{};
  friend bool operator==(const SetXattrsResponse&, const SetXattrsResponse&) = default;
};

struct ClearXattrsRequest {
  std::string repo_id{};
  std::string path{};
  friend bool operator==(const ClearXattrsRequest&, const ClearXattrsRequest&) = default;
};

struct ClearXattrsResponse {
  bool cleared = false;
  friend bool operator==(const ClearXattrsResponse&, const ClearXattrsResponse&) = default;
};

// --------------------------------------------------------------- operations

namespace op_create_file {
// Members: blob_oid (2), inline_data (4).
using Content = std::variant<BlobOid, Bytes>;
}  // namespace op_create_file

// Written as path, then the content member, then mode: 1, 2|4, 3.
struct OpCreateFile {
  std::string path{};
  // An empty file is an engaged, empty Bytes, which is not the same as no content. Assign Bytes{}
  // for it, since `content = {}` leaves the member disengaged.
  std::optional<op_create_file::Content> content{};
  // Write the literal as 100644 without a leading zero: in C++ 0100644 is octal and equals 33188,
  // the other form. TreeEntry::mode may hold either form, so it cannot be copied here without
  // conversion.
  std::uint32_t mode = 0;  // 100644 or 100755: the octal digits read as decimal
  friend bool operator==(const OpCreateFile&, const OpCreateFile&) = default;
};

struct OpDelete {
  std::string path{};
  bool recursive = false;
  friend bool operator==(const OpDelete&, const OpDelete&) = default;
};

struct OpMove {
  // Two strings in a row, source first; swapped positional initialisers compile and reverse the
  // move.
  std::string from_path{};
  std::string to_path{};
  friend bool operator==(const OpMove&, const OpMove&) = default;
};

struct OpSetMode {
  std::string path{};
  // Takes the same decimal form as OpCreateFile::mode, so 100755 and not 33261.
  std::uint32_t mode = 0;  // 100644 or 100755
  friend bool operator==(const OpSetMode&, const OpSetMode&) = default;
};

struct OpSymlink {
  std::string path{};
  // Comes second, after the path of the link itself; both are strings, so the compiler does not
  // notice a swap.
  std::string target{};
  friend bool operator==(const OpSymlink&, const OpSymlink&) = default;
};

namespace op_modify_file {
// Members: blob_oid (2), inline_data (3).
using Content = std::variant<BlobOid, Bytes>;
}  // namespace op_modify_file

struct OpModifyFile {
  std::string path{};
  // op_create_file::Content is the very same C++ type, but inline data is field 3 here and field 4
  // there. An overload on Content cannot tell them apart; the enclosing struct has to decide.
  // There is no mode member, so a mode change needs an OpSetMode.
  std::optional<op_modify_file::Content> content{};
  friend bool operator==(const OpModifyFile&, const OpModifyFile&) = default;
};

namespace op {
// Members: create_file (1), delete (2), move (3), set_mode (4), symlink (5),
// modify_file (6).
using Op = std::variant<OpCreateFile, OpDelete, OpMove, OpSetMode, OpSymlink, OpModifyFile>;
}  // namespace op

// One operation; an Op without member is legal and encodes as nothing.
struct Op {
  // The field number is the variant index plus one: OpSymlink has index 4 and field 5. Inserting
  // an alternative in the middle would shift the later ones. An Op without a member still takes
  // two bytes as an element of ApplyOpsRequest::ops, a key and a zero length.
  std::optional<op::Op> op{};
  friend bool operator==(const Op&, const Op&) = default;
};

struct ApplyOpsRequest {
  std::string repo_id{};
  // Adds a fixed 20 bytes with a one-byte key: key, length and the 18-byte body. Count it, along
  // with repo_id, when fitting operations under a message size limit.
  ChangeId change_id{};
  std::optional<std::uint64_t> expected_last_op_id{};  // first message of a stream only
  // Size each element with repeated_element_len when splitting operations over messages: an Op
  // that encodes to 200 bytes costs 1 + 2 + 200 = 203, because a length above 127 needs a second
  // varint byte.
  std::vector<Op> ops{};
  std::string text_5{};  // always empty in this client
  friend bool operator==(const ApplyOpsRequest&, const ApplyOpsRequest&) = default;
};

struct ApplyOpsResponse {
  std::optional<ChangeId> change_id{};
  // Both op ids are plain, so 0 may also mean that the field was not sent.
  std::uint64_t previous_last_op_id = 0;
  std::uint64_t last_op_id = 0;
  std::uint32_t applied_ops_count = 0;
  friend bool operator==(const ApplyOpsResponse&, const ApplyOpsResponse&) = default;
};

// Limits of one ApplyOps stream; 0 means "no limit of its own".
struct GetApplyOpsPolicyResponse {
  // False when missing, so a default-constructed policy forbids inline data even though its zero
  // limits read as unlimited.
  bool inline_data_enabled = false;
  // Test for 0 before comparing: a bare `size <= limit` would refuse every non-empty payload when
  // the limit is 0.
  std::uint64_t max_inline_data_bytes = 0;
  std::uint32_t max_ops_per_message = 0;
  std::uint32_t max_messages_per_stream = 0;
  // Limits combine and the smallest non-zero one binds: 100 operations per message over 10
  // messages allows 1000, but a total of 500 stops the stream at 500. Widen to 64 bits before
  // multiplying, as both factors are 32-bit.
  std::uint32_t max_total_ops_per_stream = 0;
  std::uint64_t max_total_inline_data_bytes = 0;
  std::uint64_t max_request_message_bytes = 0;
  friend bool operator==(const GetApplyOpsPolicyResponse&, const GetApplyOpsPolicyResponse&) = default;
};

// ------------------------------------------------------------ event streams

struct WatchChangeOpsRequest {
  std::string repo_id{};
  ChangeId change_id{};
  // Plain, so passing 0 and leaving it unset make the same request.
  std::uint64_t after_op_id = 0;
  friend bool operator==(const WatchChangeOpsRequest&, const WatchChangeOpsRequest&) = default;
};

struct WatchEvoLogRequest {
  std::string repo_id{};
  ChangeId change_id{};
  // Counts evolution-log entries as in EvoLogEvent::id, not operations as in after_op_id above.
  // Both are 64-bit integers, so mixing them up compiles.
  std::uint64_t after_evolog_id = 0;
  friend bool operator==(const WatchEvoLogRequest&, const WatchEvoLogRequest&) = default;
};

struct FsInvalidation {
  std::string path{};
  bool recursive = false;
  friend bool operator==(const FsInvalidation&, const FsInvalidation&) = default;
};

// Fields 3 and 4 are unknown to this client and skipped.
struct OpEvent {
  std::optional<ChangeId> change_id{};
  std::uint64_t op_id = 0;
  std::optional<Timestamp> created_at{};  // field 5
  // May be empty, so an event can advance op_id without naming any path.
  std::vector<FsInvalidation> invalidations{};
  friend bool operator==(const OpEvent&, const OpEvent&) = default;
};

struct EvoLogEvent {
  // Belongs to the evolution-log numbering, while compacted_through_op_id below belongs to the
  // operation numbering; do not compare the two.
  std::uint64_t id = 0;
  std::optional<ChangeId> change_id{};
  std::optional<CommitOid> commit_oid{};
  std::optional<Timestamp> created_at{};
  std::uint64_t compacted_through_op_id = 0;
  friend bool operator==(const EvoLogEvent&, const EvoLogEvent&) = default;
};

// Every message type, for code that handles them all (codec instantiation,
// tests, fuzzing). X(Type).
#define NOLU_VCS_FOR_EACH_MESSAGE(X)                                                     \
  X(Timestamp)                                                                           \
  X(PageRequest)                                                                         \
  X(TreeEntry)                                                                           \
  X(ListTreeRequest)                                                                     \
  X(BundledTree)                                                                         \
  X(TreeBundle)                                                                          \
  X(ListTreeResponse)                                                                    \
  X(ByteRange)                                                                           \
  X(GetBlobRequest)                                                                      \
  X(BlobChunk)                                                                           \
  X(CommitView)                                                                          \
  X(ChangeView)                                                                          \
  X(ViewSpec)                                                                            \
  X(ResolvePathRequest)                                                                  \
  X(ResolvePathResponse)                                                                 \
  X(BatchStatRequest)                                                                    \
  X(NotFound)                                                                            \
  X(BatchStatResult)                                                                     \
  X(BatchStatResponse)                                                                   \
  X(GetApplyOpsPolicyRequest)                                                            \
  X(Commit)                                                                              \
  X(Change)                                                                              \
  X(ConflictInfo)                                                                        \
  X(RefInfo)                                                                             \
  X(BookmarkInfo)                                                                        \
  X(OpenRepoRequest)                                                                     \
  X(OpenRepoResponse)                                                                    \
  X(GetChangeRequest)                                                                    \
  X(GetChangeResponse)                                                                   \
  X(GetCommitRequest)                                                                    \
  X(GetCommitResponse)                                                                   \
  X(merge_resolution::Content)                                                           \
  X(merge_resolution::Entry)                                                             \
  X(merge_resolution::Entries)                                                           \
  X(MergeResolution)                                                                     \
  X(CreateChangeRequest)                                                                 \
  X(CreateChangeResponse)                                                                \
  X(UpdateChangeMetadataRequest)                                                         \
  X(UpdateChangeMetadataResponse)                                                        \
  X(SnapshotChangeRequest)                                                               \
  X(SnapshotPathTreeState)                                                               \
  X(SnapshotChangeResponse)                                                              \
  X(ResolveRevisionRequest)                                                              \
  X(ResolveRevisionResponse)                                                             \
  X(ResolveRefRequest)                                                                   \
  X(ResolveRefResponse)                                                                  \
  X(CreateBookmarkRequest)                                                               \
  X(CreateBookmarkResponse)                                                              \
  X(BatchMoveBookmarksRequest)                                                           \
  X(BatchMoveBookmarksResponse)                                                          \
  X(ListRefsRequest)                                                                     \
  X(ListRefsResponse)                                                                    \
  X(ListChangesRequest)                                                                  \
  X(ListChangesResponse)                                                                 \
  X(GetXattrsRequest)                                                                    \
  X(GetXattrsResponse)                                                                   \
  X(SetXattrEntry)                                                                       \
  X(SetXattrsRequest)                                                                    \
  X(SetXattrsResponse)                                                                   \
  X(ClearXattrsRequest)                                                                  \
  X(ClearXattrsResponse)                                                                 \
  X(OpCreateFile)                                                                        \
  X(OpDelete)                                                                            \
  X(OpMove)                                                                              \
  X(OpSetMode)                                                                           \
  X(OpSymlink)                                                                           \
  X(OpModifyFile)                                                                        \
  X(Op)                                                                                  \
  X(ApplyOpsRequest)                                                                     \
  X(ApplyOpsResponse)                                                                    \
  X(GetApplyOpsPolicyResponse)                                                           \
  X(WatchChangeOpsRequest)                                                               \
  X(WatchEvoLogRequest)                                                                  \
  X(FsInvalidation)                                                                      \
  X(OpEvent)                                                                             \
  X(EvoLogEvent)

// The identifier messages are encodable and decodable on their own as well.
#define NOLU_VCS_FOR_EACH_ID(X) \
  X(ChangeId)                   \
  X(BlobOid)                    \
  X(TreeOid)                    \
  X(CommitOid)                  \
  X(AnyOid)

}  // namespace nolu::vcs

// Inherits parsing from the string_view formatter, so width and alignment work: "{:>8}" prints
// Tree after four spaces. The identifier formatters in ids.hpp accept no such options.
template <>
struct fmt::formatter<nolu::vcs::TreeEntryKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(nolu::vcs::TreeEntryKind kind, Ctx& ctx) const -> decltype(ctx.out()) {
    // Numbers without an enumerator print as "Unspecified" here; cast to std::int32_t to log the
    // received value.
    return fmt::formatter<std::string_view>::format(nolu::vcs::tree_entry_kind_name(kind), ctx);
  }
};
