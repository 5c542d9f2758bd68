#pragma once
// The configuration classes of `_native` (RepoConfig, DiskCacheConfig,
// NoluConfig) and the module function validate_layout. The classes hold
// plain records (config/conversion.hpp) and validate only types and the
// shape of `mounted_repos`; the rest is checked when the configuration is
// converted. Needs the interpreter lock.
#include <string_view>

#include "binding/error.hpp"
#include "binding/python.hpp"
#include "config/conversion.hpp"

namespace nolu::py {

struct ModuleState;

// Creates the three classes, in the order RepoConfig, DiskCacheConfig,
// NoluConfig, adds them to `module` and records them in `state`.
[[nodiscard]] PyResult<void> add_config_classes(PyObject* module, ModuleState& state);

// The module function validate_layout(layout_json).
extern PyMethodDef kValidateLayoutDef;

// A copy of the record of `value`, which must be an instance of the module's
// NoluConfig (else TypeError naming argument `name`).
[[nodiscard]] PyResult<NoluConfigRecord> nolu_config_arg(const ModuleState& state, std::string_view name,
                                                        PyObject* value);

}  // namespace nolu::py
