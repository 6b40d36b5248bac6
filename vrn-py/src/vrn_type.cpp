// The VRN class: prediction, the stage list and its method table.
#include "convert.hpp"
#include "interpretation_methods.hpp"
#include "methods.hpp"
#include "objects.hpp"

namespace vrn::py {

namespace {

using stage_predictor::Model;

// Walks the model's stages in iteration order and wraps each as a StagePredictor object, so
// element s of the list is stage s; an empty model yields an empty list.
Ref stage_predictors(const Model& model) {
    std::vector<Ref> stages;
    for (const auto& stage : model) stages.push_back(new_stage_predictor(stage));
    return list_of(std::move(stages));
}

// Instance methods take both positional and keyword arguments. kClassMethod adds METH_CLASS, so
// load and fit receive the type rather than an instance and can be called on the class itself.
constexpr int kMethod = METH_VARARGS | METH_KEYWORDS;
constexpr int kClassMethod = METH_VARARGS | METH_KEYWORDS | METH_CLASS;

// Kept in a separate constant because of its length. Its first line uses the "name($cls, ...)"
// form followed by "--" and a blank line, which CPython reads as the text signature of fit.
constexpr const char* kFitDoc =
    "fit($cls, x, y, epochs, decay=1.0, n_trees=10, n_iter=10, split_try=10, colsample_bytree=0.8, alpha=0.0, "
    "complexity_penalty=0.0, min_split_loss=0.0, min_interval_samples=1, refinement_strategy=\"l2\", "
    "prior_sample_size=0.0, update_clamp=..., tilt_tau=0.01, tilt_rho=0.0, split_strategy=\"random\", top_k=10, "
    "must_fill_all_k=True, similarity_threshold=0.0, bagged=False, seed=42, verbosity=1, visualdb=None)\n--\n\n";

// predict uses the same predict_method template as StagePredictor's predict, but calls
// stage_predictor::predict_boosted over the whole Model instead of a single stage's predict. The
// interpretation, save, load and fit entries hand the call to functions shared through the
// included headers. Every docstring opens with a "($self, ...)" or "($cls, ...)" signature line
// and the "--" separator, and the table ends with the all-null sentinel that CPython requires.
PyMethodDef vrn_method_table[] = {
    {"predict", as_cfunction(&predict_method<Model, Class::VRN, stage_predictor::predict_boosted>), kMethod, "predict($self, x)\n--\n\n"},
    {"compute_partial_dependence_function", as_cfunction(&vrn_compute_partial_dependence_function), kMethod,
     "compute_partial_dependence_function($self, fixed_indices, fixed_values, data_x)\n--\n\n"
     "Compute partial dependence function: E_{X_S^c}[f(X_S, X_S^c)]\n\n"
     "Fixes the features fixed_indices at the rows of fixed_values (one column per fixed feature) and\n"
     "averages every stage over the rows of data_x for the remaining features. Returns a tuple: a list\n"
     "of (C_plus, C_minus) constants, one per stage, and a float64 array (n_obs, 2*S) whose columns\n"
     "2s and 2s+1 hold stage s's scaled f+ part and negated scaled f- part at each point."},
    {"compute_first_order_partial_dependence_functions",
     as_cfunction(&vrn_compute_first_order_partial_dependence_functions), kMethod,
     "compute_first_order_partial_dependence_functions($self, values_x, data_x)\n--\n\n"
     "Compute first-order partial dependence functions for every feature.\n\n"
     "For each feature j in turn, fixes feature j at column j of values_x and averages the other\n"
     "features over the rows of data_x. Returns a list with one (constants, array (n_obs, 2*S)) tuple\n"
     "per feature, in the form of compute_partial_dependence_function."},
    {"compute_ice_curves", as_cfunction(&vrn_compute_ice_curves), kMethod,
     "compute_ice_curves($self, observations, feature_index, x_range, data_x)\n--\n\n"
     "Compute Individual Conditional Expectation (ICE) curves for a single feature.\n\n"
     "Evaluates every observation with feature feature_index replaced by each value of x_range.\n"
     "Returns a float64 array (n_obs, n_range, 2*S) holding each stage's scaled f+ part and negated\n"
     "scaled f- part; data_x only fixes the expected number of columns."},
    {"compute_per_stage_feature_importance", as_cfunction(&vrn_compute_per_stage_feature_importance), kMethod,
     "compute_per_stage_feature_importance($self, data_x)\n--\n\n"
     "Compute per-stage feature importance metrics.\n\n"
     "Returns a tuple of two float64 arrays (S, p): per stage and feature, the population variance\n"
     "over the rows of data_x of the log backbone value and of the tilt value."},
    {"compute_aggregated_feature_importance", as_cfunction(&vrn_compute_aggregated_feature_importance), kMethod,
     "compute_aggregated_feature_importance($self, data_x)\n--\n\n"
     "Compute aggregated global feature importance.\n\n"
     "Weights the per-stage importances by the stages' energies on data_x. Returns a tuple of three\n"
     "float64 arrays: backbone importance (p,), tilt importance (p,) and the stage weights (S,)."},
    {"compute_combined_feature_importance", as_cfunction(&vrn_compute_combined_feature_importance), kMethod,
     "compute_combined_feature_importance($self, data_x, gamma=None)\n--\n\n"
     "Compute combined feature importance score.\n\n"
     "Returns a tuple of three float64 arrays (p,): backbone importance plus gamma (1.0 when None)\n"
     "times tilt importance, the backbone importance and the tilt importance."},
    {"save", as_cfunction(&vrn_save), kMethod,
     "save($self, path)\n--\n\n"
     "Save the VRN model to a binary file (preserves exact floating point values).\n\n"
     "**Note**: Binary format is same-version-only. Models saved with one version of vrn-py\n"
     "may not load with a different version due to schema changes. For portability across\n"
     "versions, consider exporting model parameters or predictions instead."},
    {"load", as_cfunction(&vrn_load), kClassMethod,
     "load($cls, path)\n--\n\n"
     "Load an VRN model from a binary file.\n\n"
     "**Note**: Binary format is same-version-only. Models saved with one version of vrn-py\n"
     "may not load with a different version due to schema changes."},
    {"fit", as_cfunction(&vrn_fit), kClassMethod, kFitDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Exposes one read-only attribute. Each access runs stage_predictors, which builds a new list of
// stage objects every time it is read.
PyGetSetDef vrn_getset_table[] = {
    {"stage_predictors", &getter<Model, Class::VRN, stage_predictors>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Hands out pointers to the static tables in this file, so they remain valid for the whole run of
// the program.
ClassTables vrn_tables() { return {vrn_method_table, vrn_getset_table, nullptr}; }

}  // namespace vrn::py
