#pragma once
// What the module started, stopped before the process tears its libraries
// down. A program ends with the interpreter's finalisation and then exit(),
// which runs the static destructors of every library (RocksDB's, OpenSSL's
// cleanup, ...). Until then our runtime's threads would go on running tasks
// and dropping the last references to filesystems, caches and clients,
// and a RocksDB database closed, or a blob hashed, after those destructors
// aborts or crashes the process.
//
// So at the very end of finalisation (Py_AtExit: Python objects are gone,
// the libraries are not), the hook
//   1. stops the runtime: cancels every task until none is left, no gRPC
//      call is in flight and the blocking pool is idle (the last references
//      those tasks and jobs held are dropped then, with every library still
//      there), then parks its threads for good (bounded: see
//      Runtime::shutdown);
//   2. closes every disk-cache database still open (a filesystem whose
//      Python object was never freed);
//   3. removes the heap directories such filesystems still hold (their
//      chunk files and the private temporary directories).
// Nothing of ours runs after it. It is registered once per process, at the
// first import; it creates no runtime.
namespace nolu::py {

// Registers the hook unless it already is. Under the interpreter lock.
void register_exit_hook();

}  // namespace nolu::py
