/*
 * Defines the Python classes RepoConfig, DiskCacheConfig and NoluConfig, plus the function
 * validate_layout. Each object boxes a plain C++ record: the constructor converts its arguments
 * into a record, and a table of Field entries supplies a getter and a setter per attribute. Values
 * are copied in both directions, so nested objects are never shared between a NoluConfig and its
 * caller. Type checks and nested getters need the class objects kept in ModuleState, which
 * add_config_classes must fill first. nolu_config_arg then hands a copy of the record to code that
 * needs a configuration.
 */
#include "config/py_config.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "module/state.hpp"

namespace nolu::py {

namespace {

// ------------------------------------------------------------ field kinds

template <class Rec, std::string Rec::*Member>
constexpr Field<Rec> str_field(const char* name) {
  // The member is a template argument rather than a captured value, so these lambdas have no
  // captures. In the setter a failed conversion returns before the assignment, and the attribute
  // keeps its old value.
  return {[](PyObject*, const Rec& r) -> PyObject* { return to_py_str(r.*Member); },
          [](PyObject*, Rec& r, PyObject* v, std::string_view n) -> PyResult<void> {
            r.*Member = NOLU_TRY(arg_str(n, v));
            return {};
          },
          name};
}

template <class Rec, std::optional<std::string> Rec::*Member>
constexpr Field<Rec> optional_str_field(const char* name) {
  // An empty optional reads back as None, which keeps a value never given apart from an empty
  // string.
  return {[](PyObject*, const Rec& r) -> PyObject* { return to_py_optional_str(r.*Member); },
          [](PyObject*, Rec& r, PyObject* v, std::string_view n) -> PyResult<void> {
            r.*Member = NOLU_TRY(arg_optional_str(n, v));
            return {};
          },
          name};
}

template <class Rec, std::optional<std::uint64_t> Rec::*Member>
constexpr Field<Rec> optional_u64_field(const char* name) {
  return {[](PyObject*, const Rec& r) -> PyObject* {
            // Tests whether a value is present, not whether it is zero: a stored 0 reads back as
            // 0, not as None.
            if (!(r.*Member)) Py_RETURN_NONE;
            return PyLong_FromUnsignedLongLong(*(r.*Member));
          },
          [](PyObject*, Rec& r, PyObject* v, std::string_view n) -> PyResult<void> {
            r.*Member = NOLU_TRY(arg_optional_u64(n, v));
            return {};
          },
          name};
}

// Getters and setters receive only the object, and reach the module's state through its type. The
// classes lack Py_TPFLAGS_BASETYPE and cannot be subclassed, so this is the very class registered
// for the module.
PyTypeObject* type_of(PyObject* self) { return Py_TYPE(self); }

// ------------------------------------------------------------- RepoConfig

constexpr auto kRepoName = str_field<RepoConfigRecord, &RepoConfigRecord::name>("name");
constexpr auto kRepoBookmark = optional_str_field<RepoConfigRecord, &RepoConfigRecord::bookmark>("bookmark");
constexpr auto kRepoChangeId = optional_str_field<RepoConfigRecord, &RepoConfigRecord::change_id>("change_id");
// Keeps three states apart: None, True and False read back as they were given, although
// to_core_config treats None and False alike.
constexpr Field<RepoConfigRecord> kRepoReadOnly{
    [](PyObject*, const RepoConfigRecord& r) -> PyObject* {
      if (!r.read_only) Py_RETURN_NONE;
      return PyBool_FromLong(*r.read_only ? 1 : 0);
    },
    [](PyObject*, RepoConfigRecord& r, PyObject* v, std::string_view n) -> PyResult<void> {
      r.read_only = NOLU_TRY(arg_optional_bool(n, v));
      return {};
    },
    "read_only"};

// Python reads the table up to the entry whose name is null, so that entry has to stay last.
PyGetSetDef g_repo_getset[] = {
    getset_of(kRepoName, "repository name"),
    getset_of(kRepoBookmark,
              "Create a new change from the tip of this bookmark. Mutually exclusive\n"
              "with `change_id`. If neither is set, defaults to the repo's default\n"
              "bookmark."),
    getset_of(kRepoChangeId,
              "Create a new change from an existing change's current commit\n"
              "(reverse-hex-encoded `ChangeId`). Mutually exclusive with `bookmark`."),
    getset_of(kRepoReadOnly,
              "When true, the nolu daemon rejects writes to this repo with EROFS.\n"
              "Per-repo read-only; defaults to writable when omitted."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* repo_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // The flags follow the signature in the doc string: `name` is required and may be positional,
    // while those after the `*` are optional and given by keyword. The order here fixes the slot
    // numbers used below.
    static constexpr std::array<Param, 4> params = {
        Param{"name", true, false}, Param{"bookmark", false, true}, Param{"change_id", false, true},
        Param{"read_only", false, true}};
    std::array<PyObject*, 4> slots{};
    NOLU_TRY_VOID(match_args("RepoConfig()", params, args, kwargs, slots));
    // The record is completed before the object is created, so a bad argument leaves no
    // half-filled RepoConfig behind. `bookmark` and `change_id` are not compared here; the pair is
    // judged when to_core_config calls parse_rev.
    RepoConfigRecord record;
    record.name = NOLU_TRY(arg_str("name", slots[0]));
    record.bookmark = NOLU_TRY(arg_optional_str("bookmark", slots[1]));
    record.change_id = NOLU_TRY(arg_optional_str("change_id", slots[2]));
    record.read_only = NOLU_TRY(arg_optional_bool("read_only", slots[3]));
    return box(type, std::move(record));
  });
}

// There is no Py_tp_init: the constructor takes all arguments in tp_new, so calling __init__ again
// does not reset an object. In the doc text, the signature followed by "--" and a blank line is
// what Python exposes as __text_signature__.
PyType_Slot g_repo_slots[] = {
    {Py_tp_doc, const_cast<char*>("RepoConfig(name, *, bookmark=None, change_id=None, read_only=None)\n--\n\n"
                                  "Options of one repository of the organisation.")},
    {Py_tp_new, reinterpret_cast<void*>(&repo_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<RepoConfigRecord>)},
    {Py_tp_getset, g_repo_getset},
    {0, nullptr},
};

// The size must be that of the Boxed record, since Python allocates the object from it.
// Py_TPFLAGS_IMMUTABLETYPE forbids changing attributes of the class; those of its objects remain
// writable through the getset table.
PyType_Spec g_repo_spec = {"nolu_sdk._native.RepoConfig", sizeof(Boxed<RepoConfigRecord>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_repo_slots};

// -------------------------------------------------------- DiskCacheConfig

constexpr auto kDiskPath = str_field<DiskCacheConfigRecord, &DiskCacheConfigRecord::path>("path");
constexpr auto kDiskMaxSize =
    optional_u64_field<DiskCacheConfigRecord, &DiskCacheConfigRecord::max_size_bytes>("max_size_bytes");
constexpr auto kDiskBlockSize =
    optional_u64_field<DiskCacheConfigRecord, &DiskCacheConfigRecord::block_size_bytes>("block_size_bytes");

PyGetSetDef g_disk_getset[] = {
    getset_of(kDiskPath, "Directory of the disk tier of the caches."),
    getset_of(kDiskMaxSize, "Disk budget in bytes; None lets the cache choose."),
    getset_of(kDiskBlockSize, "Block size of the caches in bytes (at least 4096); None keeps the default (16 MiB)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* disk_cache_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // Sizes are stored as given: block_size_bytes=1 is accepted and reads back as 1, and only
  // to_core_config raises it to the minimum. None, or leaving a size out, stays distinct from 0.
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 3> params = {Param{"path", true, false}, Param{"max_size_bytes", false, true},
                                                    Param{"block_size_bytes", false, true}};
    std::array<PyObject*, 3> slots{};
    NOLU_TRY_VOID(match_args("DiskCacheConfig()", params, args, kwargs, slots));
    DiskCacheConfigRecord record;
    record.path = NOLU_TRY(arg_str("path", slots[0]));
    record.max_size_bytes = NOLU_TRY(arg_optional_u64("max_size_bytes", slots[1]));
    record.block_size_bytes = NOLU_TRY(arg_optional_u64("block_size_bytes", slots[2]));
    return box(type, std::move(record));
  });
}

// Slots hold untyped pointers, hence the casts. The deallocator must be instantiated for the same
// record type as the constructor boxes, because it is what destroys the strings inside.
PyType_Slot g_disk_slots[] = {
    {Py_tp_doc, const_cast<char*>("DiskCacheConfig(path, *, max_size_bytes=None, block_size_bytes=None)\n--\n\n"
                                  "The disk tier of the caches.")},
    {Py_tp_new, reinterpret_cast<void*>(&disk_cache_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<DiskCacheConfigRecord>)},
    {Py_tp_getset, g_disk_getset},
    {0, nullptr},
};

PyType_Spec g_disk_spec = {"nolu_sdk._native.DiskCacheConfig", sizeof(Boxed<DiskCacheConfigRecord>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_disk_slots};

// ------------------------------------------------------------- NoluConfig

PyResult<std::vector<RepoConfigRecord>> repos_arg(const ModuleState& state, std::string_view name, PyObject* value) {
  // A str is a sequence as well, of its characters, so it is ruled out by name; otherwise
  // repos="web" would fail with a puzzling complaint about item 0.
  if (value == nullptr || PyUnicode_Check(value) || !PySequence_Check(value)) {
    return make_unexpected(set_argument_error(name, "expected a sequence of RepoConfig"));
  }
  // Both the length and the items may come from a class written in Python, whose methods can
  // raise; such an error is rewrapped so that it names the argument.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return make_unexpected(rewrap_as_argument_error(name));
  std::vector<RepoConfigRecord> repos;
  repos.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Returns a new reference, which Ref drops at the end of each round. If the sequence shrinks
    // meanwhile, the fetch fails and is reported; items added after the size was read are not
    // looked at.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return make_unexpected(rewrap_as_argument_error(name));
    if (!PyObject_TypeCheck(item.get(), state.repo_config_type)) {
      return make_unexpected(set_argument_error(name, fmt::format("item {} is not a RepoConfig", i)));
    }
    // Stores a copy of the record: changing the RepoConfig afterwards does not reach this
    // configuration.
    repos.push_back(unbox<RepoConfigRecord>(item.get()));
  }
  return repos;
}

// None (or absent), the text "all", or a sequence of str. The errors are the
// ValueErrors callers are told about, not argument TypeErrors.
PyResult<MountedReposInput> mounted_repos_arg(PyObject* value) {
  if (value == nullptr || value == Py_None) return MountedReposInput{};
  // Must come before the sequence case, because a str is itself a sequence of str. The text "all"
  // is the one accepted; a single name gets the ValueError suggesting a list.
  if (PyUnicode_Check(value)) {
    auto text = arg_str("mounted_repos", value);
    if (!text) return make_unexpected(text.error());
    auto all = parse_mounted_repos_text(*text);
    if (!all) return make_unexpected(set_error(PyExc_ValueError, all.error()));
    return MountedReposInput{*all};
  }
  auto names = arg_str_sequence("mounted_repos", value);
  if (!names) {
    // The conversion has left its own exception set; it is cleared so that the ValueError replaces
    // it, whatever went wrong in the sequence.
    PyErr_Clear();
    return make_unexpected(set_error(PyExc_ValueError, "mounted_repos must be list[str] or the literal string 'all'"));
  }
  return MountedReposInput{std::move(*names)};
}

PyObject* mounted_repos_to_py(const MountedReposInput& input) {
  // Gives back the form that was assigned: None, "all" and [] stay different to the reader, even
  // though to_core_config mounts every repository for each of them.
  if (std::holds_alternative<std::monostate>(input)) Py_RETURN_NONE;
  if (std::holds_alternative<MountAll>(input)) return to_py_str("all");
  const auto& names = std::get<std::vector<std::string>>(input);
  // The new list starts with null items that the loop fills in. On an early return Ref drops the
  // partly filled list, which Python can destroy with items still null; release() passes the
  // finished one to the caller.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* name = to_py_str(names[i]);
    if (name == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name);  // steals `name`
  }
  return list.release();
}

PyResult<std::optional<DiskCacheConfigRecord>> disk_cache_arg(const ModuleState& state, std::string_view name,
                                                              PyObject* value) {
  // An absent argument and an explicit None mean the same: no disk cache.
  if (value == nullptr || value == Py_None) return std::optional<DiskCacheConfigRecord>();
  if (!PyObject_TypeCheck(value, state.disk_cache_config_type)) {
    return make_unexpected(set_argument_error(name, "expected DiskCacheConfig or None"));
  }
  return std::optional<DiskCacheConfigRecord>(unbox<DiskCacheConfigRecord>(value));
}

constexpr auto kOrg = str_field<NoluConfigRecord, &NoluConfigRecord::org>("org");
// Written out by hand because the member is a SecretString, not a std::string: the setter wraps
// the text, the getter hands it back as an ordinary str.
constexpr Field<NoluConfigRecord> kApiKey{
    [](PyObject*, const NoluConfigRecord& r) -> PyObject* { return to_py_str(r.api_key.expose_secret()); },
    [](PyObject*, NoluConfigRecord& r, PyObject* v, std::string_view n) -> PyResult<void> {
      r.api_key = platform::SecretString(NOLU_TRY(arg_str(n, v)));
      return {};
    },
    "api_key"};
// Each read builds a new list of new RepoConfig objects from the records. So
// config.repos.append(x) or config.repos[0].name = "a" changes only the copy; to take effect, the
// list must be assigned back to config.repos.
constexpr Field<NoluConfigRecord> kRepos{
    [](PyObject* self, const NoluConfigRecord& r) -> PyObject* {
      const ModuleState& state = module_state_of(type_of(self));
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.repos.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < r.repos.size(); ++i) {
        auto repo = box(state.repo_config_type, r.repos[i]);
        if (!repo) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), *repo);  // steals the new object
      }
      return list.release();
    },
    [](PyObject* self, NoluConfigRecord& r, PyObject* v, std::string_view n) -> PyResult<void> {
      // The new list is checked completely before it is assigned: one wrong item leaves the old
      // repositories in place.
      r.repos = NOLU_TRY(repos_arg(module_state_of(type_of(self)), n, v));
      return {};
    },
    "repos"};
constexpr auto kLayout = optional_str_field<NoluConfigRecord, &NoluConfigRecord::layout>("layout");
// The setter leaves the attribute's name unused, since mounted_repos_arg has the name fixed in its
// messages.
constexpr Field<NoluConfigRecord> kMountedRepos{
    [](PyObject*, const NoluConfigRecord& r) -> PyObject* { return mounted_repos_to_py(r.mounted_repos); },
    [](PyObject*, NoluConfigRecord& r, PyObject* v, std::string_view) -> PyResult<void> {
      r.mounted_repos = NOLU_TRY(mounted_repos_arg(v));
      return {};
    },
    "mounted_repos"};
// As with `repos`, reading gives a fresh DiskCacheConfig: setting config.disk_cache.path alters
// that copy, not this configuration. Assigning None removes the disk tier from the record.
constexpr Field<NoluConfigRecord> kDiskCache{
    [](PyObject* self, const NoluConfigRecord& r) -> PyObject* {
      if (!r.disk_cache) Py_RETURN_NONE;
      auto disk = box(module_state_of(type_of(self)).disk_cache_config_type, *r.disk_cache);
      return disk ? *disk : nullptr;
    },
    [](PyObject* self, NoluConfigRecord& r, PyObject* v, std::string_view n) -> PyResult<void> {
      r.disk_cache = NOLU_TRY(disk_cache_arg(module_state_of(type_of(self)), n, v));
      return {};
    },
    "disk_cache"};
constexpr auto kApiBaseUrl = optional_str_field<NoluConfigRecord, &NoluConfigRecord::api_base_url>("api_base_url");
constexpr auto kVcsUrl = optional_str_field<NoluConfigRecord, &NoluConfigRecord::vcs_url>("vcs_url");

PyGetSetDef g_nolu_getset[] = {
    getset_of(kOrg, "The organisation to mount."),
    getset_of(kApiKey, "The service API key."),
    getset_of(kRepos, "Per-repository options (a list of RepoConfig), in order."),
    getset_of(kLayout, "Serialized `LayoutSpec` document. Parsed and validated at the binding boundary."),
    getset_of(kMountedRepos,
              "Which repositories of `org` are mounted. None or \"all\" mounts every\n"
              "repository the API key can see; a list of names restricts the mount to\n"
              "those repositories. Per-repository revision overrides (in `repos`) for\n"
              "repositories outside the list are silently ignored."),
    getset_of(kDiskCache, "Disk tier of the caches (DiskCacheConfig); None leaves it disabled."),
    getset_of(kApiBaseUrl, "REST base URL of the service."),
    getset_of(kVcsUrl, "Explicit gRPC endpoint of the service."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* nolu_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    // Three required arguments that may be positional, then five given by keyword. The constructor
    // below converts them in this order, so with several bad arguments the first in the list is
    // the one reported.
    static constexpr std::array<Param, 8> params = {
        Param{"org", true, false},          Param{"api_key", true, false},       Param{"repos", true, false},
        Param{"layout", false, true},       Param{"mounted_repos", false, true}, Param{"disk_cache", false, true},
        Param{"api_base_url", false, true}, Param{"vcs_url", false, true}};
    std::array<PyObject*, 8> slots{};
    NOLU_TRY_VOID(match_args("NoluConfig()", params, args, kwargs, slots));
    // Needed before the conversions: repos_arg and disk_cache_arg compare their values with the
    // class objects stored in this state.
    const ModuleState& state = module_state_of(type);
    NoluConfigRecord record;
    record.org = NOLU_TRY(arg_str("org", slots[0]));
    record.api_key = platform::SecretString(NOLU_TRY(arg_str("api_key", slots[1])));
    record.repos = NOLU_TRY(repos_arg(state, "repos", slots[2]));
    // Kept as text, not parsed: NoluConfig(..., layout="{") succeeds, and the fault appears in
    // to_core_config, or earlier if the caller runs validate_layout. Names, the key and the URLs
    // are likewise only checked for their Python type here.
    record.layout = NOLU_TRY(arg_optional_str("layout", slots[3]));
    record.mounted_repos = NOLU_TRY(mounted_repos_arg(slots[4]));
    record.disk_cache = NOLU_TRY(disk_cache_arg(state, "disk_cache", slots[5]));
    record.api_base_url = NOLU_TRY(arg_optional_str("api_base_url", slots[6]));
    record.vcs_url = NOLU_TRY(arg_optional_str("vcs_url", slots[7]));
    // Moves the finished record into a new object; until this point no Python object of the class
    // exists.
    return box(type, std::move(record));
  });
}

PyType_Slot g_nolu_slots[] = {
    {Py_tp_doc, const_cast<char*>("NoluConfig(org, api_key, repos, *, layout=None, mounted_repos=None, "
                                  "disk_cache=None, api_base_url=None, vcs_url=None)\n--\n\n"
                                  "What to mount: one organisation, its API key and repository options.")},
    {Py_tp_new, reinterpret_cast<void*>(&nolu_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<NoluConfigRecord>)},
    {Py_tp_getset, g_nolu_getset},
    {0, nullptr},
};

PyType_Spec g_nolu_spec = {"nolu_sdk._native.NoluConfig", sizeof(Boxed<NoluConfigRecord>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_nolu_slots};

// --------------------------------------------------------- validate_layout

PyObject* validate_layout(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 1> params = {Param{"layout_json", true, false}};
    std::array<PyObject*, 1> slots{};
    NOLU_TRY_VOID(match_args("validate_layout()", params, args, kwargs, slots));
    std::string text = NOLU_TRY(arg_str("layout_json", slots[0]));
    // Uses the same parser as to_core_config, so both give the same message for the same text. The
    // parsed layout is discarded; success is reported as None.
    if (auto spec = parse_validated_layout(text); !spec) {
      return make_unexpected(set_error(PyExc_ValueError, spec.error()));
    }
    Py_RETURN_NONE;
  });
}

}  // namespace

// The function takes three parameters while PyCFunction has two. METH_KEYWORDS makes Python call
// it with three, so flag and signature must change together; the step through void (*)() only
// makes the cast explicit.
PyMethodDef kValidateLayoutDef = {
    "validate_layout", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&validate_layout)),
    METH_VARARGS | METH_KEYWORDS,
    "validate_layout(layout_json)\n--\n\n"
    "Validate a serialized `LayoutSpec` against the structural rules without mounting.\n\n"
    "Raises `ValueError` with the exact error a mount would report. Repository names\n"
    "are not resolved (nothing is fetched)."};

// To be run while the module is set up, before any configuration object is made: the constructors
// and the nested getters read these three types from the state. A failure stops at that class with
// the Python error set, leaving the later types unassigned.
PyResult<void> add_config_classes(PyObject* module, ModuleState& state) {
  state.repo_config_type = NOLU_TRY(add_class(module, &g_repo_spec, "RepoConfig"));
  state.disk_cache_config_type = NOLU_TRY(add_class(module, &g_disk_spec, "DiskCacheConfig"));
  state.nolu_config_type = NOLU_TRY(add_class(module, &g_nolu_spec, "NoluConfig"));
  return {};
}

PyResult<NoluConfigRecord> nolu_config_arg(const ModuleState& state, std::string_view name, PyObject* value) {
  // The type is checked before unboxing, because unbox would otherwise read a foreign object's
  // memory as a record. A missing argument arrives as null and gets the same error.
  if (value == nullptr || !PyObject_TypeCheck(value, state.nolu_config_type)) {
    return make_unexpected(set_argument_error(name, "expected NoluConfig"));
  }
  // Returns the record by value: the caller can use it without the interpreter lock, and later
  // changes to the Python object do not affect it.
  return unbox<NoluConfigRecord>(value);
}

}  // namespace nolu::py
