#pragma once
// Hand-built models for the interpretation tests: every field of a tensor is plain data, so a
// few features with chosen split points, backbones and tilts make results checkable by hand.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/array.hpp"
#include "stage_predictor.hpp"

namespace vrn::interpretation::fixtures {

using grid_tensor::GridTensor;
using stage_predictor::Model;
using stage_predictor::StagePredictor;

struct FeatureGrid {
    std::vector<double> splits;
    std::vector<double> backbone;
    std::vector<double> tilt;
};

inline GridTensor make_tensor(const std::vector<FeatureGrid>& features, double lambda_plus, double lambda_minus) {
    GridTensor g;
    const double inf = std::numeric_limits<double>::infinity();
    for (const FeatureGrid& f : features) {
        g.splits.push_back(f.splits);
        g.backbone_values.push_back(f.backbone);
        g.tilt_values.push_back(f.tilt);
        std::vector<std::pair<double, double>> bounds;
        for (std::size_t i = 0; i <= f.splits.size(); ++i) {
            bounds.emplace_back(i == 0 ? -inf : f.splits[i - 1], i == f.splits.size() ? inf : f.splits[i]);
        }
        g.intervals.push_back(std::move(bounds));
        g.observation_counts.emplace_back(f.splits.size() + 1, 1);
    }
    g.lambda_plus = lambda_plus;
    g.lambda_minus = lambda_minus;
    return g;
}

inline StagePredictor make_stage(GridTensor g, std::optional<double> s_plus, std::optional<double> s_minus) {
    StagePredictor stage;
    stage.primary_grid_tensor = std::move(g);
    stage.scaling_plus = s_plus;
    stage.scaling_minus = s_minus;
    return stage;
}

// Three features, two stages; the second stage has no scaling_minus and one unsplit feature.
inline Model reference_model() {
    Model model;
    model.push_back(make_stage(make_tensor({{{0.0, 1.0}, {0.8, 1.1, 1.4}, {0.2, -0.1, 0.3}},
                                            {{2.0}, {1.3, 0.7}, {-0.4, 0.25}},
                                            {{-1.0, 0.5, 3.0}, {0.9, 1.2, 1.05, 0.6}, {0.0, 0.15, -0.2, 0.5}}},
                                           1.7, 0.6),
                               1.25, 0.75));
    model.push_back(make_stage(make_tensor({{{0.5}, {1.5, 0.5}, {0.1, -0.3}},
                                            {{}, {1.1}, {0.05}},
                                            {{0.0}, {0.95, 1.3}, {-0.25, 0.35}}},
                                           0.9, 1.4),
                               0.5, std::nullopt));
    return model;
}

// Row-major matrix that owns its values.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;

    MatrixView view() const { return MatrixView::row_major(values.data(), rows, cols); }
    double& at(std::size_t i, std::size_t j) { return values[i * cols + j]; }
};

inline Matrix matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
    values.resize(rows * cols);
    return {rows, cols, std::move(values)};
}

// Rows spread across every interval of the reference model, split points and NaN included.
inline Matrix reference_data() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return matrix(7, 3, {-0.5, 1.0,  -2.0, 0.0, 2.0,  0.5,  0.7, 3.5, 4.0, 1.0, -1.0, 3.0,
                         2.5,  nan,  0.0,  nan, 2.5,  -1.0, 0.5, 0.0, 1.5});
}

// Scaled f+ part and negated scaled f- part of one stage on every row of x.
inline std::pair<std::vector<double>, std::vector<double>> stage_parts(const StagePredictor& stage,
                                                                       const MatrixView& x) {
    auto c = stage_predictor::predict_components(stage.primary_grid_tensor, x);
    for (std::size_t i = 0; i < x.rows; ++i) {
        c.f_plus[i] = stage.effective_scaling_plus() * c.f_plus[i];
        c.f_minus[i] = -(stage.effective_scaling_minus() * c.f_minus[i]);
    }
    return {c.f_plus, c.f_minus};
}

// Backbone and tilt of the interval holding x on feature j, looked up directly on the tensor.
struct Cell {
    double b;
    double t;
};
inline Cell cell(const GridTensor& g, std::size_t j, double x) {
    const std::size_t k = std::min(grid_tensor::interval_index(g.splits[j], x), g.backbone_values[j].size() - 1);
    return {g.backbone_values[j][k], g.tilt_values[j][k]};
}

// Equal up to a few units of rounding, relative to the larger magnitude.
inline bool close(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= 1e-13 * std::max({std::fabs(a), std::fabs(b), 1e-300});
}

}  // namespace vrn::interpretation::fixtures
