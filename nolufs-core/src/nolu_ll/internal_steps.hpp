#pragma once
// NoluLLInternalSteps: the layer's private steps that tests and benchmarks
// run on their own, before the operations that will call them exist. The
// layer's sources and its callers never use it.
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

struct NoluLLInternalSteps {
  // NoluLL::update_path_tree_oids_inner; its contract holds.
  [[nodiscard]] static platform::Task<Result<TreeIdUpdate, LLError>> update_path_tree_oids(
      NoluLL& ll, Ino parent_addr, const SnapshotTreeUpdate& snapshot_update, bool preserve_missing_dirs,
      bool publication_fenced) {
    return ll.update_path_tree_oids_inner(parent_addr, snapshot_update, preserve_missing_dirs, publication_fenced);
  }
};

}  // namespace nolu::core
