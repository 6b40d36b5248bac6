// The StagePredictor class: prediction, getters and its method table.
#include "convert.hpp"
#include "methods.hpp"
#include "objects.hpp"

namespace vrn::py {

namespace {

using stage_predictor::StagePredictor;

// Adapter giving predict_method a free function to call; it forwards x to the member
// StagePredictor::predict and returns that vector as it stands.
std::vector<double> predict(const StagePredictor& s, const MatrixView& x) { return s.predict(x); }

// An empty optional becomes a new reference to Py_None, so Python reads an unset scaling value as
// None instead of a float.
Ref optional_float(const std::optional<double>& v) {
    if (!v) return Ref::new_ref(Py_None);
    return float_object(*v);
}

// Builds a new Python list on each attribute access, wrapping the tensors in the order they appear
// in grid_tensors; an empty vector yields an empty list.
Ref grid_tensors(const StagePredictor& s) {
    std::vector<Ref> tensors;
    for (const auto& g : s.grid_tensors) tensors.push_back(new_grid_tensor(g));
    return list_of(std::move(tensors));
}

Ref combined_grid_tensor(const StagePredictor& s) { return new_grid_tensor(s.primary_grid_tensor); }

// An unset candidate_indices and an empty one both give an empty list, so Python code cannot tell
// the two cases apart.
Ref candidate_indices(const StagePredictor& s) {
    std::vector<Ref> indices;
    if (s.candidate_indices) {
        for (std::uint64_t i : *s.candidate_indices) indices.push_back(int_object(i));
    }
    return list_of(std::move(indices));
}

Ref scaling_plus(const StagePredictor& s) { return optional_float(s.scaling_plus); }
Ref scaling_minus(const StagePredictor& s) { return optional_float(s.scaling_minus); }

// The all-null entry ends the table, since CPython scans until it finds a null name; the "--" line
// in the docstring supplies the text signature.
PyMethodDef stage_predictor_method_table[] = {
    {"predict", as_cfunction(&predict_method<StagePredictor, Class::StagePredictor, predict>), METH_VARARGS | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter slot is null, so all five attributes are read-only from Python.
PyGetSetDef stage_predictor_getset_table[] = {
    {"grid_tensors", &getter<StagePredictor, Class::StagePredictor, grid_tensors>, nullptr, "", nullptr},
    {"combined_grid_tensor", &getter<StagePredictor, Class::StagePredictor, combined_grid_tensor>, nullptr, "", nullptr},
    {"candidate_indices", &getter<StagePredictor, Class::StagePredictor, candidate_indices>, nullptr, "", nullptr},
    {"scaling_plus", &getter<StagePredictor, Class::StagePredictor, scaling_plus>, nullptr, "", nullptr},
    {"scaling_minus", &getter<StagePredictor, Class::StagePredictor, scaling_minus>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassTables stage_predictor_tables() { return {stage_predictor_method_table, stage_predictor_getset_table, nullptr}; }

}  // namespace vrn::py
