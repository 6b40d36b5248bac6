#pragma once
// Method entries that live in their own files and appear in the classes' method tables.
#include "binding.hpp"

namespace vrn::py {

// fit_methods.cpp
PyObject* vrn_fit(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* grid_tensor_fit(PyObject* cls, PyObject* args, PyObject* kwargs);

// model_file_methods.cpp
PyObject* vrn_save(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_load(PyObject* cls, PyObject* args, PyObject* kwargs);

// Adapts an entry taking (self, args, kwargs) to the type the method table stores.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vrn::py
