/*
 * Exposes bash sessions to Python: make_bash() turns keyword options into BashSettings and boxes a
 * shared BashSession in a Python object, whose exec method starts a run and returns an awaitable.
 * When the run ends, ToExecResult converts its BashOutput into a second boxed type with read-only
 * attributes. Both types are created from static specs by add_bash_classes(), which must have
 * stored them in the module state before either kind of object can be boxed. Failures travel as
 * PyResult values or as null with a Python exception set.
 */
#include "bash/py_bash.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bash/bash_session.hpp"
#include "binding/args.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "bridge/awaitable.hpp"
#include "bridge/release.hpp"
#include "module/state.hpp"

namespace nolu::py {

namespace {

using BashValue = std::shared_ptr<BashSession>;

// An ExecResult keeps the bytes objects it was made with, so reading an
// attribute twice neither copies the output again nor yields a new object.
struct ExecResultValue {
  Ref stdout_bytes;
  Ref stderr_bytes;
  std::int32_t exit_code = 0;
};

// Copies the data with an explicit length, so zero bytes inside the output survive. Yields a new
// reference, or null with an exception set.
PyObject* new_bytes(const std::string& data) {
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

// Converts a finished run into its Python result. It creates Python objects, so it must be called
// with the GIL held, and it borrows the module state, which must still exist when the run ends.
struct ToExecResult {
  const ModuleState* state;
  PyObject* operator()(BashOutput&& out) const {
    Ref out_bytes = Ref::steal(new_bytes(out.stdout_bytes));
    if (!out_bytes) return nullptr;
    Ref err_bytes = Ref::steal(new_bytes(out.stderr_bytes));
    // Returning here also drops out_bytes through its Ref, so a failure halfway leaks nothing.
    if (!err_bytes) return nullptr;
    auto made = box(state->exec_result_type, ExecResultValue{std::move(out_bytes), std::move(err_bytes), out.exit_code});
    return made ? *made : nullptr;
  }
};

// The flags in kBashFlags leave out Py_TPFLAGS_BASETYPE, so Python code can't subclass these types
// and Py_TYPE(self) is the exact type that was registered.
const ModuleState& bash_state_of(PyObject* self) { return module_state_of(Py_TYPE(self)); }

// `env`: absent or None, or a dict of str to str.
PyResult<std::vector<std::pair<std::string, std::string>>> env_arg(PyObject* value) {
  std::vector<std::pair<std::string, std::string>> env;
  if (value == nullptr || value == Py_None) return env;
  auto entries = NOLU_TRY(arg_str_dict("env", value));
  for (auto& [name, text] : entries) {
    // A None value is refused rather than skipped: {"A": "1", "B": None} fails with an error
    // naming 'B', and the entry already gathered for A is discarded.
    if (!text) return make_unexpected(set_argument_error("env", "the value of '" + name + "' must be str, not None"));
    env.emplace_back(name, std::move(*text));
  }
  return env;
}

PyObject* bash_exec(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 1> params = {Param{"commands", true, false}};
    std::array<PyObject*, 1> slots{};
    NOLU_TRY_VOID(match_args("exec()", params, args, kwargs, slots));
    std::string commands = NOLU_TRY(arg_str("commands", slots[0]));
    // The run gets its own shared handle, so the session outlives the Python object if that is
    // deallocated while the run is waiting or under way.
    BashValue session = unbox<BashValue>(self);
    // BashSession::exec() takes the run's ticket during this call, so runs follow the order of the
    // Python calls, not the order in which their awaitables are awaited.
    return spawn_awaitable<BashOutput>(BashSession::exec(std::move(session), std::move(commands)),
                                       ToExecResult{&bash_state_of(self)});
  });
}

// The interpreter holds the last reference to the facade perhaps; dropping
// it can wait for the inode layer's tasks, so it goes to the blocking pool.
void bash_dealloc(PyObject* self) noexcept {
  // Read before the object is freed, because self can't be touched after free_fn.
  PyTypeObject* type = Py_TYPE(self);
  auto* boxed = reinterpret_cast<Boxed<BashValue>*>(self);
  std::unique_ptr<BashValue> value(boxed->value);
  release_on_blocking_pool(std::move(*value));
  value.reset();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type; it is given up last, since the type
  // supplied free_fn.
  Py_DECREF(type);
}

// The getter must return a new reference: borrow() adds one to the stored object and release()
// hands it to the caller, leaving the box's own intact.
constexpr ReadOnlyField<ExecResultValue> kStdout{
    [](const ExecResultValue& r) -> PyObject* { return Ref::borrow(r.stdout_bytes.get()).release(); }, "stdout"};
constexpr ReadOnlyField<ExecResultValue> kStderr{
    [](const ExecResultValue& r) -> PyObject* { return Ref::borrow(r.stderr_bytes.get()).release(); }, "stderr"};
constexpr ReadOnlyField<ExecResultValue> kExitCode{
    [](const ExecResultValue& r) -> PyObject* { return PyLong_FromLong(r.exit_code); }, "exit_code"};

PyGetSetDef g_exec_result_getset[] = {
    readonly_getset_of(kStdout, "Everything the script wrote to standard output, as bytes."),
    readonly_getset_of(kStderr, "Everything the script wrote to standard error, as bytes."),
    readonly_getset_of(kExitCode, "The script's exit status."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_exec_result_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The outcome of Bash.exec(), like subprocess.CompletedProcess: stdout and stderr are bytes "
                    "holding the whole output (collected as the script streams it, so the interpreter's own "
                    "output cap never shortens it), and exit_code is the script's status.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<ExecResultValue>)},
    {Py_tp_getset, g_exec_result_getset},
    {0, nullptr},
};

// METH_KEYWORDS must stay paired with the three-argument signature of bash_exec, which the cast
// hides from the compiler.
PyMethodDef g_bash_methods[] = {
    {"exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bash_exec)), METH_VARARGS | METH_KEYWORDS,
     "exec($self, commands)\n--\n\nExecute a bash script against the mounted `NoluVfs`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_bash_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A sandboxed bash interpreter over the filesystem that made it; made by bash(). Concurrent "
                    "exec() calls on one object run one after another, because a run needs the interpreter to "
                    "itself (variables, functions and the working directory carry over between runs).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&bash_dealloc)},
    {Py_tp_methods, g_bash_methods},
    {0, nullptr},
};

// Calling either type from Python raises TypeError, so instances come only from box() with a value
// in place.
constexpr unsigned kBashFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec g_bash_spec = {"nolu_sdk._native.Bash", sizeof(Boxed<BashValue>), 0, kBashFlags, g_bash_slots};
PyType_Spec g_exec_result_spec = {"nolu_sdk._native.ExecResult", sizeof(Boxed<ExecResultValue>), 0, kBashFlags,
                                  g_exec_result_slots};

}  // namespace

PyResult<PyObject*> make_bash(const ModuleState& state, const std::shared_ptr<core::NoluVfs>& vfs, PyObject* args,
                              PyObject* kwargs) {
  static constexpr std::array<Param, 3> params = {Param{"env", false, true}, Param{"cwd", false, true},
                                                  Param{"timeout_ms", false, true}};
  std::array<PyObject*, 3> slots{};
  NOLU_TRY_VOID(match_args("bash()", params, args, kwargs, slots));
  BashSettings settings;
  settings.env = NOLU_TRY(env_arg(slots[0]));
  settings.cwd = NOLU_TRY(arg_optional_str("cwd", slots[1]));
  // Presence is what counts later, not the value: None keeps the default limits, while 0 would be
  // applied as a timeout of zero.
  settings.timeout_ms = NOLU_TRY(arg_optional_u64("timeout_ms", slots[2]));
  return box(state.bash_type, std::make_shared<BashSession>(vfs, settings));
}

PyResult<void> add_bash_classes(PyObject* module, ModuleState& state) {
  state.bash_type = NOLU_TRY(add_class(module, &g_bash_spec, "Bash"));
  state.exec_result_type = NOLU_TRY(add_class(module, &g_exec_result_spec, "ExecResult"));
  return {};
}

}  // namespace nolu::py
