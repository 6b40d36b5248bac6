#pragma once
// Entries of the VRN interpretation methods (partial dependence, ICE curves, feature importance).
// The method table of VRN (vrn_type.cpp) refers to these names. Like every method of the module
// they take a positional tuple and a keyword dict (METH_VARARGS | METH_KEYWORDS) and return a
// new reference, or null with the Python error set.
#include "binding.hpp"

namespace vrn::py {

PyObject* vrn_compute_partial_dependence_function(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_first_order_partial_dependence_functions(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_ice_curves(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_per_stage_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_aggregated_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_combined_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vrn::py
