/*
 * Describes messages as compile-time data: for each type a specialization of the engine's Schema
 * template carries the message name and a tuple of field descriptions. Nothing here runs by
 * itself; code that is generic over messages can walk Schema<T>::fields and reach each value
 * through its member pointer. Numbers are written out rather than derived from position, because
 * some messages have gaps: GetChangeResponse lists 1, 2, 4 and OpEvent 1, 2, 5, 6. The helper
 * macros are undefined at the end, so their short names do not reach the including file.
 */
#pragma once
// The field table of every nolu.vcs message: number, name and member, listed
// in the order in which the encoder writes them. That order is ascending by
// number except where a oneof takes its place among the fields
// (OpCreateFile: 1, content, 3) or the message is written in its own order
// (OpenRepoRequest: org, repository, revision).
#include "engine.hpp"

namespace nolu::vcs::engine {

// Self exists so that F and ONEOF can form member pointers without being told the type: their
// expansions land inside the struct, where Self already names the message. Name is a separate
// argument because a stringized Type would keep its qualifier, giving "merge_resolution::Entry"
// where the table says "Entry". The field list is variadic since it contains commas, and
// make_tuple lets every element have its own type. The static constexpr members are implicitly
// inline, so several source files may include this header. The expansion ends in its own
// semicolon, so uses take none.
#define NOLU_SCHEMA(Type, Name, ...)                                   \
  template <>                                                          \
  struct Schema<Type> {                                                \
    using Self = Type;                                                 \
    static constexpr std::string_view name = Name;                     \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);       \
  };
// F(3, flag_3) in ListTreeRequest becomes field(3, "flag_3", &Self::flag_3). The text and the
// pointer come from the same token, so they cannot drift apart, but renaming a struct member also
// changes the name recorded here. A misspelt member fails to compile, whereas the macro has no
// means of checking the number against the member: two swapped numbers of like-typed fields would
// still build. Check numbers by eye when editing a list.
#define F(number, member) field(number, #member, &Self::member)
// The member comes first here, unlike in F, because one member stands for several field numbers.
// ONEOF(content, 2, 4) becomes oneof("content", &Self::content, 2, 4), with the numbers passed on
// in the order written, so do not sort or regroup them casually. The result fills a single place
// in the tuple: OpCreateFile has three elements for the four numbers 1 to 4, and Op has one
// element for six. A position in the tuple is therefore not a field number, and the tuple size is
// not the count of numbers.
#define ONEOF(member, ...) oneof(#member, &Self::member, __VA_ARGS__)

// The simplest case shows the pattern for the rest. It defines Schema<Timestamp> with name
// "Timestamp" and a tuple of two elements, number 1 bound to seconds and number 2 bound to nanos.
// To add a field to a message, add the struct member and one entry in its list, at the place where
// it should be written. To add a message, give it an entry of its own before the macros are
// undefined; a second entry for the same type is a redefinition and does not compile.
NOLU_SCHEMA(Timestamp, "Timestamp", F(1, seconds), F(2, nanos))

// ------------------------------------------------------- trees, blobs, paths
NOLU_SCHEMA(PageRequest, "PageRequest", F(1, page_size), F(2, page_token))
NOLU_SCHEMA(TreeEntry, "TreeEntry", F(1, name), F(2, mode), F(3, kind), F(4, target_oid), F(5, size_bytes),
            F(6, symlink_target))
NOLU_SCHEMA(ListTreeRequest, "ListTreeRequest", F(1, repo_id), F(2, tree_oid), F(3, flag_3), F(4, page),
            F(5, prefetch_depth))
NOLU_SCHEMA(BundledTree, "BundledTree", F(1, tree_oid), F(2, entries))
NOLU_SCHEMA(TreeBundle, "TreeBundle", F(1, trees), F(2, truncated))
NOLU_SCHEMA(ListTreeResponse, "ListTreeResponse", F(1, entries), F(2, next_page_token), F(3, tree_bundle))
NOLU_SCHEMA(ByteRange, "ByteRange", F(1, offset), F(2, length))
NOLU_SCHEMA(GetBlobRequest, "GetBlobRequest", F(1, repo_id), F(2, blob_oid), F(3, range))
NOLU_SCHEMA(BlobChunk, "BlobChunk", F(1, data), F(2, eof))
NOLU_SCHEMA(CommitView, "CommitView", F(1, commit_oid))
NOLU_SCHEMA(ChangeView, "ChangeView", F(1, change_id))
NOLU_SCHEMA(ViewSpec, "ViewSpec", ONEOF(view, 1, 2))
NOLU_SCHEMA(ResolvePathRequest, "ResolvePathRequest", F(1, repo_id), F(2, view), F(3, path), F(4, flag_4))
NOLU_SCHEMA(ResolvePathResponse, "ResolvePathResponse", F(1, entry), F(2, tree_oid))
NOLU_SCHEMA(BatchStatRequest, "BatchStatRequest", F(1, repo_id), F(2, view), F(3, paths), F(4, flag_4))
NOLU_SCHEMA(NotFound, "NotFound", F(1, message))
NOLU_SCHEMA(BatchStatResult, "BatchStatResult", F(1, path), ONEOF(result, 2, 3))
NOLU_SCHEMA(BatchStatResponse, "BatchStatResponse", F(1, results))
NOLU_SCHEMA(GetApplyOpsPolicyRequest, "GetApplyOpsPolicyRequest", F(1, repo_id))

// ------------------------------------------------------------ shared records
NOLU_SCHEMA(Commit, "Commit", F(1, oid), F(2, tree_oid), F(3, parent_oids), F(4, author_name), F(5, author_email),
            F(6, author_time), F(7, committer_name), F(8, committer_email), F(9, committer_time), F(10, message),
            F(11, has_conflicts))
NOLU_SCHEMA(Change, "Change", F(1, id), F(2, current_commit_oid), F(3, created_at), F(4, updated_at),
            F(5, last_op_id), F(6, is_conflicted), F(7, current_commit), F(8, parent_change_ids), F(9, evolog_id),
            F(10, unique_prefix_len))
NOLU_SCHEMA(ConflictInfo, "ConflictInfo", F(1, path), F(2, adds), F(3, removes))
NOLU_SCHEMA(RefInfo, "RefInfo", F(1, ref_name), F(2, target_oid), F(3, kind), F(4, update_seq), F(5, updated_at),
            F(6, change_id))
NOLU_SCHEMA(BookmarkInfo, "BookmarkInfo", F(1, bookmark_name), F(2, commit_oid), F(3, update_seq),
            F(4, updated_at))

// ------------------------------------------------------------ opening a repo
// The repository member (2 or 5) goes before the revision member (3 or 4).
NOLU_SCHEMA(OpenRepoRequest, "OpenRepoRequest", F(1, org), ONEOF(repository, 2, 5), ONEOF(revision, 3, 4))
NOLU_SCHEMA(OpenRepoResponse, "OpenRepoResponse", F(1, repo_id), F(2, change), F(3, conflicts), F(4, repo_name))

// -------------------------------------------------------- changes, commits
NOLU_SCHEMA(GetChangeRequest, "GetChangeRequest", F(1, repo_id), F(2, change_id), F(3, flag_3))
NOLU_SCHEMA(GetChangeResponse, "GetChangeResponse", F(1, change), F(2, files), F(4, conflicts))
NOLU_SCHEMA(GetCommitRequest, "GetCommitRequest", F(1, repo_id), F(2, commit_oid))
NOLU_SCHEMA(GetCommitResponse, "GetCommitResponse", F(1, commit))
NOLU_SCHEMA(merge_resolution::Content, "Content", ONEOF(source, 1, 2))
NOLU_SCHEMA(merge_resolution::Entry, "Entry", F(1, name), ONEOF(source, 2, 3))
NOLU_SCHEMA(merge_resolution::Entries, "Entries", F(1, entries))
NOLU_SCHEMA(MergeResolution, "MergeResolution", F(1, path), ONEOF(resolution, 2, 3))
NOLU_SCHEMA(CreateChangeRequest, "CreateChangeRequest", F(1, repo_id), F(4, base_commit_oids), F(5, int_5),
            F(6, merge_resolutions), F(7, message))
NOLU_SCHEMA(CreateChangeResponse, "CreateChangeResponse", F(1, change))
NOLU_SCHEMA(UpdateChangeMetadataRequest, "UpdateChangeMetadataRequest", F(1, repo_id), F(2, change_id),
            F(3, description))
NOLU_SCHEMA(UpdateChangeMetadataResponse, "UpdateChangeMetadataResponse", F(1, change_id), F(2, commit_oid),
            F(3, unchanged), F(4, evolog_id))
NOLU_SCHEMA(SnapshotChangeRequest, "SnapshotChangeRequest", F(1, repo_id), F(2, change_id),
            F(3, expected_last_op_id), F(4, message), F(5, text_5), F(6, text_6), F(7, text_7), F(8, time_8),
            F(9, text_9), F(10, text_10), F(11, time_11))
NOLU_SCHEMA(SnapshotPathTreeState, "SnapshotPathTreeState", F(1, path), F(2, tree_oid))
NOLU_SCHEMA(SnapshotChangeResponse, "SnapshotChangeResponse", F(1, change_id), F(2, commit_oid), F(3, evolog_id),
            F(4, compacted_through_op_id), F(5, root_tree_oid), F(6, path_tree_states))

// ------------------------------------------------ revisions, refs, bookmarks
NOLU_SCHEMA(ResolveRevisionRequest, "ResolveRevisionRequest", F(1, repo_id), F(2, revspec))
NOLU_SCHEMA(ResolveRevisionResponse, "ResolveRevisionResponse", F(1, change_id), F(2, commit_oid))
NOLU_SCHEMA(ResolveRefRequest, "ResolveRefRequest", F(1, repo_id), F(2, ref_name))
NOLU_SCHEMA(ResolveRefResponse, "ResolveRefResponse", F(1, ref))
NOLU_SCHEMA(CreateBookmarkRequest, "CreateBookmarkRequest", F(1, repo_id), F(2, bookmark_name), F(3, commit_oid))
NOLU_SCHEMA(CreateBookmarkResponse, "CreateBookmarkResponse", F(1, bookmark))
NOLU_SCHEMA(BatchMoveBookmarksRequest, "BatchMoveBookmarksRequest", F(1, repo_id), F(2, bookmark_names),
            F(3, commit_oid), F(4, allow_backwards))
NOLU_SCHEMA(BatchMoveBookmarksResponse, "BatchMoveBookmarksResponse", F(1, bookmarks))
NOLU_SCHEMA(ListRefsRequest, "ListRefsRequest", F(1, repo_id), F(2, prefix), F(3, page), F(4, text_4))
NOLU_SCHEMA(ListRefsResponse, "ListRefsResponse", F(1, refs), F(2, next_page_token))
NOLU_SCHEMA(ListChangesRequest, "ListChangesRequest", F(1, repo_id), F(2, commit_oid), F(3, page), F(4, flag))
NOLU_SCHEMA(ListChangesResponse, "ListChangesResponse", F(1, changes), F(2, next_page_token))

// ---------------------------------------------------- extended attributes
NOLU_SCHEMA(GetXattrsRequest, "GetXattrsRequest", F(1, repo_id), F(2, path))
NOLU_SCHEMA(GetXattrsResponse, "GetXattrsResponse", F(1, xattrs))
NOLU_SCHEMA(SetXattrEntry, "SetXattrEntry", F(1, name), F(2, value), F(3, code))
NOLU_SCHEMA(SetXattrsRequest, "SetXattrsRequest", F(1, repo_id), F(2, path), F(3, entries))
NOLU_SCHEMA(SetXattrsResponse, "SetXattrsResponse", F(1, removed))
NOLU_SCHEMA(ClearXattrsRequest, "ClearXattrsRequest", F(1, repo_id), F(2, path))
NOLU_SCHEMA(ClearXattrsResponse, "ClearXattrsResponse", F(1, cleared))

// --------------------------------------------------------------- operations
// Inline content is field 4 in OpCreateFile but 3 in OpModifyFile.
NOLU_SCHEMA(OpCreateFile, "OpCreateFile", F(1, path), ONEOF(content, 2, 4), F(3, mode))
NOLU_SCHEMA(OpDelete, "OpDelete", F(1, path), F(2, recursive))
NOLU_SCHEMA(OpMove, "OpMove", F(1, from_path), F(2, to_path))
NOLU_SCHEMA(OpSetMode, "OpSetMode", F(1, path), F(2, mode))
NOLU_SCHEMA(OpSymlink, "OpSymlink", F(1, path), F(2, target))
NOLU_SCHEMA(OpModifyFile, "OpModifyFile", F(1, path), ONEOF(content, 2, 3))
NOLU_SCHEMA(Op, "Op", ONEOF(op, 1, 2, 3, 4, 5, 6))
NOLU_SCHEMA(ApplyOpsRequest, "ApplyOpsRequest", F(1, repo_id), F(2, change_id), F(3, expected_last_op_id),
            F(4, ops), F(5, text_5))
NOLU_SCHEMA(ApplyOpsResponse, "ApplyOpsResponse", F(1, change_id), F(2, previous_last_op_id), F(3, last_op_id),
            F(4, applied_ops_count))
NOLU_SCHEMA(GetApplyOpsPolicyResponse, "GetApplyOpsPolicyResponse", F(1, inline_data_enabled),
            F(2, max_inline_data_bytes), F(3, max_ops_per_message), F(4, max_messages_per_stream),
            F(5, max_total_ops_per_stream), F(6, max_total_inline_data_bytes), F(7, max_request_message_bytes))

// ------------------------------------------------------------ event streams
NOLU_SCHEMA(WatchChangeOpsRequest, "WatchChangeOpsRequest", F(1, repo_id), F(2, change_id), F(3, after_op_id))
NOLU_SCHEMA(WatchEvoLogRequest, "WatchEvoLogRequest", F(1, repo_id), F(2, change_id), F(3, after_evolog_id))
NOLU_SCHEMA(FsInvalidation, "FsInvalidation", F(1, path), F(2, recursive))
NOLU_SCHEMA(OpEvent, "OpEvent", F(1, change_id), F(2, op_id), F(5, created_at), F(6, invalidations))
NOLU_SCHEMA(EvoLogEvent, "EvoLogEvent", F(1, id), F(2, change_id), F(3, commit_oid), F(4, created_at),
            F(5, compacted_through_op_id))

#undef ONEOF
#undef F
#undef NOLU_SCHEMA

}  // namespace nolu::vcs::engine
