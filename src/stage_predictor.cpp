/*
 * Evaluates boosted models. predict_components starts each row from a tensor's two lambdas and
 * multiplies in one interval factor per feature. StagePredictor::predict combines the two products
 * with the stage's scalings. predict_boosted adds the stage results together. Prediction uses only
 * each stage's primary tensor.
 */
#include "stage_predictor.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "platform/internal_error.hpp"
#include "stage_predictor/interval_factors.hpp"

namespace vrn::stage_predictor {
namespace {

// Every feature of x must exist in the tensor; checked once so the row loop stays lean.
void require_features(const GridTensor& t, std::size_t cols) {
    // A tensor may have more feature lists than x has columns; only fewer lists than columns stop.
    if (cols > t.splits.size() || cols > t.backbone_values.size() || cols > t.tilt_values.size()) {
        internal_stop("index out of range: x has " + std::to_string(cols) + " columns, the grid tensor " +
                      std::to_string(t.splits.size()) + " split lists, " + std::to_string(t.backbone_values.size()) +
                      " backbone lists and " + std::to_string(t.tilt_values.size()) + " tilt lists");
    }
    for (std::size_t j = 0; j < cols; ++j) {
        // Each used column's backbone list is tested for emptiness before the factor table is
        // built, and an empty one goes to empty_backbone.
        if (t.backbone_values[j].empty()) empty_backbone(j);
    }
}

}  // namespace

Components predict_components(const GridTensor& tensor, const MatrixView& x) {
    Components out{std::vector<double>(x.rows, 0.0), std::vector<double>(x.rows, 0.0)};
    // With no rows, the feature checks are skipped and two empty vectors are returned.
    if (x.rows == 0) return out;
    require_features(tensor, x.cols);
    const FactorTable factors(tensor);
    for (std::size_t i = 0; i < x.rows; ++i) {
        // Each product starts from a lambda and takes one factor per column, so with no columns
        // every row gets the bare lambdas.
        double p = tensor.lambda_plus;
        double m = tensor.lambda_minus;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const IntervalFactors f = factors(j, x(i, j));
            p = p * f.plus;
            m = m * f.minus;
        }
        out.f_plus[i] = p;
        out.f_minus[i] = m;
    }
    return out;
}

std::vector<double> StagePredictor::predict(const MatrixView& x) const {
    Components c = predict_components(primary_grid_tensor, x);
    const double sp = effective_scaling_plus();
    const double sm = effective_scaling_minus();
    std::vector<double> result(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) {
        // For f+ = 2, f- = 3, s+ = 1.5 and s- = 0.5 this gives 3 - 1.5 = 1.5. With both scalings
        // absent the result is just f+.
        result[i] = c.f_plus[i] * sp + (-c.f_minus[i]) * sm;
    }
    return result;
}

std::vector<double> predict_boosted(const Model& model, const MatrixView& x) {
    // An empty model yields all zeros; each stage computes its own row vector from x again.
    std::vector<double> result(x.rows, 0.0);
    for (const StagePredictor& stage : model) {
        const std::vector<double> p = stage.predict(x);
        for (std::size_t i = 0; i < x.rows; ++i) result[i] = result[i] + p[i];
    }
    return result;
}

}  // namespace vrn::stage_predictor
