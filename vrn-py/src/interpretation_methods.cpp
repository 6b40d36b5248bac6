// Thin Python entries of the interpretation methods: bind and convert the arguments in parameter
// order, run the core computation, raise its ValueError with the text as it stands, and copy the
// result into new Python objects.
#include "interpretation_methods.hpp"

#include <utility>
#include <vector>

#include "convert.hpp"
#include "interpretation/feature_importance.hpp"
#include "interpretation/ice_curves.hpp"
#include "interpretation/partial_dependence.hpp"
#include "objects.hpp"

namespace vrn::py {
namespace {

namespace interp = vrn::interpretation;
using stage_predictor::Model;

// The returned reference points into `result`, so each caller keeps its Result in a local until
// the conversion to Python objects is done.
template <class T>
T& value_or_raise(interp::Result<T>& result) {
    if (!result.ok()) raise(PyExc_ValueError, result.error().message);
    return result.value();
}

// The new array takes both the values and the shape of the dense result.
Ref array_object(const interp::DenseArray& a) { return new_array(a.values.data(), a.shape); }

// The fold pushes the arrays in argument order, so the tuple order follows the call:
// arrays_tuple(r.backbone, r.tilt) gives (backbone, tilt).
template <class... R>
Ref arrays_tuple(const R&... arrays) {
    std::vector<Ref> items;
    (items.push_back(array_object(arrays)), ...);
    return tuple_of(std::move(items));
}

// (list of (C_plus, C_minus) per stage, array (n_obs, 2*S)).
Ref partial_dependence_object(const interp::PartialDependence& pd) {
    std::vector<Ref> constants;
    constants.reserve(pd.constants.size());
    // Each stage's pair becomes a 2-tuple of floats, in the order of the stages.
    for (const auto& [c_plus, c_minus] : pd.constants) {
        std::vector<Ref> pair;
        pair.push_back(float_object(c_plus));
        pair.push_back(float_object(c_minus));
        constants.push_back(tuple_of(std::move(pair)));
    }
    std::vector<Ref> items;
    items.push_back(list_of(std::move(constants)));
    items.push_back(array_object(pd.values));
    return tuple_of(std::move(items));
}

// The importance methods: bind, borrow self, convert data_x (read through its strides), then
// `body` converts any further argument and computes.
template <class Body>
PyObject* importance_method(PyObject* self, PyObject* args, PyObject* kwargs, const Parameters& params, Body body) {
    // data_x is always the first parameter. The whole bound argument vector goes on to `body` so
    // that a method can read a later argument such as gamma. The borrow and data_x stay alive
    // until body returns.
    return guarded([&] {
        std::vector<PyObject*> a = bind_arguments(params, args, kwargs);
        ModelBorrow borrow(self);
        ArrayBorrow data_x = to_matrix(a[0], "data_x");
        return body(borrow.model(), data_x.matrix(), a).release();
    });
}

}  // namespace

// Three parameters, all required: the final number in Parameters counts the required ones.
PyObject* vrn_compute_partial_dependence_function(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // Static, so the parameter description is built once on the first call.
        static const Parameters params{
            {"VRN", "compute_partial_dependence_function"}, {"fixed_indices", "fixed_values", "data_x"}, 3};
        auto a = bind_arguments(params, args, kwargs);
        ModelBorrow borrow(self);
        // Arguments are converted in parameter order, so the first bad one is the one reported.
        const std::vector<std::uint64_t> fixed_indices = to_u64_sequence(a[0], "fixed_indices");
        ArrayBorrow fixed_values = to_matrix(a[1], "fixed_values");
        ArrayBorrow data_x = to_matrix(a[2], "data_x");
        // The core computation takes contiguous views, unlike the importance methods, which read
        // data_x through its strides.
        const ContiguousMatrix values = contiguous(fixed_values.matrix());
        const ContiguousMatrix data = contiguous(data_x.matrix());
        auto result = interp::compute_partial_dependence_function(borrow.model(), fixed_indices, values.view, data.view);
        return partial_dependence_object(value_or_raise(result)).release();
    });
}

// The result is a list holding one partial-dependence object per entry that the core returns, in
// that order.
PyObject* vrn_compute_first_order_partial_dependence_functions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{
            {"VRN", "compute_first_order_partial_dependence_functions"}, {"values_x", "data_x"}, 2};
        auto a = bind_arguments(params, args, kwargs);
        ModelBorrow borrow(self);
        ArrayBorrow values_x = to_matrix(a[0], "values_x");
        ArrayBorrow data_x = to_matrix(a[1], "data_x");
        const ContiguousMatrix values = contiguous(values_x.matrix());
        const ContiguousMatrix data = contiguous(data_x.matrix());
        auto result = interp::compute_first_order_partial_dependence_functions(borrow.model(), values.view, data.view);
        std::vector<Ref> features;
        // The Result from the core stays in `result` while the loop reads the vector inside it by
        // reference.
        for (const interp::PartialDependence& pd : value_or_raise(result)) {
            features.push_back(partial_dependence_object(pd));
        }
        return list_of(std::move(features)).release();
    });
}

// Besides the matrices, feature_index must convert to an unsigned 64-bit integer and x_range to a
// one-dimensional array.
PyObject* vrn_compute_ice_curves(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{
            {"VRN", "compute_ice_curves"}, {"observations", "feature_index", "x_range", "data_x"}, 4};
        auto a = bind_arguments(params, args, kwargs);
        ModelBorrow borrow(self);
        ArrayBorrow observations = to_matrix(a[0], "observations");
        const std::uint64_t feature_index = to_u64(a[1], "feature_index");
        ArrayBorrow x_range = to_vector(a[2], "x_range");
        ArrayBorrow data_x = to_matrix(a[3], "data_x");
        const ContiguousMatrix obs = contiguous(observations.matrix());
        const ContiguousVector range = contiguous(x_range.vector());
        const ContiguousMatrix data = contiguous(data_x.matrix());
        auto result = interp::ice_curves(borrow.model(), obs.view, feature_index, range.view, data.view);
        return array_object(value_or_raise(result)).release();
    });
}

PyObject* vrn_compute_per_stage_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Gives the tuple (backbone, tilt).
    static const Parameters params{{"VRN", "compute_per_stage_feature_importance"}, {"data_x"}, 1};
    return importance_method(self, args, kwargs, params, [](const Model& model, const MatrixView& x, auto&) {
        auto result = interp::per_stage_importance(model, x);
        const interp::StageImportance& r = value_or_raise(result);
        return arrays_tuple(r.backbone, r.tilt);
    });
}

PyObject* vrn_compute_aggregated_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Parameters params{{"VRN", "compute_aggregated_feature_importance"}, {"data_x"}, 1};
    return importance_method(self, args, kwargs, params, [](const Model& model, const MatrixView& x, auto&) {
        auto result = interp::compute_aggregated_feature_importance(model, x);
        const interp::AggregatedImportance& r = value_or_raise(result);
        // Gives the tuple (backbone, tilt, weights).
        return arrays_tuple(r.backbone, r.tilt, r.weights);
    });
}

PyObject* vrn_compute_combined_feature_importance(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Only data_x is required; gamma may be left out.
    static const Parameters params{{"VRN", "compute_combined_feature_importance"}, {"data_x", "gamma"}, 1};
    return importance_method(self, args, kwargs, params, [](const Model& model, const MatrixView& x, auto& a) {
        // An omitted gamma (null slot) and an explicit None both give 1.0. Any other value goes
        // through to_real, so compute_combined_feature_importance(x) and
        // compute_combined_feature_importance(x, None) both use gamma = 1.0.
        const double gamma = (a[1] == nullptr || a[1] == Py_None) ? 1.0 : to_real(a[1], "gamma");
        auto result = interp::compute_combined_feature_importance(model, x, gamma);
        const interp::CombinedImportance& r = value_or_raise(result);
        return arrays_tuple(r.combined, r.backbone, r.tilt);
    });
}

}  // namespace vrn::py
