#pragma once
// The per-module state of `_native`: strong references to the classes the
// module created, for code that makes or checks their instances.
#include "binding/python.hpp"

namespace nolu::py {

struct ModuleState {
  PyTypeObject* repo_config_type = nullptr;
  PyTypeObject* disk_cache_config_type = nullptr;
  PyTypeObject* nolu_config_type = nullptr;
};

// The state of the module that created `type` (every class of the module is
// created with PyType_FromModuleAndSpec and cannot be subclassed).
[[nodiscard]] ModuleState& module_state_of(PyTypeObject* type);

}  // namespace nolu::py
