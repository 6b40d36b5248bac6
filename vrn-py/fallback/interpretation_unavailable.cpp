// Stand-in entries for a build without the interpretation methods: each raises NotImplementedError.
#include "interpretation_methods.hpp"

namespace vrn::py {

namespace {
// Shared body of every entry below: it ignores its arguments, sets NotImplementedError and returns
// null, which tells the interpreter that the call failed with that exception set.
PyObject* unavailable(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "this build of _vrn_py has no interpretation methods");
    return nullptr;
}
}  // namespace

// Each entry keeps the self, positional-tuple and keyword-dict signature and forwards all three
// unchanged; none of them reads an argument.
PyObject* vrn_compute_partial_dependence_function(PyObject* s, PyObject* a, PyObject* k) { return unavailable(s, a, k); }
PyObject* vrn_compute_first_order_partial_dependence_functions(PyObject* s, PyObject* a, PyObject* k) {
    return unavailable(s, a, k);
}
PyObject* vrn_compute_ice_curves(PyObject* s, PyObject* a, PyObject* k) { return unavailable(s, a, k); }
PyObject* vrn_compute_per_stage_feature_importance(PyObject* s, PyObject* a, PyObject* k) { return unavailable(s, a, k); }
PyObject* vrn_compute_aggregated_feature_importance(PyObject* s, PyObject* a, PyObject* k) {
    return unavailable(s, a, k);
}
PyObject* vrn_compute_combined_feature_importance(PyObject* s, PyObject* a, PyObject* k) { return unavailable(s, a, k); }

}  // namespace vrn::py
