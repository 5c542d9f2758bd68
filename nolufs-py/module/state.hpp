#pragma once
// The per-module state of `_native`: strong references to the classes the
// module created, for code that makes or checks their instances.
#include "binding/python.hpp"

namespace nolu::py {

struct ModuleState {
  PyTypeObject* repo_config_type = nullptr;
  PyTypeObject* disk_cache_config_type = nullptr;
  PyTypeObject* nolu_config_type = nullptr;
  PyTypeObject* fs_stat_type = nullptr;
  PyTypeObject* change_info_type = nullptr;
  PyTypeObject* checkpoint_result_type = nullptr;
  PyTypeObject* watch_event_type = nullptr;
  PyTypeObject* filesystem_type = nullptr;
  PyTypeObject* watcher_type = nullptr;
  PyTypeObject* bash_type = nullptr;
  PyTypeObject* exec_result_type = nullptr;

  // Every class above, for traversal and clearing.
  template <class F>
  void for_each_type(F&& f) {
    for (PyTypeObject** type : {&repo_config_type, &disk_cache_config_type, &nolu_config_type, &fs_stat_type,
                                &change_info_type, &checkpoint_result_type, &watch_event_type, &filesystem_type,
                                &watcher_type, &bash_type, &exec_result_type}) {
      f(*type);
    }
  }
};

// The state of the module that created `type` (every class of the module is
// created with PyType_FromModuleAndSpec and cannot be subclassed).
[[nodiscard]] ModuleState& module_state_of(PyTypeObject* type);

}  // namespace nolu::py
