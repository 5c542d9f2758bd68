// The `_native` extension module of the package `nolu_sdk`: its entry point
// and the module body that import runs. Importing creates no runtime, no
// thread and no connection: those appear with the first awaited call.
#include <string>

#include "binding/error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "config/py_config.hpp"
#include "bash/py_bash.hpp"
#include "filesystem/py_filesystem.hpp"
#include "filesystem/results.hpp"
#include "module/exit_hook.hpp"
#include "module/state.hpp"
#include "nolu/backtrace/crash_hook.hpp"
#include "nolu/sdk/client.hpp"
#include "telemetry/py_telemetry.hpp"

namespace nolu::py {

namespace {

// The service client's product text for user agents, unless the host
// process set one first.
constexpr const char* kClientProduct = "nolu-py/0.44.1";

PyObject* uninstall_crash_handler(PyObject*, PyObject*) noexcept {
  backtrace::uninstall();
  Py_RETURN_NONE;
}

PyMethodDef g_uninstall_def = {
    "_uninstall_crash_handler", &uninstall_crash_handler, METH_NOARGS,
    "_uninstall_crash_handler()\n--\n\n"
    "Detach the native crash handler. Calling it again does nothing."};

// The functions a second copy of which goes to atexit are made from these
// definitions, so they must outlive the module.
PyMethodDef g_uninstall_atexit_def = g_uninstall_def;

PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return make_unexpected(PyErrSet{});
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return make_unexpected(PyErrSet{});
  if (PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return make_unexpected(PyErrSet{});
  return {};
}

PyResult<void> register_atexit_uninstall() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return make_unexpected(PyErrSet{});
  Ref function = Ref::steal(PyCFunction_NewEx(&g_uninstall_atexit_def, nullptr, nullptr));
  if (!function) return make_unexpected(PyErrSet{});
  Ref result = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  if (!result) return make_unexpected(PyErrSet{});
  return {};
}

PyResult<void> module_body(PyObject* module) {
  if (!PyModule_Check(module)) return make_unexpected(set_error(PyExc_TypeError, "expected a module object"));
  // 1. The crash hook, once per process.
  if (auto installed = backtrace::install(); !installed) {
    return make_unexpected(set_error(PyExc_RuntimeError, installed.error().to_string()));
  }
  // 2. The product text; an earlier value stays.
  static_cast<void>(sdk::set_client_product(kClientProduct));
  // 3-5. The functions.
  NOLU_TRY_VOID(add_function(module, &g_uninstall_def));
  NOLU_TRY_VOID(add_function(module, &kValidateLayoutDef));
  NOLU_TRY_VOID(add_function(module, &kSetBenchmarkTraceparentOverrideDef));
  // 6. Detach the crash handler at interpreter exit; and, at the very end
  // of finalisation, stop what the module started.
  NOLU_TRY_VOID(register_atexit_uninstall());
  register_exit_hook();
  // 7. The classes, in their published order.
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  NOLU_TRY_VOID(add_config_classes(module, *state));
  NOLU_TRY_VOID(add_result_classes(module, *state));
  NOLU_TRY_VOID(add_filesystem_classes(module, *state));
  NOLU_TRY_VOID(add_bash_classes(module, *state));
  return {};
}

int exec_module(PyObject* module) noexcept {
  return entry_status([&] { return module_body(module); });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  int result = 0;
  state->for_each_type([&](PyTypeObject* type) {
    if (result == 0 && type != nullptr) result = visit(reinterpret_cast<PyObject*>(type), arg);
  });
  return result;
}

int clear_module(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  state->for_each_type([](PyTypeObject*& type) { Py_CLEAR(type); });
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Native core of nolu_sdk: repositories of the nolu service as a filesystem.",
    sizeof(ModuleState),
    nullptr,
    g_slots,
    &traverse_module,
    &clear_module,
    &free_module,
};

}  // namespace

ModuleState& module_state_of(PyTypeObject* type) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

}  // namespace nolu::py

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&nolu::py::g_module_def); }
