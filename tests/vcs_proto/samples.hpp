/*
 * Builds message values and, by hand beside each, the text that describes the same value, so that
 * neither is derived from the other. Small builders return such pairs for records that recur, and
 * for_each_sample nests them into larger messages and passes each pair to its callback. The
 * callback gets a different type from call to call, so it has to be generic. A change to a value
 * must be made in its text too, or the two no longer describe the same message.
 */
#pragma once
// Representative values of every message, each with the same value in the
// protobuf text format of the independent test schema. Every field is set to
// a non-default value somewhere, so a wrong number or type shows up in the
// cross-checks; the portable round-trip test uses the values alone.
#include <string>
#include <string_view>

#include "nolu/vcs/messages.hpp"
#include "test_util.hpp"

namespace nolu::vcs::test {

// A quoted text-format string with every byte outside printable ASCII (and
// quote and backslash) escaped in octal.
inline std::string q(std::string_view bytes) {
  // Starts with the opening quote, so the result can be pasted into a text as it stands.
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up positive, which the range test and the
  // shifts below rely on.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for a backslash, three octal digits and the terminator that the append below needs.
      // Writing three digits each time keeps a following digit from being read as part of the
      // escape: byte 1 before the character 2 becomes \0012.
      char buf[5];
      buf[0] = '\\';
      // The top digit holds only two bits and is at most 3. Byte 0xFF gives 3, 7 and 7, hence
      // \377.
      buf[1] = static_cast<char>('0' + ((c >> 6) & 7));
      buf[2] = static_cast<char>('0' + ((c >> 3) & 7));
      buf[3] = static_cast<char>('0' + (c & 7));
      buf[4] = '\0';
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// Views the bytes as characters without copying them, and the string returned by the other
// overload owns its content. Empty input gives just the two quotes.
inline std::string q(const Bytes& bytes) { return q(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); }

// An identifier message in text format.
inline std::string t(const ChangeId& id) { return "{ value: " + q(raw(id)) + " }"; }
// One template serves the object kinds, because the kind is only a type parameter and does not
// show in the text. The braces are included here, so callers write the field name and a space in
// front, with no colon.
template <class K>
std::string t(const ObjectOid<K>& id) {
  return "{ value: " + q(raw(id)) + " }";
}

// A plain literal is measured up to its first NUL. Data with embedded zeros must come in as a
// string_view with an explicit length, as the BlobChunk sample does.
inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Pairs a message with its text.
template <class M>
struct Sample {
  M value;
  // Holds the fields without outer braces, so it can stand as a whole message or be wrapped in { }
  // when nested. The identifier texts from t() differ in that they bring their own braces.
  std::string text;
};

// Writes both numbers even when they are zero, unlike a default Timestamp{}, whose text elsewhere
// in these samples is empty.
inline Sample<Timestamp> ts(std::int64_t s, std::int32_t n) {
  return {Timestamp{s, n}, "seconds: " + std::to_string(s) + " nanos: " + std::to_string(n)};
}

// The name is copied into the entry because it is needed again for the text. The symlink target is
// derived from it, so entries with different names differ there too.
inline Sample<TreeEntry> entry(std::string name, TreeEntryKind kind, std::uint8_t id) {
  // The mode is the decimal number 100644 on both sides. A leading zero in the C++ literal would
  // make it octal and break the match with the text.
  TreeEntry e{.name = name,
              .mode = 100644,
              .kind = kind,
              .target_oid = oid(id),
              .size_bytes = 1234,
              .symlink_target = "target/" + name};
  // Any kind other than Tree is named BLOB here, so pass only these two. The sample with kind 7 is
  // built without this helper for that reason.
  const char* kind_name = kind == TreeEntryKind::Tree ? "TREE_ENTRY_KIND_TREE" : "TREE_ENTRY_KIND_BLOB";
  return {e, "name: " + q(name) + " mode: 100644 kind: " + kind_name + " target_oid " + t(oid(id)) +
                 " size_bytes: 1234 symlink_target: " + q("target/" + name)};
}

inline Sample<Commit> commit_record() {
  const auto at = ts(1700000000, 5);
  // Nanoseconds count forward from the second, so -1 with 999999999 lies one nanosecond before the
  // epoch. It covers negative seconds together with the largest nanosecond value.
  const auto ct = ts(-1, 999999999);
  // Each identifier starts at a different byte, so that swapping two of them changes the value.
  // The message ends in the two UTF-8 bytes of an accented letter, which q() turns into \303\251.
  Commit c{.oid = oid<oid_kind::Commit>(1),
           .tree_oid = oid<oid_kind::Tree>(2),
           .parent_oids = {oid<oid_kind::Commit>(3), oid<oid_kind::Commit>(4)},
           .author_name = "Ann",
           .author_email = "ann@example.com",
           .author_time = at.value,
           .committer_name = "Cy",
           .committer_email = "cy@example.com",
           .committer_time = ct.value,
           .message = "fix: caf\xC3\xA9",
           .has_conflicts = true};
  // A repeated field appears once per element, so the two parents are two parent_oids entries in
  // the order of the vector.
  return {c, "oid " + t(oid<oid_kind::Commit>(1)) + " tree_oid " + t(oid<oid_kind::Tree>(2)) + " parent_oids " +
                 t(oid<oid_kind::Commit>(3)) + " parent_oids " + t(oid<oid_kind::Commit>(4)) +
                 " author_name: \"Ann\" author_email: \"ann@example.com\" author_time { " + at.text +
                 " } committer_name: \"Cy\" committer_email: \"cy@example.com\" committer_time { " + ct.text +
                 " } message: " + q(c.message) + " has_conflicts: true"};
}

// The one argument seeds both the change ID and the current commit's ID, which share their leading
// bytes but differ in length, 16 against 20.
inline Sample<Change> change_record(std::uint8_t id) {
  const auto c = commit_record();
  const auto created = ts(10, 1);
  const auto updated = ts(20, 2);
  // The embedded commit is the full commit_record(), so a change also exercises a message nested
  // two levels deep, down to the commit's timestamps. The small numbers 9, 11 and 12 differ so
  // that mixed-up fields show.
  Change ch{.id = change_id(id),
            .current_commit_oid = oid<oid_kind::Commit>(id),
            .created_at = created.value,
            .updated_at = updated.value,
            .last_op_id = 9,
            .is_conflicted = true,
            .current_commit = c.value,
            .parent_change_ids = {change_id(3), change_id(4)},
            .evolog_id = 11,
            .unique_prefix_len = 12};
  return {ch, "id " + t(change_id(id)) + " current_commit_oid " + t(oid<oid_kind::Commit>(id)) + " created_at { " +
                  created.text + " } updated_at { " + updated.text + " } last_op_id: 9 is_conflicted: true" +
                  " current_commit { " + c.text + " } parent_change_ids " + t(change_id(3)) +
                  " parent_change_ids " + t(change_id(4)) + " evolog_id: 11 unique_prefix_len: 12"};
}

// Two adds against one remove, with three different blobs, so exchanging the lists changes the
// value.
inline Sample<ConflictInfo> conflict() {
  ConflictInfo c{.path = "src/a.c",
                 .adds = {oid<oid_kind::Blob>(1), oid<oid_kind::Blob>(2)},
                 .removes = {oid<oid_kind::Blob>(3)}};
  return {c, "path: \"src/a.c\" adds " + t(oid<oid_kind::Blob>(1)) + " adds " + t(oid<oid_kind::Blob>(2)) +
                 " removes " + t(oid<oid_kind::Blob>(3))};
}

// The kind is a plain integer here and is printed as a number, where entry() prints the name of an
// enumerator.
inline Sample<RefInfo> ref(std::string name, std::int32_t kind) {
  const auto at = ts(30, 3);
  RefInfo r{.ref_name = name,
            .target_oid = oid(7),
            .kind = kind,
            .update_seq = 5,
            .updated_at = at.value,
            .change_id = change_id(8)};
  return {r, "ref_name: " + q(name) + " target_oid " + t(oid(7)) + " kind: " + std::to_string(kind) +
                 " update_seq: 5 updated_at { " + at.text + " } change_id " + t(change_id(8))};
}

// Only the name varies. Two bookmarks made here share their commit, sequence number and time.
inline Sample<BookmarkInfo> bookmark(std::string name) {
  const auto at = ts(40, 4);
  BookmarkInfo bm{
      .bookmark_name = name, .commit_oid = oid<oid_kind::Commit>(9), .update_seq = 6, .updated_at = at.value};
  return {bm, "bookmark_name: " + q(name) + " commit_oid " + t(oid<oid_kind::Commit>(9)) +
                  " update_seq: 6 updated_at { " + at.text + " }"};
}

// Gives each limit its own number, so two exchanged limits cannot cancel out.
inline Sample<GetApplyOpsPolicyResponse> policy() {
  return {GetApplyOpsPolicyResponse{.inline_data_enabled = true,
                                    .max_inline_data_bytes = 1ULL << 40,
                                    .max_ops_per_message = 2,
                                    .max_messages_per_stream = 3,
                                    .max_total_ops_per_stream = 4,
                                    .max_total_inline_data_bytes = 5,
                                    .max_request_message_bytes = 6},
          "inline_data_enabled: true max_inline_data_bytes: 1099511627776 max_ops_per_message: 2 "
          "max_messages_per_stream: 3 max_total_ops_per_stream: 4 max_total_inline_data_bytes: 5 "
          "max_request_message_bytes: 6"};
}

// Calls f(value, text) for every sample; the value's type selects the message.
template <class F>
void for_each_sample(F&& f) {
  // The starting bytes are far enough apart that the four identifiers differ. Most of their bytes
  // are printable, but the tree runs from 0x51 to 0x64 and so contains the backslash, 0x5C, which
  // q() writes as \134.
  const ChangeId cid = change_id(0x31);
  const CommitOid commit = oid<oid_kind::Commit>(0x41);
  const TreeOid tree = oid<oid_kind::Tree>(0x51);
  const BlobOid blob = oid<oid_kind::Blob>(0x61);
  const auto e1 = entry("a.txt", TreeEntryKind::Blob, 1);
  const auto e2 = entry("dir", TreeEntryKind::Tree, 2);
  const auto ch = change_record(0x21);
  const auto cm = commit_record();
  const auto cf = conflict();
  const auto r1 = ref("refs/heads/main", 1);
  const auto r2 = ref("refs/tags/v1", 2);
  const auto bm1 = bookmark("main");
  const auto bm2 = bookmark("dev");
  // These seconds lie far below the 32-bit range, so a narrower field would lose the value.
  const auto t1 = ts(-62135596800, 0);

  // Identifiers and the well-known timestamp.
  f(cid, "value: " + q(raw(cid)));
  f(tree, "value: " + q(raw(tree)));
  // Twenty zero bytes are still a value of length 20, not an empty field, so the text spells them
  // out.
  f(AnyOid{}, "value: " + q(std::string(20, '\0')));
  f(t1.value, t1.text);

  // Trees, blobs, paths.
  f(PageRequest{25, b("tok\xFF")}, "page_size: 25 page_token: \"tok\\377\"");
  f(e1.value, e1.text);
  // Uses the bare number in the text, as no enumerator name is used for it. The value has to pass
  // through decoding unchanged instead of being mapped to another kind.
  f(TreeEntry{.kind = static_cast<TreeEntryKind>(7)}, "kind: 7");
  f(ListTreeRequest{.repo_id = "r", .tree_oid = tree, .flag_3 = true, .page = PageRequest{5, b("p")}, .prefetch_depth = 3},
    "repo_id: \"r\" tree_oid " + t(tree) + " flag_3: true page { page_size: 5 page_token: \"p\" } prefetch_depth: 3");
  // The second bundled tree is empty but still counts as an element. Dropping it would shrink the
  // list from two trees to one, hence the bare trees { } in the text.
  f(ListTreeResponse{.entries = {e1.value, e2.value},
                     .next_page_token = b("\x80next"),
                     .tree_bundle = TreeBundle{.trees = {BundledTree{.tree_oid = tree, .entries = {e2.value}},
                                                         BundledTree{}},
                                               .truncated = true}},
    "entries { " + e1.text + " } entries { " + e2.text + " } next_page_token: \"\\200next\" tree_bundle { trees { tree_oid " +
        t(tree) + " entries { " + e2.text + " } } trees { } truncated: true }");
  f(GetBlobRequest{.repo_id = "r", .blob_oid = blob, .range = ByteRange{10, 20}},
    "repo_id: \"r\" blob_oid " + t(blob) + " range { offset: 10 length: 20 }");
  // The length of 4 is explicit because the data starts with a NUL. Measured as a C string it
  // would be empty.
  f(BlobChunk{b(std::string_view("\0\1zz", 4)), true}, "data: \"\\000\\001zz\" eof: true");
  f(ResolvePathRequest{.repo_id = "r", .view = ViewSpec{ChangeView{cid}}, .path = "a/b", .flag_4 = true},
    "repo_id: \"r\" view { change { change_id " + t(cid) + " } } path: \"a/b\" flag_4: true");
  // A view that is present but selects nothing, which differs from having no view at all.
  f(ResolvePathRequest{.view = ViewSpec{}}, "view { }");
  f(ResolvePathResponse{.entry = e1.value, .tree_oid = tree},
    "entry { " + e1.text + " } tree_oid " + t(tree));
  f(BatchStatRequest{.repo_id = "r", .view = ViewSpec{CommitView{commit}}, .paths = {"a", "b"}, .flag_4 = true},
    "repo_id: \"r\" view { commit { commit_oid " + t(commit) + " } } paths: \"a\" paths: \"b\" flag_4: true");
  // Covers the three states of a result: an entry, a not_found message, and neither, where only
  // the path is written.
  f(BatchStatResponse{.results = {BatchStatResult{"a", e1.value}, BatchStatResult{"b", NotFound{"none"}},
                                  BatchStatResult{"c", std::nullopt}}},
    "results { path: \"a\" entry { " + e1.text +
        " } } results { path: \"b\" not_found { message: \"none\" } } results { path: \"c\" }");
  f(GetApplyOpsPolicyRequest{"r"}, "repo_id: \"r\"");

  // Repositories, changes, commits, bookmarks.
  f(cm.value, cm.text);
  f(ch.value, ch.text);
  f(r1.value, r1.text);
  // Together with the next sample this covers both ways to name the repository and both ways to
  // name the revision. The change ID travels as its printed text here, so it is quoted and not
  // wrapped as an identifier message.
  f(OpenRepoRequest{"org", open_repo_request::RepoName{"name"},
                    open_repo_request::ChangeIdText{cid.to_string()}},
    "org: \"org\" repo_name: \"name\" change_id: " + q(cid.to_string()));
  f(OpenRepoRequest{"org", open_repo_request::RepoId{"id"}, open_repo_request::Bookmark{"main"}},
    "org: \"org\" repo_id: \"id\" bookmark: \"main\"");
  f(OpenRepoResponse{.repo_id = "rid", .change = ch.value, .conflicts = {cf.value, ConflictInfo{}}, .repo_name = "n"},
    "repo_id: \"rid\" change { " + ch.text + " } conflicts { " + cf.text + " } conflicts { } repo_name: \"n\"");
  // The false is spelled out in the text, whereas the false recursive flag of the OpEvent sample
  // is left out.
  f(GetChangeRequest{.repo_id = "r", .change_id = cid, .flag_3 = false},
    "repo_id: \"r\" change_id " + t(cid) + " flag_3: false");
  f(GetChangeResponse{.change = ch.value, .files = {"f1", "f2"}, .conflicts = {cf.value}},
    "change { " + ch.text + " } files: \"f1\" files: \"f2\" conflicts { " + cf.text + " }");
  f(GetCommitRequest{"r", commit}, "repo_id: \"r\" commit_oid " + t(commit));
  f(GetCommitResponse{cm.value}, "commit { " + cm.text + " }");
  {
    using namespace merge_resolution;
    // The resolutions step through data, a term, content without a source, a list of entries, and
    // no choice at all. The list repeats the same three states one level down, with empty data
    // that is still written because it is the chosen member. The negative int_5 and the empty
    // message are spelled out as well.
    f(CreateChangeRequest{
          .repo_id = "r",
          .base_commit_oids = {commit, oid<oid_kind::Commit>(0x42)},
          .int_5 = -5,
          .merge_resolutions = {MergeResolution{"p", Content{Source{b("d")}}},
                                MergeResolution{"q", Content{Source{std::int32_t{3}}}},
                                MergeResolution{"s", Content{}},
                                MergeResolution{"u", Entries{{Entry{"n", Source{Bytes{}}}, Entry{"m", Source{4}},
                                                              Entry{"o", std::nullopt}}}},
                                MergeResolution{"v", std::nullopt}},
          .message = ""},
      "repo_id: \"r\" base_commit_oids " + t(commit) + " base_commit_oids " + t(oid<oid_kind::Commit>(0x42)) +
          " int_5: -5 merge_resolutions { path: \"p\" content { data: \"d\" } }"
          " merge_resolutions { path: \"q\" content { term: 3 } }"
          " merge_resolutions { path: \"s\" content { } }"
          " merge_resolutions { path: \"u\" entries { entries { name: \"n\" data: \"\" }"
          " entries { name: \"m\" term: 4 } entries { name: \"o\" } } }"
          " merge_resolutions { path: \"v\" } message: \"\"");
  }
  f(CreateChangeResponse{ch.value}, "change { " + ch.text + " }");
  f(UpdateChangeMetadataRequest{"r", cid, "desc"}, "repo_id: \"r\" change_id " + t(cid) + " description: \"desc\"");
  f(UpdateChangeMetadataResponse{cid, commit, true, 8},
    "change_id " + t(cid) + " commit_oid " + t(commit) + " unchanged: true evolog_id: 8");
  // The numbered text fields each hold their own number, so a mix-up shows at once. The zero
  // expected_last_op_id is written out, and time_11 is present but empty, unlike time_8, which has
  // both of its numbers in the text.
  f(SnapshotChangeRequest{.repo_id = "r",
                          .change_id = cid,
                          .expected_last_op_id = 0,
                          .message = "m",
                          .text_5 = "5",
                          .text_6 = "6",
                          .text_7 = "7",
                          .time_8 = t1.value,
                          .text_9 = "9",
                          .text_10 = "10",
                          .time_11 = Timestamp{}},
    "repo_id: \"r\" change_id " + t(cid) +
        " expected_last_op_id: 0 message: \"m\" text_5: \"5\" text_6: \"6\" text_7: \"7\" time_8 { " + t1.text +
        " } text_9: \"9\" text_10: \"10\" time_11 { }");
  // The second path state comes without a tree, so its text stops after the path.
  f(SnapshotChangeResponse{.change_id = cid,
                           .commit_oid = commit,
                           .evolog_id = 3,
                           .compacted_through_op_id = 4,
                           .root_tree_oid = tree,
                           .path_tree_states = {SnapshotPathTreeState{"p", tree}, SnapshotPathTreeState{"q", {}}}},
    "change_id " + t(cid) + " commit_oid " + t(commit) + " evolog_id: 3 compacted_through_op_id: 4 root_tree_oid " +
        t(tree) + " path_tree_states { path: \"p\" tree_oid " + t(tree) + " } path_tree_states { path: \"q\" }");
  f(ResolveRevisionRequest{"r", "@-"}, "repo_id: \"r\" revspec: \"@-\"");
  f(ResolveRevisionResponse{cid, commit}, "change_id " + t(cid) + " commit_oid " + t(commit));
  f(ResolveRefRequest{"r", "refs/heads/main"}, "repo_id: \"r\" ref_name: \"refs/heads/main\"");
  f(ResolveRefResponse{r2.value}, "ref { " + r2.text + " }");
  f(CreateBookmarkRequest{"r", "bm", commit}, "repo_id: \"r\" bookmark_name: \"bm\" commit_oid " + t(commit));
  f(CreateBookmarkResponse{bm1.value}, "bookmark { " + bm1.text + " }");
  f(BatchMoveBookmarksRequest{"r", {"a", "b"}, commit, true},
    "repo_id: \"r\" bookmark_names: \"a\" bookmark_names: \"b\" commit_oid " + t(commit) + " allow_backwards: true");
  f(BatchMoveBookmarksResponse{{bm1.value, bm2.value}}, "bookmarks { " + bm1.text + " } bookmarks { " + bm2.text + " }");
  // The empty token inside the page is left out of the text, while the page itself remains.
  f(ListRefsRequest{"r", "refs/heads/", PageRequest{100, {}}, "x"},
    "repo_id: \"r\" prefix: \"refs/heads/\" page { page_size: 100 } text_4: \"x\"");
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot complete, so the token is not valid text
  // and must be handled as raw bytes. In the text 0x28 is the plain parenthesis.
  f(ListRefsResponse{{r1.value, r2.value}, b("\xC3\x28")},
    "refs { " + r1.text + " } refs { " + r2.text + " } next_page_token: \"\\303(\"");
  // A default page still appears as page { }, so its presence is kept although it has no content.
  f(ListChangesRequest{"r", commit, PageRequest{}, true},
    "repo_id: \"r\" commit_oid " + t(commit) + " page { } flag: true");
  f(ListChangesResponse{{ch.value, Change{}}, b("tok")},
    "changes { " + ch.text + " } changes { } next_page_token: \"tok\"");

  // Extended attributes.
  f(GetXattrsRequest{"r", "p"}, "repo_id: \"r\" path: \"p\"");
  // Map entries read as key and value pairs. An empty value and an empty key are both included,
  // and comparisons must not depend on the order of the pairs.
  f(GetXattrsResponse{{{"user.a", b("1")}, {"user.b", Bytes{}}, {"", b("x")}}},
    "xattrs { key: \"user.a\" value: \"1\" } xattrs { key: \"user.b\" value: \"\" } xattrs { key: \"\" value: \"x\" }");
  // Separates a missing value from an empty one: b has no value in its text, while c has value:
  // "". A code of 0 is omitted and the negative one is written.
  f(SetXattrsRequest{"r", "p", {SetXattrEntry{"a", b("v"), 0}, SetXattrEntry{"b", std::nullopt, 0},
                                 SetXattrEntry{"c", Bytes{}, -2}}},
    "repo_id: \"r\" path: \"p\" entries { name: \"a\" value: \"v\" } entries { name: \"b\" }"
    " entries { name: \"c\" value: \"\" code: -2 }");
  f(SetXattrsResponse{{"a", "b"}}, "removed: \"a\" removed: \"b\"");
  f(ClearXattrsRequest{"r", "p"}, "repo_id: \"r\" path: \"p\"");
  f(ClearXattrsResponse{true}, "cleared: true");

  // Operations and event streams.
  f(ApplyOpsRequest{.repo_id = "r",
                    .change_id = cid,
                    .expected_last_op_id = 42,
                    .ops = {Op{OpCreateFile{"a", b("xy"), 100644}}, Op{OpCreateFile{"b", blob, 100755}},
                            Op{OpDelete{"c", true}}, Op{OpMove{"d", "e"}}, Op{OpSetMode{"f", 100755}},
                            Op{OpSymlink{"g", "h"}}, Op{OpModifyFile{"i", b("")}}, Op{OpModifyFile{"j", blob}},
                            Op{OpModifyFile{"k", std::nullopt}}, Op{}},
                    .text_5 = "5"},
    "repo_id: \"r\" change_id " + t(cid) +
        " expected_last_op_id: 42"
        " ops { create_file { path: \"a\" inline_data: \"xy\" mode: 100644 } }"
        " ops { create_file { path: \"b\" blob_oid " +
        t(blob) +
        " mode: 100755 } }"
        " ops { delete { path: \"c\" recursive: true } }"
        " ops { move { from_path: \"d\" to_path: \"e\" } }"
        " ops { set_mode { path: \"f\" mode: 100755 } }"
        " ops { symlink { path: \"g\" target: \"h\" } }"
        " ops { modify_file { path: \"i\" inline_data: \"\" } }"
        " ops { modify_file { path: \"j\" blob_oid " +
        t(blob) +
        " } }"
        " ops { modify_file { path: \"k\" } }"
        " ops { } text_5: \"5\"");
  // Three different counters in a row, so a swapped pair of fields is noticed.
  f(ApplyOpsResponse{cid, 1, 2, 3},
    "change_id " + t(cid) + " previous_last_op_id: 1 last_op_id: 2 applied_ops_count: 3");
  f(policy().value, policy().text);
  f(WatchChangeOpsRequest{"r", cid, 7}, "repo_id: \"r\" change_id " + t(cid) + " after_op_id: 7");
  f(WatchEvoLogRequest{"r", cid, 8}, "repo_id: \"r\" change_id " + t(cid) + " after_evolog_id: 8");
  // The second invalidation is not recursive, and its text shows that by leaving the flag out.
  f(OpEvent{cid, 9, t1.value, {FsInvalidation{"p", true}, FsInvalidation{"q", false}}},
    "change_id " + t(cid) + " op_id: 9 created_at { " + t1.text +
        " } invalidations { path: \"p\" recursive: true } invalidations { path: \"q\" }");
  f(EvoLogEvent{10, cid, commit, t1.value, 11},
    "id: 10 change_id " + t(cid) + " commit_oid " + t(commit) + " created_at { " + t1.text +
        " } compacted_through_op_id: 11");
}

}  // namespace nolu::vcs::test
