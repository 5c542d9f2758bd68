#pragma once
// Interpreter-lock guards.
#include "binding/python.hpp"

namespace nolu::py {

// Holds the interpreter lock for its lifetime, from any thread (the thread
// gets a thread state if it has none). Only while Py_IsInitialized().
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock the calling thread holds for its lifetime.
// Nothing in its scope may touch a Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace nolu::py
