// The GridTensor class: prediction, getters and its method table.
#include "convert.hpp"
#include "methods.hpp"
#include "objects.hpp"

namespace vrn::py {

namespace {

using grid_tensor::GridTensor;

// Adapts GridTensor::predict to the plain function-pointer signature that predict_method takes as
// a template argument.
std::vector<double> predict(const GridTensor& g, const MatrixView& x) { return g.predict(x); }

Ref scaling(const GridTensor& g) { return float_object(g.scaling); }
Ref lambda_plus(const GridTensor& g) { return float_object(g.lambda_plus); }
Ref lambda_minus(const GridTensor& g) { return float_object(g.lambda_minus); }
// Each of these list-of-lists getters builds fresh Python lists on every access, so edits to the
// result never reach the tensor.
Ref splits(const GridTensor& g) { return float_list_list(g.splits); }
Ref backbone_values(const GridTensor& g) { return float_list_list(g.backbone_values); }
Ref tilt_values(const GridTensor& g) { return float_list_list(g.tilt_values); }
// Computed by a call on each access rather than read from a field.
Ref grid_values(const GridTensor& g) { return float_list_list(g.grid_values()); }

// One list per feature, one (lower, upper) tuple per interval. For example, a first feature with
// one interval and a second with two give [[(l, u)], [(l, u), (l, u)]].
Ref intervals(const GridTensor& g) {
    std::vector<Ref> features;
    for (const auto& feature : g.intervals) {
        std::vector<Ref> entries;
        for (const auto& [lower, upper] : feature) {
            std::vector<Ref> bounds;
            bounds.push_back(float_object(lower));
            bounds.push_back(float_object(upper));
            entries.push_back(tuple_of(std::move(bounds)));
        }
        features.push_back(list_of(std::move(entries)));
    }
    return list_of(std::move(features));
}

// Every entry takes the positional tuple and the keyword dict.
constexpr int kMethod = METH_VARARGS | METH_KEYWORDS;

// Each docstring begins with "name(signature)\n--\n\n", the form from which the interpreter takes
// the text signature. fit also has METH_CLASS, so it receives the class rather than an instance.
PyMethodDef grid_tensor_method_table[] = {
    {"predict", as_cfunction(&predict_method<GridTensor, Class::GridTensor, predict>), kMethod, "predict($self, x)\n--\n\n"},
    {"fit", as_cfunction(&grid_tensor_fit), kMethod | METH_CLASS,
     "fit($cls, x, y, n_iter, split_try, colsample_bytree, complexity_penalty=0.0, seed=42)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// mean_factor and grid_values share one reader and therefore return the same values.
PyGetSetDef grid_tensor_getset_table[] = {
    {"scaling", &getter<GridTensor, Class::GridTensor, scaling>, nullptr, "", nullptr},
    {"splits", &getter<GridTensor, Class::GridTensor, splits>, nullptr, "", nullptr},
    {"intervals", &getter<GridTensor, Class::GridTensor, intervals>, nullptr, "", nullptr},
    {"mean_factor", &getter<GridTensor, Class::GridTensor, grid_values>, nullptr, "", nullptr},
    {"grid_values", &getter<GridTensor, Class::GridTensor, grid_values>, nullptr, "", nullptr},
    {"backbone_values", &getter<GridTensor, Class::GridTensor, backbone_values>, nullptr, "", nullptr},
    {"tilt_values", &getter<GridTensor, Class::GridTensor, tilt_values>, nullptr, "", nullptr},
    {"lambda_plus", &getter<GridTensor, Class::GridTensor, lambda_plus>, nullptr, "", nullptr},
    {"lambda_minus", &getter<GridTensor, Class::GridTensor, lambda_minus>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// No repr function is given, so the type keeps the default representation.
ClassTables grid_tensor_tables() { return {grid_tensor_method_table, grid_tensor_getset_table, nullptr}; }

}  // namespace vrn::py
