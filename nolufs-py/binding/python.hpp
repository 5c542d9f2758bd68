#pragma once
// The one way binding code includes Python: the limited API of CPython 3.11
// (Py_LIMITED_API is set by the build), with Py_ssize_t lengths for "#"
// formats.
#ifndef Py_LIMITED_API
#error "the binding builds against the limited API only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
