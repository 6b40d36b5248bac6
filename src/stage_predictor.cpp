#include "stage_predictor.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "platform/internal_error.hpp"

namespace vrn::stage_predictor {
namespace {

// Number of split points <= x by bisection; NaN compares false everywhere and lands in 0.
std::size_t count_at_or_below(const std::vector<double>& s, double x) {
    if (s.empty()) return 0;
    std::size_t base = 0;
    std::size_t size = s.size();
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (x >= s[mid]) base = mid;
        size -= half;
    }
    return x >= s[base] ? base + 1 : base;
}

// Every feature of x must exist in the tensor; checked once so the row loop stays lean.
void require_features(const GridTensor& t, std::size_t cols) {
    if (cols > t.splits.size() || cols > t.backbone_values.size() || cols > t.tilt_values.size()) {
        internal_stop("index out of range: x has " + std::to_string(cols) + " columns, the grid tensor " +
                      std::to_string(t.splits.size()) + " features");
    }
    for (std::size_t j = 0; j < cols; ++j) {
        if (t.backbone_values[j].empty()) {
            internal_stop("index out of range: empty backbone list of feature " + std::to_string(j));
        }
    }
}

}  // namespace

Components predict_components(const GridTensor& tensor, const MatrixView& x) {
    Components out{std::vector<double>(x.rows, 0.0), std::vector<double>(x.rows, 0.0)};
    if (x.rows == 0) return out;
    require_features(tensor, x.cols);
    for (std::size_t i = 0; i < x.rows; ++i) {
        double p = tensor.lambda_plus;
        double m = tensor.lambda_minus;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const auto& backbone = tensor.backbone_values[j];
            const auto& tilt = tensor.tilt_values[j];
            std::size_t k = count_at_or_below(tensor.splits[j], x(i, j));
            if (k > backbone.size() - 1) k = backbone.size() - 1;
            if (k >= tilt.size()) {
                internal_stop("index out of range: tilt list of feature " + std::to_string(j) + " has no entry " +
                              std::to_string(k));
            }
            const double b = backbone[k];
            const double t = tilt[k];
            p = p * (std::exp(t) * b);
            m = m * (std::exp(-t) * b);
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
        result[i] = c.f_plus[i] * sp + (-c.f_minus[i]) * sm;
    }
    return result;
}

std::vector<double> predict_boosted(const Model& model, const MatrixView& x) {
    std::vector<double> result(x.rows, 0.0);
    for (const StagePredictor& stage : model) {
        const std::vector<double> p = stage.predict(x);
        for (std::size_t i = 0; i < x.rows; ++i) result[i] = result[i] + p[i];
    }
    return result;
}

}  // namespace vrn::stage_predictor
