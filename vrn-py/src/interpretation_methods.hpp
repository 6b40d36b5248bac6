#pragma once
// Entries of the VRN interpretation methods (partial dependence, ICE curves, feature importance).
// The method table of VRN (vrn_type.cpp) refers to these names; interpretation_methods.cpp
// implements them. Calling convention of every method of the module: a positional tuple and a
// keyword dict (METH_VARARGS | METH_KEYWORDS), returning a new reference or null with the
// Python error set.
//
// Building blocks for the bodies:
//   return guarded([&] {
//       const Parameters params{{"VRN", "compute_ice_curves"}, {"observations", ...}, 4};
//       auto a = bind_arguments(params, args, kwargs);   // binding.hpp
//       ModelBorrow self_borrow(self);                    // objects.hpp; .model()
//       ArrayBorrow obs = to_matrix(a[0], "observations"); // convert.hpp
//       ...
//       return result.release();
//   });
// vrn::InternalError thrown anywhere inside guarded() reaches Python as InternalError.
#include "binding.hpp"

namespace vrn::py {

PyObject* vrn_compute_partial_dependence_function(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_first_order_partial_dependence_functions(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_ice_curves(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_per_stage_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_aggregated_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* vrn_compute_combined_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vrn::py
